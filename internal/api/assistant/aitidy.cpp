// The builder kit: geometry, the tidy pass over what a tool added, the page-rule check
// and the draft save, and the small text helpers the tools share.
#include "internal/api/assistant/aitidy.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <boost/json.hpp>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/api/assistant/aichatstore.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/inner.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/schema.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Lays out and checks screen drafts held as JSON trees. tidy takes the canvas from canvasOf,
// repairs the styles and trend pens of the components named in its set, places them one after
// another and lastly grows the canvas, editing the tree in place and returning only notes.
// saveDraft runs pageProblems on the tree it is given and sends it on only when that finds
// nothing, so tidy has to run first for its changes to be stored. The text helpers keep no state,
// except idWords, whose threads share one transliterator behind a mutex.
constexpr size_t kProblems = 8;
// Upper limit on the sweeps tidy makes over the other boxes for one component, so that the search
// for a free place is bounded.
constexpr int kPasses = 500;

// The ten style keys a component keeps, and the aliases carried to them.
constexpr std::string_view kStyleKeys[] = {"fill",       "stroke",    "strokeWidth", "dash",
                                           "radius",     "textColor", "fontSize",    "fontWeight",
                                           "fontFamily", "align"};
// Each target on the right is in kStyleKeys and no alias on the left is, so the sweep in
// cleanStyle removes the alias once its value has been carried over.
constexpr std::pair<std::string_view, std::string_view> kStyleAliases[] = {
    {"borderRadius", "radius"}, {"textAlign", "align"}, {"color", "textColor"}};

bool allowedStyle(std::string_view k) {
  return std::find(std::begin(kStyleKeys), std::end(kStyleKeys), k) != std::end(kStyleKeys);
}

bool oneOf(const json::value* v, std::initializer_list<std::string_view> texts) {
  if (!v || !v->is_string()) return false;
  std::string_view s = v->as_string();
  return std::find(texts.begin(), texts.end(), s) != texts.end();
}

