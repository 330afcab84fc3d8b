// Decoding page and symbol documents, and the fixed tables of kinds and component types.
#include "internal/pages/document.hpp"

#include <boost/json.hpp>

#include <array>
#include <cmath>

#include "internal/core/jsonvalue.hpp"
#include "internal/platform/jsonschema/jsonschema.hpp"

namespace kel::pages {

namespace json = boost::json;

namespace {

// Walks the DOM into the model, keeping the path for the first error. Every reader
// takes null as absent, as members left out.
class Decoder {
 public:
  // Once this is set, member and element return without calling their readers, so the rest of the
  // walk does nothing. The model may then be half filled, and Parse must test this before handing
  // it out.
  Err err;

  // Null is skipped here, before the reader runs, so an absent or null member leaves its field at
  // the default. Unknown members are never looked up and pass silently. With several faults in an
  // object, the one reported is the first in the order of these calls, not in the order of the
  // text.
  template <class F>
  void member(const json::object& o, std::string_view key, F&& read) {
    if (err) return;
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return;
    path_.push_back(std::string(key));
    read(it->value());
    path_.pop_back();
  }

  // Unlike member, this does not skip null: a null in a list of strings reaches str and fails
  // there. The index becomes a path step, so the second entry shows as /1.
  template <class F>
  void element(size_t i, F&& read) {
    if (err) return;
    path_.push_back(std::to_string(i));
    read();
    path_.pop_back();
  }

  // Keeps the first error only. The path is joined while the steps are still on the stack, so a
  // text in the w of the first component reports /components/0/w. At the root the stack is empty
  // and "/" is written instead.
  bool fail(const json::value& v, std::string_view want) {
    if (!err) {
      std::string p;
      for (const auto& t : path_) p += "/" + t;
      err = Err::Newf("decode {}: want {}, got {}", p.empty() ? "/" : p, want,
                      platform::jsonschema::TypeName(v));
    }
    return false;
  }

  // A null return means the error is already recorded, so callers just leave.
  const json::object* object(const json::value& v) {
    if (auto* o = v.if_object()) return o;
    fail(v, "object");
    return nullptr;
  }
  const json::array* array(const json::value& v) {
    if (auto* a = v.if_array()) return a;
    fail(v, "array");
    return nullptr;
  }

