// The report PDF: heading with logos, the value table with totals, the chart, the
// missing-history note, extra tables, signatures, sign-off and the draft mark.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/platform/picture/picture.hpp"
#include "internal/reports/pdfcolors.hpp"
#include "internal/reports/pdftext.hpp"
#include "internal/reports/reportpdf.hpp"
#include "internal/reports/unitaxes.hpp"

namespace kel::reports {

namespace {

// Builds the whole report document. PDF() fixes page shape and column widths, installs the header
// and footer of a shared doc state, and then draws section after section, each starting where the
// writer's cursor was left. The page header may redraw the value table's heading row on a new
// page, and tableDone switches that off outside the table. Series, tables and headings are
// measured before they are drawn, because their height decides where a page breaks. The first
// series takes the brand's colour, the later ones take theirs from this palette.
constexpr platform::pdf::RGB kPalette[4] = {
    {217, 119, 6}, {13, 148, 136}, {124, 58, 237}, {190, 18, 60}};

// A null zone formats the time as UTC. The zoned time is passed whole, not as local time, so that
// a format with %Z can print the zone's abbreviation.
std::string localTime(core::WallTime t, const date::time_zone* loc, const char* f) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  if (!loc) return date::format(f, s);
  return date::format(f, date::make_zoned(loc, s));
}

// A heading row in the brand's colour. A name too wide for its column wraps (up to three
// lines, the third shortened with an ellipsis) rather than losing its aggregate and unit
// or running into the next column; the row grows to the tallest name. false, drawing
// nothing, when the row does not fit above the page break. With firstLeft, the first
// column is aligned left and the others right (figures); else all left.
bool headingRow(platform::pdf::Writer& w, const Translator& tr,
                const std::vector<std::string>& header, const std::vector<double>& widths,
                platform::pdf::RGB brand, bool firstLeft) {
  constexpr size_t kMaxLines = 3;
  constexpr double kLine = 3.8;
  // Each heading wraps between words, in smaller type before a word would be broken.
  std::vector<FittedText> names(header.size());
  size_t most = 1;
  for (size_t i = 0; i < header.size(); ++i) {
    names[i] = fitWords(w, "Helvetica", "B", tr(header[i]), widths[i] - 2 * w.CellMargin(), 9, 7,
                        kMaxLines);
    most = std::max(most, names[i].Lines.size());
  }
  // One line gives the minimum of 6.5 mm, two give 9.1 and three 12.9.
  const double hh = std::max(6.5, 1.5 + kLine * static_cast<double>(most));
  // Checked before anything is drawn, so the caller can change page and have the row drawn once.
  if (w.GetY() + hh > w.PageBreakTrigger()) return false;
  const double top = w.GetY();
  double x = w.GetX();
  fillC(w, brand);
  textC(w, kWhite);
  for (size_t i = 0; i < header.size(); ++i) {
    const double cw = widths[i];
    w.Rect(x, top, cw, hh, "F");
    w.Line(x, top + hh, x + cw, top + hh);
    const auto& lines = names[i].Lines;
    w.SetFont("Helvetica", "B", names[i].Size);
    // Centres each name in the row: a single line in a 9.1 mm row starts 2.65 mm down.
    double ly = top + (hh - kLine * static_cast<double>(lines.size())) / 2;
    for (const auto& l : lines) {
      w.SetXY(x, ly);
      w.Cell(cw, kLine, l, "", 0, firstLeft && i > 0 ? 'R' : 'L');
      ly += kLine;
    }
    x += cw;
  }
  w.SetFont("Helvetica", "B", 9);
  textC(w, kBlack);
  w.SetXY(w.LeftMargin(), top + hh);
  return true;
}

// The state of one document.
struct doc {
  // References only: the report, writer and translator must outlive this object, and it must
  // itself live as long as the writer may call the header and footer that capture it.
  const Result& r;
  platform::pdf::Writer& w;
  const Translator& tr;
  double W = 0;
  platform::pdf::RGB brand{};
  // While false, each page after the first opens with the value table's heading row.
  bool tableDone = false;
  double first = 0, other = 0;

