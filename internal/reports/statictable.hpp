// The formula language of static tables and calculated columns: tokens, a recursive
// descent parser, the value coercions, the function table and the evaluation of a sheet
// of cells with its cache and cycle guard. Every failure ends as an error text such as
// "#VALUE!"; nothing here throws past its entry points.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/reports/cells.hpp"

namespace boost::json {
class object;
}  // namespace boost::json

namespace kel::reports {

// Limits that keep evaluation finite and the stack safe.
constexpr size_t kMaxFormulaBytes = 8192;
constexpr int kMaxFormulaDepth = 100;
constexpr int64_t kMaxRangeCells = 100000;
constexpr size_t kMaxCellsInProgress = 1000;

struct ftok {
  std::string kind;  // n, s, ref, id, op
  std::string text;
};

// The one error of tokenising, parsing and evaluating; caught only by the entry points.
struct fErr {
  std::string text;
};
// Thrown through every formula guard when the sheet's stop check says the job is over
// (the request's deadline); the job's caller catches it.
struct fStop {};

struct fNode {
  std::string t;  // n, s, b, name, fn, ref, range, op, neg
  double num = 0;
  std::string str;
  bool b = false;
  int64_t c = 0, r = 0, c0 = 0, r0 = 0, c1 = 0, r1 = 0;
  std::string op;
  std::vector<fNode> kids;  // fn: the arguments; op: left, right; neg: the operand
};

// Throws fErr "#ERROR!" where nothing matches.
std::vector<ftok> tokenize(std::string_view formula);
// The root node; error "#ERROR!" for a formula that does not parse or nests too deep.
kel::Result<fNode> parseFormula(std::string_view formula);

// The language's kinds: nothing, double, text, boolean, instant.
Cell plainValue(const Cell& c);
double toNum(const Cell& c);  // throws fErr "#VALUE!"
bool toBool(const Cell& c);   // throws fErr "#VALUE!"
int fCompare(const Cell& a, const Cell& b);
bool isErrValue(const Cell& c);

// A-Z 0..25, AA 26 …; -1 for anything but 1-3 letters.
int64_t colIndex(std::string_view letters);
// UTF-8 text upper- or lower-cased by ICU's full case mapping.
std::string caseMapped(std::string_view s, bool upper);
// "B3" -> (column 1, row 2); none for anything else.
std::optional<std::pair<int64_t, int64_t>> parseRef(std::string_view ref);
std::string cellKey(int64_t row, int64_t col);

// What a sheet knows of one cell: a formula (without "="), else a plain value.
struct cellSource {
  std::optional<std::string> formula{};
  Cell value{};
};

class fSheet {
 public:
  using resolver = std::function<cellSource(const std::string& key)>;
  using nameLookup = std::function<std::optional<Cell>(const std::string& upperName)>;
  explicit fSheet(resolver r, nameLookup names = {})
      : resolve_(std::move(r)), names_(std::move(names)) {}

  // The cells the resolver can answer, as (column, row); once set, a range reads only
  // these (empty cells add nothing to a range), in the range's order.
  void holds(const std::vector<std::pair<int64_t, int64_t>>& cells);
  // Asked now and then while a job runs; true ends it with fStop.
  void stopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }

  // Cached; throws fErr "#CYCLE!" for a cell that depends on itself.
  Cell value(const std::string& key);
  // Never throws: errors come back as their texts.
  Cell evalSafe(std::string_view formula);
  Cell cell(int64_t col, int64_t row);  // re-raises an error value
  std::vector<Cell> list(const std::vector<fNode>& args);
  Cell eval(const fNode& n);
  Cell call(const std::string& name, const std::vector<fNode>& args);

 private:
  // The numbers of a range in its order, with their sum (added in that order), smallest,
  // largest and how many are zero.
  struct rangeVals {
    std::vector<double> nums;
    double sum = 0, lo = 0, hi = 0;
    size_t zeros = 0;
  };
  // One argument of a list function: a value, or the numbers of a range (cached).
  struct piece {
    Cell value{};
    const rangeVals* range = nullptr;
  };
  std::vector<piece> pieces(const std::vector<fNode>& args);
  const rangeVals& rangeNums(const fNode& range);
  void tick();

