// The printed report dashboard: an A4 document of its tabs, each tab's widgets laid on a
// 12-column grid of 5 mm rows over as many pages as flowing widgets need, with a page
// header and footer, widget boxes with title strips, and the helpers every painter
// shares (colours, text fitting, time windows, pictures, page continuation).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/dashboards/dashboards.hpp"
#include "internal/platform/pdf/pdf.hpp"
#include "internal/reports/dashlogged.hpp"
#include "internal/reports/pdftext.hpp"
#include "internal/reports/result.hpp"

namespace kel::live {
struct Value;
}

namespace kel::reports {

// What an alarms widget of a dashboard reads of the alarm history.
struct AlarmWidgetQuery {
  std::string Category{};
  int64_t Priority = 0;  // highest priority shown; 0: all
  std::string Source{};
  bool Events = false, Summary = false;
};

// Reads the alarm history tables of [from, to), times printed in loc.
using alarmLoader = std::function<kel::Result<std::vector<Table>>(
    const core::Context&, store::Q&, core::WallTime from, const date::time_zone* loc,
    const AlarmWidgetQuery&, core::WallTime to)>;

struct DashboardOptions {
  store::Q* DB = nullptr;
  const date::time_zone* Loc = nullptr;  // null: the server's zone
  std::vector<aggregate::ShiftDef> Shifts;
  // The live cache's latest value of a tag; empty without a live cache.
  std::function<std::optional<live::Value>(int64_t tagID)> Latest;
  // (MIME type, bytes) of an uploaded picture by its public id.
  std::function<kel::Result<std::pair<std::string, std::string>>(const core::Context&,
                                                                 const std::string& name)>
      Logo;
  std::string Name;
  dashboards::Definition Definition;
  std::string Title;
  core::WallTime From{}, To{};
  std::map<std::string, std::string, std::less<>> Values;  // widget id -> raw JSON
  core::WallTime Now{};                                    // zero: now
  std::map<std::string, FilterChoice, std::less<>> Choices;
  std::vector<WhereCond> ScreenFilter;
  std::map<std::string, std::string, std::less<>> Images;  // name -> bytes
  alarmLoader Alarms;  // empty: the alarm widget prints its note
};

// One tag of a value widget or chart.
struct tagEntry {
  int64_t tagId = 0;
  std::string label{}, color{};
  bool line = false;
};

struct thresholdEntry {
  double from = 0;
  std::string color{};
};

// One field of a fields widget.
struct fieldEntry {
  std::string label{}, source{}, text{};
  int64_t tagId = 0;
  std::string fn{};
  std::optional<int> decimals{};
  std::string column{};
};

// One column of an entry table.
struct gridColumn {
  std::string name{}, kind{};
  std::vector<int64_t> of{};
  std::optional<double> ref{};
  int64_t decimals = 0;
  double width = 0;
};

// One widget's settings, read once from its props.
struct widgetProps {
  std::string background, border;
  bool hideBorder = false;
  std::optional<bool> hideTitle;
  double titleSize = 0;
  std::string titleColor, titleAlign;
  std::optional<bool> titleBold;
  std::string logoLeft, logoRight;
  bool showStart = false, showEnd = false;
  std::string ownTime;
  // Content widgets.
  std::string text{}, color{}, align{}, asset{}, fit{};
  double textSize = 0;
  std::optional<bool> bold{}, underline{};
  std::vector<std::string> boxes{};
  std::vector<std::string> options{};
  int64_t rowCount = 0;
  std::vector<struct gridColumn> gridColumns{};
  std::map<std::string, std::vector<std::string>, std::less<>> rowTexts{};
  // Value widgets and charts.
  std::vector<tagEntry> tags{};
  std::string fn{}, bucket{}, unit{};
  std::optional<int> decimals{};
  bool live = false, compare = false, stacked = false;
  std::optional<double> min{}, max{};
  std::vector<thresholdEntry> thresholds{};
  std::string onText{}, offText{}, onColor{}, offColor{};
  std::optional<bool> showValues{}, donut{};
  std::vector<fieldEntry> fields{};
  int64_t across = 0;
  tableProps table;  // the logged-row settings
  xyProps xy;
  std::string raw;  // the props as stored

  // The colour of the last threshold (by ascending from) at or below v.
  std::optional<platform::pdf::RGB> thresholdColour(std::optional<double> v) const;
  // The entry's label, else "Tag <id>".
  std::string tagLabel(size_t i) const;
};
widgetProps readWidgetProps(std::string_view props);

struct flowPos {
  int page = 0;
  double y = 0;
};

class dashDoc;
// Draws one widget inside its content box.
using painter = std::function<void(dashDoc& d, const dashboards::Widget& w, const widgetProps& p,
                                   double x, double y, double bw, double bh)>;
using painterTable = std::map<std::string, painter, std::less<>>;
// The painters of the widget kinds that have one in this build.
const painterTable& painters();

class dashDoc {
 public:
  dashDoc(const core::Context& ctx, DashboardOptions opts, const painterTable& table);

