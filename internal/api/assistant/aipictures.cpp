// The picture tools: photos and symbols shown to the person to pick from, the picked
// photo saved as an image asset, the best free picture per item (add_pictures,
// replace_picture) and the grid of picture cards the placing tools end with. Finding
// and downloading are the picture source's; these tools never fetch an address
// themselves.
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "internal/api/assistant/aiimages.hpp"
#include "internal/api/assistant/aipictures.hpp"
#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/ascii.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/picture/imagehdr.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

constexpr int kPhotos = 6;
// Both limits shape one search_images reply: up to six photos are requested, with up to six
// symbols beside them.
constexpr size_t kSymbolHits = 6;

// The audit form of a found picture's site, licence and title.
ai::PictureOrigin::Found foundAt(const aiImage& p) { return {p.source, p.licence, p.title}; }

// Writes the fields the panel gets for one photo. The id is what add_image later takes back, and
// the image's direct url and asset ID are left out.
void writePhoto(core::JsonWriter& w, const aiImage& p) {
  w.BeginObject().Field("id", p.id).Field("title", p.title).Field("thumb", p.thumb);
  w.Field("page", p.page).Field("source", p.source).Field("licence", p.licence);
  w.Field("credit", p.credit).EndObject();
}

}  // namespace

// Takes the edit session from the request header and passes it on to uploads. It returns an empty
// string when the value is longer than 64 bytes or holds anything but letters, digits, '-' and
// '_'. A bad value is dropped whole, not trimmed or repaired, so "ab c" gives an empty string and
// not "ab" or "abc".
std::string aiEditSession(const Request& r) {
  std::string_view v = r.header.Get("X-Edit-Session");
  if (v.size() > 64) return {};
  // The cast matters because std::isalnum is undefined for negative values, which a plain char
  // above 127 can have.
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
  return std::string(v);
}

// Handles search_images and add_image. Any other name gives nullopt, which means "not my tool",
// while a failure of these two tools is an error held inside the optional, so a caller must test
// both levels.
std::optional<kel::Result<std::string>> aiToolset::pictureTool(
    const core::Context& ctx, const Request& r, aiConversation& conv, const ai::Emit& emit,
    const ai::ToolCall& call, const json::object& in) {
  using Out = kel::Result<std::string>;
  if (call.Name != "search_images" && call.Name != "add_image") return std::nullopt;
  const std::shared_ptr<PictureSource>& source = s->deps().pictures;
  if (!source) return Out(kel::Err::New("picture search is not available on this server"));

  if (call.Name == "search_images") {
    const std::string query = inTrimmed(in, "query");
    if (query.empty()) return Out(kel::Err::New("say what to look for"));
    std::vector<aiImage> photos = source->searchImages(ctx, query, kPhotos);
    auto found = symbols(ctx, query, kSymbolHits);
    {
      // Remembers each photo under its id, which is what lets a later add_image find it. The map
      // is shared by the conversation's tool calls, so it is touched only under conv.amu.
      std::lock_guard lk(conv.amu);
      for (const aiImage& p : photos) conv.images[p.id] = p;
    }
    const std::string symbolText = symbolsJSON(found);
    std::string data;
    core::JsonWriter j(data);
    j.BeginObject().Field("query", query).Key("photos").BeginArray();
    for (const aiImage& p : photos) writePhoto(j, p);
    // A failed symbol lookup is sent to the panel as null, which differs from an empty list of
    // hits. The photos are still shown in that case.
    j.EndArray().Key("symbols").Raw(found ? symbolText : "null").EndObject();
    emit(ai::Event{.Type = "images", .Data = data});
    std::string out = fmt::format(
        "Shown to the person in the panel: {} photos and {} symbols. Ask them to pick one, then "
        "use add_image (photo id) or a symbol component.\n",
        photos.size(), found ? found->size() : 0);
    // The model gets the ids as text because it has to name one in add_image.
    for (const aiImage& p : photos)
      out += fmt::format("photo {}: {} ({}, {})\n", p.id, p.title, p.source, p.licence);
    return Out(out + symbolText);
  }

  // add_image
  const std::string id = inTrimmed(in, "id");
  // The picture is copied out under the lock, so the slow download and upload below run without
  // holding it.
  std::optional<aiImage> pic;
  {
    std::lock_guard lk(conv.amu);
    if (auto it = conv.images.find(id); it != conv.images.end()) pic = it->second;
  }
  if (!pic)
    return Out(kel::Err::New(fmt::format(
        "no picture {} in this conversation; use search_images first", core::Quote(id))));
  // A picture that already has an asset ID was stored earlier in this conversation. Its asset is
  // returned again with no second download or upload.
  if (!pic->assetID.empty()) {
    json::object o{{"assetId", pic->assetID}, {"credit", pic->credit}, {"licence", pic->licence}};
    return Out(jsonText(o));
  }
  auto got = source->fetchPicture(ctx, *pic);
  if (!got) return Out(got.err());
  const aiUploadFunc& upload = s->deps().uploadAsset;
  if (!upload) return Out(kel::Err::New("the picture was not saved: pages are not available yet"));
  const User& u = currentUser(r);
  auto asset = upload(ctx, u.ID, u.Username, aiEditSession(r), got->filename, got->bytes);
  if (!asset) return Out(kel::Err::New("the picture was not saved: " + asset.err().Text()));
  // The picture is already stored here, so a failed audit is logged and the call still succeeds.
  // WithoutCancel lets the audit entry be written even if the request is cancelled after the
  // upload.
  if (store::Pool* db = s->db())
    if (kel::Err e = ai::AuditImage(core::WithoutCancel(ctx), *db, aiActor(u), asset->id,
                                    {pic->page, foundAt(*pic), std::nullopt}, s->clock()))
      s->server().log().Warn("audit ai image", {{"err", e}});
  {
    // The entry is looked up afresh because the lock was released during the upload and the
    // earlier iterator is gone. The asset ID kept here is what makes a repeated add_image return
    // early.
    std::lock_guard lk(conv.amu);
    if (auto it = conv.images.find(id); it != conv.images.end())
      it->second.assetID = asset->publicID;
  }
  json::object o{{"assetId", asset->publicID},
                 {"filename", asset->filename},
                 {"credit", pic->credit},
                 {"licence", pic->licence}};
  return Out(jsonText(o));
}