  // When the row does not fit, AddPage runs header(), which calls back here on the new page. That
  // works only while tableDone is false; otherwise the row would be missing.
  void headerRow() {
    std::vector<double> widths(r.Header.size(), other);
    if (!widths.empty()) widths[0] = first;
    // Never split across a page: the new page's header draws the row.
    if (!headingRow(w, tr, r.Header, widths, brand, true)) w.AddPage();
  }

  void footer() {
    if (r.Brand.Frame) {
      drawC(w, brand);
      w.SetLineWidth(0.4);
      // The frame ends 14 mm above the page's lower edge, just over the footer line, which starts
      // at 12 mm.
      w.Rect(8, 8, w.PageWidth() - 16, w.PageHeight() - 22, "D");
      w.SetLineWidth(0.2);
      drawC(w, kBlack);
    }
    w.SetXY(12, w.PageHeight() - 12);
    w.SetFont("Helvetica", "", 8);
    w.Cell(W - 30, 5, tr(r.Brand.Footer.empty() ? r.Title : r.Brand.Footer), "", 0, 'L');
    // Doubled braces make fmt print a literal {nb}, the placeholder for the total number of pages,
    // which is not known while pages are still being added.
    w.Cell(0, 5, fmt::format("Page {} of {{nb}}", w.PageNo()), "", 0, 'R');
  }

  void header() {
    // The first page is left out because pdfHeading draws its larger heading there.
    if (w.PageNo() <= 1) return;
    if (r.Brand.Frame) {
      w.SetFont("Helvetica", "B", 8);
      textC(w, brand);
      w.Cell(W / 2, 5, tr(r.Brand.Company), "", 0, 'L');
      w.Cell(W / 2, 5, tr(r.Title), "", 1, 'R');
      textC(w, kBlack);
      w.SetY(w.GetY() + 2);
    }
    if (!tableDone) headerRow();
  }

  // A logo drawn stretched to 30 x 14 when it is a PNG or JPEG whose header reads and
  // whose size is sane; anything else is left out.
  bool logo(const std::string& name, const std::string& bytes, const std::string& type, double x,
            double y) {
    if (type != "image/png" && type != "image/jpeg") return false;
    auto format = printablePicture(bytes);
    // The picture's real format must agree with its declared type: a JPEG stored as image/png is
    // left out.
    if (!format || (*format == "png") != (type == "image/png")) return false;
    auto reg = w.RegisterImage(name, bytes, *format);
    if (!reg) {
      // A refused logo must not fail the document, so the writer's error is cleared and the report
      // goes on without the picture.
      w.ClearError();
      return false;
    }
    w.Image(name, x, y, 30, 14);
    return true;
  }
};

}  // namespace

// The row labels' column: 0.28 of the width, or less when its widest text needs less, so
// that many value columns get room for their headings' words; never narrower than an
// equal share of the width.
double firstColumn(const Result& r, platform::pdf::Writer& w, const Translator& tr, double W) {
  // The heading is measured in bold and the labels in regular type, as each is drawn.
  w.SetFont("Helvetica", "B", 9);
  double need = w.StringWidth(tr(r.Header.empty() ? "" : r.Header[0]));
  w.SetFont("Helvetica", "", 9);
  for (const std::string& l : r.Labels) need = std::max(need, w.StringWidth(tr(l)));
  need += 2 * w.CellMargin() + 2;
  const double share = W / static_cast<double>(r.Header.size());
  // The cap has the last word. With W = 186 and four columns the equal share is 46.5 and the cap
  // 52.08: a need of 30 gives 46.5, a need of 60 gives 52.08. With two or three columns the share
  // exceeds the cap, so the result is 0.28 of the width.
  return std::min(0.28 * W, std::max(need, share));
}

bool PictureSizeOK(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxPicturePixels && height <= kMaxPicturePixels;
}

