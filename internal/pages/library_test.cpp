// The built-in library as a whole: every document passes the schema and the symbol
// analysis, the order and ids are the seeding's, and every pictogram is path data inside
// its 64 x 64 box. Also writes a contact sheet of the pictograms for a reviewer.
#include "internal/pages/library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>

#include "internal/core/jsonvalue.hpp"
#include "internal/pages/analyze.hpp"
#include "internal/pages/document.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/service.hpp"

namespace kel::pages {
namespace {

namespace json = boost::json;

// --- A reader of SVG path data that yields every point the outline passes through ---

struct pathReader {
  // A view only, so the text handed in must outlive the reader.
  std::string_view s;
  // The one cursor into s. pathPoints also reads and advances it directly when it consumes a
  // command letter.
  size_t i = 0;
  std::string err;

  // A comma counts as blank, so "10,10" and "10 10" read alike.
  void space() {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == ',')) ++i;
  }
  // Reads an optional sign, digits and one optional dot, and stops at the first character that
  // does not fit. Numbers written without a gap therefore split: "10-5" gives 10 and then -5,
  // "1.5.5" gives 1.5 and then .5.
  bool number(double& out) {
    space();
    size_t start = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    }
    // A lone sign or dot is no number. The cursor goes back to where the attempt began, and out is
    // left untouched.
    if (!digits) {
      i = start;
      return false;
    }
    out = std::stod(std::string(s.substr(start, i - start)));
    return true;
  }
  // Takes exactly one character, because arc flags may be packed against what follows. In "0110"
  // the two flags are 0 and 1 and the x that follows is 10; number() would swallow all four digits
  // at once.
  bool flag(bool& out) {
    space();
    if (i < s.size() && (s[i] == '0' || s[i] == '1')) {
      out = s[i++] == '1';
      return true;
    }
    return false;
  }
  // Tells whether another operand group follows without a new command letter. It looks at one
  // character only, so a stray sign answers true and the next number() then fails.
  bool moreNumbers() {
    space();
    return i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                            s[i] == '+' || s[i] == '.');
  }
};

struct pt {
  double x, y;
};

// Points along an elliptical arc (SVG implementation notes, F.6.5), sampled.
void arcPoints(pt a, pt b, double rx, double ry, double phiDeg, bool large, bool sweep,
               std::vector<pt>& out) {
  // A negative radius counts by its size, and a zero radius turns the arc into a straight line, of
  // which the end point is enough. Returning here also keeps the divisions by rx and ry below from
  // dividing by zero.
  rx = std::abs(rx), ry = std::abs(ry);
  if (rx == 0 || ry == 0) {
    out.push_back(b);
    return;
  }
  const double phi = phiDeg * std::numbers::pi / 180, c = std::cos(phi), s = std::sin(phi);
  // Half the chord from b to a, then turned by -phi so that the ellipse's axes line up with x and
  // y.
  const double dx = (a.x - b.x) / 2, dy = (a.y - b.y) / 2;
  const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
  // Above 1 the radii are too short to span the chord, and both grow by the same factor until they
  // just do. With radii of 10 and a level chord of 40, x1 is 20 in size, lambda is 4 and the radii
  // become 20.
  double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
  double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // The clamp matters where the radii only just reach: the quotient should be 0 there, and
  // rounding can push it below, which would make the root NaN. Two ellipses fit the chord, and the
  // flags pick one. For (0,32) to (64,32) with radius 40 the quotient is 0.5625 and k is 0.75 in
  // size, putting the centre 24 off the chord, on the side the sign selects.
  double k = std::sqrt(std::max(0.0, num / den)) * (large == sweep ? -1 : 1);
  const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
  const double cx = c * cx1 - s * cy1 + (a.x + b.x) / 2, cy = s * cx1 + c * cy1 + (a.y + b.y) / 2;
  // Signed angle from vector u to vector v, within -pi to pi.
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double t1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double dt = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  // The angle alone does not know which way round to go, so a turn against the sweep flag is
  // replaced by its complement. A half circle with sweep 0 that measures +pi is walked as -pi.
  if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
  if (sweep && dt < 0) dt += 2 * std::numbers::pi;
  // Starts at 1 because the caller already has the arc's starting point; n = 32 lands on b, up to
  // rounding.
  for (int n = 1; n <= 32; ++n) {
    const double t = t1 + dt * n / 32;
    out.push_back({cx + rx * std::cos(t) * c - ry * std::sin(t) * s,
                   cy + rx * std::cos(t) * s + ry * std::sin(t) * c});
  }
}

