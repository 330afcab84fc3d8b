#include "internal/platform/picture/picture.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kel::platform::picture {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::filesystem::path kData = std::filesystem::path(KEL_PICTURE_TESTDATA);

// Probe then Decode, as every caller does; never more than a clean error.
void fuzzOne(std::string_view bytes) {
  auto info = Probe(bytes);
  if (!info) return;
  auto img = Decode(bytes);
  if (img) (void)EncodePNG(*img);
}

TEST(Picture, Corpus) {
  struct Case {
    std::string file, format;
    int w, h;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"rgba.png", "png", 4, 3, true},
      {"palette.png", "png", 3, 2, true},
      {"grey16_interlaced.png", "png", 8, 8, true},
      {"wide.png", "png", 7000, 10, false},
      {"truncated.png", "png", 4, 3, false},
      {"two.gif", "gif", 2, 2, true},
      {"short.gif", "", 0, 0, false},
      {"notes.txt", "", 0, 0, false},
      {"empty.bin", "", 0, 0, false},
      {"jpeg_header_only.jpg", "jpeg", 32, 16, false},
  };
  for (const auto& c : cases) {
    const std::string b = readFile(kData / c.file);
    fuzzOne(b);
    auto info = Probe(b);
    if (c.format.empty()) {
      EXPECT_FALSE(info) << c.file;
      continue;
    }
    ASSERT_TRUE(info) << c.file;
    EXPECT_EQ(info->Format, c.format) << c.file;
    EXPECT_EQ(info->Width, c.w) << c.file;
    EXPECT_EQ(info->Height, c.h) << c.file;
    EXPECT_EQ(static_cast<bool>(Decode(b)), c.decodes) << c.file;
  }
  auto grey = Decode(readFile(kData / "grey16_interlaced.png"));
  ASSERT_TRUE(grey);
  // 16-bit samples are linear; libpng gives them sRGB-encoded.
  EXPECT_GT(static_cast<unsigned char>(grey->Pixels[0]), 0x80);
  EXPECT_EQ(grey->Pixels[0], grey->Pixels[1]);
  EXPECT_EQ(static_cast<unsigned char>(grey->Pixels[3]), 255);
  auto gif = Decode(readFile(kData / "two.gif"));
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->Pixels.substr(0, 8), std::string("\xff\x00\x00\xff\x00\x00\xff\xff", 8));
  auto png = EncodePNG(*gif);
  ASSERT_TRUE(png);
  auto back = Decode(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Pixels, gif->Pixels);
  // Every shorter prefix of the files fails cleanly.
  for (const auto& c : cases) {
    const std::string b = readFile(kData / c.file);
    for (size_t n = 0; n < b.size(); ++n) fuzzOne(std::string_view(b).substr(0, n));
  }
}

// A JPEG made here with libjpeg: 16 x 8, progressive or not, RGB or CMYK.
std::string jpeg(bool progressive, bool cmyk) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = 16;
  c.image_height = 8;
  c.input_components = cmyk ? 4 : 3;
  c.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(16 * static_cast<size_t>(c.input_components));
  for (size_t i = 0; i < 16; ++i) {
    if (cmyk) {
      row[i * 4] = 255, row[i * 4 + 1] = 0, row[i * 4 + 2] = 0, row[i * 4 + 3] = 255;
    } else {
      row[i * 3] = 0, row[i * 3 + 1] = 0, row[i * 3 + 2] = 255;
    }
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

TEST(Picture, JPEG) {
  for (bool progressive : {false, true}) {
    auto img = Decode(jpeg(progressive, false));
    ASSERT_TRUE(img) << img.err().Text();
    EXPECT_EQ(img->Width, 16);
    EXPECT_GT(static_cast<unsigned char>(img->Pixels[2]), 240);  // blue
    EXPECT_LT(static_cast<unsigned char>(img->Pixels[0]), 15);
  }
  auto cmyk = Decode(jpeg(false, true));
  ASSERT_TRUE(cmyk) << cmyk.err().Text();
  EXPECT_GT(static_cast<unsigned char>(cmyk->Pixels[0]), 240);  // inverted C at full K: red
  EXPECT_LT(static_cast<unsigned char>(cmyk->Pixels[1]), 15);
  const std::string j = jpeg(true, false);
  EXPECT_FALSE(Decode(j.substr(0, j.size() / 2)));
  EXPECT_FALSE(Decode(j, 10));  // wider than allowed: refused before decoding
}

}  // namespace
}  // namespace kel::platform::picture