  void str(const json::value& v, std::string& out) {
    if (auto* s = v.if_string())
      out.assign(s->data(), s->size());
    else
      fail(v, "string");
  }
  // Integers are taken too and converted to double. The type is tested first because to_number
  // reports a value that is not a number by throwing.
  void num(const json::value& v, double& out) {
    if (v.is_number())
      out = v.to_number<double>();
    else
      fail(v, "number");
  }
  // The temporary keeps a failed read from storing 0 as if it had been given. Testing err is
  // enough, as member calls a reader only while it is still empty.
  void num(const json::value& v, std::optional<double>& out) {
    double d = 0;
    num(v, d);
    if (!err) out = d;
  }
  // The parser stores a number as int64, uint64 or double, and all three can hold a whole number.
  // So 3 and 3.0 both give 3, while 3.5 fails.
  void integer(const json::value& v, int64_t& out) {
    if (v.is_int64()) {
      out = v.as_int64();
    } else if (v.is_uint64() && v.as_uint64() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v.as_uint64());
    } else if (v.is_double() && std::floor(v.as_double()) == v.as_double() &&
               std::fabs(v.as_double()) < 9.2e18) {
      // The bound of 9.2e18 lies just below 2^63, about 9.223e18, so the cast cannot overflow.
      // Infinity equals its own floor but fails that bound.
      out = static_cast<int64_t>(v.as_double());
    } else {
      fail(v, "integer");
    }
  }
  void boolean(const json::value& v, bool& out) {
    if (v.is_bool())
      out = v.as_bool();
    else
      fail(v, "boolean");
  }
  // As with the optional number, an absent member stays distinct from an explicit false.
  void boolean(const json::value& v, std::optional<bool>& out) {
    bool b = false;
    boolean(v, b);
    if (!err) out = b;
  }
  // Copies the object whole without looking inside, so nulls and unknown members in it survive.
  void obj(const json::value& v, json::object& out) {
    if (auto* o = object(v)) out = *o;
  }
  void strings(const json::value& v, std::vector<std::string>& out) {
    const json::array* a = array(v);
    if (!a) return;
    // Sizing the list first gives each entry its own slot, so positions match the JSON.
    out.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) element(i, [&] { str((*a)[i], out[i]); });
  }
  // Entries are default-constructed before they are read, and those after an error stay that way.
  template <class T, class F>
  void list(const json::value& v, std::vector<T>& out, F&& read) {
    const json::array* a = array(v);
    if (!a) return;
    out.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) element(i, [&] { read((*a)[i], out[i]); });
  }

  void canvas(const json::value& v, Canvas& c) {
    const json::object* o = object(v);
    if (!o) return;
    member(*o, "width", [&](auto& x) { num(x, c.Width); });
    member(*o, "height", [&](auto& x) { num(x, c.Height); });
    member(*o, "scaleMode", [&](auto& x) { str(x, c.ScaleMode); });
    member(*o, "background", [&](auto& x) { str(x, c.Background); });
  }

  void parameter(const json::value& v, Parameter& p) {
    const json::object* o = object(v);
    if (!o) return;
    member(*o, "name", [&](auto& x) { str(x, p.Name); });
    member(*o, "type", [&](auto& x) { str(x, p.Type); });
    member(*o, "label", [&](auto& x) { str(x, p.Label); });
    // A null default is a value of its own, not an absent one.
    if (auto it = o->find("default"); it != o->end()) p.Default = it->value();
    // The value is built aside and assigned only when the member is an object. An empty object
    // therefore still sets it, which differs from leaving the member out.
    member(*o, "allowedMachines", [&](auto& x) {
      const json::object* m = object(x);
      if (!m) return;
      AllowedMachines am;
      member(*m, "machines", [&](auto& y) { strings(y, am.Machines); });
      member(*m, "line", [&](auto& y) { str(y, am.Line); });
      member(*m, "all", [&](auto& y) { boolean(y, am.All); });
      p.AllowedMachines = std::move(am);
    });
  }

  // Every member is read whatever the kind says, and the kind itself is not checked. A tag left on
  // an expression binding is therefore kept, not refused.
  void binding(const json::value& v, Binding& b) {
    const json::object* o = object(v);
    if (!o) return;
    member(*o, "kind", [&](auto& x) { str(x, b.Kind); });
    member(*o, "tag", [&](auto& x) { str(x, b.Tag); });
    member(*o, "expr", [&](auto& x) { str(x, b.Expr); });
    member(*o, "name", [&](auto& x) { str(x, b.Name); });
    // Any JSON type is kept as it is, except null, which member has already treated as absent.
    member(*o, "value", [&](auto& x) { b.Value = x; });
  }

  // As with bindings, the members of all command types are read together, and neither the type nor
  // the mix of members is checked here.
  void command(const json::value& v, Command& c) {
    const json::object* o = object(v);
    if (!o) return;
    member(*o, "type", [&](auto& x) { str(x, c.Type); });
    member(*o, "tag", [&](auto& x) { str(x, c.Tag); });
    member(*o, "op", [&](auto& x) { str(x, c.Op); });
    member(*o, "value", [&](auto& x) { c.Value = x; });
    member(*o, "values", [&](auto& x) {
      // The entries are copied unread, so a null inside the list is kept, while a null for the
      // whole list counts as absent.
      if (auto* a = array(x)) c.Values.assign(a->begin(), a->end());
    });
    member(*o, "step", [&](auto& x) { num(x, c.Step); });
    member(*o, "pressValue", [&](auto& x) { c.PressValue = x; });
    member(*o, "releaseValue", [&](auto& x) { c.ReleaseValue = x; });
    member(*o, "maxHoldMs", [&](auto& x) { integer(x, c.MaxHoldMs); });
    member(*o, "pulseMs", [&](auto& x) { integer(x, c.PulseMs); });
    member(*o, "releaseOnRestart", [&](auto& x) { boolean(x, c.ReleaseOnRestart); });
    member(*o, "min", [&](auto& x) { num(x, c.Min); });
    member(*o, "max", [&](auto& x) { num(x, c.Max); });
    member(*o, "pageId", [&](auto& x) { str(x, c.PageID); });
    member(*o, "popupId", [&](auto& x) { str(x, c.PopupID); });
    member(*o, "params", [&](auto& x) { obj(x, c.Params); });
    member(*o, "name", [&](auto& x) { str(x, c.Name); });
    member(*o, "url", [&](auto& x) { str(x, c.URL); });
  }

  void action(const json::value& v, Action& a) {
    const json::object* o = object(v);
    if (!o) return;
    member(*o, "id", [&](auto& x) { str(x, a.ID); });
    member(*o, "trigger", [&](auto& x) { str(x, a.Trigger); });
    member(*o, "timing", [&](auto& x) { str(x, a.Timing); });
    member(*o, "intervalMs", [&](auto& x) { integer(x, a.IntervalMs); });
    member(*o, "confirm", [&](auto& x) { str(x, a.Confirm); });
    member(*o, "label", [&](auto& x) { str(x, a.Label); });
    member(*o, "requiresOperate", [&](auto& x) { boolean(x, a.RequiresOperate); });
    member(*o, "command", [&](auto& x) { command(x, a.Command); });
  }

  // Calls component for each entry, which calls back here for children, so nesting goes as deep as
  // the JSON does.
  void components(const json::value& v, std::vector<std::optional<Component>>& out) {
    list(v, out, [&](const json::value& x, std::optional<Component>& c) {
      // A null entry stays an empty optional instead of being removed or refused. The entries
      // after it keep their index, but code that walks the list must test each one.
      if (x.is_null()) return;
      c.emplace();
      component(x, *c);
    });
  }

  // Checks the shape only: an unknown type or a missing id passes, and the fields keep their
  // defaults.
  void component(const json::value& v, Component& c) {
    const json::object* o = object(v);
    if (!o) return;
    member(*o, "id", [&](auto& x) { str(x, c.ID); });
    member(*o, "type", [&](auto& x) { str(x, c.Type); });
    member(*o, "name", [&](auto& x) { str(x, c.Name); });
    member(*o, "x", [&](auto& x) { num(x, c.X); });
    member(*o, "y", [&](auto& x) { num(x, c.Y); });
    member(*o, "w", [&](auto& x) { num(x, c.W); });
    member(*o, "h", [&](auto& x) { num(x, c.H); });
    member(*o, "z", [&](auto& x) { num(x, c.Z); });
    member(*o, "visible", [&](auto& x) { boolean(x, c.Visible); });
    member(*o, "style", [&](auto& x) { obj(x, c.Style); });
    member(*o, "props", [&](auto& x) { obj(x, c.Props); });
    member(*o, "bindings", [&](auto& x) {
      const json::object* bs = object(x);
      if (!bs) return;
      for (const auto& kv : *bs) {
        // Going through member again puts the binding's name in the error path and skips null
        // bindings. The map entry is created inside the reader, so a skipped one leaves no empty
        // binding behind.
        member(*bs, kv.key(), [&](auto& y) { binding(y, c.Bindings[std::string(kv.key())]); });
      }
    });
    member(*o, "dynamics", [&](auto& x) {
      list(x, c.Dynamics, [&](const json::value& y, json::object& d) { obj(y, d); });
    });
    member(*o, "actions", [&](auto& x) {
      list(x, c.Actions, [&](const json::value& y, Action& a) { action(y, a); });
    });
    member(*o, "children", [&](auto& x) { components(x, c.Children); });
    member(*o, "symbolId", [&](auto& x) { str(x, c.SymbolID); });
    member(*o, "symbolVersion", [&](auto& x) { integer(x, c.SymbolVersion); });
    member(*o, "params", [&](auto& x) { obj(x, c.Params); });
  }

  // A null root is accepted here, as member is not involved, and leaves the document at its
  // defaults, just like an empty object.
  void document(const json::value& v, Document& d) {
    if (v.is_null()) return;
    const json::object* o = object(v);
    if (!o) return;
    member(*o, "schemaVersion", [&](auto& x) { integer(x, d.SchemaVersion); });
    member(*o, "id", [&](auto& x) { str(x, d.ID); });
    member(*o, "name", [&](auto& x) { str(x, d.Name); });
    member(*o, "slug", [&](auto& x) { str(x, d.Slug); });
    member(*o, "kind", [&](auto& x) { str(x, d.Kind); });
    member(*o, "icon", [&](auto& x) { str(x, d.Icon); });
    member(*o, "canvas", [&](auto& x) { canvas(x, d.Canvas); });
    // These two are separate from the width and height inside canvas, and neither pair fills in
    // the other.
    member(*o, "width", [&](auto& x) { num(x, d.Width); });
    member(*o, "height", [&](auto& x) { num(x, d.Height); });
    member(*o, "parameters", [&](auto& x) {
      list(x, d.Parameters, [&](const json::value& y, Parameter& p) { parameter(y, p); });
    });
    member(*o, "components", [&](auto& x) { components(x, d.Components); });
    member(*o, "popups", [&](auto& x) { strings(x, d.Popups); });
  }

 private:
  // Keys and indexes from the root to the value being read. member and element each push one step
  // and pop it again, so the stack is empty between top-level members.
  std::vector<std::string> path_;
};