// A member looked up without regard to case.
const json::value* memberNoCase(const json::object& o, std::string_view key) {
  // The first match in member order wins when two names differ only in case. The pointer refers
  // into o and lasts no longer than that member.
  for (const auto& [k, v] : o) {
    std::string_view a = k;
    if (a.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < a.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(a[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &v;
  }
  return nullptr;
}

std::string noCaseText(const json::object& o, std::string_view key) {
  const json::value* v = memberNoCase(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The ids a tool added, asked about for every component of the page: a bit per hash of
// an id rules out nearly every other id before any comparison of texts.
class idFilter {
 public:
  // Keeps views of the set's strings, not copies, so the set must outlive the filter and stay
  // unchanged.
  explicit idFilter(const std::set<std::string>& ids) : sorted_(ids.begin(), ids.end()) {
    for (std::string_view id : sorted_) bits_.set(hash(id));
  }
  bool empty() const { return sorted_.empty(); }
  bool has(std::string_view id) const {
    // A clear bit proves the id absent; a set bit may come from another id with the same hash, so
    // the binary search has the last word.
    return bits_.test(hash(id)) && std::binary_search(sorted_.begin(), sorted_.end(), id);
  }

 private:
  static size_t hash(std::string_view s) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    // The remainder by 4096 keeps only the low 12 bits, so the high half is folded in first to let
    // it count as well.
    return (h ^ (h >> 16)) % kBits;
  }
  static constexpr size_t kBits = 4096;
  std::bitset<kBits> bits_;
  std::vector<std::string_view> sorted_;  // in the set's order, which is sorted
};

}  // namespace

std::optional<double> numOf(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  // A whole number above the int64 range is held as uint64 and would read as missing without this
  // case. Beyond 2^53 the double is only the nearest value.
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

std::optional<double> numOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  return numOf(*v);
}

std::string textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

aiCanvas canvasOf(json::object& doc) {
  json::value* c = doc.if_contains("canvas");
  // Adds or replaces the member even when the caller only wants to read sizes. Members added to
  // doc afterwards can move its storage, so obj should not be kept across such an insertion.
  if (!c || !c->is_object()) c = &(doc["canvas"] = json::object());
  aiCanvas out;
  out.obj = &c->as_object();
  auto pos = [&](std::string_view k, double def) {
    auto v = numOf(*out.obj, k);
    // Zero and negative values fall back too, which keeps the grid a usable divisor for snap.
    return v && *v > 0 ? *v : def;
  };
  out.w = pos("width", kCanvasW);
  out.h = pos("height", kCanvasH);
  out.grid = pos("grid", kCanvasGrid);
  return out;
}

box boxOf(const json::object& c) {
  return {numOf(c, "x").value_or(0), numOf(c, "y").value_or(0), numOf(c, "w").value_or(0),
          numOf(c, "h").value_or(0)};
}

// g must not be zero. With g = 8, 188 gives 23.5, rounds to 24 and comes back as 192; -4 gives
// -0.5 and comes back as -8.
double snap(double v, double g) { return g * std::round(v / g); }

std::string idText(const json::object& c) {
  const json::value* v = c.if_contains("id");
  if (!v) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) return core::FormatFloatV(v->get_double());
  return {};
}

std::string capitalise(std::string_view s) {
  std::string t(core::TrimSpace(s));
  if (t.empty()) return t;
  core::Rune r = core::DecodeRune(t, 0);
  // Text that does not start with a decodable character comes back trimmed but otherwise
  // unchanged.
  if (r.r == core::kRuneError) return t;
  std::string out;
  core::AppendUTF8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.r))));
  // Appends the rest from the byte after the first character, whose upper-case form may take a
  // different number of bytes.
  out.append(t, static_cast<size_t>(r.len));
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    core::Rune r = core::DecodeRune(s, i);
    i += static_cast<size_t>(r.len);
    const auto c = u_tolower(static_cast<UChar32>(r.r));
    // An undecodable byte ends a word just as a space or a hyphen does, so "3-stage" gives "3" and
    // "stage".
    if (r.r != core::kRuneError && (u_isalpha(c) || u_isdigit(c))) {
      core::AppendUTF8(cur, static_cast<char32_t>(c));
      continue;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is emptied before the next word starts.
    cur.clear();
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> idWords(std::string_view s) {
  static std::once_flag once;
  static std::unique_ptr<icu::Transliterator> tr;
  static std::mutex mu;
  // Built once, on first use, and not assigned again afterwards, which is why the test of tr below
  // needs no lock.
  std::call_once(once, [] {
    UErrorCode st = U_ZERO_ERROR;
    tr.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, st));
    // Without a transliterator the text goes on as it came, and the a-z filter below merely drops
    // other letters: "kühler" would give "khler" instead of "kuhler".
    if (U_FAILURE(st)) tr.reset();
  });
  std::string latin(s);
  if (tr) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
    {
      // A transliterator is not safe for concurrent use.
      std::lock_guard lk(mu);
      tr->transliterate(u);
    }
    latin.clear();
    u.toUTF8String(latin);
  }
  std::vector<std::string> out;
  for (std::string& w : words(latin)) {
    std::string k;
    for (char c : w)
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) k += c;
    // A word with nothing left in a-z or 0-9 is dropped, so the result can be empty for a name
    // that is not.
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

std::string apiErrDetail(int status, std::string_view body) {
  std::string out = apiErr(status, body);
  // From here on, a body of another shape returns the plain apiErr text instead of failing.
  auto v = core::ParseJSON(body);
  if (!v || !v->is_object()) return out;
  const json::value* e = memberNoCase(v->as_object(), "error");
  if (!e || !e->is_object()) return out;
  const json::value* d = memberNoCase(e->as_object(), "details");
  if (!d || !d->is_array()) return out;
  size_t n = 0;
  for (const json::value& x : d->as_array()) {
    if (n == 3) break;
    // Entries that are not objects are passed over and do not use up one of the three places.
    if (!x.is_object()) continue;
    out += "; " + noCaseText(x.as_object(), "field") + ": " + noCaseText(x.as_object(), "message");
    ++n;
  }
  return out;
}

