#include "internal/pages/analyze.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/core/json.hpp"

namespace kel::pages {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// --- Fixtures ---------------------------------------------------------------------

struct tagRow {
  // The rows in plant() are brace-initialised by position, so adding or moving a field here shifts
  // what their values mean. machine must be one of the ids 1 to 4 that plant() gives its machines.
  int64_t id, machine;
  std::string name, type, reg;
  // An unset side means no limit on that side. m01.sp has min 0 and no max, which is why its
  // refusal reads "0 to no limit".
  std::optional<double> min = std::nullopt, max = std::nullopt;
  int64_t length = 0;
  // Stays true even for the input_register rows, so the refusal of a write to m01.in comes from
  // its register type and not from this flag.
  bool writable = true;
};

// Machines intm (internal), m01 and m02 on line L1 (slug "l1"), m03 without a line.
std::shared_ptr<const catalog::Snapshot> plant(std::vector<tagRow> extra = {},
                                               bool m02SetpointWritable = true) {
  // The two flags decide where a machine can be reached from: line puts it in the group that a
  // line-based allowedMachines selects, and internal marks it as one whose tags may be written
  // without limits.
  auto machine = [](int64_t id, std::string name, bool line, bool internal = false) {
    catalog::Machine m;
    m.ID = id;
    m.Name = std::move(name);
    m.Protocol = internal ? "internal" : "modbus_tcp";
    m.Internal = internal;
    m.Enabled = true;
    // Without a line the three line fields keep their defaults, so m03 and intm are not picked by
    // a parameter that allows line L1.
    if (line) {
      m.LineID = 1;
      m.LineName = "Line 1";
      m.LineSlug = "l1";
    }
    return m;
  };
  // The ids matter: expected index entries and tag maps quote them, and env::logged accepts 11.
  // The rows cover the rules by shape: x has both limits (0 to 3), sp only a lower one, s and ws
  // have text lengths 10 and 4, r carries an IEC type name, and sp on machine 4 has no limits. Of
  // these rows m01 alone has speed and run, which the template tests use to get a tag missing on
  // m02.
  std::vector<tagRow> rows = {
      {11, 1, "speed", "FLOAT32", "input_register"},
      {12, 1, "setpoint", "FLOAT32", "holding_register", 0, 100},
      {13, 1, "x", "INT16", "holding_register", 0, 3},
      {14, 1, "sp", "FLOAT32", "holding_register", 0, std::nullopt},
      {15, 1, "s", "STRING", "holding_register", std::nullopt, std::nullopt, 10},
      {16, 1, "run", "BOOL", "coil"},
      {17, 1, "in", "INT16", "input_register"},
      {18, 1, "ws", "WSTRING", "holding_register", std::nullopt, std::nullopt, 4},
      {19, 1, "r", "REAL", "holding_register", 0, 1},
      {22, 2, "setpoint", "FLOAT32", m02SetpointWritable ? "holding_register" : "input_register", 0,
       100},
      {41, 4, "sp", "FLOAT32", "holding_register"},
  };
  // Extra rows are added to the built-in ones and do not replace them, so a test must choose ids
  // and names that are not taken.
  rows.insert(rows.end(), extra.begin(), extra.end());
  std::vector<catalog::Tag> tags;
  for (const tagRow& r : rows) {
    catalog::Tag t;
    t.ID = r.id;
    t.MachineID = r.machine;
    t.Name = r.name;
    t.RegisterType = model::RegisterType(r.reg);
    t.Spec.DataType = decode::DataType(r.type);
    t.Spec.StringLength = r.length;
    t.Writable = r.writable;
    t.WriteMin = r.min;
    t.WriteMax = r.max;
    tags.push_back(std::move(t));
  }
  // Machines are passed out of id order on purpose of no test value being tied to it: the expected
  // Machines lists are in id order, such as 1, 2.
  return catalog::Snapshot::Build({machine(4, "intm", false, true), machine(1, "m01", true),
                                   machine(2, "m02", true), machine(3, "m03", false)},
                                  std::move(tags));
}

// A parse failure is recorded with the error and the text, and an empty Document is returned so
// that the test can go on. The findings that follow such a failure mean little, so look at the
// parse message first.
Document parse(const std::string& text) {
  auto d = Parse(text);
  EXPECT_TRUE(d) << d.err().Text() << "\n" << text;
  return d ? std::move(*d) : Document{};
}

// The arguments are pasted in as raw JSON without escaping, so each must be a complete JSON value.
// The id pg_self is the one the self-reference cases point at. The default canvas has width 0,
// which switches the geometry checks off, so other tests can use tiny components without extra
// warnings.
std::string page(const std::string& components, const std::string& params = "[]",
                 const std::string& canvas = R"({"width":0,"height":0})") {
  return R"({"id":"pg_self","kind":"page","canvas":)" + canvas + R"(,"parameters":)" + params +
         R"(,"components":)" + components + R"(,"popups":[]})";
}

// One component c1 with one action a1 running command; its value is bound so the
// completeness check stays quiet.
std::string control(const std::string& type, const std::string& command,
                    const std::string& timing = "onDown", const std::string& props = "{}",
                    const std::string& extra = "") {
  // props and command must be complete JSON values. extra is spliced in right after the timing
  // string, so it has to start with its own comma, as in ,"confirm":"confirm".
  return R"([{"id":"c1","type":")" + type +
         R"(","x":0,"y":0,"w":50,"h":50,"bindings":{"value":{"kind":"static"}},"props":)" + props +
         R"(,"actions":[{"id":"a1","trigger":"click","timing":")" + timing + "\"" + extra +
         R"(,"command":)" + command + "}]}]";
}

// rest holds the remaining members of the command without a leading comma, and at least one is
// needed because a comma is already written before it.
std::string write(const std::string& tag, const std::string& rest) {
  return R"({"type":"writeTag","tag":")" + tag + R"(",)" + rest + "}";
}

// A symbol source over a table, counting what it is asked.
class mapSymbols : public SymbolSource {
 public:
  // The text is parsed here, so a broken symbol fails the test at once and not at lookup. Several
  // versions of one id can be stored; the last one added with current set is what version 0
  // resolves to.
  void Add(const std::string& id, int64_t version, const std::string& doc, bool current) {
    docs_[{id, version}] = std::make_shared<const Document>(parse(doc));
    if (current) current_[id] = version;
  }
  // Version 0 asks for the current version and any other number for exactly that one. The answer
  // carries the current version beside the document, which lets the analysis pin an unpinned
  // instance and notice an old one: asking for 2 while 4 is current returns document 2 together
  // with 4.
  Found Symbol(std::string_view publicID, int64_t version) override {
    // Recorded before the lookup, so questions about symbols that do not exist are counted too.
    asked.emplace_back(publicID, version);
    const std::string id(publicID);
    auto cur = current_.find(id);
    // An id with no current version is reported as not found, even if some version of it is
    // stored.
    if (cur == current_.end()) return {};
    auto it = docs_.find({id, version == 0 ? cur->second : version});
    if (it == docs_.end()) return {};
    return {it->second, cur->second, true};
  }
  // Questions in the order they were put. Tests compare the whole list, so a repeated or needless
  // lookup makes them fail.
  std::vector<std::pair<std::string, int64_t>> asked;

 private:
  std::map<std::pair<std::string, int64_t>, std::shared_ptr<const Document>> docs_;
  std::map<std::string, int64_t> current_;
};

