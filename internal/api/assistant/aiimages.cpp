// The picture search: stock photos, the image-search service and the media-library
// service merged into one list and cached; the preview cache; the full picture with
// its fall-back; the preview route; and the stock-photo tool.
#include "internal/api/assistant/aiimages.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/ascii.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/picture/sniff.hpp"
#include "internal/skyloft/client.hpp"

namespace kel::api {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kFresh = 30min;
// How long searchImages leaves out searchOpenverseErr after a refusal that outlasted the retries.
// The other two sources are still asked meanwhile.
constexpr auto kPause = 10min;
constexpr auto kSpacing = 250ms;
constexpr size_t kJSONLimit = 4u << 20;
constexpr size_t kPictureLimit = 2u << 20;
constexpr int kThumbSlots = 2;

// Touches a to z only, so the bytes of multi-byte characters pass through unchanged, whatever the
// locale.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A missing key and a value that is not a string both read as empty, so callers need to test for
// emptiness only.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The extension of a title: from its last "." when that stands after its last "/".
std::string_view titleExtension(std::string_view t) {
  // The dot belongs to the result: "pump.jpg" gives ".jpg", while "v1.2/pump" gives nothing.
  const size_t dot = t.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t slash = t.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return t.substr(dot);
}

std::string dashed(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == ' ' || c == '/' || c == '\\') c = '-';
  return out;
}

// Looks at the scheme, in either case, and at the host. The host ends at the first /, ? or #, and
// a user part before the last @ is dropped, so "user@host/path" after the scheme leaves "host". An
// empty host, or one that begins with the colon of a port, is refused.
bool httpsAddress(std::string_view u) {
  if (u.size() < 8 || core::AsciiLower(u.substr(0, 8)) != "https://") return false;
  std::string_view rest = u.substr(8);
  const size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty() && host.front() != ':';
}

// A media-library metadata value as text: a string as it is, a number in its plain
// form, anything else empty.
std::string metaText(const json::object* meta, std::string_view name) {
  // An entry has the form {"Artist": {"value": ...}}. A missing step on the way gives empty text.
  // The value can hold HTML, so it goes through stripTags.
  if (!meta) return {};
  const json::value* e = meta->if_contains(name);
  const json::object* eo = e ? e->if_object() : nullptr;
  const json::value* v = eo ? eo->if_contains("value") : nullptr;
  if (!v) return {};
  if (v->is_string()) return stripTags(v->as_string());
  if (v->is_number()) return stripTags(plainValue(*v));
  return {};
}

}  // namespace

// One shared error value. getJSONOnce wraps it, and getJSON and searchImages recognise it with Is,
// so a refusal is told apart from other failures without comparing texts.
const Err& picRefused() {
  static const Err e = Err::New("refused");
  return e;
}

// n limits the bytes kept from text; the cut mark is added on top, so a shortened result can be
// longer than n.
std::string cutBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…(cut)";
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits, then the low four: byte 0xE9 gives %E9. The index must come from the
      // unsigned value, as a negative char would read outside kHex.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Judges by the bytes alone, not by a declared type or a name. An empty result means a kind that
// extensionOf has no extension for; aiThumb then answers 502 and findPhotos skips the photo.
std::string pictureType(std::string_view bytes) {
  std::string t = picture::sniff(bytes);
  return picture::extensionOf(t).empty() ? std::string() : t;
}

// A simple switch on < and >, not an HTML parser. "<b>Jo</b> &amp; Co" becomes "Jo &amp; Co", with
// the entity left as it is. A < that is not closed drops the rest of the text, and a lone >
// disappears.
std::string stripTags(std::string_view s) {
  std::string out;
  bool inTag = false;
  for (size_t i = 0; i < s.size();) {
    const core::Rune r = core::DecodeRune(s, i);
    const char32_t cp = r.r;
    i += static_cast<size_t>(r.len);
    if (cp == '<') {
      inTag = true;
    } else if (cp == '>') {
      inTag = false;
    } else if (!inTag) {
      core::AppendUTF8(out, cp);
    }
  }
  return trimSpace(out);
}

