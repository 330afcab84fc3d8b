// A picture's width and height from its header alone (JPEG start of frame, PNG IHDR,
// the GIF logical screen), so size limits are checked before anything is decoded.
#pragma once

#include <optional>
#include <string_view>

namespace kel::picture {

struct PixelSize {
  int width = 0, height = 0;
};

// None when data is not a JPEG, PNG or GIF or its header is cut short or damaged.
std::optional<PixelSize> headerSize(std::string_view data);

}  // namespace kel::picture
