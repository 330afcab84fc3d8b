/*
 * Draws PDF pages through libharu behind a millimetre interface with its origin at the top left,
 * flipping y and scaling to points on the way. Colour, font and line setters just store values; a
 * drawing method passes ready() and then writes to the page's stream the settings that differ from
 * its applied record. The first error stays in err and turns later drawing into no-ops until
 * ClearError. AddPage runs the footer on the page it leaves and the header on the new one. Output
 * closes the document once, fills in the "{nb}" texts and returns the bytes.
 */
#include "internal/platform/pdf/pdf.hpp"

#include <fmt/format.h>
#include <hpdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace kel::platform::pdf {

namespace {

constexpr double kPt = 72.0 / 25.4;  // points per millimetre
// Upright A4 in mm; the constructor swaps the two for landscape.
constexpr double kA4W = 210.0, kA4H = 297.0;

// Names one font face and is the key of the font and width maps. Size and underline stay out,
// since neither changes the libharu font or its per-em widths.
struct fontKey {
  std::string family;  // Helvetica, Courier, Times
  bool bold = false, italic = false;
  // Orders by family, then bold, then italic, as std::map needs; two keys share an entry exactly
  // when the three fields are equal.
  bool operator<(const fontKey& o) const {
    return std::tie(family, bold, italic) < std::tie(o.family, o.bold, o.italic);
  }
};

// Gives the standard PDF font name. The slanted faces of Courier and Helvetica are called Oblique,
// those of Times Italic, and a family that is neither Courier nor Times becomes Helvetica.
std::string baseName(const fontKey& k) {
  if (k.family == "Courier")
    return k.bold && k.italic ? "Courier-BoldOblique"
           : k.bold           ? "Courier-Bold"
           : k.italic         ? "Courier-Oblique"
                              : "Courier";
  if (k.family == "Times")
    return k.bold && k.italic ? "Times-BoldItalic"
           : k.bold           ? "Times-Bold"
           : k.italic         ? "Times-Italic"
                              : "Times-Roman";
  return k.bold && k.italic ? "Helvetica-BoldOblique"
         : k.bold           ? "Helvetica-Bold"
         : k.italic         ? "Helvetica-Oblique"
                            : "Helvetica";
}

// A "{nb}" text, drawn when the page count is known.
struct deferred {
  // Page number counted from 1, like cur. The box, font and colour are copied here because the
  // writer's own will have moved on by the time Output draws the text.
  int page = 0;
  double x = 0, y = 0, w = 0, h = 0;
  std::string text;
  char align = 'L';
  fontKey font;
  double size = 0;
  bool underline = false;
  RGB color;
};

// What was last written into one page's content stream; unknown after a page switch
// or a restored graphics state.
struct applied {
  bool valid = false;
  HPDF_Font font = nullptr;
  double size = -1;
  // No real colour has negative parts, so the first comparison differs and the colour gets
  // written. applyFill relies on this, as it compares fill without looking at valid.
  RGB fill{-1, -1, -1}, stroke{-1, -1, -1};
  double lineWidth = -1;
  double alpha = -1;
  bool round = false;
  double dashOn = 0, dashOff = 0;
};

void HPDF_STDCALL onError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* user);

}  // namespace

// The state behind a Writer, with lengths in mm and font sizes in points. libharu holds this
// object's address as the user pointer of its error handler, so it must stay in place for as long
// as doc lives.
struct Writer::Impl {
  HPDF_Doc doc = nullptr;
  Orientation orient;
  double W = kA4W, H = kA4H;
  std::vector<HPDF_Page> pages;
  int cur = 0;  // 1-based; 0 = none
  double lMargin = 10, tMargin = 10, rMargin = 10, bMargin = 20, cMargin = 1;
  bool autoBreak = true;
  // The cursor is the top left corner of the next cell; lasth is the height of the last Cell,
  // which Ln uses when given a negative step.
  double x = 10, y = 10, lasth = 0;
  std::function<void()> header, footer;
  // True while a header or footer runs; it stops nested hooks and automatic page breaks.
  bool inHookNow = false;

  fontKey font{"Helvetica"};
  bool underline = false;
  double sizePt = 12;
  std::map<fontKey, HPDF_Font> fonts;
  // Glyph widths in 1/1000 em per byte, measured once per font.
  std::map<fontKey, std::array<double, 256>> widths;
  // Shortcut to the current font's entry in widths. Map entries do not move when others are added,
  // so the pointer stays good, but it must be cleared whenever font changes.
  const std::array<double, 256>* lastWidths = nullptr;
  // The current font's widths in mm at the current size.
  std::array<double, 256> scaled{};
  // Together with scaledSize this tells which table and size scaled was filled from, so CharWidths
  // knows when to fill it again.
  const std::array<double, 256>* scaledFrom = nullptr;
  double scaledSize = -1;

  RGB text, draw, fill;
  double lineWidth = 0.2;
  bool round = false;
  double dashOn = 0, dashOff = 0;
  double alpha = 1;
  // One graphics state object per distinct opacity, shared by the pages of the document.
  std::map<double, HPDF_ExtGState> alphas;
  std::vector<applied> state;  // per page

