// The logbook block of the report PDF and the cells of one entry.
#include <date/tz.h>

#include <algorithm>

#include "internal/reports/logbook.hpp"
#include "internal/reports/pdfcolors.hpp"
#include "internal/reports/pdftext.hpp"
#include "internal/reports/reportpdf.hpp"

namespace kel::reports {

namespace {

// Turns a logbook entry into five texts in the order of these headings, and prints the entries as
// ruled rows whose height follows the wrapped note. The first four columns are clipped to one
// line; only the note wraps. Each row is measured before it is drawn, so that it can move whole to
// a new page with the headings repeated.
constexpr const char* kColumns[5] = {"Time", "Type", "User", "Equipment", "Note"};

}  // namespace

std::vector<std::string> cells(const LogbookEntry& e, const date::time_zone* loc) {
  // Cuts to the minute without rounding; a null zone gives UTC.
  auto m = std::chrono::floor<std::chrono::minutes>(e.At);
  const std::string t =
      loc ? date::format("%Y-%m-%d %H:%M", date::make_zoned(loc, m).get_local_time())
          : date::format("%Y-%m-%d %H:%M", m);
  return {t, e.Type, e.User, e.Equipment, e.Note};
}

kel::Err pdfLogbook(const Result& r, platform::pdf::Writer& w, const Translator& tr, double W) {
  if (!r.Logbook) return {};
  // The four fixed columns add up to 110 mm, which is the offset the note is drawn at further
  // down; change them together.
  const double widths[5] = {28, 26, 26, 30, W - 110};
  const double left = w.LeftMargin();
  const platform::pdf::RGB brand = hexColor(r.Brand.color());
  w.SetXY(left, w.GetY() + 6);
  w.SetFont("Helvetica", "B", 11);
  w.Cell(0, 7, "Logbook", "", 1);
  if (r.Logbook->empty()) {
    w.SetFont("Helvetica", "", 9);
    w.Cell(0, 6, "No logbook entries in this period.", "", 1);
    return {};
  }
  auto heading = [&] {
    w.SetFont("Helvetica", "B", 9);
    w.SetFillColor(brand.r, brand.g, brand.b);
    w.SetTextColor(kWhite.r, kWhite.g, kWhite.b);
    for (size_t i = 0; i < 5; ++i) w.Cell(widths[i], 6.5, kColumns[i], "B", 0, 'L', true);
    w.SetTextColor(kBlack.r, kBlack.g, kBlack.b);
    w.Ln(6.5);
  };
  heading();
  const double limit = w.PageBreakTrigger() - 6;
  for (const auto& e : *r.Logbook) {
    w.SetFont("Helvetica", "", 8.5);
    const std::vector<std::string> c = cells(e, r.Loc);
    const std::vector<std::string> lines = splitText(w, tr, c[4], W - 112);
    // An empty note still counts as one line, so the row keeps room for its other cells.
    const double h = 4.5 * static_cast<double>(std::max<size_t>(1, lines.size()));
    if (w.GetY() + h > limit) {
      w.AddPage();
      heading();
      // heading() leaves the bold 9 point font set, while the row was measured in this one.
      w.SetFont("Helvetica", "", 8.5);
    }
    // All cells of the row are placed from this height, since drawing the note's lines moves the
    // cursor down.
    const double top = w.GetY();
    double x = left;
    for (size_t i = 0; i < 4; ++i) {
      w.SetXY(x, top);
      w.Cell(widths[i], 4.5, tr(clip(w, c[i], widths[i] - 1)), "", 0, 'L');
      x += widths[i];
    }
    // The note's lines are split and translated already: one cell each.
    double ly = top;
    for (const auto& l : lines) {
      w.SetXY(left + 110, ly);
      w.Cell(W - 110, 4.5, l, "", 0, 'L');
      ly += 4.5;
    }
    w.SetDrawColor(kRuleGrey.r, kRuleGrey.g, kRuleGrey.b);
    w.Line(left, top + h, left + W, top + h);
    w.SetDrawColor(kBlack.r, kBlack.g, kBlack.b);
    w.SetXY(left, top + h);
  }
  if (!r.LogbookNote.empty()) {
    w.SetFont("Helvetica", "", 8.5);
    if (w.GetY() + 4.5 > limit) w.AddPage();
    w.SetX(left);
    w.Cell(0, 4.5, tr(r.LogbookNote), "", 1, 'L');
  }
  return {};
}

}  // namespace kel::reports
