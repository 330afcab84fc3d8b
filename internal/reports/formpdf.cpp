// The form of a report in its files: the form table of the CSV and the workbook, and
// the PDF's field boxes, conclusion, remarks box and signature boxes.
#include <date/tz.h>

#include <algorithm>

#include "internal/reports/pdfcolors.hpp"
#include "internal/reports/pdftext.hpp"
#include "internal/reports/reportpdf.hpp"
#include "internal/reports/statictable.hpp"

namespace kel::reports {

namespace {

// Draws a report's form in two passes: pdfFields puts the field grid under the heading, and
// pdfConclusion later adds the outcome list, the remarks and the signature boxes, while formTable
// flattens the same FormResult into rows of text. The drawing blocks are joined by the writer's
// cursor: each starts from GetY(), moves to a new page if it would not fit, and leaves the cursor
// at its lower edge. Colours are writer state that the next block inherits, so they are set back
// to black after use.
constexpr platform::pdf::RGB kBoxGrey{190, 188, 184}, kNoteGrey{140, 140, 140};

// Cuts to the whole minute rather than rounding, so 10:59:59 reads 10:59. With a null zone the
// time is printed in UTC.
std::string minutes(core::WallTime t, const date::time_zone* loc) {
  auto m = std::chrono::floor<std::chrono::minutes>(t);
  if (!loc) return date::format("%Y-%m-%d %H:%M", m);
  return date::format("%Y-%m-%d %H:%M", date::make_zoned(loc, m).get_local_time());
}

// The limit line of the form's closing blocks: 6 mm above the page break.
double limit(platform::pdf::Writer& w) { return w.PageBreakTrigger() - 6; }

}  // namespace

// Rows keep the order of the printed form. A signature row has an empty value here, even when the
// report carries a matching electronic signature.
Table formTable(const FormResult& f) {
  Table t;
  t.Title = "Form";
  t.Header = {"Field", "Value"};
  for (const auto& v : f.Fields) t.Rows.push_back({v.Label, v.Value});
  if (f.Conclusion)
    t.Rows.push_back({f.Conclusion->Title.empty() ? "Conclusion" : f.Conclusion->Title, f.Chosen});
  if (f.Remarks) t.Rows.push_back({"Remarks", *f.Remarks});
  for (const auto& s : f.Signatures) t.Rows.push_back({s.Label, ""});
  return t;
}

kel::Err pdfFields(const Result& r, platform::pdf::Writer& w, const Translator& tr, double W) {
  if (!r.Form || r.Form->Fields.empty()) return {};
  const auto& fields = r.Form->Fields;
  // At least one box per row: a PerRow of 0 would otherwise divide by zero below and leave the row
  // loop without a step.
  const size_t n = static_cast<size_t>(std::max<int64_t>(1, r.Form->PerRow));
  const double bw = W / static_cast<double>(n), bh = 11;
  const double left = w.LeftMargin();
  const platform::pdf::RGB brand = hexColor(r.Brand.color());
  w.SetLineWidth(0.2);
  for (size_t at = 0; at < fields.size(); at += n) {
    // A row that would pass the page break starts the next page.
    if (w.GetY() + bh > w.PageBreakTrigger()) w.AddPage();
    const double y = w.GetY();
    // Runs over the whole row even when the fields run out, so the grid stays closed: five fields
    // at four per row give a second row of one filled and three empty boxes.
    for (size_t k = 0; k < n; ++k) {
      const double x = left + static_cast<double>(k) * bw;
      drawC(w, kBoxGrey);
      w.Rect(x, y, bw, bh, "D");
      if (at + k >= fields.size()) continue;
      const FormValue& v = fields[at + k];
      w.SetFont("Helvetica", "B", 7);
      textC(w, brand);
      w.SetXY(x, y);
      // The font is set before clip, which is given only the writer and a width to measure by.
      w.Cell(bw, 4.5, tr(clip(w, caseMapped(v.Label, true), bw - 2)), "", 0, 'L');
      w.SetFont("Helvetica", "", 9.5);
      textC(w, kBlack);
      w.SetXY(x, y + 4.5);
      w.Cell(bw, 6.5, tr(clip(w, v.Value, bw - 2)), "", 0, 'L');
    }
    w.SetXY(left, y + bh);
  }
  drawC(w, kBlack);
  textC(w, kBlack);
  w.SetXY(left, w.GetY() + 4);
  return {};
}

kel::Err pdfConclusion(const Result& r, platform::pdf::Writer& w, const Translator& tr, double W) {
  if (!r.Form) return {};
  const FormResult& f = *r.Form;
  const double left = w.LeftMargin();
  w.SetLineWidth(0.2);
  textC(w, kBlack);
  drawC(w, kBlack);

  if (f.Conclusion) {
    const auto& outcomes = f.Conclusion->Options;
    // Gap, title and options stay on one page. Three options reserve 14 + 21 = 35 mm, a little
    // more than the 32.5 mm they take.
    if (w.GetY() + 14 + 7 * static_cast<double>(outcomes.size()) > limit(w)) w.AddPage();
    w.SetXY(left, w.GetY() + 6);
    w.SetFont("Helvetica", "B", 11);
    w.Cell(0, 7, tr(f.Conclusion->Title.empty() ? "Conclusion" : f.Conclusion->Title), "", 1);
    for (const auto& o : outcomes) {
      const double x = w.GetX(), y = w.GetY();
      w.Rect(x + 1, y + 1.2, 4, 4, "D");
      // The choice is matched by its exact text, so a Chosen that equals none of the options
      // leaves every box unticked.
      const bool chosen = o == f.Chosen;
      if (chosen) {
        w.SetLineWidth(0.5);
        w.Line(x + 1.8, y + 3.3, x + 2.8, y + 4.5);
        w.Line(x + 2.8, y + 4.5, x + 4.6, y + 1.8);
        w.SetLineWidth(0.2);
      }
      w.SetFont("Helvetica", chosen ? "B" : "", 10);
      w.SetXY(x + 8, y);
      w.Cell(W - 8, 6.5, tr(o), "", 1, 'L');
    }
  }

  if (f.Remarks) {
    // Set before splitting because the line breaks depend on it; the bold title changes the font
    // in between, so the same size is set again before the lines are drawn.
    w.SetFont("Helvetica", "", 9);
    const std::vector<std::string> lines = splitText(w, tr, *f.Remarks, W - 4);
    // Up to three lines fit the minimum height (4 + 13.5 = 17.5, so 18); four lines make the box
    // 22 mm high.
    const double h = std::max(18.0, 4 + 4.5 * static_cast<double>(lines.size()));
    if (w.GetY() + 14 + h > limit(w)) w.AddPage();
    w.SetXY(left, w.GetY() + 5);
    w.SetFont("Helvetica", "B", 11);
    w.Cell(0, 7, "Remarks", "", 1);
    const double x = left, y = w.GetY();
    drawC(w, kBoxGrey);
    w.Rect(x, y, W, h, "D");
    drawC(w, kBlack);
    w.SetFont("Helvetica", "", 9);
    // The lines are already split and translated; drawn one cell each so that they are
    // not wrapped a second time.
    double ly = y + 2;
    for (const auto& l : lines) {
      w.SetXY(x + 2, ly);
      w.Cell(W - 4, 4.5, l, "", 0, 'L');
      ly += 4.5;
    }
    w.SetXY(x, y + h);
  }

  if (!f.Signatures.empty()) {
    if (w.GetY() + 36 > limit(w)) w.AddPage();
    const double top = w.GetY() + 8, bh = 26;
    const size_t n = f.Signatures.size();
    // The boxes share the width left after 6 mm gaps: with W = 186 and three boxes, (186 - 12) / 3
    // = 58 each, starting at 0, 64 and 128 from the left margin.
    const double bw = (W - static_cast<double>(n - 1) * 6) / static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) {
      const SignBox& box = f.Signatures[i];
      const double x = left + static_cast<double>(i) * (bw + 6), bottom = top + bh;
      drawC(w, kBoxGrey);
      w.Rect(x, top, bw, bh, "D");
      drawC(w, kBlack);
      w.SetFont("Helvetica", "B", 9);
      w.SetXY(x, top + 1);
      w.Cell(bw, 5, tr(caseMapped(box.Label, true)), "", 0, 'C');
      // The search does not stop at a match, so the last signature with the box's meaning is the
      // one shown. A box without a meaning stays blank for signing by hand.
      const Signature* sig = nullptr;
      if (!box.Meaning.empty())
        for (const auto& s : r.Signatures)
          if (s.Meaning == box.Meaning) sig = &s;
      if (sig) {
        w.SetFont("Helvetica", "", 9);
        w.SetXY(x, bottom - 12);
        w.Cell(bw, 5, tr(sig->Username), "", 0, 'C');
        w.SetFont("Helvetica", "", 7.5);
        w.SetXY(x, bottom - 7);
        w.Cell(bw, 5, tr("Signed electronically " + minutes(sig->SignedAt, r.Loc)), "", 0, 'C');
      } else {
        w.SetFont("Helvetica", "", 7.5);
        textC(w, kNoteGrey);
        w.SetXY(x, bottom - 6);
        w.Cell(bw, 5, "Name, signature, date", "", 0, 'C');
        textC(w, kBlack);
      }
    }
    w.SetXY(left, top + bh);
  }
  return {};
}

}  // namespace kel::reports
