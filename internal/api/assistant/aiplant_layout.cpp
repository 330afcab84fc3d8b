// The equipment screen's layout engine: every size comes from the page grid, so each box
// lands on the grid whatever grid the page uses.
#include "internal/api/assistant/aiplant_layout.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitidy.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Byte limit for the base of a component id; makeID adds its "_2" style suffix after the cut, so a
// finished id can be longer than this.
constexpr size_t kIDBytes = 40;
constexpr size_t kPenLabelBytes = 60;

// Passes the root locale because ICU's toUpper without one follows the process default, where a
// Turkish setting would turn "i" into a dotted capital. The result can be longer than the input,
// since "ß" becomes "SS".
std::string unicodeUpper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Filled by position, so the order must match the fields of eqValue. Label, Tag and Unit are all
// strings, and swapping two of them would still compile.
eqValue valueOf(const json::object& o) {
  return {textOf(o, "label"), textOf(o, "tag"), textOf(o, "unit"), numOf(o, "decimals")};
}

// A missing key or a value that is not an array gives an empty list, and entries that are not
// objects are dropped while the others keep their order.
std::vector<eqValue> valuesOf(const json::object& o, std::string_view key) {
  std::vector<eqValue> out;
  if (const json::value* v = o.if_contains(key); v && v->is_array())
    for (const json::value& x : v->as_array())
      if (x.is_object()) out.push_back(valueOf(x.as_object()));
  return out;
}

// Nothing but a JSON true counts: a missing key, the string "true" or the number 1 reads as false.
bool flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// The grid rules of one build.
struct grid {
  // The grid step must be above zero, because up and down divide by it.
  double g;
  double round(double v) const { return snap(v, g); }
  // Used for sizes that must not shrink below their content: on grid 8 a 28-high row becomes 32.
  double up(double v) const { return g * std::ceil(v / g); }
  // Used for widths that share a row, so the rounded boxes plus their gaps never exceed the space:
  // on grid 8 a share of 245.3 becomes 240.
  double down(double v) const { return g * std::floor(v / g); }
};

// Puts down the six keys that the new components have in common; callers add props, style,
// bindings and actions afterwards, and boost::json keeps that insertion order when it writes the
// object.
json::object boxed(std::string id, std::string_view type, double x, double y, double w, double h) {
  return json::object{
      {"id", std::move(id)}, {"type", type}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

json::object tagBinding(std::string_view tag) {
  return json::object{{"kind", "tag"}, {"tag", tag}};
}

}  // namespace

// KPI tiles and trends are counted directly, while cards are summed over the sections, so a
// section without cards adds nothing.
std::string eqBuiltWords(const eqInput& in) {
  size_t cards = 0;
  for (const eqSection& sec : in.Sections) cards += sec.Cards.size();
  return builtWords(static_cast<int>(in.KPIs.size()), static_cast<int>(cards),
                    static_cast<int>(in.Trends.size()), in.AlarmTable);
}

// Fails just when the text does not parse to an object. Lists of the wrong shape and entries that
// are not objects are passed over, so one bad card does not lose the rest of the screen.
kel::Result<eqInput> eqInputOf(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v || !v->is_object()) return Err::New("the tool input is not valid");
  const json::object& o = v->as_object();
  eqInput in;
  in.Page = textOf(o, "page");
  in.Theme = textOf(o, "theme");
  in.Title = textOf(o, "title");
  in.KPIs = valuesOf(o, "kpis");
  if (const json::value* ss = o.if_contains("sections"); ss && ss->is_array())
    for (const json::value& sv : ss->as_array()) {
      if (!sv.is_object()) continue;
      const json::object& so = sv.as_object();
      eqSection s;
      s.Title = textOf(so, "title");
      // Stays 0 when no number is given, which layoutEquipment takes as a request to choose the
      // column count itself.
      if (auto c = numOf(so, "columns")) s.Columns = static_cast<int64_t>(*c);
      if (const json::value* cs = so.if_contains("cards"); cs && cs->is_array())
        for (const json::value& cv : cs->as_array()) {
          if (!cv.is_object()) continue;
          const json::object& co = cv.as_object();
          eqCard c;
          c.Title = textOf(co, "title");
          c.PictureURL = textOf(co, "picture_url");
          c.Graphic = textOf(co, "graphic");
          c.Rows = valuesOf(co, "rows");
          c.StatusTag = textOf(co, "status_tag");
          c.StartStopTag = textOf(co, "start_stop_tag");
          c.OpenScreen = textOf(co, "open_screen");
          s.Cards.push_back(std::move(c));
        }
      // A section without cards is kept here; layoutEquipment passes over it, heading included.
      in.Sections.push_back(std::move(s));
    }
  if (const json::value* ts = o.if_contains("trends"); ts && ts->is_array())
    for (const json::value& tv : ts->as_array()) {
      if (!tv.is_object()) continue;
      const json::object& to = tv.as_object();
      eqTrend t;
      t.Title = textOf(to, "title");
      t.Range = textOf(to, "range");
      if (const json::value* tags = to.if_contains("tags"); tags && tags->is_array())
        for (const json::value& x : tags->as_array())
          if (x.is_string()) t.Tags.emplace_back(x.as_string());
      in.Trends.push_back(std::move(t));
    }
  in.AlarmTable = flag(o, "alarm_table");
  in.Clear = flag(o, "clear");
  return in;
}

