// Content widgets of the dashboard PDF: headings, free text, signature boxes and
// pictures.
#include <algorithm>
#include <cmath>

#include "internal/reports/dashpdf.hpp"

namespace kel::reports {

namespace {

// Upper case for ASCII and the Latin-1 letters, the range the core fonts print.
std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      out.push_back(static_cast<char>(c));
      // U+00E0..U+00FE but the division sign map down by 0x20.
      out.push_back(static_cast<char>(n >= 0xA0 && n <= 0xBE && n != 0xB7 ? n - 0x20 : n));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

void heading(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
             double w, double h) {
  pdf::Writer& wr = d.writer();
  std::string style;
  if (!p.bold || *p.bold) style += "B";
  if (!p.underline || *p.underline) style += "U";
  if (auto c = rgb(p.color)) wr.SetTextColor(c->r, c->g, c->b);
  wr.SetFont("Helvetica", style, 0.75 * (p.textSize > 0 ? p.textSize : 12));
  d.cell(p.text,
         p.align == "left"    ? 'L'
         : p.align == "right" ? 'R'
                              : 'C',
         false, x + 1, y, w - 2, h);
}

void text(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y, double w,
          double h) {
  pdf::Writer& wr = d.writer();
  const double fs = 0.75 * (p.textSize > 0 ? p.textSize : 16);
  const double lh = 0.45 * fs;
  const char align = p.align == "right" ? 'R' : p.align == "center" ? 'C' : 'L';
  double top = y + 1.5;
  size_t start = 0;
  const std::string_view all = p.text;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    std::string para(all.substr(start, nl - start));
    const bool bold = para.size() > 4 && para.starts_with("**") && para.ends_with("**");
    for (size_t at = para.find("**"); at != std::string::npos; at = para.find("**", at))
      para.erase(at, 2);
    wr.SetFont("Helvetica", bold ? "B" : "", fs);
    std::vector<std::string> lines = splitText(wr, d.tr(), para, w - 6);
    if (lines.empty()) lines.emplace_back();
    for (const auto& l : lines) {
      if (top + lh > y + h) return;
      wr.SetXY(x + 3, top);
      wr.Cell(w - 6, lh, l, "", 0, align);
      top += lh;
    }
    if (nl == all.size()) break;
    start = nl + 1;
  }
}

void signatures(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
                double w, double h) {
  if (p.boxes.empty()) return;
  pdf::Writer& wr = d.writer();
  const double n = static_cast<double>(p.boxes.size());
  const double bw = (w - 8 - (n - 1) * 6) / n;
  for (size_t i = 0; i < p.boxes.size(); ++i) {
    const double bx = x + 4 + (6 + bw) * static_cast<double>(i);
    wr.SetFont("Helvetica", "B", 8);
    d.cell(upper(p.boxes[i]), 'C', false, bx, y + 1, bw, 4);
    if (h - 8 > 2) wr.Rect(bx + 0.05 * bw, y + 6.5, 0.9 * bw, h - 8, "D");
  }
}

void picture(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
             double w, double h) {
  if (p.asset.empty()) return;
  dashDoc::picture pic = d.image(p.asset);
  if (!pic.ok) return d.note("The image cannot be printed (PNG or JPEG only).", x, y, w);
  auto [pw, ph] = p.fit == "cover" ? std::pair{w, h} : fit(pic.width, pic.height, w, h);
  d.writer().Image(pic.name, x + (w - pw) / 2, y + (h - ph) / 2, pw, ph);
}

}  // namespace kel::reports