  std::map<std::string, std::pair<HPDF_Image, ImageSize>> images;
  // Texts waiting for the page count, in the order they were drawn; Output works through them.
  std::vector<deferred> later;

  std::string scratch;  // a text with its terminating NUL for libharu
  kel::Err err;
  bool recording = false;
  std::vector<DrawCall> calls;
  // Set by the first Output, so that a second call saves again without repeating the last footer
  // or the deferred texts.
  bool closed = false;

  bool ok() const { return !err && doc; }
  HPDF_Page page() const { return cur > 0 ? pages[static_cast<size_t>(cur - 1)] : nullptr; }
  // Has no guard for cur == 0, unlike page(), so callers must have passed ready() or set cur to an
  // existing page first.
  applied& st() { return state[static_cast<size_t>(cur - 1)]; }
  // Turns a distance from the top edge into PDF points from the bottom edge. On upright A4, 10 mm
  // down is (297 - 10) * 72 / 25.4, about 813.5 points.
  double py(double mm) const { return (H - mm) * kPt; }

  // Keeps an earlier error, which is usually the cause of the later one. If libharu has already
  // reported through onError, its code therefore wins over this text.
  void fail(std::string what) {
    if (!err) err = kel::Err::New("pdf: " + what);
  }
  // libharu's status of the last call; a failure is kept once.
  bool check(HPDF_STATUS s, std::string_view what) {
    if (s != HPDF_OK && !err)
      err = kel::Err::New(fmt::format("pdf: {} failed (0x{:04X})", what, s));
    // False also when this call succeeded but an earlier error is still held.
    return s == HPDF_OK && !err;
  }

  // Asks libharu for each face once and caches the handle. A failure is not cached, but it sets
  // err.
  HPDF_Font fontFor(const fontKey& k) {
    auto it = fonts.find(k);
    if (it != fonts.end()) return it->second;
    HPDF_Font f = HPDF_GetFont(doc, baseName(k).c_str(), "WinAnsiEncoding");
    if (!f) {
      fail("font " + baseName(k));
      return nullptr;
    }
    fonts[k] = f;
    return f;
  }

  // Notes the call with the colours, line width, opacity and font set on the writer at that
  // moment, not those last written to the stream. Bold underlined Helvetica is noted as "Helvetica
  // BU".
  void record(std::string kind, double a, double b, double c, double d, std::string t = {}) {
    if (!recording) return;
    DrawCall call{std::move(kind),
                  cur,
                  a,
                  b,
                  c,
                  d,
                  std::move(t),
                  text,
                  draw,
                  fill,
                  lineWidth,
                  alpha,
                  font.family + " " + (font.bold ? "B" : "") + (font.italic ? "I" : "") +
                      (underline ? "U" : ""),
                  sizePt};
    calls.push_back(std::move(call));
  }

  // Brings the page's stream up to the layer's state.
  void applyStroke() {
    applied& a = st();
    HPDF_Page p = page();
    if (!a.valid || a.stroke != draw) {
      HPDF_Page_SetRGBStroke(p, static_cast<float>(draw.r / 255.0),
                             static_cast<float>(draw.g / 255.0),
                             static_cast<float>(draw.b / 255.0));
      a.stroke = draw;
    }
    if (!a.valid || a.lineWidth != lineWidth) {
      HPDF_Page_SetLineWidth(p, static_cast<float>(lineWidth * kPt));
      a.lineWidth = lineWidth;
    }
    if (!a.valid || a.round != round) {
      HPDF_Page_SetLineCap(p, round ? HPDF_ROUND_END : HPDF_BUTT_END);
      a.round = round;
    }
    if (!a.valid || a.dashOn != dashOn || a.dashOff != dashOff) {
      if (dashOn > 0) {
        // The pattern is in whole points and at least one: 1 mm is 2.83 points and becomes 3,
        // while 0.1 mm would round to 0 and is raised to 1.
        HPDF_UINT16 ptn[2] = {static_cast<HPDF_UINT16>(std::max(1.0, std::round(dashOn * kPt))),
                              static_cast<HPDF_UINT16>(std::max(1.0, std::round(dashOff * kPt)))};
        HPDF_Page_SetDash(p, ptn, 2, 0);
      } else {
        HPDF_Page_SetDash(p, nullptr, 0, 0);
      }
      a.dashOn = dashOn;
      a.dashOff = dashOff;
    }
    applyAlpha();
    // Set last, because the four tests above read it to decide whether the record can be believed.
    a.valid = true;
  }
  void applyFill(const RGB& c) {
    applied& a = st();
    // Goes through applyStroke so that the line settings are really in the stream before valid
    // turns true. Setting the flag here alone would make later strokes trust values that were
    // never written.
    if (!a.valid) applyStroke();
    if (a.fill != c) {
      HPDF_Page_SetRGBFill(page(), static_cast<float>(c.r / 255.0), static_cast<float>(c.g / 255.0),
                           static_cast<float>(c.b / 255.0));
      a.fill = c;
    }
    applyAlpha();
  }
  void applyAlpha() {
    applied& a = st();
    if (a.alpha == alpha) return;
    if (alpha == 1 && a.alpha < 0) {
      a.alpha = 1;
      return;
    }
    // The map is searched by the exact opacity value; a new value gets its own object, used for
    // fills and strokes alike.
    auto it = alphas.find(alpha);
    if (it == alphas.end()) {
      HPDF_ExtGState gs = HPDF_CreateExtGState(doc);
      if (!gs) return fail("opacity");
      HPDF_ExtGState_SetAlphaFill(gs, static_cast<float>(alpha));
      HPDF_ExtGState_SetAlphaStroke(gs, static_cast<float>(alpha));
      HPDF_ExtGState_SetBlendMode(gs, HPDF_BM_NORMAL);
      it = alphas.emplace(alpha, gs).first;
    }
    HPDF_Page_SetExtGState(page(), it->second);
    a.alpha = alpha;
  }