// ---- shared by the picture tools ----

namespace {

constexpr size_t kMaxPictureItems = 40;
constexpr int kSearchHits = 8;
// Counts only hits that are not in use yet. Of eight hits returned, at most five have their
// previews fetched, which bounds the work per item.
constexpr int kExamined = 5;
// How many items are searched, downloaded and stored at the same time by add_pictures.
constexpr size_t kItemSlots = 3;

// Drawings, marks and other pictures that are not photographs.
constexpr std::string_view kDrawingWords[] = {
    "diagram", "schematic", "drawing",   "logo",         "icon",    "map",       "chart",
    "plan",    "section",   "sketch",    "patent",       "label",   "stamp",     "symbol",
    "clipart", "graph",     "blueprint", "illustration", "cutaway", "animation", "svg"};

// The separator is added only once there is some output, so empty parts at the start leave no
// leading separator.
std::string joinedParts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A picture for the model, typed by its bytes.
ai::Image modelImage(const std::string& bytes) {
  // Bytes of an unrecognised type are labelled as JPEG, so the image never goes out with an empty
  // type.
  std::string type = pictureType(bytes);
  if (type.empty()) type = "image/jpeg";
  return ai::Image{type, bytes};
}

// A hit that passed all checks: bytes is the full picture to store, and preview is the small one
// that was measured and that the model gets to see.
struct choice {
  aiImage img;
  std::string bytes, preview, filename;
};

// The best usable hit for the search words that is not used yet.
kel::Result<choice> choosePicture(const core::Context& ctx, PictureSource& src,
                                  const std::string& query, usedSet& used) {
  // 1.-2.
  std::vector<aiImage> hits = src.searchImages(ctx, query, kSearchHits);
  // Pairs each score with the index of its hit, so the sort moves small pairs and leaves the hits
  // in place. The stable sort keeps the search's own order among equal scores.
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < hits.size(); ++i) order.emplace_back(pictureScore(query, hits[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // 3.
  int examined = 0;
  for (const auto& [score, i] : order) {
    if (examined >= kExamined) break;
    if (ctx.Done()) return ctx.Err();
    const aiImage& hit = hits[i];
    // Hits already in use are skipped before the count, so they do not eat into the five that may
    // be examined.
    if (used.used(hit.id)) continue;
    ++examined;
    // The preview is fetched and measured before the full picture, so a hit of the wrong shape
    // costs no full download. The second thumbnail address is tried only when the first fails. A
    // failure at any stage moves on to the next hit.
    auto preview = src.thumb(ctx, hit.thumb);
    if (!preview && !hit.thumb2.empty()) preview = src.thumb(ctx, hit.thumb2);
    if (!preview || !sizeOK(*preview)) continue;
    auto got = src.fetchPicture(ctx, hit);
    if (!got) continue;
    return choice{hit, std::move(got->bytes), std::move(*preview), std::move(got->filename)};
  }
  // 4.
  if (!hits.empty()) return Err::Newf("no usable picture found for {}", core::Quote(query));
  // Reached only when the search returned nothing. Hits that were all used, misshapen or not
  // downloadable give the other message, so the two cases can be told apart.
  return Err::Newf("no free-licence picture found for {}", core::Quote(query));
}

// Three rounds of choosing and claiming; the last choice stands.
kel::Result<choice> claimPicture(const core::Context& ctx, PictureSource& src,
                                 const std::string& query, usedSet& used) {
  // Several items choose at once, so another thread can claim the same hit between the check in
  // choosePicture and the claim here. A lost claim starts a new round, which then skips that hit.
  // After the third round the choice is kept even if unclaimed, so two items can end up with the
  // same picture. The loop either sets last or returns an error, so the final dereference has a
  // value.
  std::optional<choice> last;
  for (int round = 0; round < 3; ++round) {
    auto c = choosePicture(ctx, src, query, used);
    if (!c) return c.err();
    const bool mine = used.claim(c->img.id);
    last = std::move(*c);
    if (mine) break;
  }
  return std::move(*last);
}

// The ids whose pictures were already stored in this conversation. They seed the used set, so a
// later call picks other pictures.
std::set<std::string> storedIDs(aiConversation& conv) {
  std::set<std::string> out;
  std::lock_guard lk(conv.amu);
  for (const auto& [id, img] : conv.images)
    if (!img.assetID.empty()) out.insert(id);
  return out;
}

// The components list of a document; empty when missing or not a list.
json::array componentsOf(const json::object& doc) {
  // Returns a copy, so callers edit their own list and must put it back into the document.
  const json::value* c = doc.if_contains("components");
  return c && c->is_array() ? c->as_array() : json::array();
}

}  // namespace

// Reads one item of the tool input. A missing or null key leaves its field as it was, but a key of
// the wrong type rejects the whole item: an x of "12" as text gives nullopt, not an item without
// x.
std::optional<pictureItem> pictureItemOf(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  pictureItem it;
  auto text = [&](std::string_view k, auto&& set) {
    const json::value* x = o->if_contains(k);
    if (!x || x->is_null()) return true;
    if (!x->is_string()) return false;
    set(std::string(x->as_string()));
    return true;
  };
  auto number = [&](std::string_view k, std::optional<double>& out) {
    const json::value* x = o->if_contains(k);
    if (!x || x->is_null()) return true;
    if (!x->is_number()) return false;
    out = x->to_number<double>();
    return true;
  };
  if (!text("name", [&](std::string s) { it.Name = std::move(s); }) ||
      !text("query", [&](std::string s) { it.Query = std::move(s); }) ||
      !text("caption", [&](std::string s) { it.Caption = std::move(s); }) || !number("x", it.X) ||
      !number("y", it.Y) || !number("w", it.W) || !number("h", it.H))
    return std::nullopt;
  return it;
}

// Higher is better, and the result can be negative. Up to 4 points come from the share of query
// words found in the title, then drawing words and the file format shift it. Query words red and
// pumps against title words red and pump match twice, giving 4.0 * 2 / 2 = 4, and a .jpg name
// lifts that to 4.8.
double pictureScore(std::string_view query, const aiImage& hit) {
  // 1.
  const std::vector<std::string> q = words(query);
  // The surrounding blanks let a search for a blank plus a word match only at the beginning of a
  // title word, including the first.
  const std::string title = " " + joinedParts(words(hit.title), " ") + " ";
  // 2.-3.
  int hits = 0;
  for (const std::string& w : q) {
    // Words under three letters are never matched but still count in the divisor, so they lower
    // the best score a query can reach.
    if (w.size() < 3) continue;
    // One trailing s is dropped and the end is left open, so "pumps" finds both "pump" and "pumps"
    // in a title.
    std::string_view stem = w;
    if (stem.back() == 's') stem.remove_suffix(1);
    if (title.find(" " + std::string(stem)) != std::string::npos) ++hits;
  }
  // The test for an empty query avoids a division by zero.
  double score = q.empty() ? 0 : 4.0 * hits / static_cast<double>(q.size());
  // 4.
  const std::string qtext = " " + joinedParts(q, " ") + " ";
  // Each drawing word in the title costs 3 points unless the query uses it too, so a search for a
  // wiring diagram does not punish diagrams.
  for (std::string_view d : kDrawingWords) {
    const std::string at = " " + std::string(d);
    if (title.find(at) != std::string::npos && qtext.find(at) == std::string::npos) score -= 3;
  }
  // 5.
  const std::string format = core::AsciiLower(hit.title) + " " + hit.url;
  if (format.find(".jpg") != std::string::npos || format.find(".jpeg") != std::string::npos)
    score += 0.8;
  else if (format.find(".png") != std::string::npos)
    score -= 0.5;
  return score;
}

// Judges the shape from the preview's header. A header that cannot be read passes, so an unknown
// format is not refused here. Otherwise it needs at least 160 by 120 and a width-to-height ratio
// from 0.55 to 2.4: 300 by 200 (1.5) passes, 300 by 600 (0.5) and 400 by 160 (2.5) do not.
bool sizeOK(std::string_view preview) {
  auto d = picture::headerSize(preview);
  if (!d) return true;
  if (d->width < 160 || d->height < 120) return false;
  const double ratio = static_cast<double>(d->width) / d->height;
  return ratio >= 0.55 && ratio <= 2.4;
}

// Makes an id that is free together with its _card and _label forms, since one picture can use all
// three. If pic_pump or pic_pump_card is taken, the next try is pic_pump_2. The 40-byte cut comes
// before the number, so a numbered id can be longer. Only the id itself is added to taken; the
// caller reserves the other two.
std::string pictureID(std::string_view text, std::set<std::string>& taken) {
  std::string base = "pic_" + joinedParts(idWords(text), "_");
  if (base.size() > 40) base.resize(40);
  auto free = [&](const std::string& id) {
    return !taken.contains(id) && !taken.contains(id + "_card") && !taken.contains(id + "_label");
  };
  std::string id = base;
  for (int n = 2; !free(id); ++n) id = base + "_" + std::to_string(n);
  taken.insert(id);
  return id;
}

std::string cardName(std::string_view name) {
  constexpr size_t kMost = 95;  // name + " card" within 100 characters
  size_t chars = 0, i = 0;
  for (; i < name.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The loop
    // therefore stops at the first byte of character 96, and the cut never splits a character.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == kMost) break;
    ++chars;
  }
  return std::string(name.substr(0, i));
}

// Runs fn(0) to fn(n - 1) on threads of their own, at most slots at a time, and returns when all
// have finished. fn runs concurrently and must guard what it shares. With slots at 0 the first
// wait would never end.
void eachLimited(size_t n, size_t slots, const std::function<void(size_t)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock lk(mu);
      // The slot is taken before the thread starts, so no more than slots threads are ever running
      // fn.
      cv.wait(lk, [&] { return running < slots; });
      ++running;
    }
    // The index is captured by value because the loop changes it while the thread runs. The other
    // captures are references to locals, which stay alive because the threads are joined before
    // the function returns.
    tasks.emplace_back([&, i] {
      // Gives the slot back when fn returns. The count is lowered under the mutex the waiting loop
      // uses, so the loop cannot miss the change between its check and its sleep.
      struct release {
        std::mutex& mu;
        std::condition_variable& cv;
        size_t& running;
        ~release() {
          {
            std::lock_guard lk(mu);
            --running;
          }
          cv.notify_all();
        }
      } r{mu, cv, running};
      fn(i);
    });
  }
  for (std::thread& t : tasks) t.join();
}

