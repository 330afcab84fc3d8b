// Text and colour helpers of every PDF painter: the translation of UTF-8 text to the
// core fonts' Windows-1252 bytes, clipping to a width, wrapping, the brand colour and
// the draft mark.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/pdf/pdf.hpp"

namespace kel::reports {

// UTF-8 text to the bytes the core fonts print.
using Translator = std::function<std::string(std::string_view)>;

// Arrows, checks, comparison signs and the minus sign replaced; then Windows-1252,
// "." for anything the code page lacks.
std::string translate(std::string_view utf8);
// The translation as a Translator.
const Translator& textTranslation();

// text (UTF-8) shortened by whole characters until it and "…" fit width in the writer's
// current font; at least one character stays. Unchanged when it fits.
std::string clip(platform::pdf::Writer& w, std::string_view text, double width);

// (n >> 16) & 255, (n >> 8) & 255, n & 255 of the hexadecimal text; (0, 0, 0) when it is
// none.
platform::pdf::RGB hexColor(std::string_view hex);

// The translated text in lines that fit width, wrapped as wrapWords does, a piece too wide
// even alone cut with "…"; none for an empty text.
std::vector<std::string> splitText(platform::pdf::Writer& w, const Translator& tr,
                                   std::string_view text, double width);

// Text already in the code page, in lines of the writer's current font: broken between
// words, and a word too wide for a line after a "." "_" "-" "/" or ":" of it, so that
// sim_01.temperature may go on as temperature, but never inside a run of letters. A line
// break in the text starts a new line. Fits is false when some piece is still wider than
// width; that piece stands whole on its own line.
struct WrappedText {
  std::vector<std::string> Lines{};
  bool Fits = true;
};
WrappedText wrapWords(platform::pdf::Writer& w, std::string_view text, double width);

// Code-page bytes shortened until they and "…" fit width; unchanged when they fit.
std::string clipBytes(platform::pdf::Writer& w, std::string_view text, double width);

// wrapWords of code-page text at size points, and 0.5 points smaller down to floor until
// every piece fits in at most maxLines lines. At the floor what is left over joins the
// last line, and a line still too wide is cut with "…". With maxLines 0 (text of any
// length) the size stays and a piece wider than width is broken instead, losing nothing.
// The writer's font is left at the size returned.
struct FittedText {
  std::vector<std::string> Lines{};
  double Size = 0;
};
FittedText fitWords(platform::pdf::Writer& w, std::string_view family, std::string_view style,
                    std::string_view text, double width, double size, double floor,
                    size_t maxLines);

// "DRAFT" across every page made so far.
void watermark(platform::pdf::Writer& w);

}  // namespace kel::reports