  // The gate for drawing methods. Drawing before the first AddPage is an error that is kept, not a
  // silent skip.
  bool ready() {
    if (!ok()) return false;
    if (cur == 0) {
      fail("no page");
      return false;
    }
    return true;
  }

  // Compares the address of k, not its value: the shortcut serves calls that pass the writer's own
  // font, while a copied key, such as that of a deferred text, goes through the map. Returns null
  // if the font cannot be had.
  const std::array<double, 256>* widthTable(const fontKey& k) {
    // The current font's table is kept until the font changes.
    if (&k == &font && lastWidths) return lastWidths;
    auto it = widths.find(k);
    if (it == widths.end()) {
      HPDF_Font f = fontFor(k);
      if (!f) return nullptr;
      std::array<double, 256> t{};
      for (int c = 0; c < 256; ++c) {
        const HPDF_BYTE b = static_cast<HPDF_BYTE>(c);
        t[static_cast<size_t>(c)] = HPDF_Font_TextWidth(f, &b, 1).width;
      }
      it = widths.emplace(k, t).first;
    }
    if (&k != &font) return &it->second;
    lastWidths = &it->second;
    return lastWidths;
  }

  // Adds up the byte widths and converts to mm, without kerning. A text of 500 units at 12 points
  // is 6 points wide, about 2.12 mm. Without a width table the result is 0.
  double width(std::string_view s, const fontKey& k, double size) {
    if (s.empty()) return 0;
    const std::array<double, 256>* t = widthTable(k);
    if (!t) return 0;
    double sum = 0;
    for (char c : s) sum += (*t)[static_cast<unsigned char>(c)];
    return sum * size / 1000.0 / kPt;
  }

  // Writes text with its base line at (x, y) mm.
  void textAt(double tx, double ty, std::string_view s, const fontKey& k, double size, bool ul,
              const RGB& color) {
    HPDF_Font f = fontFor(k);
    if (!f || s.empty()) return;
    // Colour and opacity go in before BeginText, since libharu takes an extended graphics state
    // only outside a text object.
    applyFill(color);
    applied& a = st();
    HPDF_Page p = page();
    HPDF_Page_BeginText(p);
    // Font and size outlast the text object, so a run of texts in one font writes them once per
    // page.
    if (a.font != f || a.size != size) {
      HPDF_Page_SetFontAndSize(p, f, static_cast<float>(size));
      a.font = f;
      a.size = size;
    }
    // A string_view need not end in a NUL, which TextOut relies on.
    scratch.assign(s);
    HPDF_Page_TextOut(p, static_cast<float>(tx * kPt), static_cast<float>(py(ty)), scratch.c_str());
    HPDF_Page_EndText(p);
    if (ul) {
      const double w = width(s, k, size);
      // In thousandths of the size: the line starts 100 below the base line and is 50 thick. At 10
      // points that is 1 point down and half a point thick. The height is passed negative so the
      // bar grows downwards.
      const double up = -100.0 / 1000.0 * size / kPt, ut = 50.0 / 1000.0 * size / kPt;
      HPDF_Page_Rectangle(p, static_cast<float>(tx * kPt), static_cast<float>(py(ty - up)),
                          static_cast<float>(w * kPt), static_cast<float>(-ut * kPt));
      HPDF_Page_Fill(p);
    }
  }

  void newPage() {
    HPDF_Page p = HPDF_AddPage(doc);
    if (!p) return fail("add page");
    if (!check(HPDF_Page_SetSize(
                   p, HPDF_PAGE_SIZE_A4,
                   orient == Orientation::Landscape ? HPDF_PAGE_LANDSCAPE : HPDF_PAGE_PORTRAIT),
               "page size"))
      return;
    // Reached only when the size was set, so pages and state grow together and share their index.
    // The new page goes to the end and becomes the current one, whichever was selected before.
    pages.push_back(p);
    state.emplace_back();
    cur = static_cast<int>(pages.size());
  }