// ---- the card grid ----

cardGrid layCards(json::object& doc, bool labels, json::array components,
                  std::vector<chosenPicture>& pics, int first) {
  // 1.
  const aiCanvas cv = canvasOf(doc);
  // g is the grid step, m the page margin, s the gap between cards, L the label height (0 without
  // labels) and U the width between the margins. On a 1280-wide canvas with a grid of 4 these are
  // m = 24, s = 16, L = 28 and U = 1232.
  const double g = cv.grid, Wc = cv.w, Hc = cv.h;
  auto rg = [g](double v) { return snap(v, g); };
  const double m = rg(24), s = rg(16), L = labels ? rg(28) : 0, titleH = rg(40), U = Wc - 2 * m;
  // A card is a picture 0.72 times as high as the card is wide, the label, and one grid step of
  // padding above and below. At grid 4 with labels, a width of 400 gives 288 + 28 + 8 = 324.
  auto heightOf = [&](double w) { return rg(0.72 * w) + L + 2 * g; };
  // 2.
  std::set<std::string> taken;
  for (const json::value& c : components)
    if (c.is_object()) taken.insert(idText(c.as_object()));
  // 3.
  auto byID = [&](const std::string& id) -> const json::object* {
    for (const json::value& c : components)
      if (c.is_object() && idText(c.as_object()) == id) return &c.as_object();
    return nullptr;
  };
  // Finds cards laid by an earlier call, so that old and new pictures form one grid. An image
  // counts only if its id starts with pic_ and a rectangle with the same id plus _card exists.
  // Their asset, name and label text are read back, and C keeps the top of the highest old card,
  // where the new grid will begin.
  std::vector<chosenPicture> earlier;
  std::set<std::string> old;
  std::optional<double> C;
  for (const json::value& c : components) {
    if (!c.is_object()) continue;
    const json::object& o = c.as_object();
    const std::string id = idText(o);
    if (textOf(o, "type") != "basic.image" || !id.starts_with("pic_")) continue;
    const json::object* card = byID(id + "_card");
    if (!card || textOf(*card, "type") != "basic.rect") continue;
    chosenPicture p;
    p.item.Name = textOf(o, "name");
    const json::object* label = byID(id + "_label");
    if (label) {
      const json::value* pr = label->if_contains("props");
      const json::value* t = pr && pr->is_object() ? pr->as_object().if_contains("text") : nullptr;
      if (t && t->is_string()) p.item.Caption = std::string(t->as_string());
    }
    if (const json::value* pr = o.if_contains("props"); pr && pr->is_object())
      p.assetID = textOf(pr->as_object(), "assetId");
    old.insert(id);
    old.insert(id + "_card");
    if (label) old.insert(id + "_label");
    const double cy = boxOf(*card).y;
    C = C ? std::min(*C, cy) : cy;
    earlier.push_back(std::move(p));
  }
  const size_t numEarlier = earlier.size();
  if (!earlier.empty()) {
    // The old card parts are removed and their ids freed, so the rebuilt cards can get the same
    // ids again. The old pictures go first in pics. They carry no x or y, so they are laid out
    // afresh, and the labels setting of this call applies to them too.
    json::array kept;
    for (json::value& c : components)
      if (!c.is_object() || !old.contains(idText(c.as_object()))) kept.push_back(std::move(c));
    components = std::move(kept);
    for (const std::string& id : old) taken.erase(id);
    for (chosenPicture& p : pics) earlier.push_back(std::move(p));
    pics = std::move(earlier);
  }
  // 4.
  std::set<std::string> built;
  // T is the top of the grid: the old grid's top if there was one, otherwise just below the lowest
  // component. A page with no components first gets a title, and the grid begins under it, at 40 +
  // 24 + 16 = 80 in the grid-4 example.
  double T = m;
  if (C) {
    T = *C;
  } else {
    for (const json::value& c : components)
      if (c.is_object()) {
        const box b = boxOf(c.as_object());
        T = std::max(T, rg(b.y + b.h + s));
      }
    if (components.empty()) {
      const std::string id = pictureID("title", taken);
      std::string name = textOf(doc, "name");
      components.push_back(json::object{
          {"id", id},
          {"type", "basic.text"},
          {"x", m},
          {"y", m},
          {"w", U},
          {"h", titleH},
          {"props", json::object{{"text", name.empty() ? "Pictures" : name}}},
          {"style",
           json::object{{"fontSize", 28}, {"fontWeight", 600}, {"textColor", "token:ink"}}}});
      built.insert(id);
      T = titleH + m + s;
    }
  }
  // 5.
  auto placed = [](const pictureItem& it) { return it.X && it.Y; };
  size_t N = 0;
  for (const chosenPicture& p : pics)
    if (!placed(p.item)) ++N;
  const double V = Hc - T - m;
  // 6.
  int M = 1;
  // Tries one to six columns and keeps the widest card, scaled down by V / G where the grid would
  // overflow. With five pictures and V = 616, three columns give width 400 and G = 664, scoring
  // about 371, while four fit but score only 296, so three win. The strict comparison keeps fewer
  // columns on a tie. With nothing to lay out, one column is still tried, which gives a default
  // size for items with their own place.
  double w = 0, h = 0, best = -1;
  for (int c = 1; c <= static_cast<int>(std::min<size_t>(6, std::max<size_t>(N, 1))); ++c) {
    const double wc = std::floor((U - (c - 1) * s) / c);
    const double hc = heightOf(wc);
    const double rows = std::ceil(static_cast<double>(N) / c);
    const double G = rows * hc + (rows - 1) * s;
    const double score = G > V ? wc * V / G : wc;
    if (score > best) {
      best = score;
      M = c;
      w = wc;
      h = hc;
    }
  }
  // 7.
  const double rows = std::ceil(static_cast<double>(N) / M);
  auto tall = [&] { return rows * h + (rows - 1) * s > V; };
  // Shrinks the cards until the rows fit. In the example, two rows in 616 leave 300 each, so the
  // width becomes floor((300 - 28 - 8) / 0.72) = 366. Snapping can make the height slightly larger
  // than planned, so the loop then narrows by one grid step at a time. If the fitting width is
  // under 120, the cards keep their size and the grid runs past the bottom.
  if (N > 0 && tall()) {
    const double hf = std::floor((V - (rows - 1) * s) / rows);
    const double wf = std::floor((hf - L - 2 * g) / 0.72);
    if (wf >= 120) {
      w = std::min(w, wf);
      h = heightOf(w);
      while (tall() && w > 120) {
        w -= g;
        h = heightOf(w);
      }
    }
  }
  // 8.
  if (w > 400) {
    // Caps the card size, so one or two pictures do not fill the whole page.
    w = 400;
    h = heightOf(400);
  }
  // 9.
  const double cw = g * std::floor(w / g);
  // 10.
  std::vector<std::string> lines;
  std::vector<ai::Image> previews;
  size_t k = 0;
  for (size_t n = 0; n < pics.size(); ++n) {
    chosenPicture& p = pics[n];
    const size_t i = n + 1;
    const std::string& name = p.item.Name;
    // A failed picture gets a line with its reason for the model, but no card, and k does not
    // advance, so it leaves no hole in the grid.
    if (p.err) {
      lines.push_back(fmt::format("{}. {}: not placed ({})", i, name, p.err.Text()));
      continue;
    }
    double x, y, cardW = cw, cardH = h;
    if (placed(p.item)) {
      x = *p.item.X;
      y = *p.item.Y;
      if (p.item.W) cardW = *p.item.W;
      if (p.item.H) cardH = *p.item.H;
    } else {
      const size_t row = k / M, col = k % M;
      // A short last row is centred by its own count. With two cards of 364 in it, the row is 744
      // wide and starts at (1232 - 744) / 2 + 24 = 268, and the next card follows at 268 + 380 =
      // 648.
      const double inRow = static_cast<double>(std::min<size_t>(M, N - row * M));
      x = rg((U - (inRow * cw + (inRow - 1) * s)) / 2 + m) + col * (cw + s);
      y = T + row * (h + s);
      ++k;
    }
    const std::string id = pictureID(name, taken);
    p.compID = id;
    // pictureID found these two names free but did not reserve them. Without this a later picture
    // could be given one of them.
    taken.insert(id + "_card");
    taken.insert(id + "_label");
    const std::string shown = cardName(name);
    // The picture gets what the card's height leaves after label and padding, 300 - 28 - 8 = 264
    // in the example. The minimum of one grid step covers an item whose own height is too small.
    const double pic = std::max(g, cardH - L - 2 * g);
    // The _card and _label endings, the pic_ start and the component types are what the scan for
    // earlier cards looks for. Changing them here alone would stop later calls from recognising
    // these cards.
    components.push_back(json::object{{"id", id + "_card"},
                                      {"type", "basic.rect"},
                                      {"name", shown + " card"},
                                      {"x", x},
                                      {"y", y},
                                      {"w", cardW},
                                      {"h", cardH},
                                      {"style", json::object{{"fill", "token:surface-panel"},
                                                             {"stroke", "token:line"},
                                                             {"strokeWidth", 1},
                                                             {"radius", 10}}}});
    components.push_back(
        json::object{{"id", id},
                     {"type", "basic.image"},
                     {"name", shown},
                     {"x", x + g},
                     {"y", y + g},
                     {"w", cardW - 2 * g},
                     {"h", pic},
                     {"props", json::object{{"assetId", p.assetID}, {"fit", "contain"}}}});
    built.insert(id + "_card");
    built.insert(id);
    // A missing caption falls back to the name, but a caption given as empty text means no label
    // for this card.
    const std::string labelText = p.item.Caption ? *p.item.Caption : name;
    if (labels && !labelText.empty()) {
      components.push_back(json::object{{"id", id + "_label"},
                                        {"type", "basic.text"},
                                        {"x", x + g},
                                        {"y", y + g + pic},
                                        {"w", cardW - 2 * g},
                                        {"h", L},
                                        {"props", json::object{{"text", capitalise(labelText)}}},
                                        {"style", json::object{{"fontSize", 15},
                                                               {"fontWeight", 600},
                                                               {"textColor", "token:ink"},
                                                               {"align", "center"}}}});
      built.insert(id + "_label");
    }
    // Only new pictures are shown to the model; the ones read back from the page have no preview.
    // The number follows the order in previews and begins at first, so the second preview with
    // first = 1 is called picture 2.
    if (n >= numEarlier && !p.thumb.empty()) {
      previews.push_back(modelImage(p.thumb));
      lines.push_back(fmt::format("{}. {}: picture {} below, component {}", i, name,
                                  first - 1 + static_cast<int>(previews.size()), id));
    }
  }
  return cardGrid{
      std::move(components), std::move(built), std::move(lines), std::move(previews), M, k};
}

