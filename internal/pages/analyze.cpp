// The frame of the page analysis: the order of one run, the walk over the components
// with the checks made on each (identity, geometry, completeness, bindings, props,
// chart limits, tables, embedded pages), the contrast check, the final sort, and the
// tables of component types and issue codes.
#include "internal/pages/analyze.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/text.hpp"
#include "internal/pages/analyze_state.hpp"
#include "internal/pages/expr.hpp"

namespace kel::pages {

namespace json = boost::json;

namespace detail {

namespace {

// Info indexes this table with the numeric value of Code, so the rows must keep the order of that
// enum. The flag is the default severity, true for an error. Callers pick a message by its
// position in the list: typeRules passes 3 for the state timeline text of TOO_MANY_PENS, so add
// new forms at the end.
const std::array<codeInfo, 32>& catalogue() {
  static const std::array<codeInfo, 32> t = {{
      {"DUPLICATE_PARAM", true, {"Parameter %q is defined twice."}},
      {"MISSING_POPUP", true, {"Popup %s does not exist."}},
      {"DUPLICATE_ID", true, {"Component id %s is used twice."}},
      {"OUTSIDE_CANVAS", false, {"The component is outside the canvas."}},
      {"SMALL_TARGET", false, {"Controls should be at least 44 \u00d7 44 px for touch screens."}},
      {"NOT_BOUND",
       false,
       {"Bind %s to a tag under Bindings in the properties panel; until then the component shows "
        "no value."}},
      {"NO_ACTION",
       false,
       {"The control has no action, so pressing it does nothing. Add one under Actions in the "
        "properties panel."}},
      {"ZERO_CONTRAST",
       false,
       {"The text colour is the same as the colour behind it, so the text cannot be read."}},
      {"TOO_MANY_PENS",
       true,
       {"A trend can have at most 16 pens.", "An XY chart can have at most 8 series.",
        "A chart can have at most 8 pens or series.",
        "A state timeline can have at most 16 rows."}},
      {"MISSING_TABLE", true, {"The data table does not exist."}},
      {"MISSING_PAGE", true, {"Page %s does not exist."}},
      {"SELF_REFERENCE", true, {"A page cannot embed itself."}},
      {"EXPR_ERROR", true, {"%s"}},
      {"NESTING", true, {"Symbols can be nested at most 3 deep."}},
      {"MISSING_SYMBOL", true, {"Symbol %s does not exist or is not published."}},
      {"MISSING_PARAM", true, {"Choose a machine for %s.", "Choose a tag for %s."}},
      {"BAD_PARAM", true, {"%s is not a tag like cnc_01.speed or $machine.speed."}},
      {"UNKNOWN_MACHINE", true, {"Machine %s does not exist."}},
      {"UNKNOWN_PARAM",
       true,
       {"Page parameter %s is not defined.", "Parameter $%s is not defined."}},
      {"UNKNOWN_TAG",
       true,
       {"Choose a tag.", "Tag %s does not exist.",
        "%s is not a tag. Tag parameters work inside symbols only.",
        "Tag parameters work inside symbols only; choose a tag for %s.",
        "Tag %s does not exist on %s."}},
      {"PARAM_TYPE",
       true,
       {"$%s must be a tag parameter to stand for a tag.",
        "$%s must be a machine parameter to address a tag."}},
      {"TEMPLATE_NO_MACHINES",
       true,
       {"Give $%s allowed machines (or a default) so %s can be checked.",
        "Give $%s allowed machines so this control can write."}},
      {"FIXED_MACHINE",
       false,
       {"%s names machine %s directly; use $%s.%s so each instance follows its own machine."}},
      {"NO_HISTORY",
       false,
       {"%s has no history; the trend shows live values only.",
        "%s is not stored in a data table, so there is no history: the trend shows live "
        "values only. Add it to a data table."}},
      {"URL_NOT_ALLOWED",
       true,
       {"Only same-site links and LAN addresses on the allowed list can be opened.",
        "Protocol-relative links are not allowed."}},
      {"WRITE_OP",
       true,
       {"A momentary action needs the momentary write operation.",
        "The momentary write operation needs momentary timing.",
        "The pulse cannot be longer than the maximum hold time.",
        "A pulse needs the momentary write operation.",
        "This write operation is missing its values.", "This control has no options to write.",
        "Toggle on a numeric tag needs at least two values.", "Increment needs a numeric tag.",
        "Momentary needs a BOOL or numeric tag."}},
      {"DUPLICATE_OPTION",
       false,
       {"Options %d and %d both write %v. Give each option its own value, or leave Value empty "
        "to write the option's label."}},
      {"TEMPLATE_ALL_MACHINES",
       true,
       {"A control that writes cannot use all machines. Give $%s a list of machines or a "
        "line."}},
      {"NOT_WRITABLE",
       true,
       {"%s is not writable (an input register, discrete input, calculated or read-only "
        "tag)."}},
      {"WRITE_LIMITS_REQUIRED",
       true,
       {"Set the Minimum and Maximum of %s (Devices & tags \u2192 Write settings) before a "
        "screen can change it."}},
      {"WRITE_LIMITS",
       true,
       {"%g is outside the write limits of %s (%s to %s).", "The maximum is below the minimum."}},
      {"WRITE_VALUE",
       true,
       {"%s needs true or false.", "%s needs text of at most %d characters.",
        "\u201c%s\u201d has %d characters but %s holds at most %d. Make the tag's Length longer "
        "(Devices & tags \u2192 the machine \u2192 Edit, or Edit internal tags) or shorten the "
        "text.",
        "%s needs a number."}},
  }};
  return t;
}

// Types whose text is checked against the colour behind it.
bool inContrastSet(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kSet = {
      "basic.text",     "display.value",  "display.datetime", "nav.pageTitle",
      "nav.menuButton", "control.button", "container.panel"};
  return std::find(kSet.begin(), kSet.end(), type) != kSet.end();
}

// Types whose "value" binding is read with history use.
bool historyBinding(std::string_view type) {
  // A trend or timeline without series draws its value binding's history.
  static constexpr std::array<std::string_view, 6> kSet = {
      "display.sparkline", "display.valueCard", "data.rangeChart",
      "data.compareChart", "data.trend",        "data.stateTimeline"};
  return std::find(kSet.begin(), kSet.end(), type) != kSet.end();
}

// Types whose props are scanned with history use ("data.calendar" depends on its
// source and is decided by the caller).
bool historyProps(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kSet = {
      "data.trend",         "data.barChart",     "data.stateTimeline",  "data.xyChart",
      "data.analysisChart", "display.sparkline", "data.shiftProduction"};
  return std::find(kSet.begin(), kSet.end(), type) != kSet.end();
}

// The binding a component must have to show anything, by type.
std::string_view mainBinding(std::string_view type) {
  // Built once, on first use. The keys and values are views of string literals, which live as long
  // as the program.
  static const std::unordered_map<std::string_view, std::string_view> t = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (std::string_view s :
         {"display.value",       "display.lamp",        "display.gauge",        "display.bar",
          "display.linearGauge", "display.simpleGauge", "display.neonGauge",    "display.valueCard",
          "display.progressBar", "display.shapedTank",  "display.battery",      "display.signal",
          "display.compass",     "display.thermometer", "display.lcd",          "display.sparkline",
          "data.rangeChart",     "data.compareChart",   "process.instrument",   "control.toggle",
          "control.checkbox",    "control.multistate",  "control.numericEntry", "control.slider",
          "control.dropdown",    "control.textEntry",   "control.powerButton",  "control.stepper",
          "control.knob"})
      m.emplace(s, "value");
    for (std::string_view s : {"display.tank", "process.tank", "process.vessel", "process.silo"})
      m.emplace(s, "level");
    for (std::string_view s :
         {"process.valve", "process.conveyor", "process.cylinder", "process.breaker",
          "process.motor", "process.pump", "process.fan", "process.compressor", "process.agitator",
          "process.heater", "process.heatExchanger"})
      m.emplace(s, "state");
    m.emplace("process.controlValve", "position");
    return m;
  }();
  auto it = t.find(type);
  return it == t.end() ? std::string_view() : it->second;
}

// Null means the key is absent, which differs from a member holding JSON null; the value card rule
// in checks relies on that difference.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// A missing or non-string member reads as empty text. The view points into the JSON value and is
// valid only while that value is unchanged.
std::string_view textOf(const json::value* v) {
  if (v && v->is_string()) return v->get_string();
  return {};
}

// A colour as the contrast check compares it: trimmed, lower-cased; "transparent" and
// the empty text are no colour.
std::string colour(const json::object& style, std::string_view key) {
  const json::value* v = member(style, key);
  if (!v || !v->is_string()) return {};
  // The comparison is by spelling: " #FFF " becomes "#fff", which still differs from "#ffffff".
  std::string c = model::detail::ToLower(core::TrimSpace(v->get_string()));
  if (c == "transparent") return {};
  return c;
}

// Builds the zero-based paths used in issues: "dynamics" and 2 give "dynamics[2]".
std::string indexed(std::string_view path, size_t i) {
  std::string s(path);
  s += '[';
  s += std::to_string(i);
  s += ']';
  return s;
}

// A missing or non-array member counts as 0, so it never breaks a limit.
size_t listSize(const json::object& props, std::string_view key) {
  const json::value* v = member(props, key);
  return v && v->is_array() ? v->get_array().size() : 0;
}

}  // namespace

// There is no range check, so c must be a real enumerator. The reference points into the static
// table and stays valid.
const codeInfo& Info(Code c) { return catalogue()[static_cast<size_t>(c)]; }

// Fills the verbs from left to right with arguments that are already text; only %q alters its
// argument, by quoting it. "%s needs text of at most %d characters." with "Line" and "20" gives
// "Line needs text of at most 20 characters."
std::string Format(std::string_view form, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(form.size() + 32);
  auto arg = args.begin();
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    // Once the arguments run out, the remaining verbs are copied as they stand, as is a percent
    // sign at the very end. Only the form is scanned, so a percent sign inside an argument cannot
    // use up the next one.
    if (c == '%' && i + 1 < form.size() && arg != args.end()) {
      const char verb = form[i + 1];
      if (verb == 'q') {
        out += core::Quote(*arg++);
        ++i;
        continue;
      }
      if (verb == 's' || verb == 'd' || verb == 'v' || verb == 'g') {
        out += *arg++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string PlainText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      // Integers take the same path as fractions, through double, so those beyond 2^53 may lose
      // their last digits.
      return core::FormatFloatV(v.to_number<double>());
    case json::kind::null:
      return "<nil>";
    default:
      // Arrays and objects are shown as their JSON text.
      return core::ToJSON(v);
  }
}

// Each JSON number becomes a double, so 5 and 5.0 reach the write code as the same kind of value.
// Arrays and objects travel as JSON text.
writesvc::Any ToAny(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return writesvc::Any(std::string(v.get_string()));
    case json::kind::bool_:
      return writesvc::Any(v.get_bool());
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return writesvc::Any(v.to_number<double>());
    case json::kind::null:
      return writesvc::Any();
    default:
      return writesvc::Any::JSON(core::ToJSON(v));
  }
}

// Takes the severity from the catalogue; issueAs is for callers that must decide it themselves.
void analyzer::issue(Code c, size_t form, std::string_view cid, std::string path,
                     std::initializer_list<std::string_view> args) {
  issueAs(Info(c).error, c, form, cid, std::move(path), args);
}

// The form is an index into the messages of this code and is not checked, so it must exist there.
// An empty cid marks an issue of the page itself, such as a duplicate parameter.
void analyzer::issueAs(bool error, Code c, size_t form, std::string_view cid, std::string path,
                       std::initializer_list<std::string_view> args) {
  const codeInfo& info = Info(c);
  Issue is;
  is.Severity = error ? "error" : "warning";
  is.Code = std::string(info.code);
  is.ComponentID = std::string(cid);
  is.Path = std::move(path);
  is.Message = Format(info.forms[form], args);
  res_.Issues.push_back(std::move(is));
}

// Parameters and popups come before the walk, so params_ is complete when the first component is
// checked. The result is moved out at the end, which makes an analyzer good for one run only.
Analysis analyzer::run() {
  for (const Parameter& p : doc_.Parameters) {
    if (params_.count(p.Name)) issue(Code::DuplicateParam, 0, "", "parameters", {p.Name});
    // With a repeated name the later definition wins. The pointer leads into doc_.Parameters, so
    // that list must not grow or move during the run.
    params_[p.Name] = &p;
    paramMachines(p);
  }
  for (const std::string& id : doc_.Popups) {
    // Without the callback nothing can be looked up, and the id is recorded as it is.
    if (pageKind_) {
      std::optional<std::string> kind = pageKind_(id);
      // A page that exists but is not a popup is reported just like a missing one, and neither is
      // recorded.
      if (!kind || *kind != "popup") {
        issue(Code::MissingPopup, 0, "", "popups", {id});
        continue;
      }
    }
    res_.Pages.insert(id);
  }
  // The document's components are passed twice, once to read and once as the writable twin.
  walk(doc_.Components, &doc_.Components, true, "", nullptr, 0);
  // Errors move to the front. The partition is stable, so within errors and within warnings the
  // order of discovery remains.
  std::stable_partition(res_.Issues.begin(), res_.Issues.end(),
                        [](const Issue& i) { return i.Severity == "error"; });
  return std::move(res_);
}

// When own is given, it must match list index for index; it supplies the writable component that
// symbol() receives, or null. The prefix goes before each id: "pump1" and "lamp" give
// "pump1/lamp". Null entries are skipped.
void analyzer::walk(const compList& list, compList* own, bool top, const std::string& prefix,
                    const symTable* table, int depth) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    const Component& c = *list[i];
    Component* mine = own ? &*(*own)[i] : nullptr;
    const std::string cid = prefix.empty() ? c.ID : prefix + "/" + c.ID;
    // seen_ covers the whole run and children keep their parent's prefix, so an id must be unique
    // across all containers, not just among its siblings. A duplicate is reported but still
    // checked.
    if (!seen_.insert(cid).second) issue(Code::DuplicateID, 0, cid, "id", {c.ID});
    // Only top-level components of a page are measured against the canvas; a symbol under analysis
    // is exempt.
    if (top && !symbolMode_) geometry(c, cid);
    // A prefix means that the walk is inside another component's namespace, where missing bindings
    // and actions are not reported.
    if (prefix.empty()) completeness(c, cid);
    checks(c, cid, table);
    // Depth stays the same, because it counts symbols and not containers.
    walk(c.Children, mine ? &mine->Children : nullptr, false, prefix, table, depth);
    if (c.Type == "symbol") symbol(c, mine, cid, table, depth);
  }
  if (top && !symbolMode_) contrast(list);
}

