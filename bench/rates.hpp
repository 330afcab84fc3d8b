// The figures a benchmark program compares at its end, and the verdict lines it ends with.
// The reporter keeps each run's throughput counter, its time per iteration and its other
// counters by benchmark name as the console report goes by; of repeated runs the best
// rate and the shortest time, as a busy machine only ever slows a run down, and the
// other counters of the run with the best rate, so that a rate and its CPU time per
// item come from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kel::bench {

// Stands for a figure that was not measured (a run failed, was skipped or filtered out).
inline constexpr double kUnmeasured = std::numeric_limits<double>::quiet_NaN();

class RateReporter : public benchmark::ConsoleReporter {
 public:
  // The counters read as the rate, in order; a later one found wins. Runs that failed keep
  // no figures, and the aggregates of repetitions (mean, median, ...) none either.
  explicit RateReporter(std::initializer_list<const char*> counters = {"items_per_second"})
      : counters_(counters.begin(), counters.end()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      if (r.iterations > 0) {
        const double s = r.real_accumulated_time / static_cast<double>(r.iterations);
        auto [at, added] = seconds.emplace(name, s);
        if (!added && s < at->second) at->second = s;
      }
      double rate = 0;
      bool found = false;
      for (const std::string& c : counters_) {
        auto it = r.counters.find(c);
        if (it == r.counters.end()) continue;
        rate = it->second.value;
        found = true;
      }
      auto [at, added] = found ? rates.emplace(name, rate) : std::pair{rates.end(), false};
      const bool best = !found || added || rate > at->second;
      if (found && best) at->second = rate;
      if (best)
        for (const auto& [c, v] : r.counters) counters[name][c] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate of the first benchmark whose name starts with prefix; 0 when none ran.
  double Rate(std::string_view prefix) const {
    for (const auto& [name, v] : rates)
      if (name.starts_with(prefix)) return v;
    return 0.0;
  }

  // Seconds per iteration (wall, or the manual time where a benchmark sets it) of the
  // first benchmark whose name starts with prefix; kUnmeasured when none ran.
  double Seconds(std::string_view prefix) const {
    for (const auto& [name, v] : seconds)
      if (name.starts_with(prefix)) return v;
    return kUnmeasured;
  }

  // A user counter of the first benchmark whose name starts with prefix and that has it
  // (of the run with the best rate, else the last run's); kUnmeasured when none has.
  double Counter(std::string_view prefix, const std::string& counter) const {
    for (const auto& [name, cs] : counters) {
      if (!name.starts_with(prefix)) continue;
      auto it = cs.find(counter);
      if (it != cs.end()) return it->second;
    }
    return kUnmeasured;
  }

  std::map<std::string, double> rates;
  std::map<std::string, double> seconds;
  std::map<std::string, std::map<std::string, double>> counters;

 private:
  std::vector<std::string> counters_;
};

// a / b, or kUnmeasured when either side is missing or not positive.
inline double Ratio(double a, double b) {
  if (!(a > 0) || !(b > 0)) return kUnmeasured;
  return a / b;
}

// Prints one verdict line, "goal <what>: <value> (goal <op> <target>) meets" or "... misses";
// op is one of ">=", ">", "<=", "<". A figure not measured misses. Returns whether it met.
inline bool Goal(std::string_view what, double value, std::string_view op, double target) {
  bool met = false;
  if (!std::isnan(value)) {
    if (op == ">=") met = value >= target;
    if (op == ">") met = value > target;
    if (op == "<=") met = value <= target;
    if (op == "<") met = value < target;
  }
  char v[32];
  if (std::isnan(value))
    std::snprintf(v, sizeof v, "unmeasured");
  else
    std::snprintf(v, sizeof v, std::fabs(value) >= 100 ? "%.0f" : "%.2f", value);
  char t[32];
  std::snprintf(t, sizeof t, "%g", target);
  std::printf("goal %.*s: %s (goal %.*s %s) %s\n", static_cast<int>(what.size()), what.data(), v,
              static_cast<int>(op.size()), op.data(), t, met ? "meets" : "misses");
  std::fflush(stdout);
  return met;
}

// Whether KEL_TEST_PG names a server; when not, says that program skips what needs it.
inline bool HavePG(const char* program) {
  const char* pg = std::getenv("KEL_TEST_PG");
  if (pg != nullptr && *pg != '\0') return true;
  std::fprintf(stderr, "%s: KEL_TEST_PG is unset; skipped (it needs PostgreSQL)\n", program);
  return false;
}

// Runs the registered benchmarks into rep; false on arguments it does not know.
inline bool RunAll(int& argc, char** argv, RateReporter& rep) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::printf("\n");
  return true;
}

}  // namespace kel::bench
