/*
 * Builds one finished line per log call and hands it to the sink, or to flushed standard output
 * when no sink is set.
 */
#include "internal/platform/modbus/logger.hpp"

#include <cstdio>

namespace kel::platform::modbus {

LogSink DiscardLog() {
  return [](std::string_view) {};
}

void Logger::write(std::string_view level, std::string_view msg) const {
  std::string line = fmt::format("{} [{}]: {}\n", prefix_, level, msg);
  if (sink_) {
    sink_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kel::platform::modbus
