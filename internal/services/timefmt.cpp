/*
 * Turns an instant into UTC text by splitting its nanosecond count into whole seconds and a
 * fraction.
 */
#include "internal/services/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kel::services {

std::string FormatTime(core::WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so instants before 1970 can leave a negative fraction: -1 ns
  // becomes second -1 plus 999999999 ns, printed as 23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Half a second gives ".500000000", trimmed to ".5"; the loop ends because frac is not zero.
    std::string f = fmt::format(".{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace kel::services
