// Preparing a 3 MiB 4000 x 3000 JPEG (header, decode, shrink to 2000, encode at 85,
// preview at 400) beside a plain libjpeg-turbo decode of the same file: the goal is at
// most 3 times the plain decode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include "bench/rates.hpp"
#include "internal/picture/prepare.hpp"
#include "internal/picture/testing/pictures.hpp"

namespace {

const std::string& photo() {
  static const std::string p = kel::picture::testing::makeJPEGOfSize(4000, 3000, 3u << 20);
  return p;
}

// Comparable: the same file through the same libjpeg-turbo decode the preparation starts with.
void BM_PlainDecode(benchmark::State& state) {
  const std::string& p = photo();
  std::vector<unsigned char> px;
  for (auto _ : state) {
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(p.data()),
                 static_cast<unsigned long>(p.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&c);
    px.resize(static_cast<size_t>(c.output_width) * c.output_height * 4);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = &px[static_cast<size_t>(c.output_scanline) * c.output_width * 4];
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    benchmark::DoNotOptimize(px.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond);

void BM_PreparePicture(benchmark::State& state) {
  const std::string& p = photo();
  for (auto _ : state) {
    auto r = kel::picture::preparePicture(p);
    if (!r || r->extension != ".jpg") state.SkipWithError("the photo was not shrunk");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(p.size()));
}
BENCHMARK(BM_PreparePicture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep{"bytes_per_second"};
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("preparation time to the plain decode's",
                   kel::bench::Ratio(rep.Rate("BM_PlainDecode"), rep.Rate("BM_PreparePicture")),
                   "<=", 3);
  return 0;
}
