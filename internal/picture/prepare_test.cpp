/*
 * Runs preparePicture on pictures built in memory and judges the result by its bytes, its sniffed
 * type and the size read back from its header. Refusals are compared by their whole error text, so
 * rewording a message in the code fails these cases. scaleDown and encodeJPEG are also called
 * directly on raw RGBA images, where single pixel values can be worked out by hand. The test of
 * parallel decodes reads a peak counter shared by the whole process and so has to reset it first.
 */
#include "internal/picture/prepare.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/picture/guard.hpp"
#include "internal/picture/imagehdr.hpp"
#include "internal/picture/sniff.hpp"
#include "internal/picture/testing/pictures.hpp"

namespace kel::picture {
namespace {

namespace fake = picture::testing;

// A PNG signature and IHDR with no pixel data: only the header can be read.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  // The explicit length of 16 keeps the zero bytes, at which a plain C string would end: 8 bytes
  // of signature, the chunk length 13 in 4 bytes, and the 4 letters of IHDR.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width, then height, high byte first as PNG stores them: 12001 is 0x2EE1 and goes out as 00 00
  // 2E E1.
  for (uint32_t v : {w, h})
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xFF);
  // The rest of IHDR (bit depth 8, colour type 6, three zero fields) and 4 zero bytes in the place
  // of the checksum. The cases built on this need headerSize to give the size without verifying
  // that checksum.
  s += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return s;
}

// An unreadable header gives -1 x -1, which no expected size equals, so the comparison fails with
// a visible value and no empty result is dereferenced.
PixelSize sizeOf(const std::string& bytes) {
  auto s = headerSize(bytes);
  return s ? *s : PixelSize{-1, -1};
}

// Each limit is broken on its own where possible: 119x500 fails by width and 500x89 by height.
// 8000x5001 has both sides under 12000 but 40,008,000 pixels. 12001x10 is both too wide and too
// low, and its text fixes the order: the upper limits are tested before the lower ones.
TEST(PreparePicture, RefusesByTypeAndSize) {
  struct {
    std::string name, bytes, err;
  } cases[] = {
      {"web page", "<!DOCTYPE html><html><body>pump</body></html>",
       "that address is not a picture (text/html; charset=utf-8); give the picture's own "
       "address, not the page"},
      {"plain text", "just words",
       "that address is not a picture (text/plain; charset=utf-8); give the picture's own "
       "address, not the page"},
      {"bmp", "BM\0\0\0\0\0\0",
       "that address is not a picture (image/bmp); give the picture's "
       "own address, not the page"},
      {"narrow", fake::makePNG(119, 500), "the picture is too small (119x500)"},
      {"low", fake::makeJPEG(500, 89), "the picture is too small (500x89)"},
      {"low gif", fake::makeGIF(200, 80), "the picture is too small (200x80)"},
      // A real picture, refused by its header before it is decoded (decoding it would
      // have found it too small).
      {"wide", fake::makePNG(12001, 10),
       "the picture is too large (12001x10); use one up to 12000 pixels on a side"},
      {"high", pngHeaderOnly(10, 12001),
       "the picture is too large (10x12001); use one up to 12000 pixels on a side"},
      {"too many pixels", pngHeaderOnly(8000, 5001),
       "the picture is too large (8000x5001); use one up to 12000 pixels on a side"},
      {"large webp", fake::makeWebP(3u << 20),
       "the picture is larger than 2 MB and could not be made smaller"},
  };
  for (const auto& c : cases) {
    auto r = preparePicture(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.err().Text(), c.err) << c.name;
  }
}