kel::Result<ai::ExecResult> aiToolset::layOut(const core::Context& ctx, const Request& r,
                                              int64_t pageID, json::object& doc, int64_t version,
                                              bool labels, json::array components,
                                              std::vector<chosenPicture>& pics,
                                              const ai::Emit& emit, int first) {
  // layCards moves the entries of pics into its own order, so the caller's list changes here:
  // earlier pictures come first and component ids are filled in.
  cardGrid grid = layCards(doc, labels, std::move(components), pics, first);
  // 11.
  if (grid.previews.empty() && grid.inGrid == 0 && !grid.lines.empty())
    return Err::New("no pictures could be placed:\n" + joinedParts(grid.lines, "\n"));
  // 12.
  doc["components"] = std::move(grid.components);
  // tidy works on the document with the new components already in it, and is given the ids just
  // built. It has to run before the draft is saved for its changes to be kept.
  const std::vector<std::string> notes = tidy(doc, grid.built);
  if (Err e = saveDraft(ctx, r, pageID, doc, version)) return e;
  // 13.
  std::string pageName;
  // The name is only needed for the event. If loading fails it stays empty, and the saved draft
  // still counts as a success.
  if (auto d = loadDraftNamed(ctx, r, pageID)) pageName = d->name;
  std::string data;
  core::JsonWriter(data).BeginObject().Field("name", pageName).EndObject();
  emit(ai::Event{.Type = "screen",
                 .ID = std::to_string(pageID),
                 .Summary = fmt::format("Added {} pictures", grid.previews.size()),
                 .Data = data});
  // 14.
  std::string text =
      fmt::format("Placed the pictures on the draft in a {}-column grid of equal cards:\n{}",
                  grid.columns, joinedParts(grid.lines, "\n"));
  if (!notes.empty()) text += "\nLayout: " + joinedParts(notes, "; ");
  text +=
      "\n\nThe pictures are below, in the same order. Look at each one: if a picture does not "
      "clearly show its item, find a better one and call place_pictures with replace set to its "
      "component id. Then tell the person the screen is ready as a draft to check and publish.";
  text += checks(ctx, pageID);
  return ai::ExecResult{std::move(text), std::move(grid.previews), false};
}