std::vector<aiImage> photosToImages(const std::vector<skyloft::Photo>& photos) {
  std::vector<aiImage> out;
  for (const skyloft::Photo& p : photos) {
    // Both addresses must be https, or the photo is left out here; downloadImageWith would refuse
    // any other scheme later.
    if (!p.url.starts_with("https://") || !p.thumb.starts_with("https://")) continue;
    aiImage img;
    img.source = p.source.empty() ? "Pexels" : p.source;
    img.licence = p.licence.empty() ? img.source + " licence (free to use)" : p.licence;
    if (!p.photographer.empty()) img.credit = p.photographer + " (" + img.source + ")";
    // The first two characters; a one-character source gives its one.
    std::string letters;
    for (size_t i = 0, k = 0; i < img.source.size() && k < 2; ++k) {
      // DecodeRune gives the character's length in bytes, so a multi-byte character is taken
      // whole.
      const size_t n = static_cast<size_t>(core::DecodeRune(img.source, i).len);
      letters += img.source.substr(i, n);
      i += n;
    }
    // The letters of the source keep equal photo ids apart when the sources begin differently:
    // photo 42 from Pexels becomes "pxpe42".
    img.id = "px" + core::AsciiLower(letters) + p.id;
    img.title = p.title;
    img.thumb = p.thumb;
    img.url = p.url;
    img.page = p.page;
    out.push_back(std::move(img));
  }
  return out;
}

// The extension follows the actual bytes, with .jpg for a kind that is not recognised, and
// replaces the one in the title. PNG bytes titled "pump.jpg" give "pump.png".
std::string downloadName(std::string_view bytes, const aiImage& img) {
  std::string_view ext = picture::extensionOf(picture::sniff(bytes));
  if (ext.empty()) ext = ".jpg";
  std::string name = dashed(img.title);
  std::string_view was = titleExtension(img.title);
  // The name is dashed already while was comes from the raw title, so an ending with a space in it
  // does not match and stays: "Pump No. 5" keeps its whole name as "Pump-No.-5".
  if (!was.empty() && endsWith(name, was)) name.resize(name.size() - was.size());
  if (name.empty()) name = img.id;
  return cutBytes(name, 80) + std::string(ext);
}

// ---- the preview cache ----

kel::Err thumbCache::takeSlot(const core::Context& ctx) {
  // Registered before the lock is taken: a context that is done already runs it at once.
  auto reg = ctx.OnDone([this] {
    // Taking smu_ first means that a waiter is either asleep or has yet to test ctx.Done. Without
    // the lock the signal could fall between its test and its sleep and be lost.
    std::lock_guard l(smu_);
    scv_.notify_all();
  });
  std::unique_lock lk(smu_);
  scv_.wait(lk, [&] { return busy_ < kThumbSlots || ctx.Done(); });
  // A context that is done wins even when a slot is free, so a cancelled caller does not start a
  // download.
  if (busy_ >= kThumbSlots || ctx.Done()) {
    lk.unlock();
    return ctx.Err() ? ctx.Err() : core::Canceled();
  }
  // From here on the caller owes exactly one giveSlot; get pays it through its local guard.
  ++busy_;
  return {};
}

void thumbCache::giveSlot() {
  std::lock_guard lk(smu_);
  --busy_;
  scv_.notify_one();
}

bool thumbCache::has(const std::string& address) {
  std::lock_guard lk(mu_);
  return entries_.contains(address);
}

// A hit is copied under mu_ and needs no slot. On a miss the download runs without mu_, so a slow
// site does not hold up hits on other previews. Two callers that miss the same address may both
// download it; the later one finds the entry there and does not store it again, which keeps order_
// and bytes_ right.
kel::Result<std::string> thumbCache::get(const core::Context& ctx, const std::string& address) {
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(address); it != entries_.end()) return it->second;
  }
  if (Err e = takeSlot(ctx)) return e;
  struct slot {
    thumbCache* c;
    // Gives the slot back on each return below. The guard is created after takeSlot has succeeded,
    // since a failed call took no slot and busy_ would fall too low.
    ~slot() { c->giveSlot(); }
  } held{this};
  aiImage rec;
  rec.url = address;
  rec.title = "preview";
  kel::Result<aiPicture> got = Err::New("no try");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // One more try after 700 ms. A wait that is cut short returns the context's error, not that of
    // the first try.
    if (attempt > 0 && !clock_.Sleep(ctx, 700ms)) return ctx.Err();
    got = downloadImageWith(ctx, client_, rec);
    if (got) break;
  }
  if (!got) return got.err();
  std::lock_guard lk(mu_);
  if (!entries_.contains(address)) {
    entries_.emplace(address, got->bytes);
    order_.push_back(address);
    bytes_ += got->bytes.size();
    // Removes in the order of storing; a hit does not move an entry back. order_, entries_ and
    // bytes_ must change together. A picture larger than kMaxBytes pushes out everything and then
    // itself, yet the caller still gets it, because entries_ was given a copy.
    while (!order_.empty() && (order_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
      auto it = entries_.find(order_.front());
      if (it != entries_.end()) {
        bytes_ -= it->second.size();
        entries_.erase(it);
      }
      order_.pop_front();
    }
  }
  return std::move(got->bytes);
}

