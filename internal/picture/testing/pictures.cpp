// Test pictures written with the same libraries the server reads them with.
#include "internal/picture/testing/pictures.hpp"

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

namespace kel::picture::testing {
namespace {

// Pixels of a smooth gradient with noise of the given amplitude, RGB or RGBA.
std::vector<unsigned char> pixels(int w, int h, int channels, int noise) {
  // The factors are widened before multiplying, so the product is computed in size_t and not in
  // int.
  std::vector<unsigned char> p(static_cast<size_t>(w) * static_cast<size_t>(h) *
                               static_cast<size_t>(channels));
  // The seed is fixed, so the same arguments give the same pixels on each run and the file sizes
  // built on them repeat.
  uint32_t seed = 12345;
  size_t i = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The max() calls keep a picture one pixel wide or high from dividing by zero. With w = 5
      // the first channel runs 0, 63, 127, 191, 255 across a row.
      const int base[3] = {x * 255 / std::max(w - 1, 1), y * 255 / std::max(h - 1, 1),
                           (x + y) * 255 / std::max(w + h - 2, 1)};
      for (int c = 0; c < channels; ++c) {
        int v = c < 3 ? base[c] : 255;
        // Alpha stays at 255, and with noise 0 the generator is not stepped at all.
        if (noise > 0 && c < 3) {
          seed = seed * 1664525u + 1013904223u;
          // The upper half of the state is used because the low bits of such a generator repeat
          // after short periods. Noise 3 takes the value modulo 7 and subtracts 3, which gives
          // offsets from -3 to 3.
          v += static_cast<int>((seed >> 16) % static_cast<uint32_t>(2 * noise + 1)) - noise;
        }
        // Noise can push a value out of the byte range: 250 + 10 is stored as 255 instead of
        // wrapping to 4.
        p[i++] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    }
  return p;
}

// mgr has to stay the first member: libjpeg hands back a pointer to it, and jpegExit() casts that
// pointer to the whole struct to reach jump.
struct jpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, and its default ends the process. Jumping back into
// encode() turns the error into a false result.
void jpegExit(j_common_ptr c) { std::longjmp(reinterpret_cast<jpegErr*>(c->err)->jump, 1); }

// Compresses tightly packed RGB rows into a buffer that libjpeg allocates; the caller releases it
// with free(). The longjmp skips destructors, so keep objects that need one out of this function.
bool encode(const unsigned char* px, int w, int h, int quality, unsigned char** out,
            unsigned long* size) {
  jpeg_compress_struct c;
  jpegErr err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  // The error manager and the jump target are set before this call because it can already report
  // an error.
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
  // jpeg_set_quality() has to follow.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines() advances next_scanline, which both ends the loop and picks the next row
  // of px.
  while (c.next_scanline < c.image_height) {
    auto* row = const_cast<JSAMPROW>(px + static_cast<size_t>(c.next_scanline) * 3 *
                                              static_cast<size_t>(w));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// Most significant byte first, as PNG stores its numbers: 0x01020304 becomes 01 02 03 04.
void put32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xFF);
}

// giflib compares the returned count with the one it asked for and takes a difference as a failed
// write.
int gifWrite(GifFileType* g, const GifByteType* b, int n) {
  static_cast<std::string*>(g->UserData)
      ->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
  return n;
}

}  // namespace

std::string makeJPEG(int width, int height, int quality, int noise) {
  const auto px = pixels(width, height, 3, noise);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::string out;
  if (encode(px.data(), width, height, quality, &buf, &size))
    out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

std::string makeJPEGOfSize(int width, int height, size_t size) {
  // The noisiest picture that stays under size, then comment segments up to it.
  std::string best = makeJPEG(width, height, 90, 0);
  // Binary search over the noise amplitude, at most seven encodings for 1 to 96. It relies on the
  // file growing with the noise. If even the smooth picture is larger than size, best keeps it and
  // no padding is added.
  for (int lo = 1, hi = 96; lo <= hi;) {
    const int mid = (lo + hi) / 2;
    std::string j = makeJPEG(width, height, 90, mid);
    if (j.size() <= size) {
      best = std::move(j);
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  std::string pad;
  size_t missing = best.size() < size ? size - best.size() : 0;
  // A segment costs four bytes before its body (marker and length), so a rest of one to three
  // bytes stays unfilled. The 16-bit length counts itself, which limits the body to 65533. For
  // 70000 missing bytes the bodies are 65533 and 4459.
  while (missing >= 4) {
    const size_t body = std::min<size_t>(missing - 4, 65533);
    pad += "\xFF\xFE";
    pad += static_cast<char>(((body + 2) >> 8) & 0xFF);
    pad += static_cast<char>((body + 2) & 0xFF);
    pad.append(body, 'k');
    missing -= body + 4;
  }
  // The first two bytes are the start-of-image marker, which must stay in front of the comment
  // segments.
  return best.substr(0, 2) + pad + best.substr(2);
}

std::string makePNG(int width, int height, int noise) {
  const auto px = pixels(width, height, 4, noise);
  png_image img;
  // libpng requires the opaque pointer in img to be null before the first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng just reports the size needed; the second call writes the file. A row
  // stride of 0 means rows without gaps, as pixels() lays them out.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::string makePNGOfSize(int width, int height, size_t size) {
  std::string png = makePNG(width, height, 0);
  if (png.size() + 12 >= size) return png;
  // A private ancillary chunk after IHDR (8 + 25 bytes), which decoders skip.
  const size_t body = size - png.size() - 12;
  std::string chunk;
  put32(chunk, static_cast<uint32_t>(body));
  // The case of the letters carries flags: small k marks the chunk as ancillary, small e as
  // private, capital L is the reserved bit and small p allows copying by editors.
  chunk += "keLp";
  chunk.append(body, '\0');
  // The CRC covers type and body but not the length field, hence the offset of 4.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data() + 4),
              static_cast<uInt>(chunk.size() - 4));
  put32(chunk, static_cast<uint32_t>(crc));
  return png.substr(0, 33) + chunk + png.substr(33);
}

std::string makeGIF(int width, int height) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  if (!g) return {};
  // This has to come before the screen descriptor, because the version is part of the header
  // written there.
  EGifSetGifVersion(g, true);
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i)
    map->Colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                      static_cast<GifByteType>(i / 2)};
  // giflib copies the colour map here, so the one made above is still ours to free at the end.
  bool ok = EGifPutScreenDesc(g, width, height, 8, 0, map) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<size_t>(width));
  for (int frame = 0; frame < 2 && ok; ++frame) {
    ok = EGifPutImageDesc(g, 0, 0, width, height, false, nullptr) == GIF_OK;
    for (int y = 0; y < height && ok; ++y) {
      for (int x = 0; x < width; ++x)
        line[static_cast<size_t>(x)] = static_cast<GifPixelType>((x + y + frame * 64) & 0xFF);
      ok = EGifPutLine(g, line.data(), width) == GIF_OK;
    }
  }
  GifFreeMapObject(map);
  // Closing writes the GIF trailer through gifWrite(), so out is complete only after this call.
  EGifCloseFile(g, &err);
  return ok ? out : std::string();
}