  // Runs a hook with the drawing state kept around it.
  void hook(const std::function<void()>& f) {
    // An AddPage made from inside a hook still adds the page but runs no header or footer, which
    // keeps hooks from calling themselves without end.
    if (!f || inHookNow) return;
    const fontKey fk = font;
    const bool ul = underline;
    const double sz = sizePt, lw = lineWidth;
    const RGB t = text, dr = draw, fl = fill;
    inHookNow = true;
    f();
    inHookNow = false;
    // The cursor is not put back, so what follows a header goes on from where the header left it.
    font = fk;
    // The hook may have left the shortcut on the table of its own font.
    lastWidths = nullptr;
    underline = ul;
    sizePt = sz;
    lineWidth = lw;
    text = t;
    draw = dr;
    fill = fl;
  }
};

namespace {
// libharu calls this on its errors, which is why most drawing calls here do not look at their
// return value.
void HPDF_STDCALL onError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* user) {
  auto* d = static_cast<Writer::Impl*>(user);
  if (errorNo == HPDF_STREAM_EOF) return;  // the end of a complete read
  if (!d->err)
    d->err =
        kel::Err::New(fmt::format("pdf: libharu error 0x{:04X} (detail {})", errorNo, detailNo));
}
}  // namespace

Writer::Writer(Orientation o) : d_(std::make_unique<Impl>()) {
  d_->orient = o;
  if (o == Orientation::Landscape) std::swap(d_->W, d_->H);
  // Impl already exists here, so an error during HPDF_New itself has somewhere to go.
  d_->doc = HPDF_New(onError, d_.get());
  if (!d_->doc) {
    d_->fail("cannot make a document");
    return;
  }
  HPDF_SetCompressionMode(d_->doc, HPDF_COMP_ALL);
  d_->bMargin = 20;
}

Writer::~Writer() {
  // The document goes first, while Impl, which its error handler points to, is still alive.
  if (d_->doc) HPDF_Free(d_->doc);
}

// ---- pages ----

void Writer::AddPage() {
  if (!d_->ok()) return;
  if (d_->cur > 0) d_->hook(d_->footer);
  // The footer can fail too, and no page is added after that.
  if (!d_->ok()) return;
  d_->newPage();
  if (!d_->ok()) return;
  // Set before the header runs, so the header starts at the top left margins and may move the
  // cursor on.
  d_->x = d_->lMargin;
  d_->y = d_->tMargin;
  d_->hook(d_->header);
}

// Pages count from 1 and must exist; any other number becomes the kept error. The cursor stays
// where it was.
void Writer::SetPage(int n) {
  if (!d_->ok()) return;
  if (n < 1 || n > static_cast<int>(d_->pages.size()))
    return d_->fail(fmt::format("no page {}", n));
  if (n != d_->cur) {
    d_->cur = n;
    // Makes the next drawing write the line settings and the font again. The remembered fill and
    // opacity stay, as they belong to this page's own stream.
    d_->st().valid = false;
    d_->st().font = nullptr;
  }
}

int Writer::PageNo() const { return d_->cur; }
int Writer::PageCount() const { return static_cast<int>(d_->pages.size()); }
double Writer::PageWidth() const { return d_->W; }
double Writer::PageHeight() const { return d_->H; }

void Writer::SetMargins(double left, double top, double right) {
  d_->lMargin = left;
  d_->tMargin = top;
  d_->rMargin = right;
}
double Writer::LeftMargin() const { return d_->lMargin; }
double Writer::TopMargin() const { return d_->tMargin; }
double Writer::RightMargin() const { return d_->rMargin; }
void Writer::SetAutoPageBreak(bool on, double bottomMargin) {
  d_->autoBreak = on;
  d_->bMargin = bottomMargin;
}
bool Writer::AutoPageBreak() const { return d_->autoBreak; }
// With the default margin on upright A4 this is 297 - 20 = 277 mm.
double Writer::PageBreakTrigger() const { return d_->H - d_->bMargin; }
void Writer::SetHeader(std::function<void()> f) { d_->header = std::move(f); }
void Writer::SetFooter(std::function<void()> f) { d_->footer = std::move(f); }

// ---- cursor ----

double Writer::GetX() const { return d_->x; }
double Writer::GetY() const { return d_->y; }
void Writer::SetX(double x) { d_->x = x; }
// Also returns x to the left margin, so a SetX made before it is lost; SetXY sets both.
void Writer::SetY(double y) {
  d_->x = d_->lMargin;
  d_->y = y;
}
void Writer::SetXY(double x, double y) {
  d_->y = y;
  d_->x = x;
}
// A negative h steps down by the height of the last Cell, while 0 only returns to the left margin.
void Writer::Ln(double h) {
  d_->x = d_->lMargin;
  d_->y += h < 0 ? d_->lasth : h;
}

// ---- text ----