// ---- one download ----

kel::Result<aiPicture> downloadImageWith(const core::Context& ctx, const picGet& client,
                                         const aiImage& img) {
  // 1.
  if (!httpsAddress(img.url) || !client) return Err::New("that picture cannot be downloaded");
  // 2.
  auto a = client(ctx, img.url, kPictureLimit);
  if (!a) return Err::Wrap(a.err(), "the picture could not be downloaded");
  // 3.
  if (a->status != 200)
    return Err::Newf("the picture could not be downloaded (status {})", a->status);
  // 4.
  std::string type = a->contentType;
  // Parameters are cut off and the rest trimmed and lower-cased, so "Image/JPEG; q=1" is looked up
  // as "image/jpeg".
  if (const size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  type = core::AsciiLower(trimSpace(type));
  if (type.find('/') == std::string::npos || type.find(' ') != std::string::npos) type.clear();
  // The declared type decides here and also gives the file its extension; the bytes are not
  // examined.
  const std::string_view ext = picture::extensionOf(type);
  if (ext.empty()) return Err::Newf("that is not a picture Kelvanor can show ({})", type);
  // 5.
  if (a->body.size() > kPictureLimit)
    return Err::New("that picture is larger than 2 MB; pick another");
  // 6.
  std::string name(img.title);
  if (std::string_view e = titleExtension(name); !e.empty()) name.resize(name.size() - e.size());
  name = dashed(name);
  if (name.empty()) name = img.id;
  // The limit of 80 bytes applies to the title part; the cut mark and the extension follow it, so
  // a long title does not cost the file its extension.
  return aiPicture{std::move(a->body), cutBytes(name, 80) + std::string(ext)};
}

// ---- the search ----

aiImages::aiImages(aiImagesDeps d)
    : d_(std::move(d)), thumbs_(d_.searchClient, d_.clock ? *d_.clock : core::RealClock()) {
  // The request paths added later begin with a slash, so slashes at the end of either base are
  // removed, however many there are.
  for (std::string* b : {&d_.searchBase, &d_.mediaBase})
    while (!b->empty() && b->back() == '/') b->pop_back();
}

core::WallTime aiImages::searchPausedUntil() {
  std::lock_guard lk(pmu_);
  return pausedUntil_;
}

// Makes one request. The statuses 429, 403 and 500 upwards come back as picRefused, which getJSON
// takes as a reason to try again. The other errors are final. out is written on success only.
kel::Err aiImages::getJSONOnce(const core::Context& ctx, const std::string& url, json::value& out) {
  {
    // Held while sleeping, so concurrent searches queue behind one another.
    std::lock_guard lk(lmu_);
    const core::SteadyTime now = clock().Steady();
    // If the last request was 100 ms ago, this sleeps the remaining 150 ms. The steady clock keeps
    // the spacing right when the wall clock is set.
    if (lastRequest_ && now - *lastRequest_ < kSpacing) {
      if (!clock().Sleep(ctx, kSpacing - (now - *lastRequest_))) return ctx.Err();
    }
    // Read anew after the sleep. With the earlier now, the next caller would measure from before
    // the wait and send its request too soon.
    lastRequest_ = clock().Steady();
  }
  if (!d_.searchClient) return Err::New("picture search is not available");
  auto a = d_.searchClient(ctx, url, kJSONLimit);
  if (!a) return a.err();
  if (a->status == 429 || a->status == 403 || a->status >= 500)
    return Err::Wrap(picRefused(), "status {}", a->status);
  if (a->status != 200) return Err::Newf("status {}", a->status);
  if (a->body.size() > kJSONLimit) return Err::New("decode: the answer is longer than 4 MiB");
  auto v = core::ParseJSON(a->body, {.maxDepth = 64, .maxBytes = kJSONLimit});
  if (!v) return Err::Wrap(v.err(), "decode");
  out = std::move(*v);
  return {};
}

// Makes up to three tries, with waits of 1.5 s and 3 s, and goes on only after a refusal. Success,
// which is an empty error, and other failures return at once. A third refusal is handed on
// unchanged, so that searchImages can start its pause.
kel::Err aiImages::getJSON(const core::Context& ctx, const std::string& url, json::value& out) {
  static constexpr core::Duration kWaits[] = {1500ms, 3000ms};
  Err last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && !clock().Sleep(ctx, kWaits[attempt - 1])) return ctx.Err();
    last = getJSONOnce(ctx, url, out);
    if (!last || !Is(last, picRefused())) return last;
  }
  return last;
}