// Previews keep the proportions with the longer side at 400, so 1000x800 gives 400x320, while
// 300x200 already fits and keeps its size. The last case sets the storage limit as inclusive: a
// file of exactly 2,097,152 bytes is not re-encoded.
TEST(PreparePicture, SmallFilesStayByteForByteWithAJPEGPreview) {
  struct {
    std::string name, bytes, ext;
    PixelSize preview;
  } cases[] = {
      {"least size", fake::makePNG(120, 90), ".png", {120, 90}},
      {"1 MiB png", fake::makePNGOfSize(1000, 800, 1u << 20), ".png", {400, 320}},
      {"wide jpeg", fake::makeJPEG(1000, 500), ".jpg", {400, 200}},
      {"small jpeg", fake::makeJPEG(300, 200), ".jpg", {300, 200}},
      {"tall", fake::makeJPEG(500, 1000), ".jpg", {200, 400}},
      {"animated gif", fake::makeGIF(640, 480), ".gif", {400, 300}},
      {"exactly 2 MiB", fake::makePNGOfSize(800, 600, 2u << 20), ".png", {400, 300}},
  };
  for (const auto& c : cases) {
    auto r = preparePicture(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.err().Text();
    // Equal bytes rule out any re-encoding, so whatever a GIF holds after its first frame is kept
    // even though the preview shows that frame alone.
    EXPECT_EQ(r->picture, c.bytes) << c.name;
    EXPECT_EQ(r->extension, c.ext) << c.name;
    EXPECT_EQ(sniff(r->preview), "image/jpeg") << c.name;
    EXPECT_EQ(sizeOf(r->preview).width, c.preview.width) << c.name;
    EXPECT_EQ(sizeOf(r->preview).height, c.preview.height) << c.name;
  }
}

TEST(PreparePicture, ALargeFileBecomesAJPEGOfTheFirstStepThatFits) {
  const std::string png = fake::makePNGOfSize(4000, 3000, 3u << 20);
  // Guards the test data: a file of 2 MiB or less would be returned unchanged and the shrinking
  // below would not be exercised.
  ASSERT_EQ(png.size(), 3u << 20);
  auto r = preparePicture(png);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->extension, ".jpg");
  EXPECT_EQ(sniff(r->picture), "image/jpeg");
  EXPECT_LE(r->picture.size(), kMaxStored);
  EXPECT_EQ(sizeOf(r->picture).width, 2000);
  EXPECT_EQ(sizeOf(r->picture).height, 1500);
  EXPECT_EQ(sizeOf(r->preview).width, 400);
  EXPECT_EQ(sizeOf(r->preview).height, 300);
  // Noise that 2000 x 1500 cannot hold in 2 MiB goes down the steps.
  const std::string noisy = fake::makeJPEG(4000, 3000, 100, 96);
  ASSERT_GT(noisy.size(), kMaxStored);
  auto n = preparePicture(noisy);
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_LE(n->picture.size(), kMaxStored);
  EXPECT_EQ(n->extension, ".jpg");
  const int w = sizeOf(n->picture).width;
  // Which step fits depends on how well the noise compresses, so each of the four widths passes.
  // The unscaled 4000 does not.
  EXPECT_TRUE(w == 2000 || w == 1600 || w == 1200 || w == 900) << w;
}

