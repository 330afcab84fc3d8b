// The library's small line logger: every component logs "<prefix> [level]: message"
// to a sink its user supplies, or to standard output without one.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kel::platform::modbus {

// Receives one finished line, line feed included. Called from whichever thread logs;
// must be thread-safe.
using LogSink = std::function<void(std::string_view line)>;

// A sink that drops every line (what a driver that keeps no library logs passes).
LogSink DiscardLog();

class Logger {
 public:
  Logger() = default;
  Logger(std::string prefix, LogSink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) const {
    write("info", fmt::format(f, std::forward<A>(args)...));
  }
  void Warning(std::string_view msg) const { write("warn", msg); }
  template <class... A>
  void Warningf(fmt::format_string<A...> f, A&&... args) const {
    write("warn", fmt::format(f, std::forward<A>(args)...));
  }
  void Error(std::string_view msg) const { write("error", msg); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) const {
    write("error", fmt::format(f, std::forward<A>(args)...));
  }

  const std::string& Prefix() const { return prefix_; }
  const LogSink& Sink() const { return sink_; }

 private:
  void write(std::string_view level, std::string_view msg) const;
  std::string prefix_;
  LogSink sink_;
};

}  // namespace kel::platform::modbus
