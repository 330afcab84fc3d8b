// build_3d_scene: the model names equipment, pipes and looks; the server lays the
// equipment out in rows on a floor, routes the pipes behind the rows, attaches the live
// rules and writes one 3D scene component into the draft.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Both limits are also written out in the refusal sentences of build3DScene, so a change here has
// to reach those texts too. The limits themselves still pass: 60 pieces and 80 pipes are taken.
constexpr size_t kMaxEquipment = 60;
constexpr size_t kMaxPipes = 80;
// The component id by which build3DScene finds the scene it made before. With another value,
// scenes already saved in drafts would count as ordinary components, and the next call would add a
// second scene beside them.
constexpr std::string_view kSceneID = "scene3d_ai";

// Chooses which members ai3DObjects writes into an object's size, all worked out from one size
// number and the footprint. A new form needs its own case in that switch, or its size object stays
// empty.
enum class sizeForm { h, wh, whd, rh, r };

// One kind of equipment: size, colour, footprint and how it is written.
struct kindRow {
  std::string_view name;     // as the input names it
  std::string_view written;  // as the scene names it
  double size;
  std::string_view colour;  // empty: none of its own
  double footMul;           // footprint = footMul × s
  double footMin;           // and at least this
  sizeForm form;
  bool lifted;  // stands at half its size
};

// Built once on first use and alive until the program ends, so the references handed out by kindOf
// stay good. The order matters in one place: kindOf takes row 9 by its index, so a row put in
// before box would change the fallback.
const std::vector<kindRow>& kinds() {
  static const std::vector<kindRow> k = {
      {"tank", "tank", 3.0, "#b8c4d0", 0.7, 0, sizeForm::h, false},
      {"chiller", "chiller", 2.4, "#e9ecef", 2.5, 0, sizeForm::wh, false},
      {"htank", "hTank", 1.6, "#c9d2db", 2.5, 0, sizeForm::wh, false},
      {"gauge", "gauge", 0.5, "#495057", 1, 0, sizeForm::h, false},
      {"pump", "pump", 1.0, "#2f6fb3", 1.7, 0, sizeForm::h, false},
      {"motor", "motor", 0.8, "#3d6b4f", 1.5, 0, sizeForm::h, false},
      {"valve", "valve", 0.6, "#c0392b", 1.4, 0, sizeForm::h, false},
      {"fan", "fan", 1.4, "#5c6b7a", 1, 0, sizeForm::h, false},
      {"conveyor", "conveyor", 1.0, "#4a4f57", 4, 4, sizeForm::wh, false},
      {"box", "box", 1.0, "", 1, 0, sizeForm::whd, true},
      {"cylinder", "cylinder", 1.2, "", 1, 0, sizeForm::rh, true},
      {"sphere", "sphere", 1.2, "", 1, 0, sizeForm::r, true},
      {"cone", "cone", 1.2, "", 1, 0, sizeForm::rh, true},
  };
  return k;
}

// Compares exactly, so the caller lowers and trims the name first. An unknown or empty kind
// becomes a box instead of failing the call.
const kindRow& kindOf(std::string_view name) {
  for (const kindRow& k : kinds())
    if (k.name == name) return k;
  return kinds()[9];  // box
}

double round3(double v) { return std::round(v * 1000) / 1000; }

json::object tagRef(std::string_view tag) { return json::object{{"kind", "tag"}, {"tag", tag}}; }

json::array states(std::initializer_list<std::pair<std::string_view, std::string_view>> s) {
  json::array out;
  for (const auto& [when, colour] : s)
    out.push_back(json::object{{"when", when}, {"color", colour}});
  return out;
}

// The words of a data box line by value, numbers in their order, else by text.
json::array wordsOf(const json::object& w) {
  std::vector<std::pair<std::string, std::string>> ws;
  for (const auto& [k, v] : w)
    if (v.is_string()) ws.emplace_back(std::string(k), std::string(v.as_string()));
  // Gives a number just when strtod uses up the whole text: "10" counts, while "10 bar" and the
  // empty text do not.
  auto num = [](const std::string& s) -> std::optional<double> {
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
    return d;
  };
  // Numbers compare by value, so "2" comes before "10", where text order would turn them round.
  // Two spellings of one value, such as "1" and "1.0", fall back to text.
  std::sort(ws.begin(), ws.end(), [&](const auto& a, const auto& b) {
    auto x = num(a.first), y = num(b.first);
    if (x && y && *x != *y) return *x < *y;
    return a.first < b.first;
  });
  json::array out;
  for (const auto& [k, v] : ws) out.push_back(json::object{{"when", k}, {"text", v}});
  return out;
}