// The inputs of one analysis; each may be switched off by the test.
struct env {
  // Held by shared pointer for the life of the env, while Analyze gets only the raw pointer.
  // Setting it to nullptr makes that raw pointer null, which is how the run without a catalog is
  // made.
  std::shared_ptr<const catalog::Snapshot> snap = plant();
  // Not owned: the test declares its mapSymbols itself and must keep it alive for as long as it
  // calls run.
  SymbolSource* symbols = nullptr;
  // Gives the kind and not just whether the id exists, so that pg_other can be a valid page and
  // still be refused where a popup is needed. An unknown id gives nullopt.
  PageKindFunc pageKind = [](std::string_view id) -> std::optional<std::string> {
    // The transparent comparator std::less<> lets find take the string_view directly, without
    // building a std::string.
    static const std::map<std::string, std::string, std::less<>> kinds = {
        {"pg_self", "page"}, {"pg_other", "page"}, {"pp_pop", "popup"}};
    auto it = kinds.find(id);
    if (it == kinds.end()) return std::nullopt;
    return it->second;
  };
  // Table 7 is the one that exists; the cases use 8 and 9 as missing ones.
  TableExistsFunc tableExists = [](int64_t id) { return id == 7; };
  int urlAsked = 0;
  // The lambda captures this, so a copied env would go on counting in the object it was copied
  // from. The tests build each env in place.
  URLAllowedFunc urlAllowed = [this](std::string_view url) {
    ++urlAsked;
    return url == "http://plant-lan.example/";
  };
  bool symbol = false;
  // Only m01.speed (id 11) counts as stored, so a trend on m01.x (id 13) must warn about missing
  // history while one on m01.speed must not.
  LoggedFunc logged = [](int64_t id) { return id == 11; };
  bool latest = false;

  // Works on the caller's document, and Analyze may change it: symbol versions are pinned in
  // place. Use this overload when a test looks at the document afterwards or analyses it twice.
  Analysis run(Document& d) {
    return Analyze(d, snap.get(), symbols, pageKind, tableExists, urlAllowed, symbol, logged,
                   latest);
  }
  // Parses into a local document that is dropped on return, so pinned versions cannot be seen
  // through this overload.
  Analysis run(const std::string& text) {
    Document d = parse(text);
    return run(d);
  }
};

// Builds "severity code component path: message" and leaves out the component or path when it is
// empty. A finding about the whole page thus starts "error DUPLICATE_PARAM parameters:", and one
// about a component as a whole "warning OUTSIDE_CANVAS c1:". The order of a.Issues is kept, so the
// tests fix it too.
std::vector<std::string> issues(const Analysis& a) {
  std::vector<std::string> out;
  for (const Issue& i : a.Issues) {
    std::string s = i.Severity + " " + i.Code;
    if (!i.ComponentID.empty()) s += " " + i.ComponentID;
    if (!i.Path.empty()) s += " " + i.Path;
    out.push_back(s + ": " + i.Message);
  }
  return out;
}

// Uses the real WriteJSON, so the expected strings also fix the names, the order and the omission
// of JSON members, for example tagId in one entry and tagTemplate in another.
std::vector<std::string> index(const Analysis& a) {
  std::vector<std::string> out;
  for (const IndexEntry& e : a.Index) {
    std::string s;
    core::JsonWriter w(s);
    WriteJSON(w, e);
    out.push_back(s);
  }
  return out;
}

// --- Cases ------------------------------------------------------------------------

TEST(Analyze, EmptyDocument) {
  // Every list must start out empty, so that what the later tests find in them comes from their
  // own components.
  env e;
  Analysis a = e.run(page("[]"));
  EXPECT_THAT(issues(a), IsEmpty());
  EXPECT_FALSE(a.HasErrors());
  EXPECT_TRUE(a.Index.empty() && a.TagMap.empty() && a.Machines.empty() && a.Pages.empty() &&
              a.Symbols.empty() && a.DataTables.empty() && a.HistoryTags.empty());
}

// One row of a table test. Both expected lists are compared whole and in order, so an unexpected
// extra finding fails the case as surely as a missing one.
struct componentCase {
  std::string name;
  std::string components;
  // Raw JSON for the page's parameters; an empty string stands for no parameters and is turned
  // into [] by runCases.
  std::string params;
  std::vector<std::string> issues;
  std::vector<std::string> index;
};

// Each case gets a fresh env, so nothing carries over from one to the next. The checks are EXPECT
// and not ASSERT, so one failing case does not hide those after it, and the trace puts the case
// name in the failure.
void runCases(const std::vector<componentCase>& cases) {
  for (const componentCase& c : cases) {
    SCOPED_TRACE(c.name);
    env e;
    Analysis a = e.run(page(c.components, c.params.empty() ? "[]" : c.params));
    EXPECT_EQ(issues(a), c.issues);
    EXPECT_EQ(index(a), c.index);
  }
}

