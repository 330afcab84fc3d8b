#include "internal/picture/sniff.hpp"

namespace kel::picture {

std::string sniff(std::string_view) { return "application/octet-stream"; }

std::string_view extensionOf(std::string_view mediaType) {
  for (const auto& t : pictureExtensions)
    if (t.mediaType == mediaType) return t.extension;
  return {};
}

}  // namespace kel::picture
