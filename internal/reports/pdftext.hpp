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
std::string clip(pdf::Writer& w, std::string_view text, double width);

// (n >> 16) & 255, (n >> 8) & 255, n & 255 of the hexadecimal text; (0, 0, 0) when it is
// none.
pdf::RGB hexColor(std::string_view hex);

// The translated text in lines that fit width; none for an empty text.
std::vector<std::string> splitText(pdf::Writer& w, const Translator& tr, std::string_view text,
                                   double width);

// "DRAFT" across every page made so far.
void watermark(pdf::Writer& w);

}  // namespace kel::reports