// Each case pairs a write command with its findings and its index entry. A refused tag, value,
// limit or operation leaves no entry. The three cases about timing or pulse length are different:
// they report an error and still produce one. A warning keeps the entry as well. Callers therefore
// cannot take the presence of an entry as a sign that there were no errors.
TEST(Analyze, Writes) {
  // Options 1, 2, 1 keep all three values, and the finding counts both ways: options[2] in the
  // path, "Options 1 and 3" in the message. For a text tag, 5 becomes "5", an empty value falls
  // back to the label, and an option with neither is left out. A free entry on m01.sp needs both
  // limits, while a fixed set on it is checked against the lower one alone. Bounds min 5, max 1 on
  // m01.x give two errors: 5 is above 3, and 1 is below 5. Without a hold time of its own, a
  // momentary write gets 10000 ms, so a 15000 ms pulse is too long.
  runCases({
      {"dropdown options with a repeated value",
       control("control.dropdown", write("m01.setpoint", R"("op":"value")"), "onUp",
               R"({"options":[{"value":1},{"value":2},{"value":1}]})"),
       "",
       {"warning DUPLICATE_OPTION c1 props.options[2].value: Options 1 and 3 both write 1. Give "
        "each option its own value, or leave Value empty to write the option's label."},
       {R"({"componentId":"c1","actionId":"a1","tagId":12,"op":"value","constraints":{"values":[1,2,1]}})"}},
      {"dropdown options as text for a text tag",
       control("control.dropdown", write("m01.s", R"("op":"value")"), "onUp",
               R"({"options":[{"value":5},{"value":"","label":"Auto"},{"label":"Off"},{}]})"),
       "",
       {},
       {R"({"componentId":"c1","actionId":"a1","tagId":15,"op":"value","constraints":{"values":["5","Auto","Off"]}})"}},
      {"dropdown without options",
       control("control.multistate", write("m01.x", R"("op":"value")"), "onUp",
               R"({"options":[{"label":""}]})"),
       "",
       {"error WRITE_OP c1 actions[0]: This control has no options to write."},
       {}},
      {"free numeric entry needs both limits",
       control("control.numericEntry", write("m01.sp", R"("op":"value")")),
       "",
       {"error WRITE_LIMITS_REQUIRED c1 actions[0].command.tag: Set the Minimum and Maximum of "
        "m01.sp (Devices & tags \u2192 Write settings) before a screen can change it."},
       {}},
      {"internal machines need no limits",
       control("control.numericEntry", write("intm.sp", R"("op":"value","min":1,"max":2)")),
       "",
       {},
       {R"({"componentId":"c1","actionId":"a1","tagId":41,"op":"value","constraints":{"min":1,"max":2}})"}},
      {"set without value",
       control("control.button", write("m01.x", R"("op":"set")")),
       "",
       {"error WRITE_OP c1 actions[0]: This write operation is missing its values."},
       {}},
      {"toggle values outside the limits",
       control("control.button", write("m01.x", R"("op":"toggle","values":[0,5])")),
       "",
       {"error WRITE_LIMITS c1 actions[0].command.values[1]: 5 is outside the write limits of "
        "m01.x (0 to 3)."},
       {}},
      {"momentary op with another timing",
       control("control.button",
               write("m01.run", R"("op":"momentary","pressValue":true,"releaseValue":false)")),
       "",
       {"error WRITE_OP c1 actions[0]: The momentary write operation needs momentary timing."},
       {R"({"componentId":"c1","actionId":"a1","tagId":16,"op":"momentary","constraints":{"press":true,"release":false,"maxHoldMs":10000,"releaseOnRestart":true}})"}},
      {"pulse longer than the default hold",
       control(
           "control.button",
           write(
               "m01.x",
               R"("op":"momentary","pressValue":1,"releaseValue":0,"pulseMs":15000,"releaseOnRestart":false)"),
           "momentary"),
       "",
       {"error WRITE_OP c1 actions[0].command.pulseMs: The pulse cannot be longer than the "
        "maximum hold time."},
       {R"({"componentId":"c1","actionId":"a1","tagId":13,"op":"momentary","constraints":{"press":1,"release":0,"maxHoldMs":10000,"releaseOnRestart":false}})"}},
      {"momentary timing and a pulse on a set",
       control("control.button", write("m01.run", R"("op":"set","value":1,"pulseMs":500)"),
               "momentary", "{}", R"(,"confirm":"confirm","label":"Start")"),
       "",
       {"error WRITE_OP c1 actions[0]: A momentary action needs the momentary write operation.",
        "error WRITE_OP c1 actions[0].command.pulseMs: A pulse needs the momentary write "
        "operation."},
       {R"({"componentId":"c1","actionId":"a1","tagId":16,"op":"set","constraints":{"value":1,"confirm":"confirm","label":"Start"}})"}},
      {"text longer than the tag",
       control("control.button", write("m01.s", R"("op":"set","value":"hello world")")),
       "",
       {"error WRITE_VALUE c1 actions[0].command.value: \u201chello world\u201d has 11 characters "
        "but m01.s holds at most 10. Make the tag's Length longer (Devices & tags \u2192 the "
        "machine \u2192 Edit, or Edit internal tags) or shorten the text."},
       {}},
      {"a wide text tag is read as a text tag",
       control("control.button", write("m01.ws", R"("op":"set","value":"hello")")),
       "",
       {"error WRITE_VALUE c1 actions[0].command.value: \u201chello\u201d has 5 characters but "
        "m01.ws holds at most 4. Make the tag's Length longer (Devices & tags \u2192 the machine "
        "\u2192 Edit, or Edit internal tags) or shorten the text."},
       {}},
      {"an IEC type name is read as its codec type",
       control("control.button", write("m01.r", R"("op":"toggle","values":[0,2])")),
       "",
       {"error WRITE_LIMITS c1 actions[0].command.values[1]: 2 is outside the write limits of "
        "m01.r (0 to 1)."},
       {}},
      {"a number for a text tag",
       control("control.button", write("m01.s", R"("op":"set","value":3)")),
       "",
       {"error WRITE_VALUE c1 actions[0].command.value: m01.s needs text of at most 10 "
        "characters."},
       {}},
      {"toggle on a text tag",
       control("control.button", write("m01.s", R"("op":"toggle","values":["a","b"])")),
       "",
       {"error WRITE_OP c1 actions[0].command.values: Toggle on a numeric tag needs at least two "
        "values."},
       {}},
      {"toggle on a BOOL tag without values",
       control("control.button", write("m01.run", R"("op":"toggle")")),
       "",
       {},
       {R"({"componentId":"c1","actionId":"a1","tagId":16,"op":"toggle","constraints":{}})"}},
      {"increment on a BOOL tag",
       control("control.button", write("m01.run", R"("op":"increment","step":1)")),
       "",
       {"error WRITE_OP c1 actions[0].command.op: Increment needs a numeric tag."},
       {}},
      {"increment with step 0",
       control("control.button", write("m01.x", R"("op":"increment","step":0)")),
       "",
       {"error WRITE_OP c1 actions[0]: This write operation is missing its values."},
       {}},
      {"increment within limits",
       control("control.stepper", write("m01.x", R"("op":"increment","step":0.5,"min":0,"max":3)")),
       "",
       {},
       {R"({"componentId":"c1","actionId":"a1","tagId":13,"op":"increment","constraints":{"min":0,"max":3,"step":0.5}})"}},
      {"momentary on a text tag",
       control("control.button",
               write("m01.s", R"("op":"momentary","pressValue":1,"releaseValue":0)"), "momentary"),
       "",
       {"error WRITE_OP c1 actions[0].command.op: Momentary needs a BOOL or numeric tag."},
       {}},
      {"wrong kinds of value",
       control("control.button", write("m01.run", R"("op":"set","value":"on")")),
       "",
       {"error WRITE_VALUE c1 actions[0].command.value: m01.run needs true or false."},
       {}},
      {"bounds outside the limits and reversed",
       control("control.slider", write("m01.x", R"("op":"value","min":5,"max":1)")),
       "",
       {"error WRITE_LIMITS c1 actions[0].command.min: 5 is outside the write limits of m01.x (0 "
        "to 3).",
        "error WRITE_LIMITS c1 actions[0].command.max: The maximum is below the minimum."},
       {}},
      {"a limit that is not set",
       control("control.button", write("m01.sp", R"("op":"set","value":-1e-7)")),
       "",
       {"error WRITE_LIMITS c1 actions[0].command.value: -1e-07 is outside the write limits of "
        "m01.sp (0 to no limit)."},
       {}},
      {"text for a number tag",
       control("control.button", write("m01.x", R"("op":"set","value":"abc")")),
       "",
       {"error WRITE_VALUE c1 actions[0].command.value: m01.x needs a number."},
       {}},
      {"input register",
       control("control.button", write("m01.in", R"("op":"set","value":1)")),
       "",
       {"error NOT_WRITABLE c1 actions[0].command.tag: m01.in is not writable (an input "
        "register, discrete input, calculated or read-only tag)."},
       {}},
      {"system tag",
       control("control.button", write("m01.$status", R"("op":"set","value":1)")),
       "",
       {"error NOT_WRITABLE c1 actions[0].command.tag: m01.$status is not writable (an input "
        "register, discrete input, calculated or read-only tag)."},
       {}},
      {"server tag written is a template of a parameter sys",
       control("control.button", write("$sys.cpu", R"("op":"set","value":1)")),
       "",
       {"error UNKNOWN_PARAM c1 actions[0].command.tag: Parameter $sys is not defined."},
       {}},
      {"unknown tag",
       control("control.button", write("M09.x", R"("op":"set","value":1)")),
       "",
       {"error UNKNOWN_TAG c1 actions[0].command.tag: Tag M09.x does not exist."},
       {}},
      {"tag found ignoring case keeps the catalog's spelling",
       control("control.button", write("M01.X", R"("op":"set","value":2)")),
       "",
       {},
       {R"({"componentId":"c1","actionId":"a1","tagId":13,"op":"set","constraints":{"value":2}})"}},
  });
}

