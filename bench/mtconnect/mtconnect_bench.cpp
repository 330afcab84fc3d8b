// The MTConnect driver reads the whole current document on every scan. ParseCurrent over
// a 20 MiB document of 50,000 data items, beside a plain libxml2 reader pass over the same
// bytes that only visits every node; both report bytes per second (goal: at least 0.7 of
// the plain pass).
#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>

#include <string>

#include "bench/rates.hpp"
#include "internal/driver/mtconnect/mtconnect.hpp"

namespace {

const std::string& document() {
  static const std::string doc = [] {
    std::string d =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MTConnectStreams "
        "xmlns=\"urn:mtconnect.org:MTConnectStreams:1.3\"><Header sender=\"bench\"/><Streams>"
        "<DeviceStream name=\"mill\"><ComponentStream component=\"Linear\"><Samples>";
    const std::string pad(290, ' ');
    for (int i = 0; i < 50000; ++i) {
      d += "<Position dataItemId=\"item" + std::to_string(i) +
           "\" timestamp=\"2026-01-01T00:00:00.000000Z\" sequence=\"" + std::to_string(i) +
           "\" subType=\"ACTUAL\">" + std::to_string(i * 0.25) + pad + "</Position>\n";
    }
    d += "</Samples></ComponentStream></DeviceStream></Streams></MTConnectStreams>\n";
    return d;
  }();
  return doc;
}

void BM_ParseCurrent(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto m = kel::driver::mtconnect::ParseCurrent(doc);
    if (!m || m->size() != 50000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseCurrent)->Unit(benchmark::kMillisecond);

// Comparable: the same 20 MiB through the same libxml2 reader, visiting every node, keeping none.
void BM_PlainReaderPass(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    xmlTextReaderPtr r = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr,
                                            nullptr, XML_PARSE_NONET);
    int nodes = 0;
    while (xmlTextReaderRead(r) == 1) ++nodes;
    xmlFreeTextReader(r);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_PlainReaderPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep{"bytes_per_second"};
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("parse rate to the plain reader's",
                   kel::bench::Ratio(rep.Rate("BM_ParseCurrent"), rep.Rate("BM_PlainReaderPass")),
                   ">=", 0.7);
  return 0;
}