std::optional<std::string> printablePicture(std::string_view bytes) {
  // The cheap checks come first: byte count, then the size and format that Probe reports, and only
  // then a full decode, so a picture with oversized dimensions is never decoded here.
  if (bytes.empty() || bytes.size() > kMaxPictureBytes) return std::nullopt;
  auto info = platform::picture::Probe(bytes);
  if (!info || !PictureSizeOK(info->Width, info->Height)) return std::nullopt;
  if (info->Format != "png" && info->Format != "jpeg") return std::nullopt;
  // A whole decode first: the writer's own readers get only pictures that read cleanly.
  if (!platform::picture::Decode(bytes, kMaxPicturePixels)) return std::nullopt;
  return info->Format;
}

void pdfHeading(const Result& r, platform::pdf::Writer& w, const Translator& tr, double left,
                double width) {
  doc d{r, w, tr};
  d.brand = hexColor(r.Brand.color());
  const double top = w.GetY();
  // Stays below any cursor position when no logo is drawn, so the later comparison then moves
  // nothing.
  double edge = -1;
  if (d.logo("logo", r.Logo, r.LogoType, left + width - 30, top)) edge = top + 14;
  const bool leftDrawn = d.logo("logoLeft", r.LogoLeft, r.LogoLeftType, left, top);
  if (leftDrawn) edge = top + 14;
  double cx = left, cw = width;
  char align = 'L';
  if (r.Brand.Align == "center") {
    // Room for a 30 mm logo and a 2 mm gap is kept on both sides, logo or not, so the text stays
    // centred on the page.
    cx = left + 32;
    cw = width - 64;
    align = 'C';
  } else if (leftDrawn) {
    cx = left + 34;
    cw = width - 68;
  } else if (!r.Logo.empty()) {
    cw = width - 34;
  }
  w.SetX(cx);
  bool wrote = false;
  // Splits by the font in force, so the font must be set before each call. Blank text takes no
  // space and does not count as written.
  auto lines = [&](const std::string& t, double h) {
    if (core::TrimSpace(t).empty()) return;
    for (const auto& l : splitText(w, tr, t, cw)) {
      w.SetX(cx);
      w.Cell(cw, h, l, "", 2, align);
    }
    wrote = true;
  };
  w.SetFont("Helvetica", "B", 11);
  textC(w, kBlack);
  lines(r.Brand.Company, 6);
  w.SetFont("Helvetica", "", 9);
  lines(r.Brand.Address, 5);
  // The extra gap separates company and address from the title; without either, the title starts
  // at the top.
  if (wrote) w.SetXY(cx, w.GetY() + 1);
  w.SetFont("Helvetica", "B", 14);
  textC(w, d.brand);
  lines(r.Title, 8);
  textC(w, kBlack);
  w.SetFont("Helvetica", "", 9);
  lines(r.Brand.Subtitle, 5);
  // An unset ShowRange prints the period; only an explicit false hides it.
  if (!r.Brand.ShowRange || *r.Brand.ShowRange)
    lines(localTime(r.From, r.Loc, "%Y-%m-%d %H:%M") + "  to  " +
              localTime(r.To, r.Loc, "%Y-%m-%d %H:%M"),
          6);
  // Short text beside a logo must not let the next section run into the picture.
  if (edge > w.GetY()) w.SetY(edge);
  if (r.Brand.Frame) {
    drawC(w, d.brand);
    w.Line(left, w.GetY() + 1, left + width, w.GetY() + 1);
    drawC(w, kBlack);
    w.SetY(w.GetY() + 1 + 3);
  }
  w.SetY(w.GetY() + 2);
}