void Writer::SetFont(std::string_view family, std::string_view style, double sizePt) {
  fontKey k;
  // Two spellings each of Courier and Times are recognised; any other name gives Helvetica without
  // an error.
  k.family = family == "Courier" || family == "courier" ? "Courier"
             : family == "Times" || family == "times"   ? "Times"
                                                        : "Helvetica";
  k.bold = style.find('B') != std::string_view::npos;
  k.italic = style.find('I') != std::string_view::npos;
  // A change of size or underline alone keeps the width table, which is per em.
  if (k.family != d_->font.family || k.bold != d_->font.bold || k.italic != d_->font.italic)
    d_->lastWidths = nullptr;
  d_->font = k;
  d_->underline = style.find('U') != std::string_view::npos;
  d_->sizePt = sizePt;
}
void Writer::SetFontSize(double sizePt) { d_->sizePt = sizePt; }
double Writer::FontSizePt() const { return d_->sizePt; }
// The view points into the current font's own string, so copy it if it must outlast the next
// SetFont.
std::string_view Writer::FontFamily() const { return d_->font.family; }
// Bold counts 1 and italic 2, so both give index 3, "BI". Underline is not reported.
std::string_view Writer::FontStyle() const {
  static const char* styles[] = {"", "B", "I", "BI"};
  return styles[(d_->font.bold ? 1 : 0) + (d_->font.italic ? 2 : 0)];
}
double Writer::StringWidth(std::string_view text) {
  if (!d_->ok()) return 0;
  return d_->width(text, d_->font, d_->sizePt);
}
double Writer::CharWidth(unsigned char c) { return CharWidths()[c]; }

// Returns 256 widths in mm, indexed by byte, in a buffer the Writer owns. A call after a change of
// font or size overwrites it, and without a usable font the widths are 0.
const double* Writer::CharWidths() {
  Impl& d = *d_;
  const std::array<double, 256>* t = d.ok() ? d.widthTable(d.font) : nullptr;
  if (t != d.scaledFrom || d.sizePt != d.scaledSize) {
    for (size_t c = 0; c < 256; ++c) d.scaled[c] = t ? (*t)[c] * d.sizePt / 1000.0 / kPt : 0;
    d.scaledFrom = t;
    d.scaledSize = d.sizePt;
  }
  return d.scaled.data();
}

double Writer::CellMargin() const { return d_->cMargin; }

// Draws background and frame first, then the text on top, and moves the cursor last. A width of 0
// reaches to the right margin.
void Writer::Cell(double w, double h, std::string_view text, std::string_view border, int ln,
                  char align, bool fill, std::string_view link) {
  Impl& d = *d_;
  if (!d.ready()) return;
  // With the limit at 277, a cell 10 high still fits at y = 267 but breaks at 268. Hooks are
  // exempt, since a footer normally draws below the limit.
  if (d.autoBreak && !d.inHookNow && d.y + h > PageBreakTrigger()) {
    // AddPage returns x to the left margin; putting it back keeps a table cell in its column.
    const double x0 = d.x;
    AddPage();
    if (!d.ok()) return;
    d.x = x0;
  }
  if (w == 0) w = d.W - d.rMargin - d.x;
  // Tested here as well as in record, so the text is copied only while recording. It comes after
  // the break, so the noted page and y are the final ones.
  if (d.recording) d.record("cell", d.x, d.y, w, h, std::string(text));
  HPDF_Page p = d.page();
  const bool all = border == "1";
  // Colours are applied before the rectangle is added, since libharu refuses to change them while
  // a path is open.
  if (fill || all) {
    if (fill) d.applyFill(d.fill);
    if (all) d.applyStroke();
    HPDF_Page_Rectangle(p, static_cast<float>(d.x * kPt), static_cast<float>(d.py(d.y + h)),
                        static_cast<float>(w * kPt), static_cast<float>(h * kPt));
    if (fill && all)
      HPDF_Page_FillStroke(p);
    else if (fill)
      HPDF_Page_Fill(p);
    else
      HPDF_Page_Stroke(p);
  }
  // Any border other than "1" is read as letters, each drawing its own side; "LB" gives the left
  // and bottom edges.
  if (!all && !border.empty()) {
    d.applyStroke();
    auto edge = [&](double x1, double y1, double x2, double y2) {
      HPDF_Page_MoveTo(p, static_cast<float>(x1 * kPt), static_cast<float>(d.py(y1)));
      HPDF_Page_LineTo(p, static_cast<float>(x2 * kPt), static_cast<float>(d.py(y2)));
      HPDF_Page_Stroke(p);
    };
    if (border.find('L') != std::string_view::npos) edge(d.x, d.y, d.x, d.y + h);
    if (border.find('T') != std::string_view::npos) edge(d.x, d.y, d.x + w, d.y);
    if (border.find('R') != std::string_view::npos) edge(d.x + w, d.y, d.x + w, d.y + h);
    if (border.find('B') != std::string_view::npos) edge(d.x, d.y + h, d.x + w, d.y + h);
  }
  if (!text.empty()) {
    // The base line lies below the middle by 0.3 of the font size. With y = 20, h = 10 and 12
    // points it is 20 + 5 + 1.27 = 26.27 mm.
    const double base = d.y + 0.5 * h + 0.3 * (d.sizePt / kPt);
    // The width of such a text is unknown until the page count is, so alignment waits for Output
    // as well.
    if (text.find("{nb}") != std::string_view::npos) {
      d.later.push_back(deferred{d.cur, d.x, d.y, w, h, std::string(text), align, d.font, d.sizePt,
                                 d.underline, d.text});
    } else {
      const double sw = d.width(text, d.font, d.sizePt);
      double dx = d.cMargin;
      if (align == 'R')
        dx = w - d.cMargin - sw;
      else if (align == 'C')
        dx = (w - sw) / 2;
      d.textAt(d.x + dx, base, text, d.font, d.sizePt, d.underline, d.text);
    }
  }
  if (!link.empty()) Link(d.x, d.y, w, h, link);
  d.lasth = h;
  // An ln of 1 goes to the start of the next line, 2 goes down but keeps x, and 0 goes to the
  // right end of the cell.
  if (ln > 0) {
    d.y += h;
    if (ln == 1) d.x = d.lMargin;
  } else {
    d.x += w;
  }
}