  kel::Result<std::string> Render();

  // ---- layout ----
  void layTab(const std::vector<dashboards::Widget>& widgets);
  int newPage();
  void goPage(int n);
  // (top, bottom) of the room on the next page that has at least 15 mm.
  std::pair<double, double> pageBreak();
  void page();
  void block(int e, const dashboards::Widget& w);
  double header(const std::string& title, bool show, double x, double y, double w, double h,
                const widgetProps& p);

  // ---- helpers ----
  void cell(std::string_view text, char align, bool border, double x, double y, double w, double h);
  void note(std::string_view text, double x, double y, double w);
  void fitTextAs(std::string_view text, char align, std::string_view style, bool border, bool wrap,
                 double x, double y, double w, double h, double size, std::string_view family);
  std::pair<core::WallTime, core::WallTime> window(const widgetProps& p) const;
  std::string period(core::WallTime from, core::WallTime to) const;
  struct picture {
    std::string name;
    bool ok = false;
    double width = 0, height = 0;  // natural size in mm
  };
  picture image(const std::string& name);
  // The plotting rectangle of a chart box after its grid, value labels and legend.
  struct plotArea {
    double left = 0, top = 0, width = 0, height = 0, lower = 0, upper = 1;
  };
  plotArea axesScale(const std::vector<std::string>& names,
                     const std::vector<platform::pdf::RGB>& colours, double x, double y, double w,
                     double h, double lower, double upper, double step);

  // ---- history and live values ----
  struct bucketRead {
    std::vector<aggregate::Result> results;
    std::string unit;
    std::string table;                         // the data table that logs the tag
    std::optional<core::WallTime> firstValue;  // of the series read
  };
  // The first buckets of the reads, wholly before logging of their tags began inside the
  // range from `from` on, and when it began; no rows when it began before or not at all.
  struct notLogged {
    size_t rows = 0;
    core::WallTime began{};
  };
  notLogged notLoggedYet(const std::vector<bucketRead>& reads, core::WallTime from) const;
  // What the document knows of a tag: its machine, name and unit; all empty for a tag
  // that is gone or cannot be read.
  struct tagInfo {
    std::string machine, name, unit;
  };
  const tagInfo& tagOf(int64_t id) const;
  // The names of a widget's series, on screen and in print: each entry's label, else the
  // tag's default label among the widget's tags (taglabel.hpp), else "Tag " and its id.
  std::vector<std::string> penNames(const widgetProps& p) const;
  kel::Result<bucketRead> buckets(int64_t tag, std::string_view fn, std::string_view kind,
                                  core::WallTime from, core::WallTime to) const;
  struct figure {
    std::optional<double> value;
    std::string unit;
  };
  kel::Result<figure> total(int64_t tag, std::string_view fn, core::WallTime from,
                            core::WallTime to) const;
  std::string totalText(int64_t tag, std::string_view fn, int decimals, std::string_view unit,
                        core::WallTime from, core::WallTime to) const;
  std::optional<double> liveNumber(int64_t tag) const;
  // A table of texts flowing past its box and over pages, 5 mm rows.
  void table(const std::vector<std::string>& header, std::vector<double> widths, bool boldLast,
             double x, double y, double w, double h, const std::vector<char>& aligns,
             const std::vector<std::vector<std::string>>& rows);
  plotArea axes(const std::vector<std::string>& names,
                const std::vector<platform::pdf::RGB>& colours, double x, double y, double w,
                double h, double lo, double hi);
  // The series' names with their colours along the bottom of the box (x, y, w, h),
  // starting at from; only for two series or more.
  void legend(const std::vector<std::string>& names, const std::vector<platform::pdf::RGB>& colours,
              double from, double x, double y, double w, double h);

  // ---- state the painters use ----
  platform::pdf::Writer& writer() { return w_; }
  const Translator& tr() const { return tr_; }
  const core::Context& ctx() const { return ctx_; }
  const DashboardOptions& options() const { return o_; }
  const rowSource& rows() const { return src_; }
  double W() const { return W_; }
  double H() const { return H_; }
  double contentWidth() const { return W_ - 20; }
  double columnWidth() const { return (W_ - 20) / 12; }
  int rowsPerPage() const { return rows_; }
  double gridBottom() const { return 32 + 5.0 * rows_; }
  std::optional<flowPos>& flowEnd() { return flowEnd_; }
  // The evaluator of calculated row-table columns; empty: they print empty.
  const rowFormulaFn& formula() const { return formula_; }
  void setFormula(rowFormulaFn f) { formula_ = std::move(f); }
  std::map<int, double>& flowBottoms() { return flowBottoms_; }

