// Pictures: the format and pixel size read from a header alone, so nothing is decoded
// or handed on before its size is known.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::picture {

struct Info {
  std::string Format;  // "png", "jpeg" or "gif"
  int Width = 0, Height = 0;
};

// Reads the header of PNG, JPEG or GIF bytes; an error for anything else or a header
// that is cut short.
Result<Info> Probe(std::string_view bytes);

}  // namespace kel::picture