std::string cutText(std::string_view s, size_t n, std::string_view mark) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would split a
  // character, so it moves back: "aé" cut to 2 bytes keeps only "a". The mark comes on top of n.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + std::string(mark);
}

std::string quoteName(std::string_view name) {
  std::string t = collapseSpace(name);
  int32_t i = 0, count = 0;
  const auto n = static_cast<int32_t>(t.size());
  int32_t cut = -1;
  while (i < n) {
    // Remembers the byte offset where the 32nd character starts. A name of exactly 32 characters
    // stays whole; a longer one keeps 31 and the ellipsis fills the last place.
    if (count == 31) cut = i;
    UChar32 c;
    U8_NEXT(t.data(), i, n, c);
    ++count;
  }
  if (count > 32 && cut >= 0) t = t.substr(0, static_cast<size_t>(cut)) + "\u2026";
  return "\u201C" + t + "\u201D";
}

void cleanStyle(json::object& c) {
  json::value* sv = c.if_contains("style");
  if (!sv || !sv->is_object()) return;
  json::object& st = sv->as_object();
  // Runs before the sweep, which would delete the aliases unread. A key already present under its
  // own name wins over the alias.
  for (const auto& [alias, name] : kStyleAliases)
    if (const json::value* a = st.if_contains(alias); a && !st.contains(name)) {
      // Copied first because inserting st[name] can move the members and leave the pointer a
      // dangling.
      json::value copy = *a;
      st[name] = std::move(copy);
    }
  // Erasing hands back the iterator to go on with, so the loop steps forward only when a key is
  // kept.
  for (auto it = st.begin(); it != st.end();) {
    if (allowedStyle(it->key()))
      ++it;
    else
      it = st.erase(it);
  }
  if (json::value* fw = st.if_contains("fontWeight")) {
    // Any number lands on one of three weights: 550 becomes 500, 600.5 becomes 600 and 12 becomes
    // 400. A weight given as text, such as "bold", is removed.
    if (auto w = numOf(*fw))
      *fw = *w >= 600 ? 600 : *w >= 500 ? 500 : 400;
    else
      st.erase("fontWeight");
  }
  if (json::value* al = st.if_contains("align");
      al && al->is_string() && !oneOf(al, {"left", "center", "right"}))
    st.erase("align");
  // Comes last, since st refers into the member being erased.
  if (st.empty()) c.erase("style");
}

void fixTrend(json::object& c) {
  const json::value* type = c.if_contains("type");
  if (!type || !type->is_string() || type->as_string() != "data.trend") return;
  json::value* pv = c.if_contains("props");
  if (!pv || !pv->is_object()) return;
  json::object& props = pv->as_object();
  if (json::value* pens = props.if_contains("pens"); pens && pens->is_array()) {
    size_t i = 0;
    for (json::value& pe : pens->as_array()) {
      // Counts every entry, objects or not, so label and colour follow the position in the array:
      // the seventh entry is "Pen 7" and takes the first colour again.
      const size_t at = i++;
      if (!pe.is_object()) continue;
      json::object& p = pe.as_object();
      if (const json::value* tag = p.if_contains("tag"); tag && tag->is_string()) {
        // An existing binding is kept and the short "tag" form is dropped either way. The
        // right-hand side is evaluated before the insertion, so tag is read while its pointer
        // still holds.
        if (!p.contains("binding"))
          p["binding"] = json::object{{"kind", "tag"}, {"tag", tag->as_string()}};
        p.erase("tag");
      }
      if (const json::value* l = p.if_contains("label"); !l || !l->is_string())
        p["label"] = "Pen " + std::to_string(at + 1);
      if (const json::value* col = p.if_contains("color"); !col || !col->is_string())
        p["color"] = kPenColours[at % 6];
      if (!oneOf(p.if_contains("axis"), {"left", "right", "left2", "right2"})) p["axis"] = "left";
    }
  }
  if (auto m = numOf(props, "minutes")) {
    // Picks the shortest range that covers the minutes, with 24h for anything above 480: 60 gives
    // "1h" and 61 gives "8h". It overwrites a range already there.
    props["range"] = *m <= 15 ? "15m" : *m <= 60 ? "1h" : *m <= 480 ? "8h" : "24h";
    props.erase("minutes");
  }
}