// Every point the path passes through (control points of curves included); an error
// text when it is not path data.
std::vector<pt> pathPoints(std::string_view d, std::string& err) {
  pathReader r{d, 0, {}};
  std::vector<pt> out;
  // cur is the pen position that relative operands add to; start is where Z takes the pen back to.
  pt cur{0, 0}, start{0, 0};
  char cmd = 0;
  bool any = false;
  while (true) {
    r.space();
    if (r.i >= d.size()) break;
    // The loop at the bottom uses up all operands of a command, so a letter is expected here. A
    // number at the very start or after Z is refused; other stray characters fall through to the
    // previous command and fail there as a missing number.
    if (std::isalpha(static_cast<unsigned char>(d[r.i]))) {
      cmd = d[r.i++];
    } else if (cmd == 0 || cmd == 'Z' || cmd == 'z') {
      err = "number without a command at " + std::to_string(r.i);
      return {};
    }
    if (!any && cmd != 'M' && cmd != 'm') {
      err = "path does not begin with a move";
      return {};
    }
    any = true;
    const bool rel = std::islower(static_cast<unsigned char>(cmd));
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
    // Success is judged by err, which is why the caller must pass in an empty string: a leftover
    // text would make every operand look missing.
    auto need = [&](double& v) {
      if (!r.number(v)) err = std::string("missing number after ") + cmd;
      return err.empty();
    };
    // cur moves only once a whole operand group is read, so all control points and the end point
    // of a relative curve are offset from the same place.
    auto point = [&](pt& p) {
      if (!need(p.x) || !need(p.y)) return false;
      if (rel) p.x += cur.x, p.y += cur.y;
      return true;
    };
    if (up == 'Z') {
      cur = start;
      continue;
    }
    // Runs at least once, so a command without operands is an error, then repeats while numbers
    // follow: "L1 1 2 2" draws two lines.
    do {
      pt p{}, c1{}, c2{};
      switch (up) {
        case 'M':
        case 'L':
        case 'T':
          if (!point(p)) return {};
          if (up == 'M') start = p, cmd = rel ? 'l' : 'L';
          break;
        // H and V carry one number; the other coordinate stays that of the pen.
        case 'H':
          if (!need(p.x)) return {};
          p = {rel ? cur.x + p.x : p.x, cur.y};
          break;
        case 'V':
          if (!need(p.y)) return {};
          p = {cur.x, rel ? cur.y + p.y : p.y};
          break;
        // Both take one control point and then the end point, so they share the reading.
        case 'Q':
        case 'S':
          if (!point(c1) || !point(p)) return {};
          out.push_back(c1);
          break;
        case 'C':
          if (!point(c1) || !point(c2) || !point(p)) return {};
          out.push_back(c1), out.push_back(c2);
          break;
        case 'A': {
          double rx, ry, rot;
          bool large, sweep;
          if (!need(rx) || !need(ry) || !need(rot)) return {};
          if (!r.flag(large) || !r.flag(sweep)) {
            err = "missing arc flag";
            return {};
          }
          if (!point(p)) return {};
          // The samples end on p only up to rounding. The exact p is added after the switch and
          // becomes the new pen position, so errors do not build up from arc to arc.
          arcPoints(cur, p, rx, ry, rot, large, sweep, out);
          break;
        }
        default:
          err = std::string("unknown command ") + cmd;
          return {};
      }
      out.push_back(p);
      cur = p;
    } while (r.moreNumbers());
  }
  if (out.empty()) err = "empty path";
  return out;
}

