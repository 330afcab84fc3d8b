// place_pictures: pictures the model found on the web or the person attached,
// downloaded and prepared four at a time, stored as assets and placed as cards (or
// swapped into existing picture components).
#include <boost/json.hpp>

#include "internal/api/assistant/aiimages.hpp"
#include "internal/api/assistant/aipictures.hpp"
#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Turns one tool call into stored assets and changed picture components. Input and page are
// checked before anything is fetched; downloads then run side by side into one slot per item, and
// from there the work is sequential in item order. Each item becomes a report line, a swap inside
// the copied component list or a placement for layOut. One save at the end writes swaps and new
// cards together, against the draft version that was loaded.
constexpr size_t kMostPictures = 40;
constexpr size_t kFetchSlots = 4;

// Keys that are missing or null leave url and replace empty; an empty replace means the picture
// gets a new card.
struct placeItem {
  pictureItem item;
  std::string url;
  std::string replace;
};

// The outcome of one fetch, at the same index as its item. With err set the bytes stay empty.
struct got {
  std::string data, preview, name;
  Err err;
};

// The last element of an address without its ending: "/" for only slashes, "." for
// nothing.
std::string lastElement(std::string_view u) {
  if (u.empty()) return ".";
  while (u.size() > 1 && u.back() == '/') u.remove_suffix(1);
  // The loop above stops at one character, so "///" has shrunk to "/" here.
  if (u == "/") return "/";
  if (const size_t slash = u.rfind('/'); slash != std::string_view::npos)
    u.remove_prefix(slash + 1);
  std::string out(u);
  // Cuts at the last dot only: "Fan.photo.jpg" becomes "Fan.photo".
  if (const size_t dot = out.rfind('.'); dot != std::string::npos) out.resize(dot);
  return out;
}

// The name's words joined by "-", or the address's last element when the name has none. The 60
// byte cut comes before the extension is added, so the ending is never lost.
std::string fileBase(const std::string& name, const std::string& url) {
  std::string base;
  for (const std::string& w : words(name)) base += (base.empty() ? "" : "-") + w;
  if (base.empty()) base = lastElement(url);
  return cutBytes(base, 60);
}