// Both themes are function statics, so the returned reference stays valid for the whole run and
// eqLayoutIn can hold a plain pointer to it.
const eqTheme& eqThemes(std::string_view name) {
  static const eqTheme dark{"dark",    "#0B1626", "#13233A", "#22385A",
                            "#E9EFF7", "#93A4BC", "#2F80ED"};
  // The runtime's accent token is "token:accent-1".
  static const eqTheme light{"light",         "",          "token:surface-panel",
                             "token:line",    "token:ink", "token:ink-muted",
                             "token:accent-1"};
  return lowerTrim(name) == "dark" ? dark : light;
}

std::string makeID(std::string_view text, std::set<std::string>& taken) {
  std::string id;
  for (const std::string& w : idWords(text)) id += (id.empty() ? "" : "_") + w;
  // Covers a text that yields no words as well as one that starts with a digit: "1st pump card"
  // becomes "c_1st_pump_card", and a text with no words becomes "c_".
  if (id.empty() || id[0] < 'a' || id[0] > 'z') id = "c_" + id;
  if (id.size() > kIDBytes) id.resize(kIDBytes);
  std::string out = id;
  // Counts on from 2 until the id is free. The number is appended to the shortened base, not cut
  // with it, so two long texts with the same first 40 bytes still get different ids.
  for (int n = 2; taken.count(out); ++n) out = id + "_" + std::to_string(n);
  taken.insert(out);
  return out;
}