// Each row gives a path, whether it must be accepted, and the largest x among its points. The
// relative row visits x = 10, 15, 20, 20. In the Q row the control point at 70 counts although the
// curve itself stays below 38, so the box test is stricter than the visible outline.
TEST(PathPoints, ReadsPathDataAndRefusesWhatIsNot) {
  struct tc {
    std::string_view d;
    bool ok;
    double maxX;
  };
  for (const tc& c : std::vector<tc>{
           {"M10 10L20 20", true, 20},
           {"M10 10l5 5h5v-5z", true, 20},
           {"M0 32A32 32 0 1 0 64 32A32 32 0 1 0 0 32Z", true, 64},
           {"M0 0Q70 0 10 10", true, 70},
           {"M10 10L20", false, 0},
           {"L10 10", false, 0},
           {"M10 10X5", false, 0},
           {"", false, 0},
       }) {
    std::string err;
    std::vector<pt> pts = pathPoints(c.d, err);
    EXPECT_EQ(err.empty(), c.ok) << c.d << ": " << err;
    if (!c.ok) continue;
    double maxX = 0;
    for (const pt& p : pts) maxX = std::max(maxX, p.x);
    EXPECT_NEAR(maxX, c.maxX, 1e-6) << c.d;
  }
}

// --- The library ---

std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST(Library, EveryDocumentPassesItsChecksInSeedingOrder) {
  const std::vector<std::string>& lib = BuiltinLibrary();
  // An assertion that stops the test, since the loop below pairs documents with table rows by
  // position.
  ASSERT_EQ(lib.size(), 244u);
  const std::vector<std::string> handWritten = {
      "sym_bMotorFaceplate", "sym_bTankValves", "sym_bMachineCard", "sym_lAnalog", "sym_lDigital",
      "sym_lMotor",          "sym_lFan",        "sym_lConveyor",    "sym_lPump",   "sym_lValve",
      "sym_lControlValve",   "sym_lTank",       "sym_lLoop",        "sym_lHeater"};
  std::set<std::string> ids, names;
  std::map<std::string, int> categories;
  for (size_t i = 0; i < lib.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i));
    EXPECT_THAT(ValidateSchema(lib[i], true), ::testing::IsEmpty());
    Result<Document> doc = Parse(lib[i]);
    ASSERT_TRUE(doc) << doc.err().Text();
    SCOPED_TRACE(doc->ID);
    Analysis an = Analyze(*doc, nullptr, nullptr, nullptr, nullptr, nullptr, true, nullptr, false);
    // Only findings of severity "error" fail the test; others are let through.
    for (const Issue& is : an.Issues)
      EXPECT_NE(is.Severity, "error") << is.Code << " " << is.ComponentID << ": " << is.Message;
    Result<json::value> v = core::ParseJSON(lib[i]);
    ASSERT_TRUE(v && v->is_object());
    const std::string category = str(v->as_object(), "category");
    EXPECT_FALSE(str(v->as_object(), "description").empty());
    if (i < handWritten.size()) {
      EXPECT_EQ(doc->ID, handWritten[i]);
      EXPECT_EQ(category, i < 3 ? "Built-in" : "ISA-101");
    } else {
      // The 14 hand-written documents come first, so document 14 belongs to row 0, and the table's
      // order must be the library's order.
      const equipmentSymbol& row = EquipmentTable()[i - handWritten.size()];
      EXPECT_EQ(doc->ID, "sym_e" + std::string(row.id));
      EXPECT_EQ(doc->Name, row.name);
      EXPECT_EQ(category, row.category);
    }
    EXPECT_TRUE(ids.insert(doc->ID).second) << "id used twice";
    // Names are compared in lower case, so two that differ only in capitals count as the same.
    std::string lower;
    for (char ch : doc->Name)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The seeding would silently drop a second symbol of the same name.
    EXPECT_TRUE(names.insert(lower).second) << "name used twice: " << doc->Name;
    ++categories[category];
  }
  EXPECT_EQ(categories["Valves"], 22);
  EXPECT_EQ(categories["Instruments"], 31);
  EXPECT_EQ(categories["Machines"], 36);
  EXPECT_EQ(categories["Piping"], 8);
  EXPECT_EQ(categories.size(), 16u);  // 14 equipment categories and the two faceplate ones
  EXPECT_EQ(EquipmentTable().front().category, "Valves");
  EXPECT_EQ(EquipmentTable().back().category, "Piping");
}

