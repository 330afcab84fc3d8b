/*
 * Turns UTF-8 text into code-page bytes and makes it fit the space a PDF painter has. translate
 * decodes one character at a time and maps it through append; wrapWords, clipBytes and fitWords
 * then measure and cut those bytes, while clip takes and returns UTF-8, so its result still has to
 * be translated. Widths come from the font the writer holds at that moment, so it must be set
 * before a call; only fitWords and watermark set one themselves. splitText chains the steps:
 * translate, wrap, then cut what is still too wide.
 */
#include "internal/reports/pdftext.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace kel::reports {

namespace {

// Decodes one UTF-8 character at s[i]; invalid bytes give U+FFFD and move one byte.
char32_t next(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length. A stray continuation byte such as 0xA9
  // matches no pattern and gets 0, which ends like a sequence cut short by the end of the text.
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cb & 0xC0) != 0x80) {
      // Skips one byte and not n, so the character after a broken sequence survives: C3 41 gives
      // U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    // Six more bits per continuation byte: C3 A9 starts as 3, then 3 * 64 + 0x29 = 0xE9, "é".
    c = (c << 6) | (cb & 0x3F);
  }
  i += static_cast<size_t>(n);
  return c;
}

// The letters Windows-1252 keeps at 0x80-0x9F.
constexpr std::array<std::pair<char32_t, unsigned char>, 27> kHigh = {{
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
}};

constexpr std::array<std::pair<char32_t, const char*>, 12> kReplace = {{
    {0x2192, "->"},
    {0x2190, "<-"},
    {0x2191, "^"},
    {0x2193, "v"},
    {0x2713, "OK"},
    {0x2714, "OK"},
    {0x2717, "X"},
    {0x2264, "<="},
    {0x2265, ">="},
    {0x2260, "!="},
    {0x2212, "-"},
    {0, nullptr},
}};

void append(std::string& out, char32_t c) {
  // The closing entry of kReplace has no text; testing to first keeps U+0000 from matching it and
  // appending a null pointer.
  for (const auto& [from, to] : kReplace)
    if (to && from == c) {
      out += to;
      return;
    }
  // These codes equal their own byte in the code page. 0x80-0x9F is left out because those bytes
  // print other characters; such a code, like U+FFFD, is not in kHigh and ends as ".".
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  for (const auto& [from, to] : kHigh)
    if (from == c) {
      out.push_back(static_cast<char>(to));
      return;
    }
  out.push_back('.');
}

}  // namespace

std::string translate(std::string_view utf8) {
  std::string out;
  // No character grows: a three-byte arrow becomes the two bytes "->", an invalid byte one ".".
  // The input size is therefore always enough.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // ASCII passes unchanged, line breaks included, which wrapWords needs to start new lines.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    append(out, next(utf8, i));
  }
  return out;
}

const Translator& textTranslation() {
  static const Translator tr = [](std::string_view s) { return translate(s); };
  return tr;
}

std::string clip(platform::pdf::Writer& w, std::string_view text, double width) {
  // One pass over the characters: the whole width, and where the longest beginning
  // that still fits with "…" ends (at least one character).
  const double* cws = w.CharWidths();
  const double ell = cws[0x85];
  std::string one;
  double total = 0;
  size_t keepEnd = 0;
  bool keeping = true;
  for (size_t i = 0; i < text.size();) {
    double cw = 0;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      cw = cws[b];
      ++i;
    } else {
      one.clear();
      append(one, next(text, i));
      // A replaced character may print as two bytes, so the widths of all its bytes are added.
      for (char c : one) cw += cws[static_cast<unsigned char>(c)];
    }
    total += cw;
    if (keeping) {
      // With characters 4 wide, "…" 3 and width 10, "abc" keeps "a" (8 + 3 is over 10) and becomes
      // "a…", while "ab" at 8 is returned whole below. keepEnd == 0 lets the first character
      // through at any width.
      if (keepEnd == 0 || total + ell <= width)
        keepEnd = i;
      else
        keeping = false;
    }
  }
  if (total <= width) return std::string(text);
  return std::string(text.substr(0, keepEnd)) + "\u2026";
}

platform::pdf::RGB hexColor(std::string_view hex) {
  // Eight digits fill the 32 bits of n; a ninth would push the first out.
  if (hex.empty() || hex.size() > 8) return {};
  uint32_t n = 0;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return {};
    n = n * 16 + static_cast<uint32_t>(v);
  }
  // Digits count from the right: "1F3A93" gives (31, 58, 147), a short "FFF" gives (0, 15, 255),
  // and of eight digits the first two are dropped.
  return {static_cast<int>((n >> 16) & 255), static_cast<int>((n >> 8) & 255),
          static_cast<int>(n & 255)};
}

std::vector<std::string> splitText(platform::pdf::Writer& w, const Translator& tr,
                                   std::string_view text, double width) {
  if (text.empty()) return {};
  std::vector<std::string> lines = wrapWords(w, tr(text), width).Lines;
  for (auto& l : lines) l = clipBytes(w, l, width);
  return lines;
}