void pdfChart(const Result& r, platform::pdf::Writer& w, const Translator& tr, double left,
              double width, double height) {
  // A chart needs a value column and at least two rows; otherwise nothing is drawn and the cursor
  // stays put.
  if (r.Header.size() < 2 || r.Rows.size() < 2) return;
  const size_t n = std::min<size_t>(4, r.Header.size() - 1);
  // Short rows, empty values and NaN all come back as no value, so that they neither stretch an
  // axis nor get drawn.
  auto val = [&](size_t row, size_t s) -> std::optional<double> {
    const auto& cells = r.Rows[row];
    if (s >= cells.size() || !cells[s] || std::isnan(*cells[s])) return std::nullopt;
    return cells[s];
  };
  std::vector<std::string> units(n);
  std::vector<valueExtent> extents(n);
  for (size_t s = 0; s < n; ++s) {
    if (s < r.Units.size()) units[s] = r.Units[s];
    for (size_t j = 0; j < r.Rows.size(); ++j)
      if (auto v = val(j, s)) extents[s].add(*v);
  }
  const bool bars = r.ChartKind() == "bar";
  // An axis per unit, with round ticks that fit its values; bars stand on zero.
  std::vector<unitAxis> axes = unitAxes(units, extents, bars);
  if (axes.empty()) return;
  // Column 0 of the header holds the row labels, so series s is named by Header[s + 1].
  headAxes(axes, std::vector<std::string>(r.Header.begin() + 1, r.Header.begin() + 1 + n));
  const axisRoom room = roomFor(axes.size(), 14);
  const double x0 = left + room.left, x1 = left + width - room.right;
  const double base = w.GetY() + height, top = w.GetY() + (named(axes) ? kAxisNameRow : 0);
  const platform::pdf::RGB brand = hexColor(r.Brand.color());
  auto colour = [&](size_t s) { return s == 0 ? brand : kPalette[(s - 1) % 4]; };
  std::vector<platform::pdf::RGB> colours;
  for (size_t s = 0; s < n; ++s) colours.push_back(colour(s));
  drawUnitAxes(w, tr, axes, colours, x0, top, x1 - x0, base - top,
               axesLook{7, 14, kBlack, kRuleGrey, 0.1});
  textC(w, kBlack);
  drawC(w, kBlack);
  w.SetLineWidth(0.2);
  const double slot = (x1 - x0) / static_cast<double>(r.Rows.size());
  for (size_t s = 0; s < n; ++s) {
    const unitAxis* ax = axisOf(axes, s);
    if (!ax) continue;
    auto Y = [&](double v) { return heightOf(*ax, v, top, base - top); };
    const platform::pdf::RGB c = colour(s);
    drawC(w, c);
    fillC(w, c);
    if (bars) {
      // A row's bars fill 80% of its slot, with 10% free on each side. A 16 mm slot with two
      // series gives 6.4 mm bars at 1.6 and 8.0, ending at 14.4.
      const double bw = 0.8 * slot / static_cast<double>(n);
      for (size_t j = 0; j < r.Rows.size(); ++j) {
        auto v = val(j, s);
        if (!v) continue;
        const double bx =
            x0 + static_cast<double>(j) * slot + 0.1 * slot + static_cast<double>(s) * bw;
        const double y0 = Y(0), yv = Y(*v);
        // The smaller y and the absolute height let a negative value hang below the zero line.
        w.Rect(bx, std::min(y0, yv), bw, std::fabs(y0 - yv), "F");
      }
    } else {
      w.SetLineWidth(0.4);
      for (size_t j = 0; j < r.Rows.size(); ++j) {
        auto v = val(j, s);
        if (!v) continue;
        const double px = x0 + (static_cast<double>(j) + 0.5) * slot;
        // A gap in the data is not bridged. A value with none before it gets a dot, so that a
        // single reading between two gaps can still be seen.
        auto prev = j > 0 ? val(j - 1, s) : std::nullopt;
        if (prev)
          w.Line(x0 + (static_cast<double>(j) - 0.5) * slot, Y(*prev), px, Y(*v));
        else
          w.Circle(px, Y(*v), 0.6, "F");
      }
      w.SetLineWidth(0.2);
    }
  }
  drawC(w, kBlack);
  // The legend under the base line, on as many lines as its names need: a legend that
  // stopped short would leave a drawn series unnamed.
  double ly = base + 1;
  double lx = x0;
  for (size_t s = 0; s < n; ++s) {
    const double room = left + width - x0 - 3.5;
    std::string name = tr(r.Header[s + 1]);
    // A name too wide for a whole legend line is shortened; 3.5 mm go to the colour square and 4
    // to the space after the name.
    if (w.StringWidth(name) + 4 > room) name = tr(clip(w, r.Header[s + 1], room - 4));
    const double nw = w.StringWidth(name);
    // An entry already at the start of a line is not moved down again, which would leave an empty
    // line.
    if (lx > x0 && lx + 3.5 + nw + 4 > left + width) {
      lx = x0;
      ly += 4.5;
    }
    fillC(w, colour(s));
    w.Rect(lx, ly + 1, 2.5, 2.5, "F");
    lx += 3.5;
    w.SetXY(lx, ly);
    w.Cell(nw + 4, 4.5, name, "", 0, 'L');
    lx += nw + 4;
  }
  // The columns past the chart's four series, named so the legend does not read as if it
  // were all of them.
  if (r.Header.size() - 1 > n) {
    std::string rest;
    for (size_t c = n + 1; c < r.Header.size(); ++c)
      rest += (rest.empty() ? "" : ", ") + r.Header[c];
    w.SetXY(x0, ly + 4.5);
    w.MultiCell(left + width - x0, 4, tr("Not charted: " + rest), "", 'L');
    w.SetX(w.LeftMargin());
    w.SetY(w.GetY() + 2.5);
    return;
  }
  w.SetY(ly + 7);
}