TEST(Library, PictogramsAreDistinctPathDataInsideTheirBox) {
  std::set<std::string_view> paths;
  for (const equipmentSymbol& e : EquipmentTable()) {
    SCOPED_TRACE(std::string(e.id));
    std::string err;
    std::vector<pt> pts = pathPoints(e.path, err);
    ASSERT_TRUE(err.empty()) << err;
    for (const pt& p : pts) {
      // The slack absorbs rounding in the arc samples: 64.0000001 passes, 64.01 does not. A NaN
      // coordinate fails too, as its comparisons are false.
      EXPECT_TRUE(p.x >= -1e-6 && p.x <= 64 + 1e-6 && p.y >= -1e-6 && p.y <= 64 + 1e-6)
          << "point " << p.x << "," << p.y << " outside the box";
    }
    EXPECT_TRUE(paths.insert(e.path).second) << "same drawing as another row";
  }
}

TEST(Library, GateValveIsTheGeneratedDocument) {
  const equipmentSymbol& gate = EquipmentTable().front();
  ASSERT_EQ(gate.id, "Gate");
  const std::string text = equipmentJSON(gate.id, gate.name, gate.category, gate.path);
  Result<json::value> v = core::ParseJSON(text);
  ASSERT_TRUE(v);
  // Compact with sorted keys: encoding it canonically again changes nothing.
  EXPECT_EQ(core::CanonicalJSON(*v), text);
  const json::object& o = v->as_object();
  EXPECT_EQ(str(o, "id"), "sym_eGate");
  EXPECT_EQ(str(o, "name"), "Gate valve");
  EXPECT_EQ(str(o, "category"), "Valves");
  EXPECT_EQ(str(o, "description"),
            "Gate valve: grey when off, green when running, red on a fault. The state tag is 0 "
            "off, 1 running, 2 fault.");
  // Converting to double accepts the number whether the parser stored it as an integer or as a
  // floating value.
  EXPECT_EQ(o.at("width").to_number<double>(), 96);
  EXPECT_EQ(o.at("height").to_number<double>(), 124);
  // The js delimiter is needed because the label's text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(json::serialize(o.at("parameters")),
            R"js([{"label":"State (0 off, 1 running, 2 fault)","name":"state","type":"tag"},)js"
            R"({"default":"Gate valve","label":"Label","name":"label","type":"string"}])");
  const json::array& comps = o.at("components").as_array();
  ASSERT_EQ(comps.size(), 2u);
  const json::object& shape = comps[0].as_object();
  EXPECT_EQ(str(shape, "type"), "basic.path");
  EXPECT_EQ(json::serialize(shape.at("style")),
            R"({"fill":"#C9CED6","stroke":"#4B5563","strokeWidth":2})");
  EXPECT_EQ(str(shape.at("props").as_object(), "d"), gate.path);
  const json::array& dyn = shape.at("dynamics").as_array();
  ASSERT_EQ(dyn.size(), 2u);
  // Fill and stroke must carry the same cases. No case names state 0; the greys stand in the
  // static style checked above.
  for (size_t i = 0; i < 2; ++i) {
    const json::object& d = dyn[i].as_object();
    EXPECT_EQ(str(d, "target"), i == 0 ? "fill" : "stroke");
    EXPECT_EQ(str(d, "onBadQuality"), "hold");
    EXPECT_EQ(str(d, "mode"), "discrete");
    EXPECT_EQ(json::serialize(d.at("cases")),
              R"([{"color":"#2F9E44","when":{"expr":"{$state} == 1","kind":"expr"}},)"
              R"({"color":"#D9252B","when":{"expr":"{$state} == 2","kind":"expr"}}])");
  }
  const json::object& label = comps[1].as_object();
  EXPECT_EQ(json::serialize(label.at("bindings")), R"({"text":{"kind":"param","name":"label"}})");
  EXPECT_EQ(json::serialize(label.at("props")), R"({"text":"","wrap":true})");
}

// The faceplates' writes as the table names them: the analysis of a page's instance
// turns them into the allowed writes, so their form matters.
TEST(Library, FaceplateWrites) {
  std::map<std::string, std::string> docs;
  for (const std::string& d : HandWrittenSymbols()) {
    Result<Document> doc = Parse(d);
    ASSERT_TRUE(doc);
    docs[doc->ID] = d;
  }
  // Flattens each action into one line, in the order the component walk meets them, and
  // ElementsAre holds the documents to that order. The line is tag, operation and timing, followed
  // by the optional parts that are present, so an unexpected confirmation or limit fails the match
  // as well.
  auto commands = [&](const std::string& id) {
    std::vector<std::string> out;
    Result<Document> doc = Parse(docs[id]);
    walkComponents(doc->Components, [&](const Component& c) {
      for (const Action& a : c.Actions) {
        std::string s = a.Command.Tag + " " + a.Command.Op + " " + a.Timing;
        if (!a.Confirm.empty()) s += " " + a.Confirm;
        // Tests presence, not truth: a command that writes false still prints "false", just as a
        // minimum of 0 is printed below.
        if (a.Command.Value) s += " " + json::serialize(*a.Command.Value);
        if (a.Command.MaxHoldMs) s += " hold " + std::to_string(a.Command.MaxHoldMs);
        if (a.Command.Min) s += " min " + fmt::format("{}", *a.Command.Min);
        if (a.Command.Max) s += " max " + fmt::format("{}", *a.Command.Max);
        out.push_back(s);
      }
    });
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(
      commands("sym_bMotorFaceplate"),
      ElementsAre("$machine.start_cmd set onUp confirm true", "$machine.start_cmd set onUp false",
                  "$machine.jog_cmd momentary momentary hold 10000"));
  EXPECT_THAT(commands("sym_bTankValves"),
              ElementsAre("$machine.inlet_valve toggle onUp", "$machine.outlet_valve toggle onUp"));
  EXPECT_THAT(commands("sym_bMachineCard"), ::testing::IsEmpty());
  // Switching on asks for confirmation, switching off does not, so a stop is never held up by a
  // prompt.
  for (std::string id : {"sym_lMotor", "sym_lFan", "sym_lConveyor", "sym_lPump"})
    EXPECT_THAT(commands(id), ElementsAre("$cmd set onUp confirm true", "$cmd set onUp false"))
        << id;
  EXPECT_THAT(commands("sym_lValve"), ElementsAre("$cmd set onUp true", "$cmd set onUp false"));
  EXPECT_THAT(commands("sym_lControlValve"), ElementsAre("$sp value onUp min 0 max 100"));
  EXPECT_THAT(commands("sym_lLoop"), ElementsAre("$sp value onUp confirm"));
}

// A contact sheet of every pictogram with its name, for a reviewer to judge the drawings.
TEST(Library, WritesAContactSheet) {
  constexpr int cols = 10, cell = 120;
  const auto& rows = EquipmentTable();
  // Rounds up so that a partly filled last line gets its height: 230 rows give 23 lines, 231 give
  // 24.
  const int lines = static_cast<int>((rows.size() + cols - 1) / cols);
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" font-family="sans-serif">)"
      R"(<rect width="100%" height="100%" fill="#ffffff"/>)",
      cols * cell, lines * cell);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Fills from left to right, then down: i = 23 lands at x = 360, y = 240.
    const int x = static_cast<int>(i % cols) * cell, y = static_cast<int>(i / cols) * cell;
    // The inner svg is as large as its viewBox, so drawings appear at their own scale; 28 + 32
    // puts their middle at x = 60, where the texts are anchored.
    svg += fmt::format(
        R"svg(<g transform="translate({} {})"><rect x="2" y="2" width="{}" height="{}" fill="none" stroke="#E5E7EB"/>)svg"
        R"(<svg x="28" y="8" width="64" height="64" viewBox="0 0 64 64"><path d="{}" fill="#C9CED6" stroke="#4B5563" stroke-width="1.6"/></svg>)"
        R"(<text x="60" y="92" font-size="10" text-anchor="middle">{}</text>)"
        R"(<text x="60" y="106" font-size="8" fill="#6B7280" text-anchor="middle">{}</text></g>)",
        x, y, cell - 4, cell - 4, rows[i].path, rows[i].name, rows[i].category);
  }
  svg += "</svg>\n";
  const std::string file = std::string(KEL_PAGES_SHEET_DIR) + "/equipment-symbols.svg";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the next line opens it. The stream creates no directories, so the target directory must exist.
  std::ofstream(file) << svg;
  EXPECT_TRUE(std::ifstream(file).good());
}

}  // namespace
}  // namespace kel::pages