 private:
  const core::Context& ctx_;
  DashboardOptions o_;
  const painterTable& painters_;
  platform::pdf::Writer w_;
  const Translator& tr_;
  double W_ = 210, H_ = 297;
  int rows_ = 49;
  std::string logoName_;
  double logoW_ = 0, logoH_ = 0;
  std::optional<flowPos> flowEnd_;
  std::map<int, double> flowBottoms_;
  int pictures_ = 0;
  rowSource src_;
  rowFormulaFn formula_;
  std::optional<std::string> filterLine_;
  mutable std::map<int64_t, tagInfo> tags_;
};

// The heading of each column of a row table (the time's aside), the same on screen and in
// print: the widget's own label, else the default label of the tag the column logs with
// its unit, else the column's name in words; calculated columns by their names in words.
kel::Result<std::map<std::string, std::string, std::less<>>> rowHeadings(const dashDoc& d,
                                                                         const tableProps& t);
// The row table (kind rows): logged rows shaped and drawn, flowing onto later pages.
void loggedRows(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
                double bw, double bh);
// Content widgets: heading, free text, signature boxes and pictures (kind image).
void heading(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
             double bw, double bh);
void text(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
          double bw, double bh);
void signatures(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
                double bw, double bh);
void picture(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
             double bw, double bh);
// The entry table and tick boxes, filled with what was typed (Values under the id).
void grid(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
          double bw, double bh);
void checks(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
            double bw, double bh);
// The texts of n rows of an entry table; typed holds rows of texts (none for null).
std::vector<std::vector<std::string>> gridCells(
    const std::vector<gridColumn>& cols, size_t n,
    const std::map<std::string, std::vector<std::string>, std::less<>>& rowTexts,
    const std::vector<std::vector<std::optional<std::string>>>& typed);
// Value widgets: one figure, a dial, a lamp, a bucket table and the alarm summary.
void kpi(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
         double bw, double bh);
void gauge(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
           double bw, double bh);
void status(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
            double bw, double bh);
void summary(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
             double bw, double bh);
void alarms(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
            double bw, double bh);
// Labelled fields, filled from the document, the history or what was typed.
void fields(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
            double bw, double bh);
// A trend's pens as both the PDF and the screen draw them: the window (span seconds from
// from) cut into kTrendSlots equal slots, each the mean of the finite samples in it, a
// summary point counting by its mean; a slot without samples is empty.
constexpr int kTrendSlots = 240;
std::vector<std::optional<double>> trendSlots(const aggregate::Series& s, core::WallTime from,
                                              double span);
// Charts: lines (area on: with filled areas), bars per bucket and a pie.
void trend(dashDoc& d, bool area, const widgetProps& p, double x, double y, double bw, double bh);
void bars(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
          double bw, double bh);
void pie(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
         double bw, double bh);
struct staticProps;
// The cell texts of a static table, its rows read over the widget's window, as both the
// PDF and the screen show them; note instead when the rows cannot be read, and the
// request's error when it ended meanwhile.
struct staticTexts {
  std::map<std::string, std::string> cells{};
  std::string note{};
};
kel::Result<staticTexts> readStaticTexts(dashDoc& d, const widgetProps& wp, const staticProps& p);
// The static table (kind static): labels, numbers, formulas and automatic values.
void staticTable(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
                 double bw, double bh);
// The XY graph (kind xy).
void xy(dashDoc& d, const dashboards::Widget& w, const widgetProps& p, double x, double y,
        double bw, double bh);
// Draws shaped names and items in the box, continuing on later pages as needed.
void dynTable(dashDoc& d, const std::vector<std::string>& names,
              const std::vector<tableItem>& items, double x, double y, double w, double h,
              const tableProps& p);

kel::Result<std::string> DashboardPDF(const core::Context& ctx, DashboardOptions opts);

// The kinds whose screen drawing reads its figures from ScreenWidget.
bool HasScreenRead(std::string_view kind);
// What the screen shows of one such widget, as JSON, read as the PDF reads it: a static
// table's "cells" (key -> text), the most frequent alarms' "header" and "rows", or a
// figure's "value" (with "unit", and "before" when it compares); "note" instead when
// there is nothing to show.
kel::Result<std::string> ScreenWidget(const core::Context& ctx, DashboardOptions opts,
                                      const dashboards::Widget& w);

// ---- pure helpers ----
// One figure of bucket values: mean, largest, smallest, last or (any other) the sum.
std::optional<double> combine(std::string_view fn, const std::vector<double>& values);
// "-" for absent or non-finite values; negative decimals: the shortest exact form.
std::string numText(std::optional<double> v, int decimals);
std::optional<platform::pdf::RGB> rgb(std::string_view colour);
platform::pdf::RGB seriesColour(std::string_view colour, size_t i);
std::pair<double, double> fit(double w, double h, double bw, double bh);
double fontFor(double rowHeight);
std::vector<std::string> wrapLines(platform::pdf::Writer& w, std::string_view text, double width);
// (from, to) of a preset such as "today", "week", "7d", "15m"; none for anything else.
std::optional<std::pair<core::WallTime, core::WallTime>> presetRange(std::string_view preset,
                                                                     core::WallTime now,
                                                                     const date::time_zone* loc);
// The bytes as an 8-bit RGBA PNG, for pictures the writer cannot read directly; none
// when that cannot be done.
std::optional<std::string> plainPNG(std::string_view bytes);

}  // namespace kel::reports