// A missing or null list gives an empty vector, which the caller answers with the count message;
// one malformed item rejects the whole list.
std::optional<std::vector<placeItem>> itemsOf(const json::value* v) {
  std::vector<placeItem> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const json::value& e : v->as_array()) {
    auto it = pictureItemOf(e);
    if (!it) return std::nullopt;
    placeItem p{std::move(*it), {}, {}};
    const json::object& o = e.as_object();
    for (auto [key, dst] : {std::pair{"url", &p.url}, std::pair{"replace", &p.replace}}) {
      const json::value* x = o.if_contains(key);
      if (!x || x->is_null()) continue;
      if (!x->is_string()) return std::nullopt;
      *dst = std::string(x->as_string());
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

kel::Result<ai::ExecResult> aiToolset::placePictures(const core::Context& ctx, const Request& r,
                                                     aiConversation& conv, const ai::Emit& emit,
                                                     const ai::ToolCall& call) {
  // 1.
  const Err invalid = Err::New("the tool input is not valid");
  auto v = core::ParseJSON(call.Input);
  const json::object* in = v ? v->if_object() : nullptr;
  if (!in) return invalid;
  const json::value* pv = in->if_contains("page");
  if (pv && !pv->is_string() && !pv->is_null()) return invalid;
  const std::string page = pv && pv->is_string() ? std::string(pv->as_string()) : std::string();
  auto parsed = itemsOf(in->if_contains("items"));
  if (!parsed) return invalid;
  bool captions = true;
  if (const json::value* c = in->if_contains("captions"); c && !c->is_null()) {
    if (!c->is_bool()) return invalid;
    captions = c->as_bool();
  }
  const std::vector<placeItem>& items = *parsed;
  // 2.
  if (items.empty() || items.size() > kMostPictures)
    return Err::Newf("send 1 to {} pictures", kMostPictures);
  // 3.
  auto pid = pageID(ctx, r, page);
  if (!pid) return pid.err();
  // 4.
  const std::shared_ptr<PictureSource>& src = s->deps().pictures;
  // Sized before the tasks start and not resized while they run, so each task can write its own
  // element without a lock.
  std::vector<got> gots(items.size());
  std::mutex progress;
  size_t done = 0;
  eachLimited(items.size(), kFetchSlots, [&](size_t i) {
    got& g = gots[i];
    const std::string url = trimmedBlanks(items[i].url);
    // Starts as a failure, which stands when an attached picture is found but there is no picture
    // source to prepare it.
    kel::Result<aiDownload> d = Err::New("picture download is not available in this build");
    if (url.starts_with("upload:")) {
      const std::string key = url.substr(7);
      std::optional<std::string> bytes;
      {
        // Held just long enough to copy the bytes out, so preparing a picture does not block
        // others that need the conversation.
        std::lock_guard lk(conv.amu);
        if (conv.uploads)
          if (auto it = conv.uploads->find(key); it != conv.uploads->end()) bytes = it->second;
      }
      if (!bytes)
        d = Err::Newf("no attached picture {} in this conversation", core::Quote(key));
      else if (src)
        d = src->preparePicture(*bytes);
    } else {
      d = downloadPicture(ctx, items[i].url);
    }
    const std::string base = fileBase(items[i].item.Name, url);
    if (d) {
      g.data = std::move(d->bytes);
      g.preview = std::move(d->preview);
      g.name = base + d->extension;
    } else {
      g.err = d.err();
      g.name = base;
    }
    // Counting and emitting share the lock, so the numbers go out in rising order and the last
    // event reads n of n. Failed fetches count too.
    std::lock_guard lk(progress);
    ++done;
    emit(ai::Event{.Type = "tool_progress",
                   .ID = call.ID,
                   .Summary = fmt::format("Adding pictures: {} of {}", done, items.size())});
  });
  // 5.
  if (ctx.Done()) return ctx.Err();
  // 6.
  auto draft = loadDraftNamed(ctx, r, *pid);
  if (!draft) return draft.err();
  json::array components;
  if (const json::value* c = draft->doc.if_contains("components"); c && c->is_array())
    components = c->as_array();
  // 7.
  const User& u = currentUser(r);
  const aiUploadFunc& upload = s->deps().uploadAsset;
  std::vector<std::string> lines;
  std::vector<ai::Image> replacedPreviews;
  int replaced = 0;
  std::vector<chosenPicture> placements;
  for (size_t i = 0; i < items.size(); ++i) {
    const placeItem& it = items[i];
    const std::string label =
        it.item.Name.empty() ? fmt::format("picture {}", i + 1) : it.item.Name;
    const got& g = gots[i];
    // 7.1
    if (g.err) {
      lines.push_back(
          fmt::format("{}: not placed, {}. Find another picture.", label, g.err.Text()));
      continue;
    }
    // 7.2
    kel::Result<aiAsset> asset = Err::New("pages are not available yet");
    if (upload) asset = upload(ctx, u.ID, u.Username, aiEditSession(r), g.name, g.data);
    if (!asset) {
      lines.push_back(fmt::format("{}: not saved, {}", label, asset.err().Text()));
      continue;
    }
    // 7.3
    if (store::Pool* db = s->db())
      (void)ai::AuditImage(core::WithoutCancel(ctx), *db, aiActor(u), asset->id,
                           {it.url, std::nullopt, label}, s->clock());
    // 7.4
    if (!it.replace.empty()) {
      bool matched = false;
      // No break on a match: components sharing the id are all changed. The type must match as
      // well, and within props just assetId is set, so settings such as fit survive.
      for (json::value& c : components) {
        if (!c.is_object()) continue;
        json::object& o = c.as_object();
        if (idText(o) != it.replace || textOf(o, "type") != "basic.image") continue;
        // operator[] adds a null when props is missing, which the next line turns into an object.
        json::value& props = o["props"];
        if (!props.is_object()) props = json::object();
        props.as_object()["assetId"] = asset->publicID;
        matched = true;
      }
      if (!matched) {
        lines.push_back(fmt::format("{}: no picture component {} on the screen", label,
                                    core::Quote(it.replace)));
        continue;
      }
      // Counted before the preview check, because a swap without a preview still has to be saved.
      ++replaced;
      if (g.preview.empty()) {
        lines.push_back(fmt::format("{}: replaced in {} (no preview)", label, it.replace));
        continue;
      }
      std::string type = pictureType(g.preview);
      replacedPreviews.push_back(ai::Image{type.empty() ? "image/jpeg" : type, g.preview});
      lines.push_back(fmt::format("{}: replaced in {} (picture {} below)", label, it.replace,
                                  replacedPreviews.size()));
      continue;
    }
    // 7.5
    chosenPicture p;
    p.item = it.item;
    p.assetID = asset->publicID;
    p.thumb = g.preview;
    placements.push_back(std::move(p));
  }
  // 8.
  if (!placements.empty()) {
    // Replaced previews come first in the answer, so with two of them the new cards are numbered
    // from picture 3. The images are joined in that same order below.
    const int first = static_cast<int>(replacedPreviews.size()) + 1;
    auto laid = layOut(ctx, r, *pid, draft->doc, draft->version, captions, std::move(components),
                       placements, emit, first);
    if (!laid) return laid.err();
    std::string text = laid->Text;
    if (!lines.empty()) {
      std::string head;
      for (const std::string& l : lines) head += (head.empty() ? "" : "\n") + l;
      text = head + "\n\n" + text;
    }
    std::vector<ai::Image> images = std::move(replacedPreviews);
    for (ai::Image& im : laid->Images) images.push_back(std::move(im));
    return ai::ExecResult{std::move(text), std::move(images), false};
  }
  std::string all;
  for (const std::string& l : lines) all += (all.empty() ? "" : "\n") + l;
  // Without new cards layOut does not run, so the swaps are saved here. With no swap either, the
  // report lines go out as an error and the draft stays as it was.
  if (replaced > 0) {
    draft->doc["components"] = std::move(components);
    if (Err e = saveDraft(ctx, r, *pid, draft->doc, draft->version)) return e;
    return ai::ExecResult{all + checks(ctx, *pid), std::move(replacedPreviews), false};
  }
  return Err::New("no pictures could be placed:\n" + all);
}

}  // namespace kel::api