kel::Result<std::vector<aiImage>> aiImages::searchOpenverseErr(const core::Context& ctx,
                                                               const std::string& query,
                                                               int count) {
  // Asks for three times as many as needed, 18 for a count of 6, because the loop below drops some
  // entries and stops once it has count.
  const std::string url = d_.searchBase + "/v1/images/?page_size=" + std::to_string(3 * count) +
                          "&license_type=commercial&mature=false&q=" + queryEscape(query);
  json::value v;
  if (Err e = getJSON(ctx, url, v)) return e;
  std::vector<aiImage> out;
  const json::object* o = v.if_object();
  const json::value* res = o ? o->if_contains("results") : nullptr;
  if (!res || !res->is_array()) return out;
  const std::string host = d_.photoHost + "/";
  for (const json::value& e : res->as_array()) {
    if (out.size() >= static_cast<size_t>(std::max(count, 0))) break;
    const json::object* r = e.if_object();
    if (!r) continue;
    const std::string url2 = str(*r, "url");
    // Wikimedia's own pictures are left to searchWikimedia, which would otherwise bring them a
    // second time. SVG is tested by declared type and by address, as either can be missing.
    if (str(*r, "provider") == "wikimedia" || core::AsciiLower(str(*r, "filetype")) == "svg" ||
        endsWith(core::AsciiLower(url2), ".svg"))
      continue;
    aiImage img;
    img.id = "ov_" + str(*r, "id");
    img.title = str(*r, "title");
    img.thumb = str(*r, "thumbnail");
    img.url = url2;
    img.thumb2 = url2;
    img.page = str(*r, "foreign_landing_url");
    img.source = "Openverse";
    // With the licence "by" and the version "4.0" this gives "CC BY 4.0".
    img.licence = upperASCII("CC " + str(*r, "license") + " " + str(*r, "license_version"));
    img.credit = str(*r, "creator");
    const size_t us = url2.rfind('_');
    // On this host the part after the last underscore selects the size: "7_ab_c.jpg" gives
    // "7_ab_n.jpg" as the preview and "7_ab_b.jpg" as the picture. Neither address is checked
    // here, so thumb2 keeps the one received for fetchPicture and aiThumb to fall back on.
    if (!d_.photoHost.empty() && url2.find(host) != std::string::npos && us != std::string::npos &&
        us > 0 && endsWith(url2, ".jpg")) {
      const std::string stem = url2.substr(0, us);
      img.thumb = stem + "_n.jpg";
      img.url = stem + "_b.jpg";
    }
    if (img.url.empty()) img.url = img.thumb;
    out.push_back(std::move(img));
  }
  return out;
}