void analyzer::geometry(const Component& c, const std::string& cid) {
  const Canvas& cv = doc_.Canvas;
  // The negated test also catches NaN. Without a usable width both checks are skipped, the touch
  // size one included.
  if (!(cv.Width > 0)) return;
  // Only a component wholly outside is reported, and touching the edge counts as outside: X = -50
  // with W = 50 ends at 0 and warns, while X = -49 leaves one pixel visible and does not.
  if (c.X + c.W <= 0 || c.Y + c.H <= 0 || c.X >= cv.Width || c.Y >= cv.Height)
    issue(Code::OutsideCanvas, 0, cid, "");
  if (c.Type.starts_with("control.") && c.Type != "control.multistate" && (c.W < 44 || c.H < 44))
    issue(Code::SmallTarget, 0, cid, "");
}

// Looks only for the presence of the binding; what it refers to is examined by checks.
void analyzer::completeness(const Component& c, const std::string& cid) {
  const std::string_view main = mainBinding(c.Type);
  if (!main.empty() && !c.Bindings.count(std::string(main)))
    issue(Code::NotBound, 0, cid, "bindings." + std::string(main), {main});
  if ((c.Type.starts_with("control.") || c.Type == "nav.menuButton") && c.Actions.empty())
    issue(Code::NoAction, 0, cid, "actions");
}

