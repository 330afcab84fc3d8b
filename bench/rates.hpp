// The rates a benchmark program compares at its end: each run's throughput counter kept by
// benchmark name as the console report goes by; of repeated runs the best, as a busy
// machine only ever slows a run down.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kel::bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  // The counters read, in order; a later one found wins. Runs that failed keep no rate,
  // and the aggregates of repetitions (mean, median, ...) none either.
  explicit RateReporter(std::initializer_list<const char*> counters = {"items_per_second"})
      : counters_(counters.begin(), counters.end()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      double rate = 0;
      bool found = false;
      for (const std::string& c : counters_) {
        auto it = r.counters.find(c);
        if (it == r.counters.end()) continue;
        rate = it->second.value;
        found = true;
      }
      if (!found) continue;
      auto [at, added] = rates.emplace(r.benchmark_name(), rate);
      if (!added && rate > at->second) at->second = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate of the first benchmark whose name starts with prefix; 0 when none ran.
  double Rate(std::string_view prefix) const {
    for (const auto& [name, v] : rates)
      if (name.starts_with(prefix)) return v;
    return 0.0;
  }

  std::map<std::string, double> rates;

 private:
  std::vector<std::string> counters_;
};

}  // namespace kel::bench