void pdfSignatures(const Result& r, platform::pdf::Writer& w, const Translator& tr) {
  w.SetY(w.GetY() + 6);
  w.SetFont("Helvetica", "B", 9);
  w.Cell(0, 5, "Electronic signatures", "", 1);
  w.SetFont("Helvetica", "", 8);
  for (const auto& s : r.Signatures) {
    std::string line = s.Meaning + " by " + s.Username + " on " +
                       localTime(s.SignedAt, r.Loc, "%Y-%m-%d %H:%M:%S %Z");
    if (!s.Reason.empty()) line += ". " + s.Reason;
    // Wraps over the full width, as a reason can be longer than one line.
    w.MultiCell(0, 4, tr(line));
    w.MultiCell(0, 4, tr("Data file SHA-256: " + s.FileHash));
  }
}

void pdfSignoff(platform::pdf::Writer& w, double width) {
  // Reserves the 14 mm gap, the 14 mm down to the signing line and a little more, so the captions
  // are not parted from their lines. On a new page the gap is dropped.
  if (w.GetY() + 33 > w.PageBreakTrigger())
    w.AddPage();
  else
    w.SetY(w.GetY() + 14);
  w.SetFont("Helvetica", "", 9);
  const double top = w.GetY(), m = w.LeftMargin();
  w.Cell(width / 2, 5, "Prepared by (name, signature, date):", "", 0, 'L');
  w.Cell(width / 2, 5, "Approved by (name, signature, date):", "", 0, 'L');
  drawC(w, kBlack);
  w.Line(m, top + 14, m + width / 2 - 8, top + 14);
  w.Line(m + width / 2, top + 14, m + width - 8, top + 14);
  w.SetY(top + 14);
}

// The pointers lead into r, so r must stay alive and unchanged while they are used. The form's
// checklist comes before the other tables.
std::vector<const Table*> allTables(const Result& r) {
  std::vector<const Table*> out;
  if (r.Form && r.Form->Checklist) out.push_back(&*r.Form->Checklist);
  for (const auto& t : r.Tables) out.push_back(&t);
  return out;
}