void analyzer::checks(const Component& c, const std::string& cid, const symTable* table) {
  bool valueHistory = historyBinding(c.Type);
  // A value card needs history only if it shows a range or draws a chart. A missing "chart" member
  // counts as drawing one, while "none", an empty text or a non-string does not: with no props at
  // all the result is true, with chart "none" and no range it is false.
  if (valueHistory && c.Type == "display.valueCard") {
    const json::value* range = member(c.Props, "showRange");
    const json::value* chart = member(c.Props, "chart");
    const bool showRange = range && range->is_bool() && range->get_bool();
    const bool drawsChart = chart && chart->is_string() && !chart->get_string().empty() &&
                            chart->get_string() != "none";
    valueHistory = showRange || drawsChart || !chart;
  }
  // Only the binding called "value" can carry history use; the others on the same component are
  // read as live values.
  for (const auto& [name, b] : c.Bindings)
    binding(b.Kind, b.Tag, b.Expr, b.Name, cid, "bindings." + name, table,
            valueHistory && name == "value");

  for (size_t i = 0; i < c.Dynamics.size(); ++i)
    scanObject(c.Dynamics[i], indexed("dynamics", i), cid, table, false);

  bool propsHistory = historyProps(c.Type);
  // A calendar reads history only when its source is "production".
  if (c.Type == "data.calendar") propsHistory = textOf(member(c.Props, "source")) == "production";
  scanObject(c.Props, "props", cid, table, propsHistory);

  typeRules(c, cid, table);

  for (size_t i = 0; i < c.Actions.size(); ++i) action(c, i, cid, table);
}