  resolver resolve_;
  std::map<std::string, Cell, std::less<>> cache_;
  std::set<std::string, std::less<>> inProgress_;
  nameLookup names_;
  // Row -> the columns held in it, ascending; none: every address of a range is read.
  std::optional<std::map<int64_t, std::vector<int64_t>>> rows_;
  // The numbers of each range read so far, and the errors of ranges that raised one.
  std::map<std::array<int64_t, 4>, rangeVals> ranges_;
  std::map<std::array<int64_t, 4>, std::string> rangeErrs_;
  uint64_t cycles_ = 0;  // "#CYCLE!" raised so far
  std::function<bool()> stop_;
  uint64_t steps_ = 0;
};

fSheet newSheet(fSheet::resolver r);

// A formula over one row's values by column name (any case); errors as their texts.
Cell rowFormula(std::string_view formula, const std::map<std::string, Cell>& row);

// ---- the static table widget ----

// The largest grid painted; cells past it are neither computed nor painted.
constexpr int64_t kMaxStaticRows = 1000;
constexpr int64_t kMaxStaticCols = 100;

struct staticFilter {
  std::string column{}, op{}, value{};
};

struct staticCell {
  std::string mode{}, text{}, column{}, agg{};
  std::optional<staticFilter> filter{};
  std::string noData{};
  std::optional<int> decimals{};
  std::optional<bool> bold{};
  bool italic = false;
  std::string align{};
  double size = 0;
  std::string color{}, bg{}, font{};
  std::optional<bool> wrap{};
  std::optional<dataFormat> format{};
  std::optional<cellEvent> event{};
};

struct staticProps {
  int64_t staticRows = 0, staticCols = 0;
  std::map<std::string, staticCell, std::less<>> cells{};
  // (rows, columns): below 1 means 4, cut to the largest grid.
  std::pair<int64_t, int64_t> size() const;
};

struct staticLook {
  std::vector<double> colWidths{};
  std::vector<int64_t> hiddenCols{};
  std::string align{};
  std::optional<bool> bold{};
  double textSize = 0;
  std::string color{}, font{};
  std::optional<bool> wrap{};
};

staticProps readStaticProps(std::string_view props);
staticLook readStaticLook(std::string_view props);
// The same from props already parsed.
staticProps readStaticProps(const boost::json::object& props);
staticLook readStaticLook(const boost::json::object& props);

// Logged rows as the automatic cells read them: names and rows newest first.
struct staticRows {
  std::vector<std::string> names{};
  std::vector<std::vector<Cell>> rows{};
};

Cell autoValue(const staticRows* rows, const staticCell& c);
// The display text of every cell of the grid, hidden columns included. stop, when set, is
// asked now and then and ends the job with fStop when it says so.
std::map<std::string, std::string> computeStatic(const staticProps& p, const staticRows* rows,
                                                 const date::time_zone* loc,
                                                 const std::function<bool()>& stop = {});

// The most cells a table's formulas may read in all, ranges counted by their area: it
// keeps one table from holding a worker for long.
constexpr int64_t kMaxStaticWork = 50'000'000;
// How many cells the formulas of a table read in all, ranges counted by their area, and
// the cell whose formula passes kMaxStaticWork (none when the table stays under it).
struct staticWorkAt {
  int64_t cells = 0;
  std::string over{};
};
staticWorkAt staticWork(std::string_view props);

// What is wrong with one cell's formula as written, empty when nothing is: a text that
// does not parse, a function the language lacks, a name (a static table has none).
// Errors that depend on the values (#DIV/0!, #VALUE!) are not findings.
std::string formulaFinding(std::string_view cellText);

struct staticFindingAt {
  std::string key, finding;
};
// The first finding of a static table's cells in key order, if any.
std::optional<staticFindingAt> staticFinding(std::string_view props);

}  // namespace kel::reports
