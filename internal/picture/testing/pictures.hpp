// Picture files made for tests: JPEG, PNG and GIF of a given size (smooth or noisy, so
// tests can reach a wanted file size) and WebP-shaped bytes that nothing here decodes.
#pragma once

#include <cstddef>
#include <string>

namespace kel::picture::testing {

// noise 0: a smooth gradient that compresses well; 255: random pixels.
std::string makeJPEG(int width, int height, int quality = 90, int noise = 0);
// A noisy JPEG (quality 90) of about size bytes, padded with comment segments up to it.
std::string makeJPEGOfSize(int width, int height, size_t size);
std::string makePNG(int width, int height, int noise = 0);
// A two-frame GIF (the first frame is width x height).
std::string makeGIF(int width, int height);
// A RIFF WEBP header padded to size bytes.
std::string makeWebP(size_t size, int width = 800, int height = 600);
// A PNG of width x height padded with an ancillary chunk to at least size bytes.
std::string makePNGOfSize(int width, int height, size_t size);

}  // namespace kel::picture::testing
