// Decoding on libpng's simplified interface, libjpeg-turbo with an error hook that
// leaves through setjmp inside this file only, and giflib's in-memory reader.
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include "internal/platform/picture/picture.hpp"

namespace kel::platform::picture {

namespace {

Result<Image> decodePNG(std::string_view b) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size()))
    return kel::Err::New(std::string("picture: png: ") + img.message);
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.Width = static_cast<int>(img.width);
  out.Height = static_cast<int>(img.height);
  out.Pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.Pixels.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return kel::Err::New("picture: png: " + msg);
  }
  return out;
}

struct jpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegExit(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are corrupt or cut-short data: refused like errors, so a broken picture is
// never passed on half grey.
void jpegWarn(j_common_ptr c, int level) {
  if (level < 0) c->err->error_exit(c);
}

// Kept apart so that no object with a destructor lives across the setjmp.
bool decodeJPEGInto(std::string_view b, Image& out, char* message, int maxSide) {
  jpeg_decompress_struct c;
  jpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  err.mgr.emit_message = jpegWarn;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(b.data()),
               static_cast<unsigned long>(b.size()));
  jpeg_read_header(&c, TRUE);
  if (c.image_width == 0 || c.image_height == 0 || c.image_width > static_cast<unsigned>(maxSide) ||
      c.image_height > static_cast<unsigned>(maxSide)) {
    std::strcpy(message, "the picture is too large");
    jpeg_destroy_decompress(&c);
    return false;
  }
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  c.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  out.Width = static_cast<int>(c.output_width);
  out.Height = static_cast<int>(c.output_height);
  out.Pixels.resize(static_cast<size_t>(out.Width) * static_cast<size_t>(out.Height) * 4);
  while (c.output_scanline < c.output_height) {
    auto* row = reinterpret_cast<JSAMPROW>(
        &out.Pixels[static_cast<size_t>(c.output_scanline) * static_cast<size_t>(out.Width) * 4]);
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  if (cmyk) {
    // Adobe writes CMYK inverted: each channel times K gives the colour.
    for (size_t i = 0; i + 3 < out.Pixels.size(); i += 4) {
      const unsigned k = static_cast<unsigned char>(out.Pixels[i + 3]);
      for (size_t j = 0; j < 3; ++j)
        out.Pixels[i + j] =
            static_cast<char>(static_cast<unsigned char>(out.Pixels[i + j]) * k / 255);
      out.Pixels[i + 3] = static_cast<char>(255);
    }
  }
  return true;
}

Result<Image> decodeJPEG(std::string_view b, int maxSide) {
  Image out;
  char message[JMSG_LENGTH_MAX] = {0};
  if (!decodeJPEGInto(b, out, message, maxSide))
    return kel::Err::New(std::string("picture: jpeg: ") + message);
  return out;
}

struct gifSource {
  std::string_view b;
  size_t at = 0;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<gifSource*>(g->UserData);
  const size_t take = std::min(static_cast<size_t>(n), s->b.size() - s->at);
  std::memcpy(buf, s->b.data() + s->at, take);
  s->at += take;
  return static_cast<int>(take);
}

// Only the first frame is read: the later frames of an animation are never taken in,
// and a frame too large for the pixel budget is refused before its raster is allocated.
Result<Image> decodeGIF(std::string_view b) {
  gifSource src{b};
  int error = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &error);
  if (!g) return kel::Err::New(std::string("picture: gif: ") + GifErrorString(error));
  auto fail = [&](const char* what) -> kel::Err {
    int e = 0;
    DGifCloseFile(g, &e);
    return kel::Err::New(std::string("picture: gif: ") + what);
  };
  int transparent = -1;
  for (;;) {
    GifRecordType t;
    if (DGifGetRecordType(g, &t) == GIF_ERROR) return fail("cannot read the first frame");
    if (t == TERMINATE_RECORD_TYPE) return fail("cannot read the first frame");
    if (t == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail("cannot read the first frame");
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext)
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail("cannot read the first frame");
      continue;
    }
    if (t == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(g) == GIF_ERROR) return fail("cannot read the first frame");
  const GifImageDesc& d = g->Image;
  const int fw = d.Width, fh = d.Height;
  if (fw < 1 || fh < 1 || static_cast<long long>(fw) * fh > 40'000'000LL)
    return fail("the first frame is empty or too large");
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map) return fail("no colour table");
  std::vector<GifPixelType> raster(static_cast<size_t>(fw) * static_cast<size_t>(fh));
  for (int r = 0; r < fh; ++r)
    if (DGifGetLine(g, &raster[static_cast<size_t>(r) * static_cast<size_t>(fw)], fw) == GIF_ERROR)
      return fail("cannot read the first frame");
  Image out;
  out.Width = g->SWidth;
  out.Height = g->SHeight;
  out.Pixels.assign(static_cast<size_t>(out.Width) * static_cast<size_t>(out.Height) * 4, '\0');
  // Rows of an interlaced frame come in four passes.
  std::vector<int> order;
  if (d.Interlace) {
    for (int start : {0, 4, 2, 1})
      for (int y = start; y < fh; y += (start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2))
        order.push_back(y);
  } else {
    for (int y = 0; y < fh; ++y) order.push_back(y);
  }
  for (int r = 0; r < fh && r < static_cast<int>(order.size()); ++r) {
    const int y = d.Top + order[static_cast<size_t>(r)];
    for (int x = 0; x < fw; ++x) {
      const int px = d.Left + x;
      if (px < 0 || px >= out.Width || y < 0 || y >= out.Height) continue;
      const int idx =
          raster[static_cast<size_t>(r) * static_cast<size_t>(fw) + static_cast<size_t>(x)];
      char* p = &out.Pixels[(static_cast<size_t>(y) * static_cast<size_t>(out.Width) +
                             static_cast<size_t>(px)) *
                            4];
      if (idx == transparent || idx >= map->ColorCount) continue;
      p[0] = static_cast<char>(map->Colors[idx].Red);
      p[1] = static_cast<char>(map->Colors[idx].Green);
      p[2] = static_cast<char>(map->Colors[idx].Blue);
      p[3] = static_cast<char>(255);
    }
  }
  int e = 0;
  DGifCloseFile(g, &e);
  return out;
}

}  // namespace

Result<Image> Decode(std::string_view bytes, int maxSide) {
  auto info = Probe(bytes);
  if (!info) return info.err();
  if (info->Width < 1 || info->Height < 1 || info->Width > maxSide || info->Height > maxSide)
    return kel::Err::New("picture: the picture is too large or empty");
  if (info->Format == "png") return decodePNG(bytes);
  if (info->Format == "jpeg") return decodeJPEG(bytes, maxSide);
  return decodeGIF(bytes);
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.Width < 1 || img.Height < 1 ||
      img.Pixels.size() != static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height) * 4)
    return kel::Err::New("picture: no pixels to encode");
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(img.Width);
  p.height = static_cast<png_uint_32>(img.Height);
  p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.Pixels.data(), 0, nullptr))
    return kel::Err::New(std::string("picture: png: ") + p.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p, out.data(), &size, 0, img.Pixels.data(), 0, nullptr))
    return kel::Err::New(std::string("picture: png: ") + p.message);
  out.resize(size);
  return out;
}

}  // namespace kel::platform::picture