std::vector<aiImage> aiImages::searchWikimedia(const core::Context& ctx, const std::string& query,
                                               int count) {
  // The form in key order.
  const std::pair<std::string_view, std::string> form[] = {
      {"action", "query"},
      {"format", "json"},
      {"generator", "search"},
      {"gsrlimit", std::to_string(count)},
      {"gsrnamespace", "6"},
      {"gsrsearch", "filetype:bitmap " + query + " -diagram -schematic -drawing -logo -icon -map"},
      {"iiprop", "url|extmetadata"},
      {"iiurlwidth", "800"},
      {"prop", "imageinfo"},
  };
  std::string url = d_.mediaBase + "/w/api.php?";
  for (size_t i = 0; i < std::size(form); ++i) {
    if (i) url += '&';
    url += std::string(form[i].first) + "=" + queryEscape(form[i].second);
  }
  json::value v;
  // A failure gives an empty list and is not reported, so a refusal from this service does not
  // start the pause, unlike one from searchOpenverseErr.
  if (getJSON(ctx, url, v)) return {};
  std::vector<aiImage> out;
  const json::object* o = v.if_object();
  const json::value* q = o ? o->if_contains("query") : nullptr;
  const json::value* pages = q && q->is_object() ? q->as_object().if_contains("pages") : nullptr;
  if (!pages || !pages->is_object()) return out;
  for (const auto& kv : pages->as_object()) {
    const json::object* p = kv.value().if_object();
    if (!p) continue;
    const json::value* ii = p->if_contains("imageinfo");
    if (!ii || !ii->is_array() || ii->as_array().empty()) continue;
    const json::object* first = ii->as_array()[0].if_object();
    if (!first) continue;
    const std::string thumb = str(*first, "thumburl");
    // The address serves as both the picture and the base of the preview, so a page without it is
    // of no use.
    if (thumb.empty()) continue;
    const json::value* m = first->if_contains("extmetadata");
    const json::object* meta = m ? m->if_object() : nullptr;
    const std::string licence = metaText(meta, "LicenseShortName");
    // A picture is offered only with a named licence, and not when that name contains "fair use"
    // in any mix of cases.
    if (licence.empty() || core::AsciiLower(licence).find("fair use") != std::string::npos)
      continue;
    const json::value* id = p->if_contains("pageid");
    if (!id || !(id->is_int64() || id->is_uint64())) continue;
    aiImage img;
    img.id = "wm_" + plainValue(*id);
    img.title = str(*p, "title");
    if (img.title.starts_with("File:")) img.title.erase(0, 5);
    img.thumb = thumb;
    // Where the address holds "/960px-", the preview takes the same address with 330px; the 7 is
    // the length of that piece. Otherwise the preview and the picture share one address.
    if (const size_t at = thumb.find("/960px-"); at != std::string::npos)
      img.thumb.replace(at, 7, "/330px-");
    img.url = thumb;
    img.page = str(*first, "descriptionurl");
    img.source = "Wikimedia Commons";
    img.licence = licence;
    img.credit = cutBytes(metaText(meta, "Artist"), 120);
    out.push_back(std::move(img));
  }
  return out;
}