// The common end point for real bindings and for binding-like objects found in props and dynamics.
// Kinds not named here, "static" among them, refer to nothing and pass without a check.
void analyzer::binding(std::string_view kind, std::string_view tag, std::string_view expr,
                       std::string_view name, const std::string& cid, const std::string& path,
                       const symTable* table, bool history) {
  if (kind == "tag" || kind == "map") {
    readTag(std::string(tag), cid, path, table, history);
  } else if (kind == "expr") {
    ExprResult r = ParseExpr(expr);
    // After a parse error there are no reliable references to follow, so the error is the only
    // issue for this binding.
    if (r.Err) {
      issue(Code::ExprError, 0, cid, path, {r.Err->Text()});
      return;
    }
    // Tags inside an expression are read without history use, even where the binding itself asks
    // for it.
    for (const std::string& t : r.Tags) readTag(t, cid, path, table, false);
    for (const std::string& p : r.Params) paramRef(p, cid, path, table);
  } else if (kind == "param") {
    paramRef(std::string(name), cid, path, table);
  }
}

// Descends through objects and arrays and extends the path on the way; plain values end the
// recursion.
void analyzer::scan(const json::value& v, const std::string& path, const std::string& cid,
                    const symTable* table, bool history) {
  if (const json::object* o = v.if_object()) {
    scanObject(*o, path, cid, table, history);
  } else if (const json::array* a = v.if_array()) {
    for (size_t i = 0; i < a->size(); ++i) scan((*a)[i], indexed(path, i), cid, table, history);
  }
}

