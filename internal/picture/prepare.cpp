// Download and preparation of pictures: the failure texts are the model's, so each
// says what to send instead. Decoding is the platform's; shrinking samples at most
// 4 x 4 source pixels per target pixel, so a large photo costs about one decode.
#include "internal/picture/prepare.hpp"

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include "internal/core/context.hpp"
#include "internal/picture/client.hpp"
#include "internal/picture/imagehdr.hpp"
#include "internal/picture/sniff.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::picture {
namespace {

constexpr long long kLargeDecode = 4'000'000;  // pixels; such a decode holds 16 MB and up
constexpr int kLargeDecodesAtOnce = 2;
constexpr int kShrinkSteps[] = {2000, 1600, 1200, 900};
constexpr int kShrinkQuality = 85, kPreviewQuality = 80;

// At most two large decodes in the process: a 40 Mpx picture holds 160 MB decoded.
class decodeSlots {
 public:
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ < kLargeDecodesAtOnce; });
    ++running_;
    peak_ = std::max(peak_, running_);
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      --running_;
    }
    cv_.notify_one();
  }
  int peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }
  void resetPeak() {
    std::lock_guard lk(mu_);
    peak_ = running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
};

decodeSlots& largeDecodes() {
  static decodeSlots s;
  return s;
}

Result<platform::picture::Image> decodeLimited(std::string_view bytes, long long pixels) {
  const bool large = pixels > kLargeDecode;
  if (large) largeDecodes().acquire();
  auto img = platform::picture::Decode(bytes, kMaxSide);
  if (large) largeDecodes().release();
  return img;
}

// Straight alpha from the decoders becomes premultiplied, as scaleDown reads it; opaque
// pictures (nearly all photos) are left as they are.
void premultiply(platform::picture::Image& img) {
  auto* p = reinterpret_cast<unsigned char*>(img.Pixels.data());
  const size_t n = img.Pixels.size();
  for (size_t i = 3; i < n; i += 4) {
    const unsigned a = p[i];
    if (a == 255) continue;
    for (size_t c = i - 3; c < i; ++c) p[c] = static_cast<unsigned char>((p[c] * a + 127) / 255);
  }
}