TEST(Analyze, ReadsAndTypeRules) {
  // Three parameter types, so that a tag can be addressed through one that is right, one of the
  // wrong type (gain is a number) and one that is not defined at all.
  const std::string params =
      R"([{"name":"run","type":"tag"},{"name":"gain","type":"number"},{"name":"machine","type":"machine","default":"m01"}])";
  // A component with a single binding called value. The 10 by 10 size raises no finding because
  // page() gives the canvas no width.
  auto bound = [](const std::string& type, const std::string& binding,
                  const std::string& props = "{}") {
    return R"([{"id":"c1","type":")" + type + R"(","x":0,"y":0,"w":10,"h":10,"props":)" + props +
           R"(,"bindings":{"value":)" + binding + "}}]";
  };
  // No bindings at all, so it suits component types that are not asked for a value; display.value
  // built this way would add a NOT_BOUND warning to the case.
  auto comp = [](const std::string& type, const std::string& props) {
    return R"([{"id":"c1","type":")" + type + R"(","x":0,"y":0,"w":10,"h":10,"props":)" + props +
           "}]";
  };
  // Limits are tested one past the edge: 17 pens or rows against 16, and 9 series against 8. Paths
  // count from 0 over the list as written, so the entry "x" in filters is skipped and the bad
  // table is still filters[2]. The expression "{m01.x} ? 1" has 11 characters, and the missing
  // colon is reported at 12, just past its end. A machine grid trims its names, skips blank ones
  // and checks three system tags per machine, while a machine status uses its name untrimmed. In
  // props, pens is reported before z although z is written first.
  runCases({
      {"expression that does not parse",
       bound("display.value", R"({"kind":"expr","expr":"{m01.x} ? 1"})"),
       "",
       {"error EXPR_ERROR c1 bindings.value: Expected ':' in a condition ? a : b (at character "
        "12)"},
       {}},
      {"expression references",
       bound("display.value", R"({"kind":"expr","expr":"{m09.x} + $gain + $nope"})"),
       params,
       {"error UNKNOWN_TAG c1 bindings.value: Tag m09.x does not exist.",
        "error UNKNOWN_PARAM c1 bindings.value: Parameter $nope is not defined."},
       {}},
      {"empty tag",
       bound("display.value", R"({"kind":"tag","tag":""})"),
       "",
       {"error UNKNOWN_TAG c1 bindings.value: Choose a tag."},
       {}},
      {"history of a tag no table stores",
       bound("display.sparkline", R"({"kind":"tag","tag":"m01.x"})"),
       "",
       {"warning NO_HISTORY c1 bindings.value: m01.x is not stored in a data table, so there is "
        "no history: the trend shows live values only. Add it to a data table."},
       {}},
      {"history of a system tag",
       bound("display.sparkline", R"({"kind":"map","tag":"$sys.cpu"})"),
       "",
       {"warning NO_HISTORY c1 bindings.value: $sys.cpu has no history; the trend shows live "
        "values only."},
       {}},
      {"value card drawing no chart reads no history",
       bound("display.valueCard", R"({"kind":"tag","tag":"m01.x"})", R"({"chart":"none"})"),
       "",
       {},
       {}},
      {"value card without a chart setting reads history",
       bound("display.valueCard", R"({"kind":"tag","tag":"m01.x"})"),
       "",
       {"warning NO_HISTORY c1 bindings.value: m01.x is not stored in a data table, so there is "
        "no history: the trend shows live values only. Add it to a data table."},
       {}},
      {"a trend without pens reads its value binding's history",
       bound("data.trend", R"({"kind":"tag","tag":"m01.x"})"),
       "",
       {"warning NO_HISTORY c1 bindings.value: m01.x is not stored in a data table, so there is "
        "no history: the trend shows live values only. Add it to a data table."},
       {}},
      {"bindings inside props and dynamics",
       R"([{"id":"c1","type":"data.trend","x":0,"y":0,"w":10,"h":10,
           "props":{"z":{"kind":"param","name":"nope"},"pens":[{"source":{"kind":"tag","tag":"m09.q"}}],"a":{"kind":"other","tag":"m09.skipped"}},
           "dynamics":[{"type":"color","input":{"kind":"tag","tag":"m09.d"}}]}])",
       "",
       {"error UNKNOWN_TAG c1 dynamics[0].input: Tag m09.d does not exist.",
        "error UNKNOWN_TAG c1 props.pens[0].source: Tag m09.q does not exist.",
        "error UNKNOWN_PARAM c1 props.z: Parameter $nope is not defined."},
       {}},
      {"tag parameter on a page",
       bound("display.value", R"({"kind":"tag","tag":"$run"})"),
       params,
       {"error UNKNOWN_TAG c1 bindings.value: Tag parameters work inside symbols only; choose a "
        "tag for $run."},
       {}},
      {"undefined bare parameter on a page",
       bound("display.value", R"({"kind":"tag","tag":"$nope"})"),
       params,
       {"error UNKNOWN_TAG c1 bindings.value: $nope is not a tag. Tag parameters work inside "
        "symbols only."},
       {}},
      {"bare parameter of another type",
       bound("display.value", R"({"kind":"tag","tag":"$gain"})"),
       params,
       {"error PARAM_TYPE c1 bindings.value: $gain must be a tag parameter to stand for a tag."},
       {}},
      {"template of a parameter that is no machine",
       bound("display.value", R"({"kind":"tag","tag":"$gain.x"})"),
       params,
       {"error PARAM_TYPE c1 bindings.value: $gain must be a machine parameter to address a tag."},
       {}},
      {"trend pens over the limit",
       comp("data.trend", R"({"pens":[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]})"),
       "",
       {"error TOO_MANY_PENS c1 props.pens: A trend can have at most 16 pens."},
       {}},
      {"pens that are not a list", comp("data.trend", R"({"pens":{"a":{},"b":{}}})"), "", {}, {}},
      {"xy chart series and its table",
       comp("data.xyChart",
            R"({"source":"table","tableId":8,"series":[{},{},{},{},{},{},{},{},{}]})"),
       "",
       {"error TOO_MANY_PENS c1 props.series: An XY chart can have at most 8 series.",
        "error MISSING_TABLE c1 props.tableId: The data table does not exist."},
       {}},
      {"state timeline rows",
       comp("data.stateTimeline",
            R"({"rows":[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]})"),
       "",
       {"error TOO_MANY_PENS c1 props.rows: A state timeline can have at most 16 rows."},
       {}},
      {"bar chart pens",
       comp("data.barChart", R"({"pens":[{},{},{},{},{},{},{},{},{}]})"),
       "",
       {"error TOO_MANY_PENS c1 props.pens: A chart can have at most 8 pens or series."},
       {}},
      {"tables",
       comp("data.table", R"({"tableId":8})"),
       "",
       {"error MISSING_TABLE c1 props.tableId: The data table does not exist."},
       {}},
      {"table ids that do not count", comp("data.table", R"({"tableId":"8"})"), "", {}, {}},
      {"filters",
       comp("data.dataFilter", R"({"filters":[{"tableId":7},"x",{"tableId":9}]})"),
       "",
       {"error MISSING_TABLE c1 props.filters[2].tableId: The data table does not exist."},
       {}},
      {"embedding itself",
       comp("container.embed", R"({"pageId":"pg_self"})"),
       "",
       {"error SELF_REFERENCE c1 props.pageId: A page cannot embed itself."},
       {}},
      {"tabs",
       comp("container.tabs",
            R"({"tabs":[{"pageId":"pg_other"},{"pageId":""},{"pageId":"pg_gone"}]})"),
       "",
       {"error MISSING_PAGE c1 props.tabs[2].pageId: Page pg_gone does not exist."},
       {}},
      {"info card",
       comp("display.infoCard", R"({"text":"Speed {m09.a} and {m01.x}"})"),
       "",
       {"error UNKNOWN_TAG c1 props.text: Tag m09.a does not exist."},
       {}},
      {"machine grid",
       comp("display.machineGrid", R"({"machines":["m01"," m09 ","  "]})"),
       "",
       {"error UNKNOWN_TAG c1 props.machines[1]: Tag m09.$status does not exist.",
        "error UNKNOWN_TAG c1 props.machines[1]: Tag m09.$latency_ms does not exist.",
        "error UNKNOWN_TAG c1 props.machines[1]: Tag m09.$last_seen does not exist."},
       {}},
      {"machine status keeps the name as written",
       comp("display.machineStatus", R"({"machine":" m01"})"),
       "",
       {"error UNKNOWN_TAG c1 props.machine: Tag  m01.$status does not exist.",
        "error UNKNOWN_TAG c1 props.machine: Tag  m01.$latency_ms does not exist.",
        "error UNKNOWN_TAG c1 props.machine: Tag  m01.$last_seen does not exist."},
       {}},
      {"completeness",
       R"([{"id":"c1","type":"display.value","x":0,"y":0,"w":10,"h":10},{"id":"c2","type":"control.button","x":0,"y":0,"w":10,"h":10},{"id":"c3","type":"process.controlValve","x":0,"y":0,"w":10,"h":10,"bindings":{"position":{"kind":"expr","expr":"1"}}}])",
       "",
       {"warning NOT_BOUND c1 bindings.value: Bind value to a tag under Bindings in the properties "
        "panel; until then the component shows no value.",
        "warning NO_ACTION c2 actions: The control has no action, so pressing it does nothing. "
        "Add one under Actions in the properties panel."},
       {}},
      {"navigation and popups",
       R"([{"id":"c1","type":"control.button","x":0,"y":0,"w":50,"h":50,"actions":[
           {"id":"a1","trigger":"click","timing":"onUp","command":{"type":"navigate","pageId":"pg_gone"}},
           {"id":"a2","trigger":"click","timing":"onUp","command":{"type":"navigate","pageId":"pg_self"}},
           {"id":"a3","trigger":"click","timing":"onUp","command":{"type":"openPopup","popupId":"pg_other"}},
           {"id":"a4","trigger":"click","timing":"onUp","command":{"type":"setParameter","name":"nope"}},
           {"id":"a5","trigger":"click","timing":"onUp","command":{"type":"setParameter","name":"gain"}}]}])",
       params,
       {"error MISSING_PAGE c1 actions[0].command.pageId: Page pg_gone does not exist.",
        "error MISSING_POPUP c1 actions[2].command.popupId: Popup pg_other does not exist.",
        "error UNKNOWN_PARAM c1 actions[3].command.name: Parameter $nope is not defined."},
       {}},
  });
}

