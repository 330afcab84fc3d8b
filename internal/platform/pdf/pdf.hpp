// A page-layout layer over libharu: A4 pages in millimetres with a top-left origin, a
// text cursor with cells and wrapped blocks, an automatic page break with header and
// footer hooks, the page-count alias "{nb}", the core fonts with Windows-1252 text,
// shapes, opacity, rotation, links and PNG/JPEG pictures, written to memory.
// One Writer per document; writers share nothing, so documents render in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::pdf {

enum class Orientation { Portrait, Landscape };

struct RGB {
  int r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

// One drawing call as the recording mode logs it (millimetres, top-left origin).
struct DrawCall {
  std::string kind;  // cell, text, line, rect, circle, polygon, image, link
  int page = 0;
  double x = 0, y = 0, w = 0, h = 0;  // line: (x, y) to (w, h)
  std::string text;                   // cell/text: the text; rect etc.: the style; image: name
  RGB textColor, drawColor, fillColor;
  double lineWidth = 0;
  double alpha = 1;
  std::string font;  // family and style, as "Helvetica B"
  double size = 0;   // points
};

struct ImageSize {
  int width = 0, height = 0;  // pixels
};

class Writer {
 public:
  explicit Writer(Orientation o = Orientation::Portrait);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // ---- pages ----
  // Appends a page after the last one and makes it current: the footer hook runs on the
  // page being left, the header hook on the new page.
  void AddPage();
  // Makes page n (from 1) current; the cursor stays where it is.
  void SetPage(int n);
  int PageNo() const;
  int PageCount() const;
  double PageWidth() const;
  double PageHeight() const;

  void SetMargins(double left, double top, double right);
  double LeftMargin() const;
  double TopMargin() const;
  double RightMargin() const;
  void SetAutoPageBreak(bool on, double bottomMargin = 0);
  bool AutoPageBreak() const;
  // The y beyond which a cell breaks the page.
  double PageBreakTrigger() const;
  void SetHeader(std::function<void()> f);
  void SetFooter(std::function<void()> f);

  // ---- cursor ----
  double GetX() const;
  double GetY() const;
  void SetX(double x);
  // Also moves x back to the left margin.
  void SetY(double y);
  void SetXY(double x, double y);
  // To the left margin, h lower (h < 0: the height of the last cell).
  void Ln(double h = -1);

  // ---- text ----
  // family Helvetica, Courier or Times (anything else Helvetica); style any of B, I, U.
  void SetFont(std::string_view family, std::string_view style, double sizePt);
  void SetFontSize(double sizePt);
  double FontSizePt() const;
  std::string_view FontFamily() const;
  std::string_view FontStyle() const;
  // Width in mm of Windows-1252 text in the current font and size.
  double StringWidth(std::string_view text);
  // Width in mm of one Windows-1252 byte in the current font and size.
  double CharWidth(unsigned char c);
  // All 256 byte widths at once, valid until the font or size changes.
  const double* CharWidths();
  // The inner padding at a cell's left and right edge (1 mm).
  double CellMargin() const;

  // A cell w wide (0: to the right margin) and h high; border "" none, "1" all sides,
  // or any of "L", "T", "R", "B"; ln 0 right of it, 1 next line, 2 below it; align
  // L, C or R; text centred vertically. A text holding "{nb}" is drawn at close.
  void Cell(double w, double h, std::string_view text, std::string_view border = "", int ln = 0,
            char align = 'L', bool fill = false, std::string_view link = "");
  // Windows-1252 text split into lines no wider than width in the current font: at line
  // feeds, after the last blank that fits, inside a word too wide alone; line feeds at
  // the end dropped.
  std::vector<std::string> SplitLines(std::string_view text, double width);
  // Text wrapped (SplitLines of w less the inner margins) into lines of cells h high.
  void MultiCell(double w, double h, std::string_view text, std::string_view border = "",
                 char align = 'L', bool fill = false);
  // Text with its base line at y.
  void Text(double x, double y, std::string_view text);

  // ---- drawing state ----
  void SetTextColor(int r, int g, int b);
  void SetDrawColor(int r, int g, int b);
  void SetFillColor(int r, int g, int b);
  RGB TextColor() const;
  RGB DrawColor() const;
  RGB FillColor() const;
  void SetLineWidth(double mm);
  double LineWidth() const;
  void SetLineCapRound(bool round);
  // Dash pattern in mm; on 0 draws solid lines again.
  void SetDash(double on, double off);
  // Opacity of fills and strokes, blend mode Normal.
  void SetAlpha(double alpha);
  // Runs f with everything turned by angle degrees anticlockwise about (cx, cy).
  void Rotated(double angle, double cx, double cy, const std::function<void()>& f);

  // ---- shapes ----
  void Line(double x1, double y1, double x2, double y2);
  // style "D" outline, "F" fill, "DF" both.
  void Rect(double x, double y, double w, double h, std::string_view style = "D");
  void Circle(double x, double y, double r, std::string_view style = "F");
  void Polygon(const std::vector<std::pair<double, double>>& points, std::string_view style = "F");
  // A URI link over the rectangle.
  void Link(double x, double y, double w, double h, std::string_view uri);

  // ---- pictures ----
  // Registers PNG ("png") or JPEG ("jpeg") bytes under name, once; the pixel size.
  Result<ImageSize> RegisterImage(const std::string& name, std::string_view bytes,
                                  std::string_view type);
  bool HasImage(const std::string& name) const;
  ImageSize ImageSizeOf(const std::string& name) const;
  void Image(const std::string& name, double x, double y, double w, double h);

  // ---- errors, recording, output ----
  // The first error; every call after it does nothing.
  kel::Err Error() const;
  // Forgets the error (for a refused picture).
  void ClearError();
  void SetRecording(bool on);
  const std::vector<DrawCall>& Calls() const;
  // Closes the document (a blank page when it has none; the last footer; the "{nb}"
  // texts) and gives its bytes, or the first error.
  Result<std::string> Output();

  struct Impl;

 private:
  std::unique_ptr<Impl> d_;
};

}  // namespace kel::platform::pdf