// ---- add_pictures and replace_picture ----

namespace {

// Stores a chosen picture as the person, remembers it in the conversation and audits.
kel::Result<aiAsset> savePicture(const core::Context& ctx, Assistant& s, const Request& r,
                                 aiConversation& conv, aiImage& img, const std::string& filename,
                                 const std::string& bytes, const std::string& forWhat) {
  const aiUploadFunc& upload = s.deps().uploadAsset;
  if (!upload) return Err::New("pictures cannot be stored: pages are not available yet");
  const User& u = currentUser(r);
  auto asset = upload(ctx, u.ID, u.Username, aiEditSession(r), filename, bytes);
  if (!asset) return asset.err();
  // Sets the asset ID on the caller's image too, not just on the stored copy. The write to the map
  // may add a new entry, since these pictures need not come from search_images, and the lock is
  // needed because several item threads save at once.
  img.assetID = asset->publicID;
  {
    std::lock_guard lk(conv.amu);
    conv.images[img.id] = img;
  }
  if (store::Pool* db = s.db())
    (void)ai::AuditImage(core::WithoutCancel(ctx), *db, aiActor(u), asset->id,
                         {img.page, foundAt(img), forWhat}, s.clock());
  return asset;
}

}  // namespace

// Serves both tools and tells them apart by the call's name. Input, page and draft are read the
// same way for both; after that replace_picture changes one component, while add_pictures fills a
// list and hands it to layOut.
kel::Result<ai::ExecResult> aiToolset::pictures(const core::Context& ctx, const Request& r,
                                                aiConversation& conv, const ai::Emit& emit,
                                                const ai::ToolCall& call) {
  const std::shared_ptr<PictureSource>& src = s->deps().pictures;
  if (!src) return Err::New("picture search is not available on this server");
  // 1.
  auto v = core::ParseJSON(call.Input);
  const json::object* in = v ? v->if_object() : nullptr;
  const Err invalid = Err::New("the tool input is not valid");
  if (!in) return invalid;
  // A missing or null key leaves the text empty and counts as valid. Only a value of another type
  // makes the input invalid.
  auto textKey = [&](std::string_view k, std::string& out) {
    const json::value* x = in->if_contains(k);
    if (!x || x->is_null()) return true;
    if (!x->is_string()) return false;
    out = std::string(x->as_string());
    return true;
  };
  std::string page, id, query;
  if (!textKey("page", page) || !textKey("id", id) || !textKey("query", query)) return invalid;
  const bool add = call.Name == "add_pictures";
  std::vector<pictureItem> items;
  std::optional<bool> captions;
  if (add) {
    if (const json::value* x = in->if_contains("items"); x && !x->is_null()) {
      if (!x->is_array()) return invalid;
      for (const json::value& e : x->as_array()) {
        auto it = pictureItemOf(e);
        if (!it) return invalid;
        items.push_back(std::move(*it));
      }
    }
    if (const json::value* x = in->if_contains("captions"); x && !x->is_null()) {
      if (!x->is_bool()) return invalid;
      captions = x->as_bool();
    }
  }
  // 2.
  auto pid = pageID(ctx, r, page);
  if (!pid) return pid.err();
  auto draft = loadDraftNamed(ctx, r, *pid);
  if (!draft) return draft.err();
  json::array components = componentsOf(draft->doc);
  // 3.
  usedSet used(storedIDs(conv));

  if (!add) {
    // replace_picture 2.
    json::object* target = nullptr;
    // target points into components, so the array must not grow or move until the new asset ID is
    // written. If an id occurs twice, the last matching image is taken.
    for (json::value& c : components)
      if (c.is_object() && idText(c.as_object()) == id &&
          textOf(c.as_object(), "type") == "basic.image")
        target = &c.as_object();
    if (!target) return Err::Newf("no picture component {} on that screen", core::Quote(id));
    // 3.
    const std::string words = trimmedBlanks(query);
    if (words.empty()) return Err::New("say what the picture should show");
    // 4.
    auto got = claimPicture(ctx, *src, words, used);
    if (!got) return got.err();
    // 5.
    auto asset = savePicture(ctx, *s, r, conv, got->img, got->filename, got->bytes, words);
    if (!asset) return asset.err();
    // 6.
    json::value& props = (*target)["props"];
    if (!props.is_object()) props = json::object();
    props.as_object()["assetId"] = asset->publicID;
    // 7.
    draft->doc["components"] = std::move(components);
    if (Err e = saveDraft(ctx, r, *pid, draft->doc, draft->version)) return e;
    // 8.
    std::string data;
    core::JsonWriter j(data);
    j.BeginObject().Field("pageId", *pid).Key("items").BeginArray().BeginObject();
    j.Field("name", words).Field("photoId", got->img.id).Field("title", got->img.title);
    j.Field("licence", got->img.licence).Field("source", got->img.source);
    j.EndObject().EndArray().EndObject();
    emit(ai::Event{.Type = "pictures", .Data = data});
    // 9.
    return ai::ExecResult{
        fmt::format("Replaced the picture in {} with {} ({}, {}). It is shown below; check it.", id,
                    core::Quote(got->img.title), got->img.source, got->img.licence) +
            checks(ctx, *pid),
        {modelImage(got->preview)},
        false};
  }

  // add_pictures 4.
  if (items.empty() || items.size() > kMaxPictureItems)
    return Err::Newf("send 1 to {} items", kMaxPictureItems);
  // 5.
  std::vector<chosenPicture> list(items.size());
  std::vector<std::string> searchWords(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    pictureItem it = items[i];
    it.Name = trimmedBlanks(it.Name);
    // Name and query stand in for each other: an item with only the query "red pump" also gets
    // that as its name, and an item with only a name is searched by it.
    if (it.Name.empty()) it.Name = trimmedBlanks(it.Query);
    searchWords[i] = trimmedBlanks(it.Query);
    if (searchWords[i].empty()) searchWords[i] = it.Name;
    list[i].item = std::move(it);
  }
  std::mutex progress;
  size_t finished = 0;
  // An item's failure is kept in its own err, so the others go on and the layout reports it in a
  // line. After a cancel the remaining items only record the error, and the whole call returns it
  // before anything is laid out.
  eachLimited(list.size(), kItemSlots, [&](size_t i) {
    chosenPicture& p = list[i];
    if (ctx.Done()) {
      p.err = ctx.Err();
    } else if (auto got = claimPicture(ctx, *src, searchWords[i], used); !got) {
      p.err = got.err();
    } else {
      p.img = got->img;
      p.thumb = got->preview;
      auto asset = savePicture(ctx, *s, r, conv, p.img, got->filename, got->bytes, p.item.Name);
      if (asset)
        p.assetID = asset->publicID;
      else
        p.err = asset.err();
    }
    // The lock covers both the count and the event, so progress events go out one at a time with
    // rising numbers. Items finish in any order, so the name shown need not follow the list.
    std::lock_guard lk(progress);
    ++finished;
    emit(ai::Event{.Type = "tool_progress",
                   .ID = call.ID,
                   .Summary = fmt::format("Finding pictures: {} of {} ({})", finished, list.size(),
                                          p.item.Name)});
  });
  // 6.
  if (ctx.Done()) return ctx.Err();
  // 7.
  return layOut(ctx, r, *pid, draft->doc, draft->version, captions.value_or(true),
                std::move(components), list, emit);
}

