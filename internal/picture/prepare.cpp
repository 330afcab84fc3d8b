#include "internal/picture/prepare.hpp"

#include "internal/picture/client.hpp"

namespace kel::picture {

Result<Prepared> downloadPicture(const core::Context&, const Client&, std::string_view) {
  return Err::New("picture download is not built yet");
}

std::string shortErr(const kel::Err&) { return "the site could not be reached"; }

Result<Prepared> preparePicture(std::string_view) {
  return Err::New("picture preparation is not built yet");
}

Image scaleDown(const Image& img, int) { return img; }

Result<std::string> encodeJPEG(const Image&, int) {
  return Err::New("JPEG encoding is not built yet");
}

}  // namespace kel::picture
