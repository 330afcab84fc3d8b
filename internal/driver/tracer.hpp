// The traffic tracer of one machine: running statistics of every exchange with the
// device and, while an administrator has a capture window open, readable texts of the
// last exchanges. The runner writes through a wrapped driver; API requests read.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"

namespace kel::driver {

struct Stats {
  core::WallTime Since{};  // when the tracer was made
  int64_t Requests = 0;    // recorded exchanges (failed connects, reads, writes)
  int64_t Writes = 0;      // range, masked and item writes, failed or not
  int64_t Errors = 0;
  std::map<std::string, int64_t, std::less<>> ErrorCodes;
  int64_t LastMs = 0;
  double AvgMs = 0;  // total ms / requests; 0 without requests
  int64_t MaxMs = 0;
  double ItemsPerRead = 0;  // registers or items asked per read call; 0 without reads
  bool Capturing = false;
  std::optional<core::WallTime> CaptureUntil;  // only while capturing

  bool operator==(const Stats&) const = default;
};

struct Exchange {
  uint64_t Seq = 0;
  core::WallTime Ts{};  // when the call to the device started
  std::string Op;       // "connect", "read" or "write"
  std::string Request;
  std::string Reply;  // successful reads only
  std::string Error;  // the full error text
  std::string Code;   // the error code counted
  int64_t Ms = 0;

  bool operator==(const Exchange&) const = default;
};

namespace detail {
class tracedDriver;
class tracedItemDriver;

// A text builder that runs only when the exchange is logged. Refers to a callable on
// the caller's stack, so building one allocates nothing.
class TextFn {
 public:
  TextFn() = default;
  template <class F>
  TextFn(const F& f)  // NOLINT: implicit on purpose
      : obj_(&f), call_([](const void* o) { return (*static_cast<const F*>(o))(); }) {}
  explicit operator bool() const { return call_ != nullptr; }
  std::string operator()() const { return call_(obj_); }

 private:
  const void* obj_ = nullptr;
  std::string (*call_)(const void*) = nullptr;
};

}  // namespace detail

class Tracer {
 public:
  // The most exchanges the log keeps, and how long one capture window stays open.
  static constexpr size_t kMaxLog = 500;
  static constexpr std::chrono::seconds kWindow{300};
  // Texts show at most this many words, bits or items (write requests show all).
  static constexpr size_t kMaxShown = 40;

  // clock must outlive the tracer.
  explicit Tracer(const core::Clock& clock = core::RealClock());
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Empties the log and opens a window of kWindow from now (on) or closes it (off).
  void Capture(bool on);
  // A consistent copy of the statistics.
  driver::Stats Stats() const;
  // Copies of the logged exchanges with seq above afterSeq, oldest first.
  std::vector<Exchange> Traffic(uint64_t afterSeq) const;
  // The machine's secret setting values (empty ones are dropped): every occurrence in a
  // logged request, reply or error text becomes "(hidden)". Replaces the earlier list.
  void SetSecrets(std::vector<std::string> values);

 private:
  friend class detail::tracedDriver;
  friend class detail::tracedItemDriver;

  // The start of a traced call: one monotonic reading. The wall time of the start is
  // read only for exchanges that enter the log.
  core::SteadyTime begin() const { return clock_.Steady(); }
  void record(std::string_view op, core::SteadyTime start, int64_t count, const kel::Err& err,
              detail::TextFn request, detail::TextFn reply = {});

  const core::Clock& clock_;
  mutable std::mutex mu_;
  driver::Stats stats_;  // Since, Requests, Writes, Errors, ErrorCodes, LastMs, MaxMs
  int64_t totalMs_ = 0;
  int64_t items_ = 0;
  int64_t reads_ = 0;
  // End of the capture window, on both clocks: the monotonic one decides, the wall one
  // is shown. min() when no window is open.
  core::SteadyTime until_ = core::SteadyTime::min();
  core::WallTime untilWall_{};
  std::deque<Exchange> log_;          // oldest first, at most kMaxLog
  std::vector<std::string> secrets_;  // longest first
  uint64_t seq_ = 0;
};

std::shared_ptr<Tracer> NewTracer(const core::Clock& clock = core::RealClock());

// d with every Connect, read and write recorded in t; Close and Health pass straight
// through. The result is an ItemDriver exactly when d is one. The tracer outlives
// the driver through the shared pointer.
std::unique_ptr<Driver> Trace(std::unique_ptr<Driver> d, std::shared_ptr<Tracer> t);

}  // namespace kel::driver
