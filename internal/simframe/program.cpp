// The simulator program frame: signals, ticker, demo values, outputs and the text log.
#include "internal/simframe/program.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <time.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/core/gofmt.hpp"
#include "internal/simframe/flags.hpp"

namespace kel::simframe {

namespace asio = boost::asio;

// The signal set is built on ioc, so ioc must be declared first; it is then also destroyed after
// the set.
struct SignalWatch::Impl {
  asio::io_context ioc;
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  core::CancelFunc cancel;
  std::thread thread;
  std::mutex mu;
  bool stopped = false;
};

SignalWatch::SignalWatch() : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = ctx;
  impl_->cancel = cancel;
  // The wait must be queued before the thread starts, since run() returns at once when there is no
  // work. It is queued once: after the first signal the thread's work is done, while the set keeps
  // catching signals until Stop.
  impl_->signals.async_wait([cancel = cancel](const boost::system::error_code& ec, int) {
    // An aborted wait arrives with an error and must not look like a signal.
    if (!ec) cancel();
  });
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

SignalWatch::~SignalWatch() { Stop(); }

// May be called repeatedly, and the destructor relies on that. The lock is held through the join,
// so a second caller returns only after the watch has really ended. Stopping does not end the
// context.
void SignalWatch::Stop() {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  impl_->thread.join();
  // The watching thread has ended: the set is ours alone now.
  boost::system::error_code ec;
  impl_->signals.cancel(ec);
  impl_->signals.clear(ec);
}

void RunTicker(const core::Context& ctx, const core::Clock& clock, core::Duration period,
               const std::function<void(int64_t k, core::Duration elapsed)>& tick) {
  // A zero period would divide by zero in the step below.
  if (period <= core::Duration::zero()) return;
  const core::SteadyTime start = clock.Steady();
  core::SteadyTime next = start + period;
  for (int64_t k = 1;; ++k) {
    if (!clock.Sleep(ctx, next - clock.Steady())) return;
    const core::SteadyTime now = clock.Steady();
    tick(k, now - start);
    // Moves next to the first grid point after now. With a period of 500 ms, next at 1000 and now
    // at 1800, 800 / 500 + 1 = 2 periods give 2000. An on-time tick gives 0 + 1, a single period.
    // Missed periods do not raise k, which counts calls.
    next += period * ((now - next) / period + 1);
  }
}

double DemoTemperature(core::Duration elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The remainder below a second is counted in nanoseconds: 7.5 s gives 7 + 500000000 / 1e9, an
  // eighth of the wave, and a result of about 71.2.
  const double t =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  return 50 + 30 * std::sin(t * 6.283185307179586 / 60);
}

bool DemoMachine::Tick(int64_t k, core::Duration elapsed) {
  // Counter and temperature move even while the machine is stopped; only the parts wait for
  // running.
  counter = k;
  temperature = DemoTemperature(elapsed);
  if (k % 10 == 0 && running) {
    ++parts;
    return true;
  }
  return false;
}

void RunWordDemo(const core::Context& ctx, const core::Clock& clock,
                 const std::function<void(size_t offset, std::span<const uint16_t> words)>& set,
                 const std::function<bool()>& running) {
  uint32_t parts = 0;
  RunTicker(ctx, clock, std::chrono::milliseconds(500), [&](int64_t k, core::Duration elapsed) {
    // The counter is one word wide, so tick 65536 shows 0 again.
    const uint16_t counter[] = {static_cast<uint16_t>(k)};
    set(0, counter);
    const float t = static_cast<float>(DemoTemperature(elapsed));
    uint32_t bits = 0;
    // Copies the float's bits unchanged, so they can be split into words: 50.0 is 0x42480000 and
    // goes out as 0x0000, 0x4248.
    std::memcpy(&bits, &t, sizeof bits);
    const uint16_t temperature[] = {static_cast<uint16_t>(bits), static_cast<uint16_t>(bits >> 16)};
    set(2, temperature);
    // running() is asked only on every tenth tick. The first part therefore comes at tick 10,
    // about 5 s in, and nothing is written at offset 12 before that.
    if (k % 10 == 0 && running()) {
      ++parts;
      const uint16_t p[] = {static_cast<uint16_t>(parts), static_cast<uint16_t>(parts >> 16)};
      set(12, p);
    }
  });
}

int RunWordProgram(const WordProgram& p, int argc, char** argv) {
  FlagSet flags(std::string(p.name));
  std::string* listen = flags.String("listen", std::string(p.listen), std::string(p.listenHelp));
  ParseOrExit(flags, argc, argv);
  auto addr = p.listenOn(*listen);
  if (!addr) return ListenFailed(addr.err());
  // Printed only after the listen has succeeded, with the address listenOn returned rather than
  // the option's text. The pattern is known only at run time, hence fmt::runtime.
  PrintStartLine(fmt::format(fmt::runtime(p.startLine), *addr));
  SignalWatch signals;
  RunWordDemo(signals.Context(), core::RealClock(), p.set, p.running);
  // The device closes while the signals are still watched, so a second interrupt during the close
  // does not kill the process.
  p.close();
  signals.Stop();
  return kExitOK;
}

int ListenFailed(const Err& err, std::FILE* out) {
  std::fputs(fmt::format("error: {}\n", err.Text()).c_str(), out);
  std::fflush(out);
  return kExitListen;
}

void PrintStartLine(std::string_view line, std::FILE* out) {
  // The view need not end in a zero byte, so its length is written explicitly.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  // Output to a pipe is buffered, and the program runs on after this line; without the flush a
  // waiting reader might not see it.
  std::fflush(out);
}

namespace {

bool needsQuote(std::string_view s) {
  if (s.empty()) return true;
  // Bytes are compared as unsigned, so UTF-8 bytes from 0x80 up do not fall below the space and
  // force quotes.
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  return false;
}

void appendText(std::string& out, std::string_view s) {
  out += needsQuote(s) ? core::Quote(s) : std::string(s);
}

void appendValue(std::string& out, const core::Attr::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    appendText(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out += core::FormatFloatV(*d);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  }
}

// Local time with milliseconds and the zone offset (2006-01-02T15:04:05.000-07:00).
std::string localTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Rounding down and the wrapped remainder belong together for times before 1970: -1 ms becomes
  // second -1 with 999 ms.
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  const int frac = static_cast<int>(((ms.count() % 1000) + 1000) % 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff;
  // The sign is written separately and the parts come from the absolute value: an offset of -12600
  // s gives "-03:30".
  std::string zone = off == 0 ? "Z"
                              : fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+',
                                            std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

// Handlers do not change after construction; WithAttrs and WithGroup build new ones that share the
// same output. The FILE is not closed here and must outlive them all.
class TextHandler final : public core::RecordHandler {
 public:
  TextHandler(std::FILE* out, core::Level min, std::vector<core::Attr> attrs, std::string group)
      : out_(out), min_(min), attrs_(std::move(attrs)), group_(std::move(group)) {}

  bool Enabled(const core::Context&, core::Level level) const override { return level >= min_; }

  // Does not check the level itself; callers ask Enabled first. The line is built completely
  // before the lock, so the lock covers only the output.
  void Handle(const core::Context&, const core::Record& r) const override {
    std::string line = "time=" + localTime(r.time);
    line += " level=";
    line += core::LevelName(r.level);
    line += " msg=";
    appendText(line, r.message);
    // Fixed attributes carry their group already.
    for (const core::Attr& a : attrs_) {
      line += ' ' + a.key + '=';
      appendValue(line, a.value);
    }
    for (const core::Attr& a : r.attrs) {
      line += ' ';
      line += group_.empty() ? a.key : group_ + "." + a.key;
      line += '=';
      appendValue(line, a.value);
    }
    line += '\n';
    // One lock serves all handlers in the process, so lines from derived handlers on the same
    // output do not mix.
    static std::mutex writeMu;
    std::lock_guard lk(writeMu);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

  std::shared_ptr<const core::RecordHandler> WithAttrs(
      std::vector<core::Attr> attrs) const override {
    std::vector<core::Attr> all = attrs_;
    for (auto& a : attrs) {
      // The group is written into the key now, so a later WithGroup does not rename it: "addr"
      // added under group "net" stays "net.addr", while record attributes follow the newer group.
      if (!group_.empty()) a.key = group_ + "." + a.key;
      all.push_back(std::move(a));
    }
    return std::make_shared<TextHandler>(out_, min_, std::move(all), group_);
  }

  std::shared_ptr<const core::RecordHandler> WithGroup(std::string name) const override {
    return std::make_shared<TextHandler>(out_, min_, attrs_,
                                         group_.empty() ? name : group_ + "." + name);
  }

 private:
  std::FILE* out_;
  core::Level min_;
  std::vector<core::Attr> attrs_;
  std::string group_;
};

}  // namespace

std::shared_ptr<const core::RecordHandler> NewTextHandler(std::FILE* out, core::Level minLevel) {
  return std::make_shared<TextHandler>(out, minLevel, std::vector<core::Attr>{}, std::string());
}

}  // namespace kel::simframe