struct jpegSink {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegSink*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

// Kept apart so that no object with a destructor lives across the setjmp.
bool encodeInto(const platform::picture::Image& img, int quality, unsigned char** out,
                unsigned long* size, char* message) {
  jpeg_compress_struct c;
  jpegSink err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(img.Width);
  c.image_height = static_cast<JDIMENSION>(img.Height);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBX;  // the fourth byte (alpha) is skipped
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);  // baseline tables
  jpeg_start_compress(&c, TRUE);
  const size_t stride = static_cast<size_t>(img.Width) * 4;
  while (c.next_scanline < c.image_height) {
    auto* row = const_cast<JSAMPROW>(reinterpret_cast<const JSAMPLE*>(
        img.Pixels.data() + static_cast<size_t>(c.next_scanline) * stride));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

std::string previewOf(const platform::picture::Image& img) {
  auto p = encodeJPEG(scaleDown(img, kPreviewSide), kPreviewQuality);
  return p ? std::move(*p) : std::string();
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace detail {
int largeDecodePeak() { return largeDecodes().peak(); }
void resetLargeDecodePeak() { largeDecodes().resetPeak(); }
}  // namespace detail

std::string shortErr(const kel::Err& err) {
  if (platform::netx::NetFaultOf(err) == platform::netx::NetFault::Timeout ||
      Is(err, core::DeadlineExceeded()))
    return "the site did not answer in time";
  if (err.Text().find("not on the internet") == std::string::npos)
    return "the site could not be reached";
  return "that address is inside a private network";
}

Result<Prepared> downloadPicture(const core::Context& ctx, const Client& client,
                                 std::string_view address) {
  const std::string url(trimSpace(address));
  httpc::URLParts u = httpc::ParseURL(url);
  if (!u.ok || u.scheme != "https" || u.host.empty())
    return Err::New("the address must start with https://");
  GetRequest req;
  req.url = url;
  req.headers = {{"Accept", "image/*"}};
  req.maxBody = kMaxDownload + 1;
  auto resp = client.Get(ctx, req);
  if (!resp) return Err::Newf("could not download it ({})", shortErr(resp.err()));
  if (resp->status != 200) return Err::Newf("the site answered {}", resp->status);
  if (resp->truncated || resp->body.size() > kMaxDownload)
    return Err::New("the file is larger than 25 MB");
  return preparePicture(resp->body);
}

Result<Prepared> preparePicture(std::string_view bytes) {
  // 1. The type by content, never by what the site said.
  const std::string type = sniff(bytes);
  const std::string_view ext = extensionOf(type);
  if (ext.empty())
    return Err::Newf(
        "that address is not a picture ({}); give the picture's own address, not the page", type);
  Prepared out;
  out.extension = std::string(ext);
  // 2. The pixel limits from the header, before anything is decoded.
  long long pixels = 0;
  if (auto size = headerSize(bytes)) {
    pixels = static_cast<long long>(size->width) * size->height;
    if (size->width > kMaxSide || size->height > kMaxSide || pixels > kMaxPixels)
      return Err::Newf("the picture is too large ({}x{}); use one up to {} pixels on a side",
                       size->width, size->height, kMaxSide);
  }
  // 3. Decoding; what does not decode (WebP, a damaged file) is kept as it came.
  auto img = type == "image/webp" ? Result<platform::picture::Image>(Err::New("not decoded"))
                                  : decodeLimited(bytes, pixels);
  if (!img) {
    out.picture = std::string(bytes);
    if (bytes.size() <= kMaxRawPreview) out.preview = out.picture;
  } else {
    // 4. The least size.
    if (img->Width < kMinWidth || img->Height < kMinHeight)
      return Err::Newf("the picture is too small ({}x{})", img->Width, img->Height);
    premultiply(*img);
    // 5. Shrinking, only for a file over the stored limit.
    out.picture = std::string(bytes);
    if (bytes.size() > kMaxStored) {
      for (int bound : kShrinkSteps) {
        auto jpg = encodeJPEG(scaleDown(*img, bound), kShrinkQuality);
        if (jpg && jpg->size() <= kMaxStored) {
          out.picture = std::move(*jpg);
          out.extension = ".jpg";
          break;
        }
      }
    }
    out.preview = previewOf(*img);
  }
  // 6.
  if (out.picture.size() > kMaxStored)
    return Err::New("the picture is larger than 2 MB and could not be made smaller");
  return out;
}

platform::picture::Image scaleDown(const platform::picture::Image& img, int max) {
  const int w = img.Width, h = img.Height;
  if (max < 1) max = 1;
  if (w <= max && h <= max) return img;
  int nw, nh;
  if (w >= h) {
    nw = max;
    nh = static_cast<int>(static_cast<long long>(h) * max / w);
  } else {
    nh = max;
    nw = static_cast<int>(static_cast<long long>(w) * max / h);
  }
  nw = std::max(nw, 1);
  nh = std::max(nh, 1);
  // Source bands of each target column: first column, past-the-end, step.
  struct band {
    int from, to, step;
  };
  auto bands = [](int src, int dst) {
    std::vector<band> b(static_cast<size_t>(dst));
    for (int i = 0; i < dst; ++i) {
      int from = static_cast<int>(static_cast<long long>(i) * src / dst);
      int to = static_cast<int>(static_cast<long long>(i + 1) * src / dst);
      if (to <= from) to = from + 1;
      b[static_cast<size_t>(i)] = {from, to, (to - from) / 4 + 1};
    }
    return b;
  };
  const std::vector<band> cols = bands(w, nw), rows = bands(h, nh);
  // Dividing by the sample count (1 to 16) as a multiplication: floor(a / n) is
  // (a * ceil(2^40 / n)) >> 40 for every a below 2^36, and sums stay below 2^21.
  uint64_t inverse[17] = {0};
  for (uint64_t n = 1; n <= 16; ++n) inverse[n] = ((uint64_t{1} << 40) + n - 1) / n;
  platform::picture::Image out;
  out.Width = nw;
  out.Height = nh;
  out.Pixels.resize(static_cast<size_t>(nw) * static_cast<size_t>(nh) * 4);
  const auto* src = reinterpret_cast<const unsigned char*>(img.Pixels.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.Pixels.data());
  const size_t stride = static_cast<size_t>(w) * 4;
  for (int y = 0; y < nh; ++y) {
    const band& rb = rows[static_cast<size_t>(y)];
    unsigned char* q = dst + static_cast<size_t>(y) * static_cast<size_t>(nw) * 4;
    for (int x = 0; x < nw; ++x, q += 4) {
      const band& cb = cols[static_cast<size_t>(x)];
      // Each sample counts as 16-bit premultiplied colour, v * 0x101; the sum of those
      // is 0x101 times the sum of the bytes.
      uint32_t sum[4] = {0, 0, 0, 0};
      uint32_t n = 0;
      for (int sy = rb.from; sy < rb.to; sy += rb.step) {
        const unsigned char* line = src + static_cast<size_t>(sy) * stride;
        for (int sx = cb.from; sx < cb.to; sx += cb.step) {
          const unsigned char* p = line + static_cast<size_t>(sx) * 4;
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
          ++n;
        }
      }
      const uint64_t inv = inverse[n];
      for (int c = 0; c < 4; ++c)
        q[c] = static_cast<unsigned char>((((uint64_t{sum[c]} * 0x101u) * inv) >> 40) >> 8);
    }
  }
  return out;
}

Result<std::string> encodeJPEG(const platform::picture::Image& img, int quality) {
  if (img.Width < 1 || img.Height < 1 ||
      img.Pixels.size() != static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height) * 4)
    return Err::New("jpeg: no pixels to encode");
  quality = std::clamp(quality, 1, 100);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {0};
  const bool ok = encodeInto(img, quality, &buf, &size, message);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return Err::New(std::string("jpeg: ") + message);
  return out;
}

}  // namespace kel::picture