std::vector<std::string> tidy(json::object& doc, const std::set<std::string>& added) {
  // Has to come before the component pointers are collected, since it may add "canvas" to doc and
  // so move its members.
  const aiCanvas cv = canvasOf(doc);
  const double W = cv.w, H = cv.h, G = cv.grid;
  // 1. The components, each box and whether it is new, read once. A page holds many
  // more components than a tool adds, so this walk is most of the work besides the
  // overlap tests: numbers are read inline and ids are looked up without copies.
  std::vector<json::object*> L;
  if (json::value* cs = doc.if_contains("components"); cs && cs->is_array())
    for (json::value& v : cs->as_array())
      if (v.is_object()) L.push_back(&v.as_object());
  const idFilter wanted(added);
  std::vector<box> boxes(L.size());
  std::vector<char> isNew(L.size());
  for (size_t j = 0; j < L.size(); ++j) {
    box& b = boxes[j];
    const json::value* id = nullptr;
    for (const auto& kv : *L[j]) {
      const std::string_view k = kv.key();
      if (k.size() == 1) {
        const json::value& v = kv.value();
        const double n = v.is_double()   ? v.get_double()
                         : v.is_int64()  ? static_cast<double>(v.get_int64())
                         : v.is_uint64() ? static_cast<double>(v.get_uint64())
                                         : 0;
        switch (k[0]) {
          case 'x':
            b.x = n;
            break;
          case 'y':
            b.y = n;
            break;
          case 'w':
            b.w = n;
            break;
          case 'h':
            b.h = n;
            break;
          default:
            break;
        }
      } else if (k.size() == 2 && k[0] == 'i' && k[1] == 'd') {
        id = &kv.value();
      }
    }
    // A component without an id is never treated as new, but its box still counts as an obstacle
    // and towards the height.
    if (!id || wanted.empty()) continue;
    if (id->is_string()) {
      const std::string_view t = id->get_string();
      isNew[j] = !t.empty() && wanted.has(t) ? 1 : 0;
    } else {
      const std::string t = idText(*L[j]);
      isNew[j] = !t.empty() && wanted.has(t) ? 1 : 0;
    }
  }
  // 2.-3. Each new component against every old one and the new ones placed before it,
  // by the boxes' edges, worked out once.
  struct edges {
    double x0, y0, x1, y1;
  };
  const size_t n = L.size();
  std::vector<edges> E(n);
  for (size_t j = 0; j < n; ++j) {
    const box& b = boxes[j];
    // Old boxes keep their raw numbers, off the grid or not; only new ones are snapped.
    E[j] = {b.x, b.y, b.x + b.w, b.y + b.h};
  }
  double bottom = 0;
  std::vector<std::string> notes;
  for (size_t j = 0; j < n; ++j) {
    if (isNew[j]) {
      json::object& c = *L[j];
      cleanStyle(c);
      fixTrend(c);
      const box b = boxes[j];  // neither of the two touches the box
      double w = std::max(G, snap(b.w, G)), h = std::max(G, snap(b.h, G));
      // Leaves about a grid step free on each side: w = 2000 on a canvas of 1600 with grid 8
      // becomes 1584, and an x of 30 is then pulled back to 16.
      if (w > W) w = snap(W - 2 * G, G);
      double x = std::max(0.0, snap(b.x, G));
      const double y0 = std::max(0.0, snap(b.y, G));
      if (x + w > W) x = std::max(0.0, snap(W - w, G));
      double y = y0;
      const double rx0 = x, rx1 = x + w;
      double ry1 = y + h;
      // As box's overlaps and inside, on edges.
      auto clear = [&](size_t m) {
        const edges& o = E[m];
        // Moves only on a partial overlap. A box wholly inside another, or wholly around it,
        // stays, so labels can sit on panels.
        if (rx0 < o.x1 && o.x0 < rx1 && y < o.y1 && o.y0 < ry1 &&
            !(rx0 >= o.x0 && y >= o.y0 && rx1 <= o.x1 && ry1 <= o.y1) &&
            !(o.x0 >= rx0 && o.y0 >= y && o.x1 <= rx1 && o.y1 <= ry1)) {
          // An obstacle ending at 180 gives 188, snapped to 192. Rounding loses at most half a
          // grid step, so y ends below the obstacle and only ever grows.
          y = snap(o.y1 + G, G);
          ry1 = y + h;
          return false;
        }
        return true;
      };
      // A move can land the box on one already tested in the same sweep, so sweeps repeat until
      // one passes without a move.
      for (int pass = 0; pass < kPasses; ++pass) {
        bool moved = false;
        for (size_t m = 0; m < j; ++m) moved |= !clear(m);
        // Later new components are skipped because they have no final place yet; they are tested
        // against this one when their turn comes.
        for (size_t m = j + 1; m < n; ++m)
          if (!isNew[m]) moved |= !clear(m);
        if (!moved) break;
      }
      // Compared with the snapped start, so snapping or clamping alone gives no note.
      if (y != y0)
        notes.push_back(idText(c) + " moved down to y=" + core::FormatFloatV(y) +
                        " so it does not cover other components");
      c["x"] = x;
      c["y"] = y;
      c["w"] = w;
      c["h"] = h;
      // The placed box replaces the raw one, so later components, the bottom edge and the
      // background test all see it.
      boxes[j] = {x, y, w, h};
      E[j] = {x, y, x + w, y + h};
    }
    bottom = std::max(bottom, boxes[j].y + boxes[j].h);
  }
  // 4. Room for everything; the canvas never shrinks.
  if (bottom > H) {
    // Two grid steps of margin, rounded up to the grid: a bottom of 950 gives 966 and then 968.
    const double H2 = G * std::ceil((bottom + 2 * G) / G);
    for (size_t j = 0; j < L.size(); ++j) {
      const box& b = boxes[j];
      // A component that covered the whole old canvas is taken as its background and stretched
      // along with it.
      if (b.x <= 0 && b.y <= 0 && b.w >= W && b.h >= H) (*L[j])["h"] = H2;
    }
    (*cv.obj)["height"] = H2;
    notes.push_back("the screen grew to " + core::FormatFloatV(H2) + "px high to hold everything");
  }
  return notes;
}