void analyzer::scanObject(const json::object& o, const std::string& path, const std::string& cid,
                          const symTable* table, bool history) {
  const std::string_view kind = textOf(member(o, "kind"));
  // An object with one of these kinds is taken as a binding and its members are not searched
  // further. An object with another "kind", or none, is searched like any other.
  if (kind == "tag" || kind == "expr" || kind == "map" || kind == "param" || kind == "static") {
    binding(kind, textOf(member(o, "tag")), textOf(member(o, "expr")), textOf(member(o, "name")),
            cid, path, table, history);
    return;
  }
  // Members are visited in key order, so the order of issues does not depend on how the JSON was
  // written. Sorting pointers avoids copying the values.
  std::vector<const json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const json::key_value_pair* kv : members) {
    std::string p = path;
    p += '.';
    p += kv->key();
    scan(kv->value(), p, cid, table, history);
  }
}

// Covers limits and references that sit in props as plain numbers or text, such as a table id or
// page id, which the generic scan does not recognise as bindings.
void analyzer::typeRules(const Component& c, const std::string& cid, const symTable* table) {
  const std::string& t = c.Type;
  const json::object& props = c.Props;
  if (t == "data.table" || t == "data.recordCard") {
    tableRef(member(props, "tableId"), cid, "props.tableId");
  } else if (t == "data.trend") {
    // The limit itself is allowed: 16 pens pass and 17 raise the issue.
    if (listSize(props, "pens") > 16) issue(Code::TooManyPens, 0, cid, "props.pens");
  } else if (t == "data.xyChart") {
    if (listSize(props, "series") > 8) issue(Code::TooManyPens, 1, cid, "props.series");
    // The table id counts only while the chart reads from a table; a leftover id under another
    // source is ignored.
    if (textOf(member(props, "source")) == "table")
      tableRef(member(props, "tableId"), cid, "props.tableId");
  } else if (t == "data.barChart" || t == "data.shiftProduction") {
    if (listSize(props, "pens") > 8) issue(Code::TooManyPens, 2, cid, "props.pens");
  } else if (t == "data.stateTimeline") {
    if (listSize(props, "rows") > 16) issue(Code::TooManyPens, 3, cid, "props.rows");
  } else if (t == "container.embed") {
    const std::string_view id = textOf(member(props, "pageId"));
    // An empty page id means that nothing has been chosen yet and is not an issue.
    if (!id.empty()) pageRef(id, cid, "props.pageId", false);
  } else if (t == "container.tabs") {
    const json::value* tabs = member(props, "tabs");
    if (tabs && tabs->is_array()) {
      const json::array& a = tabs->get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_object()) continue;
        const std::string_view id = textOf(member(a[i].get_object(), "pageId"));
        // The path keeps the tab's own index, so entries skipped before it do not shift it.
        if (!id.empty()) pageRef(id, cid, "props.tabs[" + std::to_string(i) + "].pageId", false);
      }
    }
  } else if (t == "data.dataFilter") {
    const json::value* filters = member(props, "filters");
    if (filters && filters->is_array()) {
      const json::array& a = filters->get_array();
      for (size_t i = 0; i < a.size(); ++i)
        if (a[i].is_object())
          tableRef(member(a[i].get_object(), "tableId"), cid,
                   "props.filters[" + std::to_string(i) + "].tableId");
    }
  } else if (t == "data.recordTable") {
    const json::value* id = member(props, "tableId");
    // These ids are collected apart from DataTables and without an existence check.
    if (id && id->is_number() && id->to_number<double>() > 0)
      res_.RecordTables.insert(static_cast<int64_t>(id->to_number<double>()));
  } else if (t == "display.infoCard") {
    const json::value* text = member(props, "text");
    if (text && text->is_string())
      for (const std::string& ref : InfoCardTags(text->get_string()))
        readTag(ref, cid, "props.text", table, false);
  } else if (t == "display.machineGrid") {
    const json::value* machines = member(props, "machines");
    if (machines && machines->is_array()) {
      const json::array& a = machines->get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_string()) continue;
        // Blank names are skipped. "press" leads to three reads: press.$status, press.$latency_ms
        // and press.$last_seen.
        const std::string name(core::TrimSpace(a[i].get_string()));
        if (name.empty()) continue;
        const std::string path = indexed("props.machines", i);
        for (const char* slot : {".$status", ".$latency_ms", ".$last_seen"})
          readTag(name + slot, cid, path, table, false);
      }
    }
  } else if (t == "display.machineStatus") {
    const json::value* m = member(props, "machine");
    if (m && m->is_string() && !core::TrimSpace(m->get_string()).empty()) {
      const std::string name(m->get_string());
      for (const char* slot : {".$status", ".$latency_ms", ".$last_seen"})
        readTag(name + slot, cid, "props.machine", table, false);
    }
  }
}