std::vector<aiImage> aiImages::searchImages(const core::Context& ctx, const std::string& query,
                                            int count) {
  // 1.
  const std::string key = std::to_string(count) + "|" + core::AsciiLower(trimSpace(query));
  const core::WallTime now = clock().Now();
  {
    // The lock covers the lookup only and is not held during the search. Two equal searches at the
    // same time may therefore both run, and the later one overwrites the entry.
    std::lock_guard lk(cmu_);
    if (auto it = cache_.find(key); it != cache_.end() && now - it->second.at < kFresh)
      return it->second.list;
  }
  // 2.
  std::vector<aiImage> stock =
      d_.stockPhotos ? d_.stockPhotos(ctx, query, count) : std::vector<aiImage>{};
  std::vector<aiImage> media = searchWikimedia(ctx, query, count);
  std::vector<aiImage> search;
  if (!(clock().Now() < searchPausedUntil())) {
    auto got = searchOpenverseErr(ctx, query, count);
    if (got) {
      // Only a refusal starts the pause. After another failure search stays empty, and the next
      // uncached search asks the service again.
      search = std::move(*got);
    } else if (Is(got.err(), picRefused())) {
      std::lock_guard lk(pmu_);
      pausedUntil_ = clock().Now() + kPause;
    }
  }
  // 3.
  std::vector<aiImage> out = stock;
  // Stock photos come on top of count: 4 of them and a count of 6 allow 10 in all. The other two
  // lists fill the rest in turn, search first. With 2 search and 5 media entries the order is s0,
  // m0, s1, m1, m2, m3.
  const size_t limit = static_cast<size_t>(std::max(count, 0)) + stock.size();
  for (size_t i = 0; out.size() < limit && (i < search.size() || i < media.size()); ++i) {
    if (i < search.size()) out.push_back(search[i]);
    if (out.size() < limit && i < media.size()) out.push_back(media[i]);
  }
  // 4. Bounded: stale keys go first, then the oldest.
  if (!out.empty()) {
    // An empty list is not stored, so a search that failed everywhere is tried again the next time
    // and not answered from the cache for half an hour.
    std::lock_guard lk(cmu_);
    const core::WallTime at = clock().Now();
    cache_[key] = searchHit{at, out};
    if (cache_.size() > kMaxSearchKeys)
      std::erase_if(cache_, [&](const auto& kv) { return at - kv.second.at >= kFresh; });
    while (cache_.size() > kMaxSearchKeys) {
      auto oldest =
          std::min_element(cache_.begin(), cache_.end(),
                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      cache_.erase(oldest);
    }
  }
  return out;
}

// Goes straight to the stock source, without the cache and without the other two services. No
// source gives an empty list.
std::vector<aiImage> aiImages::stockPhotos(const core::Context& ctx, const std::string& query,
                                           int count) {
  if (!d_.stockPhotos) return {};
  return d_.stockPhotos(ctx, query, count);
}

kel::Result<std::string> aiImages::thumb(const core::Context& ctx, const std::string& address) {
  return thumbs_.get(ctx, address);
}

kel::Result<aiDownload> aiImages::downloadPicture(const core::Context& ctx,
                                                  std::string_view address) {
  if (!d_.download) return Err::New("picture download is not available in this build");
  return d_.download(ctx, address);
}

kel::Result<aiDownload> aiImages::preparePicture(std::string_view bytes) {
  if (!d_.prepare) return Err::New("picture preparation is not available in this build");
  return d_.prepare(bytes);
}

// Tries the full picture twice, 1 s apart, and then settles for a preview, so the person gets a
// smaller picture rather than none. Previews come through thumbs_, so one that is still cached
// costs no request.
kel::Result<aiPicture> aiImages::fetchPicture(const core::Context& ctx, const aiImage& img) {
  // 1.
  Err last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !clock().Sleep(ctx, 1s)) return ctx.Err();
    auto got = downloadImageWith(ctx, d_.pictureClient, img);
    if (got) return got;
    // Kept for the log entry at the end, which therefore names why the full picture failed, not
    // why a preview did.
    last = got.err();
  }
  // 2.
  for (const std::string* alt : {&img.thumb, &img.thumb2}) {
    // A preview with the same address as the picture has just failed twice and is not worth
    // another round.
    if (alt->empty() || *alt == img.url) continue;
    if (auto got = thumbs_.get(ctx, *alt)) {
      // thumbs_ returns bytes without a type, so the name takes its extension from the bytes.
      std::string name = downloadName(*got, img);
      return aiPicture{std::move(*got), std::move(name)};
    }
  }
  // 3.
  if (d_.log)
    d_.log->Warn("kelvanor ai picture not downloaded",
                 {{"source", img.source}, {"url", img.url}, {"err", last}});
  return Err::Newf(
      "the picture site ({}) did not answer in time. Try again, or pick another picture",
      img.source);
}

// ---- the preview route ----