// Where one piece of equipment stands, kept under its lowered name so that the pipes, routed
// afterwards, can find their ends.
struct spotRow {
  double x, z, w, h;
};

}  // namespace

json::array vec(double x, double y, double z) {
  return json::array{round3(x), round3(y), round3(z)};
}

// Matches on a lowered and trimmed copy, but hands back the text as sent when no word fits, so "
// #123456" keeps its space. An absent colour gives the grey.
std::string pipeColour(std::string_view colour) {
  const std::string c = lowerTrim(colour);
  if (c == "hot" || c == "red" || c == "return") return "#e03131";
  if (c == "blue" || c == "supply" || c == "chilled") return "#1c7ed6";
  if (c == "gray" || c == "grey" || c.empty()) return "#8a96a3";
  return std::string(colour);
}

// The members of more are set last, so one called type or binding would replace the value set
// here. Callers pass the rest of the rule in it, such as states, or nothing for blink.
json::object tagRule(std::string_view type, std::string_view tag, json::object more) {
  json::object r{{"type", type}, {"binding", tagRef(tag)}};
  for (auto& [k, v] : more) r[k] = v;
  return r;
}

// Works in two passes: the first places the equipment and notes where it stands, the second looks
// the pipe ends up there. Bad entries fall back to defaults instead of stopping the work, and
// names that no piece carries are reported in missing.
ai3DScene ai3DObjects(const json::array& items, const json::array& pipes) {
  ai3DScene out;
  std::map<std::string, spotRow> spots;
  double x = 0, z = 0, deepest = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const json::object empty;
    // An entry that is not an object is read as an empty one, so it still takes a place, as a box
    // of the default size, and the ids stay in step with the input.
    const json::object& it = items[i].is_object() ? items[i].as_object() : empty;
    const kindRow& k = kindOf(lowerTrim(textOf(it, "kind")));
    const double sent = numOf(it, "size").value_or(0);
    // A size of 50 is taken as sent; 0, a negative size or 80 gives the kind's own size.
    const double s = sent > 0 && sent <= 50 ? sent : k.size;
    // The footprint serves as the width along the row and as the depth of the row. A pump of size
    // 1 takes 1.7; a conveyor of size 0.5 would come to 2 and is held at 4.
    const double f = std::max(k.footMin, k.footMul * s);
    // Five pieces fill a row. The next row lies 2.5 plus the deepest footprint further on, so
    // after five pumps of size 1 it starts at z 4.2. deepest has to be added to z before it is
    // cleared for the new row.
    if (i > 0 && i % 5 == 0) {
      z += 2.5 + deepest;
      x = 0;
      deepest = 0;
    }
    deepest = std::max(deepest, f);
    // x is the near edge of the piece and cx its middle: the first pump of size 1 stands at 0.85,
    // the second at 3.5 + 0.85 = 4.35.
    const double cx = x + f / 2;
    const std::string sentName = textOf(it, "name");
    // The key comes from the name as sent, not from the fallback name chosen below. When a name is
    // sent twice, the later piece's place is kept and pipes to that name end there.
    spots[lowerTrim(sentName)] = {cx, z, f, s};

    std::string name(core::TrimSpace(sentName));
    if (name.empty()) name = capitalise(k.name);
    json::object size;
    // Where the form has a width of its own, it is the footprint: a chiller of size 2.4 gets w 6
    // and h 2.4. A sphere of size 1.2 gets r 0.6.
    switch (k.form) {
      case sizeForm::h:
        size = {{"h", s}};
        break;
      case sizeForm::wh:
        size = {{"w", f}, {"h", s}};
        break;
      case sizeForm::whd:
        size = {{"w", s}, {"h", s}, {"d", s}};
        break;
      case sizeForm::rh:
        size = {{"r", 0.4 * s}, {"h", s}};
        break;
      case sizeForm::r:
        size = {{"r", 0.5 * s}};
        break;
    }
    std::string colour = textOf(it, "color");
    if (colour.empty()) colour = k.colour.empty() ? "#9aa5b1" : std::string(k.colour);
    // The live rules, in their order.
    json::array dyn;
    const std::string status = textOf(it, "status_tag"), alarm = textOf(it, "alarm_tag");
    const std::string level = textOf(it, "level_tag"), value = textOf(it, "value_tag");
    if (!status.empty()) {
      if (k.name == "pump" || k.name == "motor" || k.name == "fan" || k.name == "valve" ||
          k.name == "chiller")
        dyn.push_back(tagRule("spin", status, {{"rpm", 60}}));
      dyn.push_back(tagRule(
          "color", status,
          {{"states",
            states({{"1", "#2f9e44"}, {"0", k.name == "chiller" ? "#e03131" : "#868e96"}})}}));
      dyn.push_back(
          tagRule("callout", status, {{"states", states({{"1", "#b2f2bb"}, {"0", "#e5dbff"}})}}));
    }
    if (!level.empty()) {
      // A missing, zero or negative level_max gives 100, so inMax stays above inMin.
      const double lm = numOf(it, "level_max").value_or(0);
      dyn.push_back(tagRule("level", level, {{"inMin", 0}, {"inMax", lm > 0 ? lm : 100}}));
    }
    if (!alarm.empty()) {
      dyn.push_back(tagRule("color", alarm, {{"states", states({{"1", "#e03131"}})}}));
      dyn.push_back(tagRule("blink", alarm, {}));
      dyn.push_back(tagRule("callout", alarm, {{"states", states({{"1", "#ffc9c9"}})}}));
    }
    json::object o{{"id", "o" + std::to_string(i + 1)},
                   {"name", name},
                   {"kind", k.written},
                   {"position", vec(cx, k.lifted ? s / 2 : 0, z)},
                   {"rotation", vec(0, 0, 0)},
                   {"scale", vec(1, 1, 1)},
                   {"size", std::move(size)},
                   {"color", colour},
                   {"opacity", 1},
                   {"metal", k.name == "tank" ? 0.6 : 0.2},
                   {"label", name},
                   {"dynamics", std::move(dyn)}};
    // value_tag wins over level_tag; a piece with just a level tag shows that level as its value.
    const std::string shown = !value.empty() ? value : level;
    if (!shown.empty()) {
      o["value"] = tagRef(shown);
      if (const std::string unit = textOf(it, "unit"); !unit.empty()) o["unit"] = unit;
      o["decimals"] = 1;
    }
    json::array rows;
    if (const json::value* vs = it.if_contains("values"); vs && vs->is_array())
      for (const json::value& lv : vs->as_array()) {
        if (!lv.is_object()) continue;
        const json::object& l = lv.as_object();
        const std::string tag = textOf(l, "tag");
        if (tag.empty()) continue;
        json::object row{{"label", textOf(l, "label")}, {"binding", tagRef(tag)}, {"decimals", 1}};
        if (const std::string unit = textOf(l, "unit"); !unit.empty()) row["unit"] = unit;
        if (const json::value* w = l.if_contains("words");
            w && w->is_object() && !w->as_object().empty()) {
          // wordsOf drops words that are not text, so the list can be empty even for a filled
          // object; the row then goes without words.
          json::array ws = wordsOf(w->as_object());
          if (!ws.empty()) row["words"] = std::move(ws);
        }
        rows.push_back(std::move(row));
      }
    if (!rows.empty()) {
      o["rows"] = std::move(rows);
      o["leader"] = 1.2;
    }
    out.objects.push_back(std::move(o));
    x += f + 1.8;
  }
  for (size_t k = 0; k < pipes.size(); ++k) {
    const json::object empty;
    const json::object& p = pipes[k].is_object() ? pipes[k].as_object() : empty;
    const std::string from = textOf(p, "from"), to = textOf(p, "to");
    auto a = spots.find(lowerTrim(from)), b = spots.find(lowerTrim(to));
    // Both ends are looked up before the pipe is skipped, so a pipe with two unknown names reports
    // both.
    if (a == spots.end()) out.missing.push_back(from);
    if (b == spots.end()) out.missing.push_back(to);
    if (a == spots.end() || b == spots.end()) continue;
    const spotRow& A = a->second;
    const spotRow& B = b->second;
    // The 0.35 for each place in the input keeps the crossings of pipes between like pieces apart;
    // skipped pipes count in k too. Example: the third pipe, between two pumps of size 1, gets 0.6
    // + 0.85 + 0.7 = 2.15.
    const double lane = 0.6 + 0.5 * std::max(A.w, B.w) + 0.35 * static_cast<double>(k);
    // Measured from the end with the larger z, so a pipe between two rows crosses beyond both of
    // them.
    const double zm = std::max(A.z, B.z);
    json::array dyn;
    if (const std::string flow = textOf(p, "flow_tag"); !flow.empty())
      dyn.push_back(tagRule(
          "color", flow,
          {{"states", states({{"1", "#1c7ed6"}, {"0", "#8a96a3"}})},
           {"levels",
            json::array{json::object{{"from", 1e-9}, {"to", 1e12}, {"color", "#1c7ed6"}}}}}));
    // The four points run from the first piece out to the lane, across to the x of the second
    // piece, and back in to it, all at height 0.45.
    out.objects.push_back(
        json::object{{"id", "p" + std::to_string(k + 1)},
                     {"name", "Pipe " + from + " \u2192 " + to},
                     {"kind", "pipe"},
                     {"position", vec(0, 0, 0)},
                     {"rotation", vec(0, 0, 0)},
                     {"scale", vec(1, 1, 1)},
                     {"size", json::object{{"r", 0.08}}},
                     {"color", pipeColour(textOf(p, "color"))},
                     {"opacity", 1},
                     {"metal", 0.6},
                     {"points", json::array{vec(A.x, 0.45, A.z + 0.3), vec(A.x, 0.45, zm + lane),
                                            vec(B.x, 0.45, zm + lane), vec(B.x, 0.45, B.z + 0.3)}},
                     {"dynamics", std::move(dyn)}});
    ++out.pipes;
  }
  return out;
}