std::string makeWebP(size_t size, int width, int height) {
  // 30 bytes hold the RIFF header (12), the chunk header (8) and the frame header (10); a smaller
  // size is raised to that.
  if (size < 30) size = 30;
  std::string s = "RIFF";
  // RIFF lengths leave out what precedes their content and are little-endian. For size 1000 the
  // file length says 992 and the chunk length 980.
  const uint32_t riff = static_cast<uint32_t>(size - 8);
  for (int sh = 0; sh < 32; sh += 8) s += static_cast<char>((riff >> sh) & 0xFF);
  s += "WEBPVP8 ";
  const uint32_t chunk = static_cast<uint32_t>(size - 20);
  for (int sh = 0; sh < 32; sh += 8) s += static_cast<char>((chunk >> sh) & 0xFF);
  // The explicit count is needed because the literal contains a zero byte, where a plain
  // conversion would stop.
  s += std::string("\x10\x02\x00\x9d\x01\x2a", 6);  // a key frame's tag and start code
  s += static_cast<char>(width & 0xFF);
  // Dimensions have 14 bits, and the two bits above them are a scaling field left at 0. A width of
  // 800 (0x320) is stored as 20 03.
  s += static_cast<char>((width >> 8) & 0x3F);
  s += static_cast<char>(height & 0xFF);
  s += static_cast<char>((height >> 8) & 0x3F);
  s.resize(size, '\x55');
  return s;
}

}  // namespace kel::picture::testing
