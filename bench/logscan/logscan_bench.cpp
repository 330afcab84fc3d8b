// Reading the server's log over a period for the health report: readLogRange (level warn,
// a period covering every line) against a plain pass over the same files that only
// parses each line with boost::json::parse. Goal: at least 0.8 of the baseline's lines
// per second. Ten 20 MB files are made once in a temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/rates.hpp"
#include "internal/api/system/diagnostics.hpp"
#include "internal/core/timefmt.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10;
constexpr size_t kFileBytes = 20u << 20;

struct corpus {
  fs::path dir = fs::temp_directory_path() / ("kel-logscan-" + std::to_string(::getpid()));
  int64_t lines = 0;
  corpus() {
    fs::create_directories(dir);
    const kel::core::WallTime t0 = *kel::core::ParseTime("2026-03-05T00:00:00Z");
    static const char* levels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
    int64_t n = 0;
    for (int f = 0; f < kFiles; ++f) {
      const std::string name =
          f == kFiles - 1 ? "tolvane.log" : "tolvane-2026-03-0" + std::to_string(f) + ".log";
      std::ofstream out(dir / name, std::ios::binary);
      size_t size = 0;
      while (size < kFileBytes) {
        const std::string line =
            R"({"time":")" + kel::core::FormatTime(t0 + std::chrono::milliseconds(n * 37)) +
            R"(","level":")" + levels[n % 6] +
            R"(","msg":"poll cycle done","module":"poller","machine":"Press )" +
            std::to_string(n % 17) + R"(","tags":)" + std::to_string(n % 300) + R"(,"ms":)" +
            std::to_string((n * 7) % 1000) + ".25}\n";
        out << line;
        size += line.size();
        ++n;
      }
    }
    lines = n;
  }
  ~corpus() { fs::remove_all(dir); }
};

corpus& files() {
  static corpus c;
  return c;
}

void BM_ReadLogRange(benchmark::State& state) {
  corpus& c = files();
  const auto from = *kel::core::ParseTime("2026-03-01T00:00:00Z");
  const auto to = *kel::core::ParseTime("2026-04-01T00:00:00Z");
  for (auto _ : state) {
    auto r = kel::api::readLogRange((c.dir / "tolvane.log").string(), 20000, from, to, "WARN");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * c.lines);
}
BENCHMARK(BM_ReadLogRange)->Unit(benchmark::kMillisecond);

// Comparable: the same ten files and lines, each parsed once, with no filter and nothing kept.
void BM_PlainParse(benchmark::State& state) {
  corpus& c = files();
  for (auto _ : state) {
    int64_t objects = 0;
    for (const auto& e : fs::directory_iterator(c.dir)) {
      std::FILE* f = std::fopen(e.path().c_str(), "rb");
      if (!f) continue;
      std::string line;
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        std::string_view chunk(buf, n);
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
          line.append(chunk.substr(0, nl));
          boost::system::error_code ec;
          boost::json::value v = boost::json::parse(line, ec);
          objects += !ec && v.is_object();
          line.clear();
          chunk.remove_prefix(nl + 1);
        }
        line.append(chunk);
      }
      std::fclose(f);
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(state.iterations() * c.lines);
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  kel::bench::Goal("log range rate to the plain parse's",
                   kel::bench::Ratio(rep.Rate("BM_ReadLogRange"), rep.Rate("BM_PlainParse")),
                   ">=", 0.8);
  return 0;
}