// What a page uses, beside its issues.
TEST(Analyze, Facts) {
  // One page that uses something of each kind without causing a finding, so the lists can be
  // checked on their own.
  env e;
  Analysis a = e.run(page(
      R"([{"id":"c1","type":"display.sparkline","x":0,"y":0,"w":10,"h":10,"bindings":{"value":{"kind":"tag","tag":"m01.speed"}}},
          {"id":"c2","type":"data.trend","x":0,"y":0,"w":10,"h":10,"props":{"pens":[{"tag":{"kind":"tag","tag":"$machine.setpoint"}}]}},
          {"id":"c3","type":"data.table","x":0,"y":0,"w":10,"h":10,"props":{"tableId":7}},
          {"id":"c4","type":"data.recordTable","x":0,"y":0,"w":10,"h":10,"props":{"tableId":3}},
          {"id":"c5","type":"container.embed","x":0,"y":0,"w":10,"h":10,"props":{"pageId":"pg_other"}},
          {"id":"c6","type":"control.button","x":0,"y":0,"w":50,"h":50,"actions":[
            {"id":"a1","trigger":"click","timing":"onUp","command":{"type":"navigate","pageId":"pg_other"}},
            {"id":"a2","trigger":"click","timing":"onUp","command":{"type":"openPopup","popupId":"pp_pop"}}]}])",
      R"([{"name":"machine","type":"machine","allowedMachines":{"machines":["m02","M01","m09","m02"]}}])"));
  EXPECT_THAT(issues(a), IsEmpty());
  // Reading m01.speed also brings in the status tag of its machine, and system tags have negative
  // ids. The pen on $machine.setpoint is not here, because a template has no single tag id; it
  // shows up in HistoryTemplates below.
  EXPECT_THAT(a.TagMap, ElementsAre(Pair("m01.$status", -17), Pair("m01.speed", 11)));
  EXPECT_THAT(a.HistoryTags, ElementsAre(11));
  EXPECT_THAT(a.HistoryTemplates, ElementsAre("$machine.setpoint"));
  // From the allowed list m02, M01, m09, m02: names match ignoring case, the repeated m02 counts
  // once, the unknown m09 is dropped without a finding, and the result is in id order.
  EXPECT_THAT(a.Machines, ElementsAre(1, 2));
  EXPECT_THAT(a.DataTables, ElementsAre(7));
  // Record tables are listed apart from data tables and are not checked against tableExists: table
  // 3 is unknown to it, yet no finding is expected.
  EXPECT_THAT(a.RecordTables, ElementsAre(3));
  EXPECT_THAT(a.Pages, ElementsAre("pg_other", "pp_pop"));
  EXPECT_THAT(a.NavTargets, ElementsAre("pg_other"));

  // Without the lookups nothing is missing; a data table still counts.
  env bare;
  // A null function means that the question cannot be answered, so the check is skipped and not
  // failed. Table 8, an error in the cases above, passes here.
  bare.pageKind = nullptr;
  bare.tableExists = nullptr;
  a = bare.run(page(
      R"([{"id":"c1","type":"data.table","x":0,"y":0,"w":10,"h":10,"props":{"tableId":8}},
          {"id":"c2","type":"container.embed","x":0,"y":0,"w":10,"h":10,"props":{"pageId":"pg_self"}}])"));
  // Self-embedding is still found, because comparing the embedded id with the page's own needs no
  // lookup.
  EXPECT_THAT(issues(a),
              ElementsAre("error SELF_REFERENCE c2 props.pageId: A page cannot embed itself."));
  EXPECT_THAT(a.DataTables, ElementsAre(8));
}

TEST(Analyze, Templates) {
  // The default names a machine that does not exist, which shows that it is ignored once
  // allowedMachines is given. The line is written L1 while the catalog's slug is l1, so it must
  // match ignoring case.
  const std::string lineParam =
      R"([{"name":"machine","type":"machine","default":"m09","allowedMachines":{"line":"L1"}}])";
  env e;
  // m02 now has setpoint and other but still no speed, so a template for speed fits one of the two
  // machines on the line.
  e.snap = plant({{21, 2, "other", "INT16", "holding_register"}});
  auto read = [](const std::string& tag) {
    return R"([{"id":"c1","type":"display.value","x":0,"y":0,"w":10,"h":10,"bindings":{"value":{"kind":"tag","tag":")" +
           tag + R"("}}}])";
  };
  // $machine reaches m01 and m02. As speed exists on one of them the finding is a warning that
  // names m02; the next case, where no reachable machine has the tag, is an error that names both.
  Analysis a = e.run(page(read("$machine.speed"), lineParam));
  EXPECT_THAT(a.Machines, ElementsAre(1, 2));
  EXPECT_THAT(
      issues(a),
      ElementsAre("warning UNKNOWN_TAG c1 bindings.value: Tag speed does not exist on m02."));
  // A template is not tied to one tag id, so it adds nothing to the map.
  EXPECT_TRUE(a.TagMap.empty());

  a = e.run(page(read("$machine.nothing"), lineParam));
  EXPECT_THAT(
      issues(a),
      ElementsAre("error UNKNOWN_TAG c1 bindings.value: Tag nothing does not exist on m01, m02."));

  // A default names one machine (ignoring case) only without allowed machines.
  a = e.run(
      page(read("$machine.speed"), R"([{"name":"machine","type":"machine","default":"M01"}])"));
  EXPECT_THAT(issues(a), IsEmpty());
  EXPECT_THAT(a.Machines, ElementsAre(1));
  // The default matches no machine, so there is nothing to check speed against. For a read that is
  // a warning; the same situation for a write, further down, is an error and leaves no entry.
  a = e.run(
      page(read("$machine.speed"), R"([{"name":"machine","type":"machine","default":"m09"}])"));
  EXPECT_THAT(issues(a),
              ElementsAre("warning TEMPLATE_NO_MACHINES c1 bindings.value: Give $machine "
                          "allowed machines (or a default) so speed can be checked."));
  // Read, $sys.cpu is a server tag with its own id, although no parameter sys exists. Written, as
  // in the Writes cases, the same text is taken for a template and refused.
  a = e.run(page(read("$sys.cpu")));
  EXPECT_THAT(issues(a), IsEmpty());
  EXPECT_THAT(a.TagMap, ElementsAre(Pair("$sys.cpu", -1)));

  const std::string setpoint =
      control("control.numericEntry", write("$machine.setpoint", R"("op":"value")"));
  // A write must have a bounded set of machines, so "all" is refused outright, even though it
  // would be accepted as a way to choose machines elsewhere in the parameter.
  a = e.run(
      page(setpoint, R"([{"name":"machine","type":"machine","allowedMachines":{"all":true}}])"));
  EXPECT_THAT(
      issues(a),
      ElementsAre("error TEMPLATE_ALL_MACHINES c1 actions[0].command.tag: A control that "
                  "writes cannot use all machines. Give $machine a list of machines or a line."));
  EXPECT_THAT(index(a), IsEmpty());

  a = e.run(page(setpoint, lineParam));
  EXPECT_THAT(issues(a), IsEmpty());
  // The entry keeps the template and the parameter's allowedMachines in place of a tag id. The
  // line is stored as written and not as a list of the machines it has now.
  EXPECT_THAT(
      index(a),
      ElementsAre(
          R"({"componentId":"c1","actionId":"a1","tagTemplate":"$machine.setpoint","op":"value","constraints":{"allowedMachines":{"line":"L1"}}})"));

  a = e.run(page(setpoint, R"([{"name":"machine","type":"machine","default":"M01"}])"));
  // With no allowed machines, the default becomes a list of one in the entry, keeping the spelling
  // M01 although the catalog has m01.
  EXPECT_THAT(
      index(a),
      ElementsAre(
          R"({"componentId":"c1","actionId":"a1","tagTemplate":"$machine.setpoint","op":"value","constraints":{"allowedMachines":{"machines":["M01"]}}})"));

  a = e.run(page(
      setpoint, R"([{"name":"machine","type":"machine","allowedMachines":{"machines":["m09"]}}])"));
  EXPECT_THAT(issues(a),
              ElementsAre("error TEMPLATE_NO_MACHINES c1 actions[0].command.tag: Give $machine "
                          "allowed machines (or a default) so setpoint can be checked."));
  EXPECT_THAT(index(a), IsEmpty());

  // One machine the control can reach refuses the write: no entry at all.
  e.snap = plant({}, false);
  a = e.run(page(setpoint, lineParam));
  EXPECT_THAT(
      issues(a),
      ElementsAre("error NOT_WRITABLE c1 actions[0].command.tag: m02.setpoint is not writable "
                  "(an input register, discrete input, calculated or read-only tag)."));
  EXPECT_THAT(index(a), IsEmpty());
}