void analyzer::tableRef(const json::value* v, const std::string& cid, const std::string& path) {
  // A missing, non-numeric, zero or negative id means that no table is set, and is passed over in
  // silence.
  if (!v || !v->is_number() || !(v->to_number<double>() > 0)) return;
  const auto id = static_cast<int64_t>(v->to_number<double>());
  if (tableExists_ && !tableExists_(id)) issue(Code::MissingTable, 0, cid, path);
  // The id is recorded even when the table was just reported as missing.
  res_.DataTables.insert(id);
}

// With nav set, the id is a navigation target; otherwise the page is shown inside this one. The
// two go into separate sets of the result.
void analyzer::pageRef(std::string_view id, const std::string& cid, const std::string& path,
                       bool nav) {
  if (pageKind_ && !pageKind_(id)) {
    issue(Code::MissingPage, 0, cid, path, {id});
    return;
  }
  // A page may link to itself but not embed itself. In neither case does it enter the result as
  // its own dependency.
  if (id == doc_.ID) {
    if (!nav) issue(Code::SelfReference, 0, cid, path);
    return;
  }
  (nav ? res_.NavTargets : res_.Pages).insert(std::string(id));
}

void analyzer::contrast(const compList& list) {
  // Fills are normalised once per list: every label may look at every other component.
  std::vector<std::string> fills;
  std::vector<size_t> filled;
  for (size_t i = 0; i < list.size(); ++i) {
    // Null entries are dropped here, so the code below can use the component freely.
    if (!list[i] || !inContrastSet(list[i]->Type)) continue;
    const Component& c = *list[i];
    const std::string text = colour(c.Style, "textColor");
    if (text.empty()) continue;
    std::string back = colour(c.Style, "fill");
    // The component's own fill wins; the ones behind it matter only when it has none.
    if (back.empty()) {
      // Filled on first need. The list has at least one entry at this point, so fills is empty
      // only before that first pass.
      if (fills.empty()) {
        fills.reserve(list.size());
        for (size_t j = 0; j < list.size(); ++j) {
          // Null entries get an empty colour to keep fills in step with the indexes of list.
          fills.push_back(list[j] ? colour(list[j]->Style, "fill") : std::string());
          if (!fills.back().empty()) filled.push_back(j);
        }
      }
      // The centre point alone decides what lies behind the text.
      const double cx = c.X + c.W / 2, cy = c.Y + c.H / 2;
      double bestZ = -1;
      for (size_t j : filled) {
        if (j == i) continue;
        const Component& o = *list[j];
        // Skips what lies above the text and what lies below the best match so far. For a label at
        // Z 3 over panels at Z 1, 2 and 5, the panel at 2 gives the colour. On equal Z the later
        // component in the list wins.
        if (o.Z > c.Z || o.Z < bestZ) continue;
        if (cx < o.X || cx > o.X + o.W || cy < o.Y || cy > o.Y + o.H) continue;
        bestZ = o.Z;
        back = fills[j];
      }
    }
    // With no filled component behind it, the text is compared with the canvas. A "transparent"
    // background needs no special case, since the text colour can never be that word here.
    if (back.empty()) back = model::detail::ToLower(core::TrimSpace(doc_.Canvas.Background));
    // The plain ID is enough, because this check runs only on top-level lists without a prefix.
    if (!back.empty() && back == text) issue(Code::ZeroContrast, 0, c.ID, "style.textColor");
  }
}

}  // namespace detail