// A failed decode is not an error as long as the type and the header pass the checks and the file
// is within the storage limit.
TEST(PreparePicture, WhatDoesNotDecodeStaysAsItCame) {
  const std::string webpSmall = fake::makeWebP(300 * 1024);
  const std::string webpLarge = fake::makeWebP(1u << 20);
  std::string broken = fake::makeJPEG(800, 600);
  // Half the file still holds the header, so type and size are read, but the image data ends
  // early.
  broken.resize(broken.size() / 2);
  const std::string headerOnly = pngHeaderOnly(8000, 5000);  // passes the pixel limit
  // A small screen whose first frame claims 60000 x 60000: refused, never allocated.
  std::string hugeFrame("GIF89a\xC8\0\xC8\0\x80\0\0\0\0\0\xFF\xFF\xFF", 19);
  // The frame's sides are stored low byte first: 60 EA is 0xEA60, or 60000. The screen in the
  // header says C8 00, or 200, on both sides and passes the size limits, so the frame needs a
  // check of its own.
  hugeFrame += std::string(",\0\0\0\0\x60\xEA\x60\xEA\0\x02\x02\x44\x01\0;", 16);
  struct {
    std::string name, bytes, ext;
    bool ownPreview;
  } cases[] = {
      {"webp 300 KiB", webpSmall, ".webp", true},
      {"webp 1 MiB", webpLarge, ".webp", false},
      {"cut jpeg", broken, ".jpg", true},
      {"40,000,000 pixels", headerOnly, ".png", true},
      {"gif frame over the budget", hugeFrame, ".gif", true},
  };
  for (const auto& c : cases) {
    auto r = preparePicture(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.err().Text();
    EXPECT_EQ(r->picture, c.bytes) << c.name;
    EXPECT_EQ(r->extension, c.ext) << c.name;
    // An undecoded file serves as its own preview up to kMaxRawPreview: 300 KiB is 307,200 bytes
    // and under 409,600, while 1 MiB is over it and leaves the preview empty.
    EXPECT_EQ(r->preview, c.ownPreview ? c.bytes : std::string()) << c.name;
  }
}

// 2100 x 2000 is 4,200,000 pixels, just over the threshold of 4,000,000, so all six threads
// compete for the two places.
TEST(PreparePicture, AtMostTwoLargeDecodesAtOnce) {
  const std::string png = fake::makePNG(2100, 2000);  // 4.2 Mpx, a small file
  // Earlier tests in the same process decode 4000 x 3000 pictures and raise the peak too.
  detail::resetLargeDecodePeak();
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([&] { EXPECT_TRUE(preparePicture(png)); });
  for (auto& t : ts) t.join();
  // Without the lower bound, a counter that was never updated would pass the check for at most 2.
  EXPECT_GE(detail::largeDecodePeak(), 1);
  EXPECT_LE(detail::largeDecodePeak(), 2);
}

// Fills an image row by row, 4 bytes a pixel, from fn(x, y, channel) with channel 3 as alpha.
// Values above 127 may turn negative as char, which is why the tests read them back as unsigned
// char.
platform::picture::Image filled(int w, int h, auto fn) {
  platform::picture::Image img;
  img.Width = w;
  img.Height = h;
  img.Pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        img.Pixels[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4 +
                   static_cast<size_t>(c)] = static_cast<char>(fn(x, y, c));
  return img;
}

// The shorter side is rounded down but never below 1: 401x10 gives 10 * 400 / 401 = 9, and 10x5000
// would give 0 and is raised to 1.
TEST(ScaleDown, SizesFollowWholeNumberDivision) {
  struct {
    int w, h, max, nw, nh;
  } cases[] = {
      {401, 10, 400, 400, 9},    {10, 5000, 400, 1, 400},        {400, 300, 400, 400, 300},
      {800, 800, 400, 400, 400}, {4000, 3000, 2000, 2000, 1500}, {3, 1000, 10, 1, 10},
  };
  for (const auto& c : cases) {
    platform::picture::Image out =
        scaleDown(filled(c.w, c.h, [](int, int, int) { return 255; }), c.max);
    EXPECT_EQ(out.Width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(out.Height, c.nh) << c.w << "x" << c.h;
    EXPECT_EQ(out.Pixels.size(), static_cast<size_t>(c.nw) * static_cast<size_t>(c.nh) * 4);
  }
}

TEST(ScaleDown, SamplesFourPerAxisAndAveragesTheSamples) {
  // Bands of 10 are sampled at 0, 3, 6 and 9: the values 0, 18, 72, 162 of the
  // pattern 2·(x mod 10)² average to 63 (the whole band would give 57).
  platform::picture::Image img =
      filled(100, 100, [](int x, int, int c) { return c == 3 ? 255 : 2 * (x % 10) * (x % 10); });
  // The pattern does not change with y, so the sampled rows repeat the same four values and the
  // mean stays (0 + 18 + 72 + 162) / 4 = 63.
  platform::picture::Image out = scaleDown(img, 10);
  ASSERT_EQ(out.Width, 10);
  for (int i = 0; i < 10 * 10; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(out.Pixels[static_cast<size_t>(i) * 4]), 63);
    EXPECT_EQ(static_cast<unsigned char>(out.Pixels[static_cast<size_t>(i) * 4 + 3]), 255);
  }
  // Bands of 2 in both directions: each target pixel is the mean of a 2 x 2 block.
  platform::picture::Image small = filled(4, 2, [](int x, int y, int) { return 10 * (x + 4 * y); });
  // 4 x 2 becomes 2 x 1, so bytes 0 and 4 are the first channel of its two pixels.
  platform::picture::Image half = scaleDown(small, 2);
  ASSERT_EQ(half.Width, 2);
  ASSERT_EQ(half.Height, 1);
  EXPECT_EQ(static_cast<unsigned char>(half.Pixels[0]), 25);  // 0, 10, 40, 50
  EXPECT_EQ(static_cast<unsigned char>(half.Pixels[4]), 45);  // 20, 30, 60, 70
}

TEST(EncodeJPEG, WritesBaselineFilesAtTheQualityAsked) {
  platform::picture::Image img = filled(
      640, 480, [](int x, int y, int c) { return c == 3 ? 255 : (x * 7 + y * 3 + c * 50) % 256; });
  auto low = encodeJPEG(img, 30);
  auto high = encodeJPEG(img, 95);
  ASSERT_TRUE(low);
  ASSERT_TRUE(high);
  EXPECT_LT(low->size(), high->size());
  for (const std::string* j : {&*low, &*high}) {
    EXPECT_EQ(sniff(*j), "image/jpeg");
    // In JPEG scan data a byte FF is followed by 00 or a restart marker, so pixel data cannot
    // produce either of the markers searched for here.
    EXPECT_NE(j->find("\xFF\xC0"), std::string::npos);  // SOF0: baseline
    EXPECT_EQ(j->find("\xFF\xC2"), std::string::npos);  // no progressive frame
    EXPECT_EQ(sizeOf(*j).width, 640);
    EXPECT_EQ(sizeOf(*j).height, 480);
  }
  // An image without pixels gives an error, not an empty file.
  EXPECT_FALSE(encodeJPEG(platform::picture::Image{}, 80));
}

TEST(ShortErr, NamesTheKindOfFailure) {
  // The refusal is wrapped in a second error, so shortErr has to find the kind through the outer
  // text. Failures it does not recognise, such as too many redirects, share the general answer.
  EXPECT_EQ(shortErr(Err::Wrap(refuseAddress("10.0.0.5"), "Get \"https://x\"")),
            "that address is inside a private network");
  EXPECT_EQ(shortErr(core::DeadlineExceeded()), "the site did not answer in time");
  EXPECT_EQ(shortErr(Err::New("connection refused")), "the site could not be reached");
  EXPECT_EQ(shortErr(Err::New("too many redirects")), "the site could not be reached");
}

}  // namespace
}  // namespace kel::picture