// Without a picture source none of these four tools is registered, place_pictures included.
void Assistant::addPictureTools() {
  // Offered only with a picture source to search and download.
  if (!d_.pictures) return;
  // Turns an error into an ordinary result with its text and the error flag set, so the model can
  // read what went wrong.
  auto wrap = [](kel::Result<ai::ExecResult> r) {
    if (!r) return ai::ExecResult{r.err().Text(), {}, true};
    return std::move(*r);
  };
  for (const char* name : {"add_pictures", "replace_picture"})
    AddTool(name, [wrap](aiToolset& t, const core::Context& ctx, const Request& r,
                         aiConversation& conv, const ai::Emit& emit, const ai::ToolCall& call) {
      return wrap(t.pictures(ctx, r, conv, emit, call));
    });
  AddTool("place_pictures",
          [wrap](aiToolset& t, const core::Context& ctx, const Request& r, aiConversation& conv,
                 const ai::Emit& emit, const ai::ToolCall& call) {
            return wrap(t.placePictures(ctx, r, conv, emit, call));
          });
  // This tool is handed neither the conversation nor the emitter, so unlike search_images it does
  // not record its photos there or show them in the panel from here.
  AddTool("find_photos", [wrap](aiToolset& t, const core::Context& ctx, const Request&,
                                aiConversation&, const ai::Emit&, const ai::ToolCall& call) {
    return wrap(t.findPhotos(ctx, call));
  });
}

}  // namespace kel::api