void pdfTables(const Result& r, platform::pdf::Writer& w, const Translator& tr, double W) {
  const platform::pdf::RGB brand = hexColor(r.Brand.color());
  const double bottom = w.PageBreakTrigger();
  for (const Table* t : allTables(r)) {
    const size_t C = std::max<size_t>(1, t->Header.size());
    std::vector<double> widths(C);
    double used = 0;
    for (size_t i = 0; i + 1 < C; ++i) {
      // Given widths cover every column but the last, and are used only if their count is right.
      // With W = 186, widths of 30 and 40 leave 116 for a third column; without them each gets 62.
      widths[i] = t->Widths.size() == C - 1 ? t->Widths[i] : W / static_cast<double>(C);
      used += widths[i];
    }
    widths[C - 1] = W - used;
    w.SetY(w.GetY() + 6);
    // Keeps the title from standing alone at the foot of a page.
    if (bottom - w.GetY() < 20) w.AddPage();
    w.SetFont("Helvetica", "B", 11);
    w.Cell(0, 7, tr(t->Title), "", 1, 'L');
    if (t->Rows.empty()) {
      w.SetFont("Helvetica", "", 9);
      w.Cell(0, 6, tr(t->Empty), "", 1, 'L');
      continue;
    }
    // Tries the row on the current page first. A refused row has drawn nothing, so it can be drawn
    // again after the page change.
    auto heading = [&] {
      w.SetX(w.LeftMargin());
      if (headingRow(w, tr, t->Header, widths, brand, false)) return;
      w.AddPage();
      headingRow(w, tr, t->Header, widths, brand, false);
    };
    heading();
    const double left = w.LeftMargin();
    std::vector<FittedText> cells(C);
    for (const auto& row : t->Rows) {
      // Every cell wraps between its words; the first columns up to three lines, in smaller
      // type before a word would be broken, the last as long as it takes.
      size_t lines = 1;
      for (size_t i = 0; i < C; ++i) {
        cells[i] = FittedText{};
        const bool last = i + 1 == C;
        // The last column always takes the row's last cell. In a four-column table a row of two
        // cells fills the first and last columns and leaves the middle ones empty.
        if (last ? row.empty() : i + 1 >= row.size()) continue;
        cells[i] = fitWords(w, "Helvetica", "", tr(last ? row.back() : row[i]),
                            widths[i] - (last ? 2 : 1), 8.5, 7, last ? 0 : 3);
        lines = std::max(lines, cells[i].Lines.size());
      }
      const double h = 4.5 * static_cast<double>(lines);
      if (w.GetY() + h > bottom - 6) {
        w.AddPage();
        heading();
      }
      const double top = w.GetY();
      double x = left;
      for (size_t i = 0; i < C; ++i) {
        // A skipped cell has no fitted size and falls back to 8.5.
        w.SetFont("Helvetica", "", cells[i].Size > 0 ? cells[i].Size : 8.5);
        double ly = top;
        for (const auto& l : cells[i].Lines) {
          w.SetXY(x, ly);
          w.Cell(widths[i], 4.5, l, "", 0, 'L');
          ly += 4.5;
        }
        x += widths[i];
      }
      drawC(w, kRuleGrey);
      w.Line(left, top + h, left + W, top + h);
      drawC(w, kBlack);
      w.SetXY(left, top + h);
    }
  }
}

