// Downloading a picture from an address and preparing a file for the page assets:
// type by content, pixel limits read before decoding, shrinking to at most 2 MiB, and a
// small JPEG preview for the model to look at.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/picture/picture.hpp"

namespace kel::picture {

class Client;

inline constexpr size_t kMaxDownload = 25u << 20;  // 26,214,400 bytes
inline constexpr int kMaxSide = 12000;
inline constexpr long long kMaxPixels = 40'000'000;
inline constexpr int kMinWidth = 120, kMinHeight = 90;
inline constexpr size_t kMaxStored = 2u << 20;  // 2,097,152 bytes
inline constexpr int kPreviewSide = 400;
inline constexpr size_t kMaxRawPreview = 409'600;

struct Prepared {
  std::string picture;    // at most kMaxStored bytes
  std::string preview;    // a JPEG of at most 400 pixels a side; may be empty
  std::string extension;  // of pictureExtensions, with the leading "."
};

// Trims and checks the address (https with a host), GETs it through client (the
// downloadClient) with Accept "image/*", reads up to 25 MiB and prepares the bytes.
// Errors are the texts for the model ("could not download it (...)", "the site answered
// 404", ...).
Result<Prepared> downloadPicture(const core::Context& ctx, const Client& client,
                                 std::string_view address);

// The short reason of a failed request: "the site did not answer in time", "that
// address is inside a private network" or "the site could not be reached".
std::string shortErr(const kel::Err& err);

// Checks type and pixel limits, decodes (JPEG, PNG, the first frame of a GIF), shrinks a
// file over 2 MiB to a JPEG, and makes the preview. A file that does not decode (WebP)
// stays as it is, with itself as preview when small. Decodes of pictures over 4,000,000
// pixels run at most 2 at a time in the process.
Result<Prepared> preparePicture(std::string_view bytes);

// An image whose longer side is at most max pixels (max >= 1): the image itself when it
// fits, else a box-filtered copy sampling at most 4 x 4 source pixels per target pixel.
// Pixels are read and written as premultiplied RGBA (the same for opaque pictures).
platform::picture::Image scaleDown(const platform::picture::Image& img, int max);

// A baseline JPEG of the image's colour channels at quality 1 to 100 (alpha is
// ignored, so premultiplied pixels come out on black).
Result<std::string> encodeJPEG(const platform::picture::Image& img, int quality);

namespace detail {
// The most decodes over 4,000,000 pixels that ran at once since the last reset (tests).
int largeDecodePeak();
void resetLargeDecodePeak();
}  // namespace detail

}  // namespace kel::picture