void Assistant::aiThumb(Response& w, Request& r) {
  // The headers have to be set before WriteHeader sends them, and the body comes last.
  auto plain = [&w](int status, std::string_view text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(text);
  };
  // 1.
  const User& u = currentUser(r);
  // find compares the owner, so another person's conversation gives the same 404 as an unknown one
  // and its existence is not revealed.
  std::shared_ptr<aiConversation> conv = aiConvs().find(std::string(r.Param("conv")), u.ID);
  if (!conv) return plain(404, "404 page not found");
  // 2.
  std::optional<aiImage> img;
  {
    // The record is copied under amu, so the lock is free during the download and a change to the
    // map meanwhile does no harm.
    std::lock_guard lk(conv->amu);
    if (auto it = conv->images.find(std::string(r.Param("id"))); it != conv->images.end())
      img = it->second;
  }
  if (!img) return plain(404, "404 page not found");
  // 3.
  const std::shared_ptr<PictureSource>& src = d_.pictures;
  if (!src) return plain(502, "not available");
  auto got = src->thumb(r.ctx, img->thumb);
  if (!got && !img->thumb2.empty() && img->thumb2 != img->thumb)
    got = src->thumb(r.ctx, img->thumb2);
  if (!got) return plain(502, "not available");
  // 4. Only bytes that are one of the four picture types go out, as that type.
  const std::string type = pictureType(*got);
  if (type.empty()) return plain(502, "not available");
  w.Header().Set("Content-Type", type);
  // private keeps shared caches from storing the picture, while the person's own browser may reuse
  // it for an hour.
  w.Header().Set("Cache-Control", "private, max-age=3600");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Opened as a page of its own, the answer can neither load anything nor run scripts.
  w.Header().Set("Content-Security-Policy", "default-src 'none'; sandbox");
  w.WriteHeader(200);
  w.Write(*got);
}

// ---- the stock-photo tool ----

kel::Result<ai::ExecResult> aiToolset::findPhotos(const core::Context& ctx,
                                                  const ai::ToolCall& call) {
  // 1.
  auto v = core::ParseJSON(call.Input);
  const json::object* in = v ? v->if_object() : nullptr;
  if (!in) return Err::New("give what to look for");
  const json::value* q = in->if_contains("query");
  const json::value* c = in->if_contains("count");
  // A count may be missing or null, but one of another kind, such as "3", is an error. A query
  // must be a string, so null is refused here, and a missing or blank one further down.
  if ((q && !q->is_string()) || (c && !c->is_number() && !c->is_null()))
    return Err::New("give what to look for");
  std::string query = q ? std::string(q->as_string()) : std::string();
  if (trimSpace(query).empty()) return Err::New("give what to look for");
  // 2.
  int count = 0;
  if (c && c->is_number()) {
    const double n = c->to_number<double>();
    if (std::floor(n) != n || std::abs(n) > 9.2e18) return Err::New("give what to look for");
    // The range is checked as a double before the cast to int. A number outside 1 to 8 is not
    // moved to the nearest limit but takes the default: 20 gives 6, not 8.
    count = n >= 1 && n <= 8 ? static_cast<int>(n) : 0;
  }
  if (count < 1 || count > 8) count = 6;
  // 3.
  const std::shared_ptr<PictureSource>& src = s->deps().pictures;
  if (!src || !src->hasStockPhotos())
    return ai::ExecResult{
        "Stock photos are not available on this Kelvanor (it is not connected to the Tolvane "
        "Skyloft). Search the web instead, or use a Kelvanor equipment symbol.",
        {}};
  // 4.
  std::vector<aiImage> photos = src->stockPhotos(ctx, query, count);
  if (photos.empty())
    return ai::ExecResult{
        fmt::format("No stock photos found for {}. Try other words, search the web, or use a "
                    "Kelvanor equipment symbol.",
                    core::Quote(query)),
        {}};
  // 5.
  std::string lines;
  std::vector<ai::Image> previews;
  int k = 0;
  for (const aiImage& p : photos) {
    auto got = src->thumb(ctx, p.thumb);
    // Bytes that are no picture cannot go to the model as one.
    std::string type = got ? pictureType(*got) : std::string();
    if (type.empty()) continue;
    previews.push_back(ai::Image{std::move(type), std::move(*got)});
    // k counts the previews kept, not the photos looked at. If the first photo is skipped, the
    // second gets number 1, so the numbers in the text match the order of the pictures.
    lines += fmt::format("{}. {} — url: {}\n", ++k, cutBytes(p.title, 120), p.url);
  }
  // 6.
  if (previews.empty())
    return ai::ExecResult{
        "The stock photos could not be loaded right now. Search the web instead, or use a "
        "Kelvanor equipment symbol.",
        {}};
  // 7.
  return ai::ExecResult{
      lines +
          "The previews follow in the same order. Use only photos that meet the industrial "
          "standard; if none do, try more specific words once, then use a Kelvanor equipment "
          "symbol.",
      std::move(previews)};
}

}  // namespace kel::api
