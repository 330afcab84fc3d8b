// The Linux source of host and process figures: /proc and statvfs. The parsers are
// exposed so malformed files can be tested as text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/sysinfo/sysinfo.hpp"

namespace kel::sysinfo {

// The aggregate "cpu" line of /proc/stat as CPUTimes (see ProcSource for the mapping)
// and, when bootTime is given, the "btime" line in seconds since the epoch (0 when
// missing). None when the cpu line is missing or malformed.
std::optional<CPUTimes> ParseProcStat(std::string_view text, long ticksPerSecond,
                                      int64_t* bootTime = nullptr);

// The fields of /proc/<pid>/stat that the sampler needs; times in clock ticks.
struct PidStat {
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string name;
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t startTicks = 0;  // since boot
};
std::optional<PidStat> ParsePidStat(std::string_view text);

// MemTotal and MemAvailable of /proc/meminfo (MemFree + Buffers + Cached on kernels
// without MemAvailable).
std::optional<Memory> ParseMeminfo(std::string_view text);

// Private memory from /proc/<pid>/status: RssAnon + VmSwap, or VmRSS on kernels
// without RssAnon.
std::optional<uint64_t> ParsePrivateMemory(std::string_view status);

struct ProcSourceOptions {
  std::string procRoot = "/proc";
  long ticksPerSecond = 0;  // 0: sysconf(_SC_CLK_TCK)
};

std::unique_ptr<SystemSource> NewProcSource(ProcSourceOptions opt = {});

}  // namespace kel::sysinfo