std::vector<std::string> pageProblems(const json::object& doc) {
  std::string text;
  try {
    text = core::ToJSON(doc);
  } catch (const std::exception& e) {
    // A tree that cannot be written as JSON is reported as a single finding, so callers need only
    // test for an empty list.
    return {e.what()};
  }
  std::vector<std::string> out;
  for (const pages::Issue& is : pages::ValidateSchema(text, false)) {
    // Reached only when a ninth finding exists, so exactly eight are listed without the "…".
    if (out.size() == kProblems) {
      out.emplace_back("…");
      break;
    }
    std::string msg(core::TrimSpace(is.Message));
    out.push_back(is.Path.empty() ? msg : is.Path + ": " + msg);
  }
  return out;
}

Err aiToolset::saveDraft(const core::Context& ctx, const Request& r, int64_t pageID,
                         const json::object& doc, int64_t version) {
  std::vector<std::string> problems = pageProblems(doc);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "\n- ") + p;
    return Err::New("the draft was not saved because it breaks the page rules:\n- " + joined +
                    "\nFix these and try again");
  }
  // If-Match is HTTP's way of making a write conditional on a version; the tag is quoted, so
  // version 12 is sent as "12" with its quotes.
  const std::map<std::string, std::string> hdr = {
      {"If-Match", "\"" + std::to_string(version) + "\""}};
  InnerAnswer a =
      inner(s->server(), ctx, r, "PUT", "/api/v1/admin/pages/" + std::to_string(pageID) + "/draft",
            &hdr, core::ToJSON(doc));
  // A default Err stands for success; every status from 300 up becomes an error with the answer's
  // own text.
  if (a.status < 300) return {};
  return Err::New("the draft was not saved: " + apiErr(a.status, a.body));
}

}  // namespace kel::api