namespace {

bool breaksAfter(char c) { return c == '.' || c == '_' || c == '-' || c == '/' || c == ':'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

WrappedText wrapWords(platform::pdf::Writer& w, std::string_view text, double width) {
  WrappedText out;
  auto fits = [&](std::string_view s) { return w.StringWidth(s) <= width + 1e-9; };
  std::string line;
  auto flush = [&] {
    // An empty line is not pushed, so several line breaks in a row leave no blank line.
    if (!line.empty()) out.Lines.push_back(std::move(line));
    line.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      flush();
      ++i;
      continue;
    }
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !isSpace(text[j]) && text[j] != '\n') ++j;
    const std::string_view word = text.substr(i, j - i);
    i = j;
    const std::string cand = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (fits(cand)) {
      line = cand;
      continue;
    }
    flush();
    if (fits(word)) {
      line = std::string(word);
      continue;
    }
    // Too wide alone: its pieces, each ending at a break point, packed greedily.
    size_t a = 0;
    while (a < word.size()) {
      size_t b = a;
      while (b < word.size() && !breaksAfter(word[b])) ++b;
      if (b < word.size()) ++b;
      const std::string_view piece = word.substr(a, b - a);
      a = b;
      // Pieces join without a space, since they belong to one word: sim_01.temperature is tried as
      // "sim_", "01." and "temperature". The last piece stays in line, so the next word may follow
      // it.
      const std::string joined = line + std::string(piece);
      if (fits(joined)) {
        line = joined;
        continue;
      }
      flush();
      line = std::string(piece);
      if (!fits(piece)) out.Fits = false;
    }
  }
  flush();
  return out;
}

std::string clipBytes(platform::pdf::Writer& w, std::string_view text, double width) {
  if (w.StringWidth(text) <= width) return std::string(text);
  const double ell = w.StringWidth("\x85");
  size_t n = text.size();
  while (n > 1 && w.StringWidth(text.substr(0, n)) + ell > width) --n;
  while (n > 1 && text[n - 1] == ' ') --n;
  return std::string(text.substr(0, n)) + "\x85";
}

FittedText fitWords(platform::pdf::Writer& w, std::string_view family, std::string_view style,
                    std::string_view text, double width, double size, double floor,
                    size_t maxLines) {
  FittedText out;
  WrappedText r;
  if (maxLines == 0) {
    // Text of any length keeps its size and all of its characters: only a piece wider
    // than the whole line is broken where it must be.
    out.Size = size;
    w.SetFont(family, style, size);
    for (auto& l : wrapWords(w, text, width).Lines) {
      while (l.size() > 1 && w.StringWidth(l) > width) {
        // Starting one byte short makes l shrink on each turn, so the loop ends even when a single
        // byte is wider than width.
        size_t n = l.size() - 1;
        while (n > 1 && w.StringWidth(std::string_view(l).substr(0, n)) > width) --n;
        out.Lines.push_back(l.substr(0, n));
        l.erase(0, n);
      }
      out.Lines.push_back(std::move(l));
    }
    return out;
  }
  for (out.Size = size;; out.Size -= 0.5) {
    w.SetFont(family, style, out.Size);
    r = wrapWords(w, text, width);
    const bool few = maxLines == 0 || r.Lines.size() <= maxLines;
    // Tests the next size before taking it, so the size never drops below floor: from 9 with floor
    // 7.5 it tries 9, 8.5, 8 and 7.5. The first size is tried even if it is under floor already.
    if ((r.Fits && few) || out.Size - 0.5 < floor - 1e-9) break;
  }
  out.Lines = std::move(r.Lines);
  if (maxLines > 0 && out.Lines.size() > maxLines) {
    // With maxLines 2 and four lines, the first stays and the other three become one, which
    // clipBytes then cuts in the font the loop left set.
    std::string rest;
    for (size_t k = maxLines - 1; k < out.Lines.size(); ++k)
      rest += (rest.empty() ? "" : " ") + out.Lines[k];
    out.Lines.resize(maxLines - 1);
    out.Lines.push_back(std::move(rest));
  }
  for (auto& l : out.Lines) l = clipBytes(w, l, width);
  return out;
}

void watermark(platform::pdf::Writer& w) {
  // Remembers the current page, as the loop moves through them all; it is 0 or less when there is
  // none to return to.
  const int keep = w.PageNo();
  for (int p = 1; p <= w.PageCount(); ++p) {
    w.SetPage(p);
    w.SetAlpha(0.12);
    w.SetFont("Helvetica", "B", 96);
    w.SetTextColor(200, 30, 30);
    const double cx = w.PageWidth() / 2, cy = w.PageHeight() / 2;
    const double tw = w.StringWidth("DRAFT");
    w.Rotated(35, cx, cy, [&] { w.Text(cx - tw / 2, cy + 12, "DRAFT"); });
    // Opacity and text colour are put back to full and black, but the font stays at 96 points, so
    // painting that follows has to set its own.
    w.SetAlpha(1);
    w.SetTextColor(0, 0, 0);
  }
  if (keep > 0) w.SetPage(keep);
}

}  // namespace kel::reports