// The position in this list picks the row in kKindSizes, so the two must keep the same length and
// order. For example "header" is at index 2, and its row begins with 1920, 56.
constexpr std::array<std::string_view, 4> kKinds = {"page", "popup", "header", "sidebar"};
constexpr std::array<kindSize, 4> kKindSizes = {{
    {1920, 1080, 100, 7680, 100, 4320},
    {640, 400, 100, 7680, 100, 4320},
    {1920, 56, 400, 7680, 40, 200},
    {264, 1080, 60, 600, 300, 4320},
}};

// In this table and the ones below, a type is written out in full with its family in front.
// Nothing joins the two parts at run time, so a new entry needs its prefix spelled out.
constexpr std::string_view kBasic[] = {"basic.rect", "basic.path",     "basic.ellipse",
                                       "basic.line", "basic.polyline", "basic.pipe",
                                       "basic.text", "basic.image",    "basic.group"};
constexpr std::string_view kDisplay[] = {
    "display.value",         "display.lamp",        "display.gauge",       "display.linearGauge",
    "display.bar",           "display.tank",        "display.sparkline",   "display.datetime",
    "display.machineStatus", "display.oeeTile",     "display.simpleGauge", "display.neonGauge",
    "display.ledStrip",      "display.valueCard",   "display.progressBar", "display.shapedTank",
    "display.battery",       "display.signal",      "display.compass",     "display.thermometer",
    "display.lcd",           "display.analogClock", "display.alarmCount",  "display.machineGrid",
    "display.infoCard",      "display.timer",       "display.scene3d"};
