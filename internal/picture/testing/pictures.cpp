#include "internal/picture/testing/pictures.hpp"

namespace kel::picture::testing {

std::string makeJPEG(int, int, int, int) { return {}; }
std::string makePNG(int, int, int) { return {}; }
std::string makeGIF(int, int) { return {}; }
std::string makeWebP(size_t, int, int) { return {}; }
std::string makePNGOfSize(int, int, size_t) { return {}; }

}  // namespace kel::picture::testing