kel::Result<std::string> aiToolset::build3DScene(const core::Context& ctx, const Request& r,
                                                 const ai::Emit& emit, const ai::ToolCall& call) {
  // 1.
  auto v = core::ParseJSON(call.Input);
  if (!v || !v->is_object()) return Err::New("the tool input is not valid");
  const json::object& in = v->as_object();
  const json::value* ev = in.if_contains("equipment");
  const json::value* pv = in.if_contains("pipes");
  // null counts as left out; any other value that is not an array is refused.
  if ((ev && !ev->is_array() && !ev->is_null()) || (pv && !pv->is_array() && !pv->is_null()))
    return Err::New("the tool input is not valid");
  const json::array items = ev && ev->is_array() ? ev->as_array() : json::array();
  const json::array pipes = pv && pv->is_array() ? pv->as_array() : json::array();
  if (items.empty() || items.size() > kMaxEquipment)
    return Err::New("give 1 to 60 pieces of equipment");
  if (pipes.size() > kMaxPipes) return Err::New("give at most 80 pipes");
  // 2. Tags first, before the page is read.
  std::vector<std::string> named;
  for (const json::value& it : items)
    if (it.is_object())
      for (std::string_view k : {"status_tag", "alarm_tag", "level_tag", "value_tag"})
        named.push_back(textOf(it.as_object(), k));
  for (const json::value& it : items)
    if (it.is_object())
      if (const json::value* vs = it.as_object().if_contains("values"); vs && vs->is_array())
        for (const json::value& l : vs->as_array())
          if (l.is_object()) named.push_back(textOf(l.as_object(), "tag"));
  for (const json::value& p : pipes)
    if (p.is_object()) named.push_back(textOf(p.as_object(), "flow_tag"));
  std::shared_ptr<const catalog::Snapshot> snap = s->deps().catalog ? s->deps().catalog() : nullptr;
  std::string unknown;
  // Without a snapshot of the catalogue, any tag named counts as unknown, so the scene is refused.
  // The unknown names are gathered into one answer, so the model can create them together before
  // it tries again.
  for (const std::string& t : named)
    if (!t.empty() && (!snap || !snap->Resolve(t))) unknown += (unknown.empty() ? "" : ", ") + t;
  if (!unknown.empty())
    return Err::New("these tags do not exist yet: " + unknown +
                    ". Create them with create_equipment (or use existing ones from "
                    "read_live_values) and try again");
  // 3.
  ai3DScene scene = ai3DObjects(items, pipes);
  // 4.
  auto page = pageID(ctx, r, textOf(in, "page"));
  if (!page) return page.err();
  auto draft = loadDraftNamed(ctx, r, *page);
  if (!draft) return draft.err();
  json::object doc = std::move(draft->doc);
  // 5.
  const aiCanvas cv = canvasOf(doc);
  // 6. The scene this tool made before goes; its place is kept.
  json::array kept;
  std::optional<box> old;
  double bottom = 0;
  // The other components are moved across in their order. boxOf has to read a component before the
  // move empties it. The old scene does not count in bottom, which is the lower edge of what
  // stays.
  if (json::value* cs = doc.if_contains("components"); cs && cs->is_array())
    for (json::value& c : cs->as_array()) {
      if (c.is_object()) {
        const json::value* id = c.as_object().if_contains("id");
        if (id && id->is_string() && id->as_string() == kSceneID) {
          old = boxOf(c.as_object());
          continue;
        }
        const box b = boxOf(c.as_object());
        bottom = std::max(bottom, b.y + b.h);
      }
      kept.push_back(std::move(c));
    }
  // 7.
  box place;
  // A sent w and h win when both are above 0, then the old scene's place, then a spot 24 below the
  // lowest component. The canvas grows if that does not fit, to a multiple of 8: y 100 and h 560
  // need 692, which becomes 696.
  const double w = numOf(in, "w").value_or(0), h = numOf(in, "h").value_or(0);
  if (w > 0 && h > 0)
    place = {numOf(in, "x").value_or(0), numOf(in, "y").value_or(0), w, h};
  else if (old)
    place = *old;
  else
    place = {32, bottom > 0 ? bottom + 24 : 32, std::max(400.0, cv.w - 64), 560};
  // 8.
  if (place.y + place.h + 32 > cv.h)
    (*cv.obj)["height"] = 8 * std::ceil((place.y + place.h + 32) / 8);
  // 9.
  const std::string bg = textOf(in, "background");
  const std::string floor = textOf(in, "floor");
  const json::value* rot = in.if_contains("auto_rotate");
  // A background other than dark and light is passed on as sent. autoRotate needs a JSON true; the
  // text "true" leaves it off.
  json::object props{{"scene", json::object{{"objects", std::move(scene.objects)}}},
                     {"background", bg == "dark"                  ? "#141a21"
                                    : bg == "light" || bg.empty() ? ""
                                                                  : bg},
                     {"floor", floor == "grid" || floor == "none"},
                     {"floorColor", floor == "grid" || floor == "none" ? ""
                                    : floor == "light"                 ? "#d9dde2"
                                                                       : "#4a4541"},
                     {"autoRotate", rot && rot->is_bool() && rot->as_bool()},
                     {"labels", true},
                     {"controls", true}};
  kept.push_back(json::object{{"id", kSceneID},
                              {"type", "display.scene3d"},
                              {"x", place.x},
                              {"y", place.y},
                              {"w", place.w},
                              {"h", place.h},
                              {"props", std::move(props)}});
  doc["components"] = std::move(kept);
  // Saved before touch and the event, so a failed save returns its error without marking the
  // screen as changed or announcing a scene.
  if (Err e = saveDraft(ctx, r, *page, doc, draft->version)) return e;
  // 10.
  touch(*page);
  std::string data;
  core::JsonWriter(data).BeginObject().Field("name", draft->name).EndObject();
  emit(ai::Event{.Type = "screen",
                 .ID = std::to_string(*page),
                 .Summary = fmt::format("Built a 3D scene with {} pieces of equipment and {} pipes",
                                        items.size(), scene.pipes),
                 .Data = data});
  // 11.
  std::string out = fmt::format(
      "Built the 3D scene on {}: {} pieces of equipment and {} pipes, laid out by Kelvanor, with "
      "labels and live behaviour (running equipment turns and goes green, alarms blink red, tank "
      "levels fill).",
      draft->name, items.size(), scene.pipes);
  if (old) out += " It replaced the 3D scene built before on this screen.";
  // Unknown pipe ends do not fail the call, as the scene is already saved by now; the model gets
  // the names instead and can correct them.
  if (!scene.missing.empty()) {
    std::string m;
    for (const auto& x : scene.missing) m += (m.empty() ? "" : ", ") + x;
    out += "\nNo pipe for these names, which are not equipment in the scene: " + m + ".";
  }
  out += checks(ctx, *page);
  out +=
      "\nOperators can turn and zoom it. The person can fine-tune it in the designer: select the "
      "3D scene and press Open the 3D editor (move objects, import their own CAD models). Tell "
      "them to check it and publish.";
  return out;
}

}  // namespace kel::api