// Works down the page with y as the cursor: title, KPI rows, sections, then the bottom row, each
// block leaving y where the next one starts. The in and theme pointers must be set and outlive the
// call. li is taken by value because its id set grows and its staying components are moved out.
eqLayoutOut layoutEquipment(json::object& doc, eqLayoutIn li) {
  eqLayoutOut res;
  const eqInput& in = *li.in;
  const eqTheme& th = *li.theme;
  const aiCanvas cv = canvasOf(doc);
  const grid gr{cv.grid};
  const double g = cv.grid;
  // W is the width between the two margins that every row shares: on a 1600-wide canvas with grid
  // 8 the margin is 24 and W is 1552.
  const double margin = gr.round(24), gap = gr.round(16), W = cv.w - 2 * margin;
  const double titleH = gr.round(40), kpiH = gr.round(96);
  // On grid 8 these come to P 16, T 32, RH 32, BH 48 and S 16. They round up so that text and
  // buttons keep at least their plain height on a coarse grid.
  const double P = gr.up(16), T = gr.up(32), RH = gr.up(28), BH = gr.up(44), S = gr.up(12);
  const double LW = gr.up(132), minPic = gr.up(144), secGap = gr.round(8), panelH = gr.round(320);

  // Where new content starts: below what stays, full-canvas backgrounds aside.
  double y = margin;
  // Takes the lowest bottom edge plus a gap. A box that covers the whole canvas is passed over,
  // otherwise a background rectangle would push the new content below the page.
  for (const json::value& v : li.staying) {
    if (!v.is_object()) continue;
    const box b = boxOf(v.as_object());
    if (b.x <= 0 && b.y <= 0 && b.w >= cv.w && b.h >= cv.h) continue;
    y = std::max(y, gr.round(b.y + b.h + gap));
  }
  // The background is written just when nothing stays, so adding to an existing page leaves its
  // look alone; a theme with an empty bg also leaves the canvas as it is.
  if (li.staying.empty() && !th.bg.empty()) (*cv.obj)["background"] = th.bg;

  json::array out;
  // Route for every new component: the id must be read into built before the component is moved
  // away.
  auto add = [&](json::object c) {
    res.built.insert(idText(c));
    out.push_back(std::move(c));
  };
  auto id = [&](std::string_view text) { return makeID(text, li.taken); };
  // Makes a component open a page on click, and does nothing when no page was found. It reads the
  // component's id to form the action's id, so it has to run before add moves the component.
  auto openAction = [&](json::object& c, const std::string& pageID) {
    if (pageID.empty()) return;
    c["actions"] = json::array{
        json::object{{"id", id(idText(c) + " open")},
                     {"trigger", "click"},
                     {"timing", "onUp"},
                     {"command", json::object{{"type", "navigate"}, {"pageId", pageID}}}}};
  };
  // Completes a display.value box for the KPI tiles and the card rows. Unit and decimals are left
  // out when not given, while a decimals of 0 is still written because the optional is tested, not
  // its value.
  auto valueDisplay = [&](json::object c, const eqValue& v, json::object style) {
    json::object props{{"align", "right"}};
    if (!v.Unit.empty()) props["unit"] = v.Unit;
    if (v.Decimals) props["decimals"] = *v.Decimals;
    c["props"] = std::move(props);
    c["style"] = std::move(style);
    c["bindings"] = json::object{{"value", tagBinding(v.Tag)}};
    return c;
  };
  const json::object heading{{"fontSize", 16}, {"fontWeight", 600}, {"textColor", th.muted}};
  const json::object caption{{"fontSize", 18}, {"fontWeight", 600}, {"textColor", th.text}};
  const json::object frame{
      {"fill", th.card}, {"stroke", th.stroke}, {"strokeWidth", 1}, {"radius", 10}};

  // 1. The title.
  if (!core::TrimSpace(in.Title).empty()) {
    json::object c = boxed(id("title"), "basic.text", margin, y, W, titleH);
    c["props"] = json::object{{"text", in.Title}};
    c["style"] = json::object{{"fontSize", 26}, {"fontWeight", 600}, {"textColor", th.text}};
    add(std::move(c));
    y += titleH + gap;
  }
  // 2. KPI rows of at most six.
  for (size_t start = 0; start < in.KPIs.size(); start += 6) {
    const size_t n = std::min<size_t>(6, in.KPIs.size() - start);
    const double tw = gr.down((W - static_cast<double>(n - 1) * gap) / static_cast<double>(n));
    for (size_t k = 0; k < n; ++k) {
      const eqValue& v = in.KPIs[start + k];
      const double x = margin + static_cast<double>(k) * (tw + gap);
      json::object tile = boxed(id("kpi " + v.Label + " tile"), "basic.rect", x, y, tw, kpiH);
      tile["style"] =
          json::object{{"fill", th.card}, {"stroke", th.stroke}, {"strokeWidth", 1}, {"radius", 8}};
      add(std::move(tile));
      json::object bar = boxed(id("kpi " + v.Label + " bar"), "basic.rect", x, y, tw, g);
      bar["style"] = json::object{{"fill", th.accent}, {"radius", 2}};
      add(std::move(bar));
      // The offsets inside a tile are plain pixels: the label spans 16 to 40 and the value 44 to
      // 84, which fits the 96-high tile of grid 8.
      json::object label =
          boxed(id("kpi " + v.Label + " label"), "basic.text", x + 16, y + 16, tw - 32, 24);
      label["props"] = json::object{{"text", unicodeUpper(v.Label)}};
      label["style"] = json::object{{"fontSize", 13}, {"fontWeight", 600}, {"textColor", th.muted}};
      add(std::move(label));
      add(valueDisplay(
          boxed(id("kpi " + v.Label + " value"), "display.value", x + 16, y + 44, tw - 32, 40), v,
          json::object{{"fontSize", 30}, {"fontWeight", 600}, {"textColor", th.text}}));
    }
    y += kpiH + gap;
  }
  // 3. The sections of cards.
  for (const eqSection& sec : in.Sections) {
    // Besides avoiding a bare heading, this keeps columns above zero: with no cards and no column
    // count given, the minimum below would be 0 and the divisions by it would fail.
    if (sec.Cards.empty()) continue;
    if (!core::TrimSpace(sec.Title).empty()) {
      json::object h = boxed(id("section " + sec.Title), "basic.text", margin, y, W, 32);
      h["props"] = json::object{{"text", unicodeUpper(sec.Title)}};
      h["style"] = heading;
      add(std::move(h));
      y += 32 + secGap;
    }
    // A given count is used even when there are fewer cards, so two cards with columns 4 take a
    // quarter of the width each. Without one, up to four cards share a row.
    int64_t columns = sec.Columns >= 1
                          ? sec.Columns
                          : std::min<int64_t>(4, static_cast<int64_t>(sec.Cards.size()));
    columns = std::min<int64_t>(6, columns);
    const auto cols = static_cast<double>(columns);
    const double cw = gr.down((W - (cols - 1) * gap) / cols);
    // One card with a picture or graphic reserves the column for the whole section, so the rows
    // line up from card to card; a card without either leaves its column blank.
    const bool picCol = std::any_of(sec.Cards.begin(), sec.Cards.end(), [](const eqCard& c) {
      return !c.PictureURL.empty() || !c.Graphic.empty();
    });
    // The picture takes 38% of the card but at most 176: a 504-wide card gives 191.5, snapped to
    // 192 and then capped at 176.
    const double PW = picCol ? std::min(gr.round(0.38 * cw), 176.0) : 0;
    size_t most = 0;
    for (const eqCard& c : sec.Cards) most = std::max(most, c.Rows.size());
    // The body is as high as the longest row list in the section, or the least picture height if
    // that is more. Three rows of 32 need 96, so a section with pictures uses 144.
    double B = static_cast<double>(most) * RH;
    if (picCol) B = std::max(B, minPic);
    // Shared by all cards of the section, with button space counted even for cards that get no
    // button. On grid 8 it is 32 + 16 + 16 + 144 + 16 + 48 + 16 = 288.
    const double CH = gr.round(T + P + S + B + gr.up(16) + BH + P);
    for (size_t i = 0; i < sec.Cards.size(); ++i) {
      const eqCard& card = sec.Cards[i];
      // Cards fill from left to right, then down: with four columns, card index 8 falls in column
      // 0 of row 2.
      const auto col = static_cast<double>(static_cast<int64_t>(i) % columns);
      const auto row = static_cast<double>(static_cast<int64_t>(i) / columns);
      const double cx = margin + col * (cw + gap), cy = y + row * (CH + gap);
      const double by = cy + P + T + S;
      const double rx = picCol ? cx + P + PW + 16 : cx + P;
      // A is the width left for the rows beside the picture and L the label's part of it. For a
      // 504 card with a picture, A is 504 - 16 - 208 = 280 and L is 136, so the value gets the
      // remaining 144.
      const double A = cx + cw - P - rx, L = gr.down(A / 2);
      std::string open;
      // The name is trimmed to match the keys of screens. An unknown name leaves open empty, so
      // the card gets neither the click action nor the arrow in its caption.
      if (auto it = li.screens.find(trimmedSpace(card.OpenScreen)); it != li.screens.end())
        open = it->second;
      const std::string& title = card.Title;

      json::object rect = boxed(id(title + " card"), "basic.rect", cx, cy, cw, CH);
      rect["style"] = frame;
      openAction(rect, open);
      add(std::move(rect));
      const bool lamp = !card.StatusTag.empty();
      if (lamp) {
        json::object l =
            boxed(id(title + " status"), "display.lamp", cx + cw - P - LW, cy + P, LW, T);
        l["props"] = json::object{
            {"shape", "circle"},
            {"labelPosition", "right"},
            {"states",
             json::array{
                 json::object{{"when", true}, {"color", "token:running"}, {"label", "Running"}},
                 json::object{{"when", false}, {"color", "token:off"}, {"label", "Off"}}}}};
        l["style"] = json::object{{"fontSize", 14}, {"textColor", th.text}};
        l["bindings"] = json::object{{"value", tagBinding(card.StatusTag)}};
        add(std::move(l));
      }
      // The caption gives up the lamp's width when there is one, so the two boxes meet without
      // overlapping.
      json::object cap = boxed(id(title + " title"), "basic.text", cx + P, cy + P,
                               cw - 2 * P - (lamp ? LW : 0), T);
      cap["props"] = json::object{{"text", unicodeUpper(title) + (open.empty() ? "" : "  \u203A")}};
      cap["style"] = caption;
      openAction(cap, open);
      add(std::move(cap));
      const std::string url = trimmedSpace(card.PictureURL);
      const pic* rec = nullptr;
      // rec points into li.pics, which is not changed during the layout. It stays null when no
      // picture was asked for or no record exists for the address.
      if (auto it = li.pics.find(url); !url.empty() && it != li.pics.end()) rec = &it->second;
      if (rec && rec->err.empty()) {
        json::object p = boxed(id(title + " picture"), "basic.image", cx + P, by, PW, B);
        p["props"] = json::object{{"assetId", rec->asset}, {"fit", "contain"}};
        openAction(p, open);
        add(std::move(p));
        if (!rec->preview.empty()) {
          res.pictures.push_back(ai::Image{sniffPicture(rec->preview), rec->preview});
          // The number is the size of the list after the push, so it is the image's position
          // counted from 1. Cards that share one address each add their own copy and note.
          res.notes.push_back(fmt::format("{}: picture {} below", title, res.pictures.size()));
        }
      } else if (!card.Graphic.empty() || !url.empty()) {
        std::string kind = lowerTrim(card.Graphic);
        // An unknown or empty kind falls back to pump, which also covers a card that gave a
        // picture address but no graphic.
        if (kind != "fan" && kind != "pump" && kind != "motor" && kind != "agitator" &&
            kind != "compressor")
          kind = "pump";
        json::object gph = boxed(id(title + " graphic"), "process." + kind, cx + P, by, PW, B);
        if (lamp)
          gph["bindings"] = json::object{
              {"state",
               json::object{
                   {"kind", "map"},
                   {"tag", card.StatusTag},
                   {"cases", json::array{json::object{{"eq", true}, {"value", "running"}},
                                         json::object{{"eq", false}, {"value", "stopped"}}}},
                   {"default", "stopped"}}}};
        add(std::move(gph));
        // A record that reaches this branch has an error, since a usable one was placed above. An
        // address with no record gets the graphic without a note.
        if (rec)
          res.notes.push_back(
              fmt::format("{}: the picture could not be used ({}), a {} graphic is shown instead",
                          title, rec->err, kind));
      }
      for (size_t j = 0; j < card.Rows.size(); ++j) {
        const eqValue& v = card.Rows[j];
        // Rows stack from the top of the body, which was sized for the longest list, so they end
        // above the button.
        const double ry = by + static_cast<double>(j) * RH;
        json::object l = boxed(id(title + " " + v.Label + " label"), "basic.text", rx, ry, L, RH);
        l["props"] = json::object{{"text", v.Label}};
        l["style"] = json::object{{"fontSize", 14}, {"fontWeight", 400}, {"textColor", th.muted}};
        add(std::move(l));
        add(valueDisplay(boxed(id(title + " " + v.Label), "display.value", rx + L, ry, A - L, RH),
                         v, caption));
      }
      // A tag in readOnly gets no button, as its write could not succeed; the tag is compared
      // exactly as given. The button hangs from the card's bottom edge, so buttons in one card row
      // line up whatever the number of rows.
      if (!card.StartStopTag.empty() && !li.readOnly.count(card.StartStopTag)) {
        json::object b =
            boxed(id(title + " start stop"), "control.button", rx, cy + CH - P - BH, A, BH);
        b["props"] = json::object{{"text", "START / STOP"}, {"variant", "neutral"}};
        b["actions"] = json::array{json::object{
            {"id", id(title + " toggle")},
            {"trigger", "click"},
            {"timing", "onUp"},
            {"confirm", "confirm"},
            {"label", "Start / stop " + title},
            {"command",
             json::object{{"type", "writeTag"}, {"tag", card.StartStopTag}, {"op", "toggle"}}}}};
        add(std::move(b));
      }
    }
    // Seven cards in six columns make two card rows; with bare 144-high cards y moves on by 2 ×
    // 144 + 16 + 16 + 8 = 328.
    const double r = std::ceil(static_cast<double>(sec.Cards.size()) / cols);
    y += r * CH + (r - 1) * gap + gap + secGap;
  }
  // 4. The bottom row: the alarm table first, then the trends.
  const size_t panels = in.Trends.size() + (in.AlarmTable ? 1 : 0);
  if (panels > 0) {
    const auto n = static_cast<double>(panels);
    // The alarm table and the trends share one row in equal widths, however many there are: three
    // panels on W 1552 get 504 each.
    const double pw = gr.down((W - (n - 1) * gap) / n);
    double x = margin;
    if (in.AlarmTable) {
      json::object h = boxed(id("alarms heading"), "basic.text", x, y, pw, 32);
      h["props"] = json::object{{"text", "ALARMS"}};
      h["style"] = heading;
      add(std::move(h));
      json::object t = boxed(id("alarm table"), "data.alarmTable", x, y + 40, pw, panelH);
      t["props"] =
          json::object{{"category", "alarm"}, {"view", "live"},    {"ackComment", "optional"},
                       {"exportXlsx", true},  {"exportCsv", true}, {"exportPdf", true},
                       {"exportPrint", false}};
      add(std::move(t));
      x += pw + gap;
    }
    for (const eqTrend& tr : in.Trends) {
      // An untitled trend is called "Trend" in its heading, its props and its ids, which makes the
      // component id "trend_trend".
      const std::string title = tr.Title.empty() ? "Trend" : tr.Title;
      const std::string range =
          tr.Range == "15m" || tr.Range == "1h" || tr.Range == "8h" || tr.Range == "24h" ? tr.Range
                                                                                         : "1h";
      json::object h = boxed(id("trend heading " + title), "basic.text", x, y, pw, 32);
      h["props"] = json::object{{"text", unicodeUpper(title)}};
      h["style"] = heading;
      add(std::move(h));
      json::array pens;
      // Every tag is reported in trendTags, repeats included. The six colours start over after the
      // sixth pen, so the seventh has the first colour again.
      for (size_t k = 0; k < tr.Tags.size(); ++k) {
        const std::string& tag = tr.Tags[k];
        res.trendTags.push_back(tag);
        std::string label = li.describe ? li.describe(tag) : std::string();
        // Without a description the pen shows the tag path itself.
        if (label.empty()) label = tag;
        pens.push_back(json::object{{"label", cutText(label, kPenLabelBytes)},
                                    {"color", kPenColours[k % 6]},
                                    {"axis", "left"},
                                    {"binding", tagBinding(tag)}});
      }
      json::object t = boxed(id("trend " + title), "data.trend", x, y + 40, pw, panelH);
      t["props"] =
          json::object{{"title", title},      {"range", range},    {"pens", std::move(pens)},
                       {"allowExport", true}, {"logScale", false}, {"showStats", false}};
      add(std::move(t));
      x += pw + gap;
    }
    y += 40 + panelH + gap;
  }
  // The page: what stays, then what was made; an emptied page gets its height.
  json::array all;
  // Moving the elements out leaves the vector's size unchanged, so the empty() test below still
  // tells whether the page was emptied.
  for (json::value& v : li.staying) all.push_back(std::move(v));
  for (json::value& v : out) all.push_back(std::move(v));
  if (li.staying.empty()) {
    // At least 16:9, and taller when the content needs it: a 1600-wide page gives 900, which snaps
    // to 904 on grid 8.
    const double H = std::max(gr.round(cv.w * 9 / 16), gr.round(y + margin));
    (*cv.obj)["height"] = H;
    for (json::value& v : all) {
      if (!v.is_object()) continue;
      json::object& c = v.as_object();
      const box b = boxOf(c);
      if (textOf(c, "type") == "basic.rect" && b.x <= 0 && b.y <= 0 && b.w >= cv.w) c["h"] = H;
    }
  }
  // Must follow the canvas writes: cv.obj points into doc, and adding a key to a boost::json
  // object can move its values and leave that pointer dangling.
  doc["components"] = std::move(all);
  return res;
}

}  // namespace kel::api