// Warnings alone give false.
bool Analysis::HasErrors() const {
  for (const Issue& i : Issues)
    if (i.Severity == "error") return true;
  return false;
}

void WriteJSON(core::JsonWriter& w, const IndexEntry& e) {
  w.BeginObject().Field("componentId", e.ComponentID).Field("actionId", e.ActionID);
  // A tag id of 0 means that no fixed tag is known, so the field is left out, as is an empty
  // template.
  if (e.TagID != 0) w.Field("tagId", e.TagID);
  if (!e.TagTemplate.empty()) w.Field("tagTemplate", e.TagTemplate);
  // The key must come right before the constraints call, which writes the value belonging to it.
  w.Field("op", e.Op).Key("constraints");
  writesvc::WriteJSON(w, e.Constraints);
  w.EndObject();
}

// The document is not const, because the walk hands its components on as writable. Empty pageKind
// or tableExists callbacks switch off the matching existence checks. Each call builds a new
// analyzer, as the seen ids, parameters and issues pile up during a run.
Analysis Analyze(Document& doc, const catalog::Snapshot* snap, SymbolSource* symbols,
                 const PageKindFunc& pageKind, const TableExistsFunc& tableExists,
                 const URLAllowedFunc& urlAllowed, bool symbol, const LoggedFunc& logged,
                 bool latestSymbols) {
  return detail::analyzer(doc, snap, symbols, pageKind, tableExists, urlAllowed, symbol, logged,
                          latestSymbols)
      .run();
}

}  // namespace kel::pages
