// The header reader is the platform's; this keeps the package's own name for it.
#include "internal/picture/imagehdr.hpp"

#include "internal/platform/picture/picture.hpp"

namespace kel::picture {

std::optional<PixelSize> headerSize(std::string_view data) {
  auto info = platform::picture::Probe(data);
  if (!info) return std::nullopt;
  return PixelSize{info->Width, info->Height};
}

}  // namespace kel::picture