constexpr std::string_view kControl[] = {
    "control.powerButton", "control.stepper",  "control.knob",       "control.button",
    "control.toggle",      "control.checkbox", "control.multistate", "control.numericEntry",
    "control.slider",      "control.dropdown", "control.textEntry"};
constexpr std::string_view kData[] = {
    "data.rangeChart",    "data.compareChart",    "data.snapshotChart", "data.flowChart",
    "data.calendar",      "data.shiftProduction", "data.checklist",     "data.manualEntry",
    "data.trend",         "data.barChart",        "data.stateTimeline", "data.xyChart",
    "data.analysisChart", "data.alarmChart",      "data.table",         "data.dataFilter",
    "data.recordCard",    "data.recordTable",     "data.alarmTable",    "data.recipe",
    "data.report",        "data.logbook",         "data.liveReports",   "data.liveTable"};
constexpr std::string_view kProcess[] = {
    "process.motor",         "process.pump",     "process.fan",          "process.compressor",
    "process.agitator",      "process.valve",    "process.controlValve", "process.tank",
    "process.vessel",        "process.silo",     "process.conveyor",     "process.heater",
    "process.heatExchanger", "process.cylinder", "process.breaker",      "process.instrument"};
constexpr std::string_view kContainer[] = {"container.panel", "container.web", "container.embed",
                                           "container.tabs"};
constexpr std::string_view kNav[] = {"nav.menuButton", "nav.pageTitle"};
constexpr std::string_view kFrame[] = {
    "frame.back",        "frame.menuToggle", "frame.breadcrumb",    "frame.screenTitle",
    "frame.favourite",   "frame.logo",       "frame.siteName",      "frame.alarmCounts",
    "frame.alarmBanner", "frame.sound",      "frame.logbook",       "frame.search",
    "frame.split",       "frame.print",      "frame.fullScreen",    "frame.settings",
    "frame.help",        "frame.connection", "frame.machineStatus", "frame.userMenu",
    "frame.navMenu",     "frame.update",     "frame.admin"};
// The one type without a dot: family and type share the same name. It is still an array of one so
// that the family table can treat it like the others.
constexpr std::string_view kSymbol[] = {"symbol"};

// ComponentFamilies and IsComponentType both read this table. A type added to an array above
// reaches them by itself, but a new array needs a row here.
const ComponentFamily kFamilies[] = {
    {"basic", kBasic}, {"display", kDisplay}, {"control", kControl},
    {"data", kData},   {"process", kProcess}, {"container", kContainer},
    {"nav", kNav},     {"frame", kFrame},     {"symbol", kSymbol},
};

}  // namespace

// Works in two stages, text to JSON and JSON to model, and wraps the errors of both with the same
// words. Success means that the members have the right JSON types, not that the kind, the
// component types or the sizes are known or in range.
Result<Document> Parse(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v) return Err::Wrap(v.err(), "page document");
  Decoder d;
  Document doc;
  d.document(*v, doc);
  // Tested once after the whole walk, because the readers do not return their errors. The
  // half-filled document is dropped here.
  if (d.err) return Err::Wrap(d.err, "page document");
  return doc;
}

// The match is exact and case-sensitive. An unknown kind gives null, so the caller must test the
// pointer before use; a found row lies in a constant table and stays valid for the whole run.
const kindSize* KindSize(std::string_view kind) {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == kind) return &kKindSizes[i];
  return nullptr;
}

// The view is on a constant array, so callers may keep it without copying.
std::span<const std::string_view> Kinds() { return kKinds; }

std::span<const ComponentFamily> ComponentFamilies() { return kFamilies; }

// Compares the full name, case included, against every table in turn. So "basic.rect" and "symbol"
// are types, but the bare family name "basic" is not, and neither is an empty string.
bool IsComponentType(std::string_view type) {
  for (const ComponentFamily& f : kFamilies)
    for (std::string_view t : f.types)
      if (t == type) return true;
  return false;
}

}  // namespace kel::pages