TEST(Analyze, WithoutSnapshot) {
  env e;
  // With no catalog, a tag name can be neither confirmed nor denied, so m09.x gives no finding. An
  // empty tag is wrong without looking anything up and is still reported.
  e.snap = nullptr;
  Analysis a = e.run(page(
      R"([{"id":"c1","type":"control.button","x":0,"y":0,"w":50,"h":50,"bindings":{"label":{"kind":"tag","tag":""},"x":{"kind":"tag","tag":"m09.x"}},"actions":[
          {"id":"a1","trigger":"click","timing":"onUp","command":{"type":"writeTag","tag":"m01.x","op":"set","value":1}},
          {"id":"a2","trigger":"click","timing":"onUp","command":{"type":"writeTag","tag":"$machine.x","op":"set","value":1}}]}])",
      R"([{"name":"machine","type":"machine","default":"m01"}])"));
  EXPECT_THAT(issues(a), ElementsAre("error UNKNOWN_TAG c1 bindings.label: Choose a tag."));
  // Neither write gets an entry, whether it names m01.x directly or goes through $machine.
  EXPECT_TRUE(a.Index.empty());
  EXPECT_TRUE(a.TagMap.empty() && a.Machines.empty());
}

TEST(Analyze, OpenURL) {
  struct Case {
    // Pasted into a JSON string, so a backslash is escaped twice: "/\\t/x.example" in C++ is
    // /\t/x.example in the JSON, and the URL that gets checked has a real tab in it.
    std::string url;
    std::string message;  // empty: allowed
    int asked;            // how often the policy was asked
  };
  // Browsers read a backslash in a web address as a slash and drop tabs and newlines, so
  // /\x.example and a slash, tab, slash both turn into //x.example, which leaves the site. They
  // are therefore refused like the plain form, and so is a newline later in the path. Same-site
  // paths are accepted without asking the policy. It is asked about the two http addresses but not
  // about the javascript, empty or overlong one, here 501 characters.
  const std::vector<Case> cases = {
      {"//x.example/a", "Protocol-relative links are not allowed.", 0},
      {"/\\\\x.example", "Protocol-relative links are not allowed.", 0},
      {"/\\t/x.example", "Protocol-relative links are not allowed.", 0},
      {"/plant\\n/help", "Protocol-relative links are not allowed.", 0},
      {"/plant/help", "", 0},
      {"/", "", 0},
      {"http://plant-lan.example/", "", 1},
      {"http://other.example/",
       "Only same-site links and LAN addresses on the allowed list can be opened.", 1},
      {"javascript:alert(1)",
       "Only same-site links and LAN addresses on the allowed list can be opened.", 0},
      {"", "Only same-site links and LAN addresses on the allowed list can be opened.", 0},
      {"/" + std::string(500, 'a'),
       "Only same-site links and LAN addresses on the allowed list can be opened.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new env for each case starts urlAsked at 0, so the count belongs to this URL alone.
    env e;
    Analysis a =
        e.run(page(control("control.button", R"({"type":"openUrl","url":")" + c.url + "\"}")));
    if (c.message.empty())
      EXPECT_THAT(issues(a), IsEmpty());
    else
      EXPECT_THAT(issues(a),
                  ElementsAre("error URL_NOT_ALLOWED c1 actions[0].command.url: " + c.message));
    // Checked beside the finding because a refusal looks the same whether the policy said no or
    // was never asked.
    EXPECT_EQ(e.urlAsked, c.asked);
  }
  env none;
  // Without a policy an http address is refused. This is the opposite of the missing page and
  // table lookups, which skip their checks.
  none.urlAllowed = nullptr;
  Analysis a = none.run(
      page(control("control.button", R"({"type":"openUrl","url":"http://plant-lan.example/"})")));
  EXPECT_THAT(issues(a),
              ElementsAre("error URL_NOT_ALLOWED c1 actions[0].command.url: Only same-site links "
                          "and LAN addresses on the allowed list can be opened."));
}

TEST(Analyze, OrderAndDuplicates) {
  env e;
  // Several faults in one document, to fix the order in which they come out. The id a is used
  // three times, once by a nested child, and gives two findings, one for each repeat. b starts at
  // x 200 on a canvas 100 wide, and the first text has the canvas's own background colour.
  Analysis a = e.run(
      R"({"id":"pg_self","kind":"page","canvas":{"width":100,"height":100,"background":"#000"},
      "parameters":[{"name":"p","type":"number"},{"name":"p","type":"string"}],
      "popups":["pp_pop","pg_other"],
      "components":[
        {"id":"a","type":"basic.text","x":0,"y":0,"w":10,"h":10,"style":{"textColor":"#000"}},
        {"id":"b","type":"display.value","x":200,"y":0,"w":10,"h":10,"children":[
          {"id":"a","type":"basic.rect","x":0,"y":0,"w":1,"h":1}]},
        {"id":"a","type":"display.value","x":0,"y":0,"w":10,"h":10,"bindings":{"value":{"kind":"tag","tag":"m09.x"}}}]})");
  // Errors come before warnings, whatever their place in the document: the contrast warning
  // belongs to the first component and still comes last. Findings about the page as a whole lead
  // the errors.
  EXPECT_THAT(issues(a),
              ElementsAre("error DUPLICATE_PARAM parameters: Parameter \"p\" is defined twice.",
                          "error MISSING_POPUP popups: Popup pg_other does not exist.",
                          "error DUPLICATE_ID a id: Component id a is used twice.",
                          "error DUPLICATE_ID a id: Component id a is used twice.",
                          "error UNKNOWN_TAG a bindings.value: Tag m09.x does not exist.",
                          "warning OUTSIDE_CANVAS b: The component is outside the canvas.",
                          "warning NOT_BOUND b bindings.value: Bind value to a tag under "
                          "Bindings in the properties panel; until then the component shows no "
                          "value.",
                          "warning ZERO_CONTRAST a style.textColor: The text colour is the same "
                          "as the colour behind it, so the text cannot be read."));
  EXPECT_TRUE(a.HasErrors());
  // pg_other is listed under popups but is a page, so it is reported and not counted as used.
  EXPECT_THAT(a.Pages, ElementsAre("pp_pop"));
}

TEST(Analyze, Geometry) {
  struct Case {
    std::string comp;
    std::vector<std::string> issues;
  };
  const std::string outside = "warning OUTSIDE_CANVAS c1: The component is outside the canvas.";
  const std::string small =
      "warning SMALL_TARGET c1: Controls should be at least 44 \u00d7 44 px for touch screens.";
  // The bounds are exact. On a canvas 1920 wide, x 1920 is outside and 1919 is inside, and a box
  // from -10 to 0 only touches the edge, which counts as outside. A control of 44 by 43 is too
  // small because both sides must reach 44. The multistate shows that the size rule does not apply
  // to every control type.
  const std::vector<Case> cases = {
      {R"("type":"basic.rect","x":1920,"y":0,"w":10,"h":10)", {outside}},
      {R"("type":"basic.rect","x":1919,"y":0,"w":1,"h":1)", {}},
      {R"("type":"basic.rect","x":-10,"y":0,"w":10,"h":10)", {outside}},
      {R"("type":"basic.rect","x":0,"y":1080,"w":10,"h":10)", {outside}},
      {R"("type":"control.button","x":0,"y":0,"w":44,"h":43,"actions":[{"id":"a","trigger":"click","timing":"onUp","command":{"type":"logout"}}])",
       {small}},
      {R"("type":"control.multistate","x":0,"y":0,"w":10,"h":10,"bindings":{"value":{"kind":"static"}},"actions":[{"id":"a","trigger":"click","timing":"onUp","command":{"type":"logout"}}])",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comp);
    env e;
    Analysis a =
        e.run(page("[{\"id\":\"c1\"," + c.comp + "}]", "[]", R"({"width":1920,"height":1080})"));
    EXPECT_EQ(issues(a), c.issues);
    // No geometry without a canvas width, nor in a symbol.
    a = e.run(page("[{\"id\":\"c1\"," + c.comp + "}]"));
    EXPECT_THAT(issues(a), IsEmpty());
  }
}

TEST(Analyze, Contrast) {
  // The box runs from 10 to 20 both ways, so its centre is at 15, 15. That point decides which
  // shape counts as being behind the text. z is passed as text because it goes straight into the
  // JSON.
  auto label = [](const std::string& z, const std::string& style) {
    return R"({"id":"t","type":"basic.text","x":10,"y":10,"w":10,"h":10,"z":)" + z +
           R"(,"style":)" + style + "}";
  };
  // At x 0 the shape covers 0 to 30 and so lies under the label's centre; at x 500 it misses it
  // and the canvas colour counts.
  auto shape = [](const std::string& id, const std::string& z, const std::string& fill, int x = 0) {
    return R"({"id":")" + id + R"(","type":"basic.rect","x":)" + std::to_string(x) +
           R"(,"y":0,"w":30,"h":30,"z":)" + z + R"(,"style":{"fill":")" + fill + "\"}}";
  };
  const std::string zero =
      "warning ZERO_CONTRAST t style.textColor: The text colour is the same as "
      "the colour behind it, so the text cannot be read.";
  struct Case {
    std::string name, comps;
    bool zero;
  };
  // The text's own fill is compared first, then the shape under its centre with the highest z that
  // is not above the label's, then the canvas. With shapes at z 1 and 3, a label at z 5 is
  // compared with #333 and one at z 2 with #111. At equal z the later shape wins. Colours are
  // compared as trimmed text ignoring case, so #fff and #ffffff count as different.
  const std::vector<Case> cases = {
      {"own fill, case and blanks ignored",
       label("0", R"({"textColor":"#FFFFFF ","fill":"#ffffff"})"), true},
      {"colours compared as text", label("0", R"({"textColor":"#fff","fill":"#ffffff"})"), false},
      {"highest z under the label",
       shape("s1", "1", "#111") + "," + shape("s3", "3", "#333") + "," +
           label("5", R"({"textColor":"#333"})"),
       true},
      {"highest z not above the label",
       shape("s1", "1", "#111") + "," + shape("s3", "3", "#333") + "," +
           label("2", R"({"textColor":"#111"})"),
       true},
      {"later of equal z",
       shape("a", "1", "#aaa") + "," + shape("b", "1", "#bbb") + "," +
           label("1", R"({"textColor":"#bbb"})"),
       true},
      {"below z -1 never counts",
       shape("a", "-2", "#aaa") + "," + label("0", R"({"textColor":"#aaa"})"), false},
      {"nothing under the centre: the canvas",
       shape("a", "1", "#aaa", 500) + "," + label("5", R"({"textColor":"#123"})"), true},
      {"transparent is no colour",
       label("0", R"({"textColor":"transparent","fill":"transparent"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env e;
    // The background has a leading blank to show that it is trimmed before it is compared. The
    // canvas has no width, so contrast is checked even where geometry is not.
    Analysis a =
        e.run(page("[" + c.comps + "]", "[]", R"({"width":0,"height":0,"background":" #123"})"));
    if (c.zero)
      EXPECT_THAT(issues(a), ElementsAre(zero));
    else
      EXPECT_THAT(issues(a), IsEmpty());
  }
}

// --- Symbols ----------------------------------------------------------------------

const char* kPump = R"({"id":"sym_pump","name":"Pump","width":100,"height":100,
  "parameters":[{"name":"machine","type":"machine"},{"name":"run","type":"tag","label":"Run"}],
  "components":[
    {"id":"start","type":"control.button","x":0,"y":0,"w":50,"h":50,"actions":[
      {"id":"a1","trigger":"click","timing":"onUp","command":{"type":"writeTag","tag":"$machine.setpoint","op":"set","value":5}}]},
    {"id":"lamp","type":"display.lamp","x":0,"y":0,"w":5,"h":5,"bindings":{"value":{"kind":"tag","tag":"$run"}}}]})";

// Version 0 means not pinned yet. params is raw JSON and may contain null or references to the
// page's own parameters, such as $m.
std::string instance(const std::string& id, int version, const std::string& params) {
  return R"({"id":")" + id +
         R"(","type":"symbol","x":0,"y":0,"w":100,"h":100,"symbolId":"sym_pump","symbolVersion":)" +
         std::to_string(version) + R"(,"params":)" + params + "}";
}

TEST(Analyze, SymbolInstances) {
  mapSymbols src;
  // The same content under two versions, so a difference in the results can come only from the
  // version handling.
  src.Add("sym_pump", 2, kPump, false);
  src.Add("sym_pump", 4, kPump, true);
  env e;
  e.symbols = &src;
  // Kept in a variable because the versions written into it are checked below, and the second run
  // continues from them.
  Document d = parse(page("[" + instance("pump1", 0, R"({"machine":"m01","run":"m01.run"})") + "," +
                          instance("pump2", 2, R"({"machine":"M02","run":"m01.run"})") + "]"));
  Analysis a = e.run(d);
  EXPECT_THAT(issues(a), IsEmpty());
  // Component ids get the instance's id in front, which keeps the two copies of start apart. Each
  // machine parameter names one machine, so $machine.setpoint resolves to a plain tag id, 12 on
  // m01 and 22 on m02, and no template remains.
  EXPECT_THAT(
      index(a),
      ElementsAre(
          R"({"componentId":"pump1/start","actionId":"a1","tagId":12,"op":"set","constraints":{"value":5}})",
          R"({"componentId":"pump2/start","actionId":"a1","tagId":22,"op":"set","constraints":{"value":5}})"));
  EXPECT_EQ(d.Components[0]->SymbolVersion, 4);  // pinned in the caller's document
  EXPECT_EQ(d.Components[1]->SymbolVersion, 2);
  // pump2 stays on version 2 while 4 is current, so the symbol is listed with the version it could
  // move to.
  EXPECT_THAT(a.Outdated, ElementsAre(Pair("sym_pump", 4)));
  // One question per instance, with the version it asked for. Having learned that 0 means 4, the
  // analysis does not ask again for 4.
  EXPECT_THAT(src.asked, ElementsAre(Pair("sym_pump", 0), Pair("sym_pump", 2)));
  EXPECT_THAT(a.TagMap,
              ElementsAre(Pair("m01.$status", -17), Pair("m01.run", 16), Pair("m01.setpoint", 12),
                          Pair("m02.$status", -33), Pair("m02.setpoint", 22)));

  // Now instances are moved to the current version instead of being reported: pump2 goes from 2 to
  // 4 in the same document, so nothing is outdated and a single version is in use.
  e.latest = true;
  a = e.run(d);
  EXPECT_EQ(d.Components[1]->SymbolVersion, 4);
  EXPECT_TRUE(a.Outdated.empty());
  EXPECT_THAT(a.Symbols, ElementsAre(Pair("sym_pump", 4)));
}

TEST(Analyze, SymbolParameters) {
  mapSymbols src;
  src.Add("sym_pump", 1, kPump, true);
  env e;
  e.symbols = &src;
  // Each instance breaks its parameters in another way. p1 leaves machine out and gives a run
  // value that is no tag, p2 names an unknown machine and has a null tag, and p3 passes on a page
  // parameter that does not exist. p4 is valid and passes on $m, which reaches m01 and m02.
  Analysis a =
      e.run(page("[" + instance("p1", 1, R"({"run":"speed"})") + "," +
                     instance("p2", 1, R"({"machine":"m99","run":null})") + "," +
                     instance("p3", 1, R"({"machine":"$line_machine","run":"$line_machine.run"})") +
                     "," + instance("p4", 1, R"({"machine":"$m","run":"$m.run"})") + "]",
                 R"([{"name":"m","type":"machine","allowedMachines":{"line":"l1"}}])"));
  // A bad parameter is reported at the instance, and the tags built from it may be reported again
  // inside the symbol under an id such as p2/start. A message uses the parameter's label when
  // there is one (Run) and otherwise its name (machine). Only m01 has a run tag, so p4 gets a
  // warning for m02.
  EXPECT_THAT(issues(a),
              ElementsAre("error MISSING_PARAM p1 params.machine: Choose a machine for machine.",
                          "error BAD_PARAM p1 params.run: speed is not a tag like cnc_01.speed or "
                          "$machine.speed.",
                          // The empty machine leaves the template to the page, which has none.
                          "error UNKNOWN_PARAM p1/start actions[0].command.tag: Parameter "
                          "$machine is not defined.",
                          "error UNKNOWN_MACHINE p2 params.machine: Machine m99 does not exist.",
                          "error MISSING_PARAM p2 params.run: Choose a tag for Run.",
                          "error UNKNOWN_TAG p2/start actions[0].command.tag: Tag m99.setpoint "
                          "does not exist.",
                          "error UNKNOWN_PARAM p3 params.machine: Page parameter $line_machine is "
                          "not defined.",
                          "error UNKNOWN_PARAM p3/start actions[0].command.tag: Parameter "
                          "$line_machine is not defined.",
                          "error UNKNOWN_PARAM p3/lamp bindings.value: Parameter $line_machine is "
                          "not defined.",
                          "warning UNKNOWN_TAG p4/lamp bindings.value: Tag run does not exist "
                          "on m02."));
  // p4 writes through the page's own machine parameter: a template entry.
  EXPECT_THAT(
      index(a),
      ElementsAre(
          R"({"componentId":"p4/start","actionId":"a1","tagTemplate":"$m.setpoint","op":"set","constraints":{"value":5,"allowedMachines":{"line":"l1"}}})"));
}

TEST(Analyze, SymbolNestingAndMissing) {
  mapSymbols src;
  // Makes a symbol whose single component is an instance of another one, always under the id in,
  // so each level of nesting adds "/in" to the reported path.
  auto holder = [](const std::string& id, const std::string& inner) {
    return R"({"id":")" + id +
           R"(","name":"n","width":1,"height":1,"parameters":[],"components":[{"id":"in","type":"symbol","x":0,"y":0,"w":1,"h":1,"symbolId":")" +
           inner + R"(","symbolVersion":1}]})";
  };
  src.Add("sym_a", 1, holder("sym_a", "sym_b"), true);
  src.Add("sym_b", 1, holder("sym_b", "sym_c"), true);
  src.Add("sym_c", 1, holder("sym_c", "sym_d"), true);
  env e;
  e.symbols = &src;
  // top, top/in and top/in/in are the three levels allowed, holding sym_a, sym_b and sym_c. The
  // instance of sym_d would be the fourth.
  Analysis a = e.run(page(
      R"([{"id":"top","type":"symbol","x":0,"y":0,"w":1,"h":1,"symbolId":"sym_a","symbolVersion":1},
          {"id":"gone","type":"symbol","x":0,"y":0,"w":1,"h":1,"symbolId":"sym_gone"}])"));
  EXPECT_THAT(
      issues(a),
      ElementsAre("error NESTING top/in/in/in symbolId: Symbols can be nested at most 3 deep.",
                  "error MISSING_SYMBOL gone symbolId: Symbol sym_gone does not exist or is "
                  "not published."));
  // sym_d is missing from the list: the depth is checked before the lookup, so symbols that
  // contain each other cannot keep it going. sym_gone has no version in the document and is
  // therefore asked for as 0.
  EXPECT_THAT(src.asked, ElementsAre(Pair("sym_a", 1), Pair("sym_b", 1), Pair("sym_c", 1),
                                     Pair("sym_gone", 0)));
  // Lists what was found and used; the missing symbol and the one nested too deep are left out.
  EXPECT_THAT(a.Symbols, ElementsAre(Pair("sym_a", 1), Pair("sym_b", 1), Pair("sym_c", 1)));
}

TEST(Analyze, SymbolMode) {
  env e;
  e.symbol = true;
  // The button lies left of the symbol's area and its text has the colour of its fill, yet neither
  // is reported, because geometry and contrast are not checked for a symbol on its own.
  const std::string sym = R"({"id":"sym_x","name":"X","width":10,"height":10,
    "parameters":[{"name":"machine","type":"machine"},{"name":"run","type":"tag"}],
    "components":[
      {"id":"start","type":"control.button","x":-50,"y":0,"w":5,"h":5,"style":{"textColor":"#000","fill":"#000"},"actions":[
        {"id":"a1","trigger":"click","timing":"onUp","command":{"type":"writeTag","tag":"$machine.setpoint","op":"set","value":5}},
        {"id":"a2","trigger":"click","timing":"onUp","command":{"type":"writeTag","tag":"m01.setpoint","op":"set","value":5}},
        {"id":"a3","trigger":"click","timing":"onUp","command":{"type":"writeTag","tag":"$other.x","op":"set","value":5}}]},
      {"id":"lamp","type":"display.lamp","x":0,"y":0,"w":5,"h":5,"bindings":{"value":{"kind":"tag","tag":"$run"},"b":{"kind":"tag","tag":"$nope"},"c":{"kind":"tag","tag":"m01.speed"}}}]})";
  Analysis a = e.run(sym);
  // Inside a symbol a bare $run may stand for a tag, which a page refuses, and an undefined one is
  // reported as UNKNOWN_PARAM, not UNKNOWN_TAG. Naming m01 directly is only a warning: it works,
  // but two instances would then act on the same machine.
  EXPECT_THAT(
      issues(a),
      ElementsAre("error UNKNOWN_PARAM lamp bindings.b: Parameter $nope is not defined.",
                  "warning FIXED_MACHINE start actions[1].command.tag: m01.setpoint names "
                  "machine m01 directly; use $machine.setpoint so each instance follows its "
                  "own machine.",
                  "warning FIXED_MACHINE lamp bindings.c: m01.speed names machine m01 "
                  "directly; use $machine.speed so each instance follows its own machine."));
  // A symbol by itself gives no entries. They are made when a page places it, as pump1/start in
  // SymbolInstances shows, since only then are its parameters given values.
  EXPECT_TRUE(a.Index.empty());
}

}  // namespace
}  // namespace kel::pages
