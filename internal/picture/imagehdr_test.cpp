/*
 * Checks headerSize on generated pictures, whole and cut short, and on data it cannot read.
 */
#include "internal/picture/imagehdr.hpp"

#include <gtest/gtest.h>

#include "internal/picture/testing/pictures.hpp"

namespace kel::picture {
namespace {

TEST(HeaderSize, ReadsTheThreeFormatsAndRefusesTheRest) {
  const std::string jpeg = picture::testing::makeJPEG(321, 123);
  const std::string png = picture::testing::makePNG(300, 7);
  const std::string gif = picture::testing::makeGIF(17, 250);
  // The PNG and GIF cuts end between the two size fields: the first 20 bytes of a PNG hold the
  // width but not the height, as do the first 8 of a GIF.
  struct {
    std::string data;
    int w, h;  // 0: unreadable
  } cases[] = {
      {jpeg, 321, 123},
      {picture::testing::makeJPEGOfSize(64, 48, 200'000), 64, 48},  // comments before the frame
      {png, 300, 7},
      {gif, 17, 250},
      {jpeg.substr(0, 30), 0, 0},
      {png.substr(0, 20), 0, 0},
      {gif.substr(0, 8), 0, 0},
      {picture::testing::makeWebP(1000), 0, 0},
      {"<html></html>", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto s = headerSize(c.data);
    if (c.w == 0) {
      // Reports the length because the data itself is mostly binary.
      EXPECT_FALSE(s) << c.data.size();
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, c.w);
    EXPECT_EQ(s->height, c.h);
  }
}

}  // namespace
}  // namespace kel::picture
