// Pictures: the format and pixel size read from a header alone, so nothing is decoded
// or handed on before its size is known.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::picture {

struct Info {
  std::string Format;  // "png", "jpeg" or "gif"
  int Width = 0, Height = 0;
};

// Reads the header of PNG, JPEG or GIF bytes; an error for anything else or a header
// that is cut short.
Result<Info> Probe(std::string_view bytes);

// 8-bit RGBA pixels, row after row, Width * 4 bytes a row.
struct Image {
  int Width = 0, Height = 0;
  std::string Pixels{};
};

// Decodes PNG (interlaced, 16-bit, palette, grey), JPEG (progressive, CMYK) or the first
// frame of a GIF. Pictures wider or higher than maxSide pixels are refused before
// decoding. Library errors come back as errors; nothing jumps past the caller.
Result<Image> Decode(std::string_view bytes, int maxSide = 6000);
// The image as PNG with default settings.
Result<std::string> EncodePNG(const Image& img);

}  // namespace kel::platform::picture