kel::Result<std::string> Result::PDF() const {
  // The header and footer refer to this copy through d, so it has to live until Output() has
  // returned.
  const Result r = *this;
  // Seven or more columns turn the page by default; a stated orientation overrides that either
  // way.
  bool landscape = r.Header.size() >= 7;
  if (r.Brand.Orientation == "portrait") landscape = false;
  if (r.Brand.Orientation == "landscape") landscape = true;
  platform::pdf::Writer w(landscape ? platform::pdf::Orientation::Landscape
                                    : platform::pdf::Orientation::Portrait);
  w.SetMargins(12, 12, 12);
  w.SetAutoPageBreak(true, 18);
  const Translator& tr = textTranslation();
  doc d{r, w, tr};
  // The page width less the two 12 mm margins: 186 on a page 210 wide.
  d.W = w.PageWidth() - 24;
  d.brand = hexColor(r.Brand.color());
  d.tableDone = r.Header.size() < 2;
  const size_t cols = r.Header.size();
  d.first = cols >= 2 ? firstColumn(r, w, tr, d.W) : d.W;
  d.other = cols >= 2 ? (d.W - d.first) / static_cast<double>(cols - 1) : 0;
  // Both are installed before the first AddPage, after the widths and tableDone that they read
  // have been set.
  w.SetFooter([&] { d.footer(); });
  w.SetHeader([&] { d.header(); });
  w.AddPage();

  pdfHeading(r, w, tr, 12, d.W);
  {
    // A page break among the field boxes does not repeat the value table's header row.
    const bool before = d.tableDone;
    // Restored before the error check, so that the value table still gets its repeated heading.
    d.tableDone = true;
    kel::Err e = pdfFields(r, w, tr, d.W);
    d.tableDone = before;
    if (e) return e;
  }
  // An unset position counts as "above"; "page" is handled after the tables, and any other value
  // draws no chart.
  if (r.Brand.Chart.empty() || r.Brand.Chart == "above") pdfChart(r, w, tr, 12, d.W, 45);
  if (cols >= 2) {
    d.headerRow();
    w.SetFont("Helvetica", "", 9);
    // The rows wholly before logging began read as one line that says so.
    const size_t skip = std::min(r.NotLoggedRows, r.Rows.size());
    if (skip > 0) {
      const auto label = [&](size_t j) { return j < r.Labels.size() ? r.Labels[j] : ""; };
      const std::string span = skip > 1 ? label(0) + " to " + label(skip - 1) : label(0);
      textC(w, platform::pdf::RGB{110, 110, 110});
      w.Cell(d.W, 6.5,
             tr(span + ": not logged yet, logging began " +
                localTime(r.LoggingBegan, r.Loc, "%Y-%m-%d %H:%M")),
             "B", 0, 'L');
      textC(w, kBlack);
      w.Ln(6.5);
    }
    for (size_t j = skip; j < r.Rows.size(); ++j) {
      w.Cell(d.first, 6.5, tr(j < r.Labels.size() ? r.Labels[j] : ""), "B", 0, 'L');
      for (size_t i = 0; i + 1 < cols; ++i) {
        // Rows and Decimals may be shorter than the header: a missing value is passed on as empty,
        // and a missing precision counts as 0 decimals.
        std::optional<double> v = i < r.Rows[j].size() ? r.Rows[j][i] : std::nullopt;
        w.Cell(d.other, 6.5, format(v, i < r.Decimals.size() ? r.Decimals[i] : 0), "B", 0, 'R');
      }
      w.Ln(6.5);
    }
    w.SetFont("Helvetica", "B", 9);
    w.Cell(d.first, 6.5, "Total", "B", 0, 'L');
    for (size_t i = 0; i + 1 < cols; ++i) {
      std::optional<double> v = i < r.Total.size() ? r.Total[i] : std::nullopt;
      w.Cell(d.other, 6.5, format(v, i < r.Decimals.size() ? r.Decimals[i] : 0), "B", 0, 'R');
    }
    w.Ln(6.5);
  }
  if (!r.Missing.empty()) {
    w.SetY(w.GetY() + 3);
    w.SetFont("Helvetica", "", 8);
    std::string names;
    for (size_t i = 0; i < r.Missing.size(); ++i) names += (i ? ", " : "") + r.Missing[i];
    w.MultiCell(0, 4, tr("No history for: " + names), "", 'L');
  }
  // From here on no page repeats the value table's header row.
  d.tableDone = true;
  if (kel::Err e = pdfLogbook(r, w, tr, d.W)) return e;
  if (!allTables(r).empty()) pdfTables(r, w, tr, d.W);
  if (r.Brand.Chart == "page" && cols >= 2 && r.Rows.size() >= 2) {
    w.AddPage();
    w.SetFont("Helvetica", "B", 11);
    w.Cell(0, 7, "Graph", "", 1);
    w.SetY(w.GetY() + 2);
    // At most 110 mm high. The 42 mm held back leave room under the chart for the legend, above
    // the 18 mm break margin.
    pdfChart(r, w, tr, 12, d.W, std::min(110.0, w.PageHeight() - w.GetY() - 42));
  }
  if (kel::Err e = pdfConclusion(r, w, tr, d.W)) return e;
  if (!r.Signatures.empty()) pdfSignatures(r, w, tr);
  if (r.Brand.Signoff) pdfSignoff(w, d.W);
  // Comes after all sections.
  if (r.Draft) watermark(w);
  return w.Output();
}

}  // namespace kel::reports