// Breaks at line feeds and, where a line grows wider than width, at its last space. If five
// characters fit, "abc defg" gives "abc" and "defg", and "abcdefg" gives "abcde" and "fg".
// Trailing line breaks are dropped but inner empty lines are kept.
std::vector<std::string> Writer::SplitLines(std::string_view text, double width) {
  Impl& d = *d_;
  std::vector<std::string> lines;
  if (!d.ok()) return lines;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return lines;
  const std::array<double, 256>* table = d.widthTable(d.font);
  if (!table) return lines;
  double cw[256];
  for (int c = 0; c < 256; ++c) cw[c] = (*table)[static_cast<size_t>(c)] * d.sizePt / 1000.0 / kPt;
  size_t i = 0, start = 0, lastSpace = std::string_view::npos;
  double w = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      std::string_view l = text.substr(start, i - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      lines.emplace_back(l);
      start = ++i;
      lastSpace = std::string_view::npos;
      w = 0;
      continue;
    }
    if (c == ' ') lastSpace = i;
    w += cw[c];
    // A character that alone is too wide is still taken when it is the first of its line;
    // otherwise the loop would never move on.
    if (w > width && i > start) {
      if (lastSpace != std::string_view::npos && lastSpace > start) {
        lines.emplace_back(text.substr(start, lastSpace - start));
        // The space at the break is dropped, and the characters after it are measured again for
        // the new line.
        i = start = lastSpace + 1;
      } else {
        lines.emplace_back(text.substr(start, i - start));
        start = i;
      }
      lastSpace = std::string_view::npos;
      w = 0;
      continue;
    }
    ++i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Puts each wrapped line in its own Cell, so page breaks can fall between lines and a frame or
// fill applies per line. The cursor ends at the left margin below the last line.
void Writer::MultiCell(double w, double h, std::string_view text, std::string_view border,
                       char align, bool fill) {
  Impl& d = *d_;
  if (!d.ready()) return;
  if (w == 0) w = d.W - d.rMargin - d.x;
  const double x0 = d.x;
  // Wraps to the width inside the cell margins on both sides, to match how Cell places its text.
  for (const auto& l : SplitLines(text, w - 2 * d.cMargin)) {
    d.x = x0;
    Cell(w, h, l, border, 2, align, fill);
    if (!d.ok()) return;
  }
  d.x = d.lMargin;
}

// Here y is the base line, not the top of a box as in Cell, and the cursor does not move.
void Writer::Text(double x, double y, std::string_view text) {
  if (!d_->ready()) return;
  d_->record("text", x, y, 0, 0, std::string(text));
  d_->textAt(x, y, text, d_->font, d_->sizePt, d_->underline, d_->text);
}

// ---- drawing state ----

void Writer::SetTextColor(int r, int g, int b) { d_->text = {r, g, b}; }
void Writer::SetDrawColor(int r, int g, int b) { d_->draw = {r, g, b}; }
void Writer::SetFillColor(int r, int g, int b) { d_->fill = {r, g, b}; }
RGB Writer::TextColor() const { return d_->text; }
RGB Writer::DrawColor() const { return d_->draw; }
RGB Writer::FillColor() const { return d_->fill; }
void Writer::SetLineWidth(double mm) { d_->lineWidth = mm; }
double Writer::LineWidth() const { return d_->lineWidth; }
void Writer::SetLineCapRound(bool round) { d_->round = round; }
// An on length of 0 or less means a solid line, and off is then cleared too.
void Writer::SetDash(double on, double off) {
  d_->dashOn = on > 0 ? on : 0;
  d_->dashOff = on > 0 ? off : 0;
}
void Writer::SetAlpha(double alpha) { d_->alpha = std::clamp(alpha, 0.0, 1.0); }

// Turns what f draws by angle degrees around (cx, cy), counter-clockwise for positive values since
// PDF's y axis points up.
void Writer::Rotated(double angle, double cx, double cy, const std::function<void()>& f) {
  Impl& d = *d_;
  if (!d.ready()) return;
  HPDF_Page p = d.page();
  HPDF_Page_GSave(p);
  const double a = angle * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
  const double X = cx * kPt, Y = d.py(cy);
  // The last two numbers shift the turned plane so that the centre maps onto itself.
  HPDF_Page_Concat(p, static_cast<float>(c), static_cast<float>(s), static_cast<float>(-s),
                   static_cast<float>(c), static_cast<float>(X - X * c + Y * s),
                   static_cast<float>(Y - X * s - Y * c));
  const int page = d.cur;
  f();
  if (!d.ok()) return;
  // f may have added or selected another page, and the restore has to go to the page that got the
  // save.
  d.cur = page;
  HPDF_Page_GRestore(d.page());
  // The restore undid the colours, line settings and font that f wrote, so the record of them no
  // longer holds.
  d.st() = applied{};
}

// ---- shapes ----

namespace {
// Any style other than "F", "DF" or "FD" only strokes the path.
void paint(HPDF_Page p, std::string_view style) {
  if (style == "F")
    HPDF_Page_Fill(p);
  else if (style == "DF" || style == "FD")
    HPDF_Page_FillStroke(p);
  else
    HPDF_Page_Stroke(p);
}
}  // namespace

void Writer::Line(double x1, double y1, double x2, double y2) {
  Impl& d = *d_;
  if (!d.ready()) return;
  d.record("line", x1, y1, x2, y2);
  d.applyStroke();
  HPDF_Page p = d.page();
  HPDF_Page_MoveTo(p, static_cast<float>(x1 * kPt), static_cast<float>(d.py(y1)));
  HPDF_Page_LineTo(p, static_cast<float>(x2 * kPt), static_cast<float>(d.py(y2)));
  HPDF_Page_Stroke(p);
}

void Writer::Rect(double x, double y, double w, double h, std::string_view style) {
  Impl& d = *d_;
  if (!d.ready()) return;
  d.record("rect", x, y, w, h, std::string(style));
  if (style != "F") d.applyStroke();
  if (style != "D") d.applyFill(d.fill);
  HPDF_Page p = d.page();
  // PDF places a rectangle by its lower left corner, hence y + h.
  HPDF_Page_Rectangle(p, static_cast<float>(x * kPt), static_cast<float>(d.py(y + h)),
                      static_cast<float>(w * kPt), static_cast<float>(h * kPt));
  paint(p, style);
}

void Writer::Circle(double x, double y, double r, std::string_view style) {
  Impl& d = *d_;
  if (!d.ready()) return;
  d.record("circle", x, y, r, r, std::string(style));
  if (style != "F") d.applyStroke();
  if (style != "D") d.applyFill(d.fill);
  HPDF_Page p = d.page();
  HPDF_Page_Circle(p, static_cast<float>(x * kPt), static_cast<float>(d.py(y)),
                   static_cast<float>(r * kPt));
  paint(p, style);
}

// Fewer than two points draw nothing and raise no error. The recorded call holds the first point
// and the number of points, not the whole outline.
void Writer::Polygon(const std::vector<std::pair<double, double>>& points, std::string_view style) {
  Impl& d = *d_;
  if (!d.ready() || points.size() < 2) return;
  d.record("polygon", points[0].first, points[0].second, static_cast<double>(points.size()), 0,
           std::string(style));
  if (style != "F") d.applyStroke();
  if (style != "D") d.applyFill(d.fill);
  HPDF_Page p = d.page();
  HPDF_Page_MoveTo(p, static_cast<float>(points[0].first * kPt),
                   static_cast<float>(d.py(points[0].second)));
  for (size_t i = 1; i < points.size(); ++i)
    HPDF_Page_LineTo(p, static_cast<float>(points[i].first * kPt),
                     static_cast<float>(d.py(points[i].second)));
  HPDF_Page_ClosePath(p);
  paint(p, style);
}

// The clickable area is an annotation on the page, not part of its stream, so no colour or line
// state is applied. Cell passes its box here, so a linked cell records a "link" call too.
void Writer::Link(double x, double y, double w, double h, std::string_view uri) {
  Impl& d = *d_;
  if (!d.ready() || uri.empty()) return;
  d.record("link", x, y, w, h, std::string(uri));
  HPDF_Rect r{static_cast<float>(x * kPt), static_cast<float>(d.py(y + h)),
              static_cast<float>((x + w) * kPt), static_cast<float>(d.py(y))};
  std::string u(uri);
  HPDF_Annotation a = HPDF_Page_CreateURILinkAnnot(d.page(), r, u.c_str());
  if (a) HPDF_LinkAnnot_SetBorderStyle(a, 0, 0, 0);
}

// ---- pictures ----

Result<ImageSize> Writer::RegisterImage(const std::string& name, std::string_view bytes,
                                        std::string_view type) {
  Impl& d = *d_;
  // A known name returns its stored size without looking at the new bytes, so one name stands for
  // one picture throughout the document.
  if (auto it = d.images.find(name); it != d.images.end()) return it->second.second;
  if (!d.ok()) return d.err ? d.err : kel::Err::New("pdf: no document");
  // libharu takes the length as a 32-bit number, which the cast below depends on. This refusal and
  // that of an unknown type are returned without being kept in err.
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return kel::Err::New("pdf: empty picture");
  const auto* buf = reinterpret_cast<const HPDF_BYTE*>(bytes.data());
  const auto n = static_cast<HPDF_UINT>(bytes.size());
  HPDF_Image img = nullptr;
  if (type == "png")
    img = HPDF_LoadPngImageFromMem(d.doc, buf, n);
  else if (type == "jpeg")
    img = HPDF_LoadJpegImageFromMem(d.doc, buf, n);
  else
    return kel::Err::New("pdf: pictures are PNG or JPEG");
  // Unlike those, a picture that fails to load leaves its error in the writer, and drawing stops
  // until ClearError.
  if (!img || d.err) {
    if (!d.err) d.fail("cannot read the picture");
    return d.err;
  }
  ImageSize sz{static_cast<int>(HPDF_Image_GetWidth(img)),
               static_cast<int>(HPDF_Image_GetHeight(img))};
  d.images[name] = {img, sz};
  return sz;
}

bool Writer::HasImage(const std::string& name) const { return d_->images.contains(name); }

ImageSize Writer::ImageSizeOf(const std::string& name) const {
  auto it = d_->images.find(name);
  return it == d_->images.end() ? ImageSize{} : it->second.second;
}

// The name must have been registered; an unknown one becomes the kept error. The picture is
// stretched to w by h, with (x, y) as its top left corner.
void Writer::Image(const std::string& name, double x, double y, double w, double h) {
  Impl& d = *d_;
  if (!d.ready()) return;
  auto it = d.images.find(name);
  if (it == d.images.end()) return d.fail("no picture " + name);
  d.record("image", x, y, w, h, name);
  // Opacity affects pictures, whereas colours and line settings do not, so nothing else is brought
  // up to date.
  d.applyAlpha();
  HPDF_Page_DrawImage(d.page(), it->second.first, static_cast<float>(x * kPt),
                      static_cast<float>(d.py(y + h)), static_cast<float>(w * kPt),
                      static_cast<float>(h * kPt));
}

// ---- errors, recording, output ----

kel::Err Writer::Error() const { return d_->err; }

// Both sides must be cleared: libharu keeps an error state of its own and goes on refusing calls
// until it is reset.
void Writer::ClearError() {
  d_->err = {};
  if (d_->doc) HPDF_ResetError(d_->doc);
}

void Writer::SetRecording(bool on) { d_->recording = on; }
const std::vector<DrawCall>& Writer::Calls() const { return d_->calls; }

Result<std::string> Writer::Output() {
  Impl& d = *d_;
  if (!d.ok()) return d.err ? d.err : kel::Err::New("pdf: no document");
  if (!d.closed) {
    d.closed = true;
    // A document without pages gets one blank page, with neither header nor footer.
    if (d.pages.empty()) {
      d.newPage();
    } else {
      d.cur = static_cast<int>(d.pages.size());
      // The last page has had no AddPage after it to run its footer. This must come before the
      // loop below, as the footer may itself add "{nb}" texts.
      d.hook(d.footer);
    }
    const std::string nb = std::to_string(d.pages.size());
    for (const auto& t : d.later) {
      if (!d.ok()) break;
      d.cur = t.page;
      d.st() = applied{};
      std::string s = t.text;
      // The search resumes behind the inserted digits. In "Page 1/{nb}" with 12 pages the mark is
      // at 7 and the search goes on from 9.
      for (size_t at = s.find("{nb}"); at != std::string::npos; at = s.find("{nb}", at + nb.size()))
        s.replace(at, 4, nb);
      // Measured after the replacement, so right and centred texts line up with the real number.
      const double sw = d.width(s, t.font, t.size);
      double dx = d.cMargin;
      if (t.align == 'R')
        dx = t.w - d.cMargin - sw;
      else if (t.align == 'C')
        dx = (t.w - sw) / 2;
      d.alpha = 1;
      d.textAt(t.x + dx, t.y + 0.5 * t.h + 0.3 * (t.size / kPt), s, t.font, t.size, t.underline,
               t.color);
    }
  }
  if (!d.ok()) return d.err;
  if (!d.check(HPDF_SaveToStream(d.doc), "save")) return d.err;
  HPDF_UINT32 size = HPDF_GetStreamSize(d.doc);
  std::string out(size, '\0');
  HPDF_UINT32 got = size;
  HPDF_STATUS s = HPDF_ReadFromStream(d.doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
  // Reaching the end of the stream is the normal outcome of reading it whole; onError lets the
  // same code pass.
  if (s != HPDF_OK && s != HPDF_STREAM_EOF) {
    d.check(s, "read");
    return d.err;
  }
  if (d.err) return d.err;
  // The read sets got to the number of bytes it delivered, which may be less than was asked for.
  out.resize(got);
  HPDF_ResetStream(d.doc);
  return out;
}

}  // namespace kel::platform::pdf
