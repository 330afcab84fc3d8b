// Host and process figures for the Diagnostics page, the system tags and the disk
// guard. Every reading goes through SystemSource, so the arithmetic here runs on fixed
// counters in tests and on /proc and statvfs in the server (procsource.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::sysinfo {

using core::Duration;
using core::WallTime;

// The machine as a whole. JSON: hostname, os, cores, cpuPercent, memTotalBytes,
// memUsedBytes, uptimeSeconds.
struct Host {
  std::string hostname;  // empty when the name cannot be read
  std::string os;        // "<system>/<processor>", e.g. "linux/amd64"
  int cores = 0;         // logical processors available to this process
  double cpuPercent = 0;
  uint64_t memTotalBytes = 0;
  uint64_t memUsedBytes = 0;  // physical memory minus available memory
  uint64_t uptimeSeconds = 0;
};

// One of the system's own processes (see OwnProcess).
struct Process {
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string name;
  double cpuPercent = 0;  // share of all logical processors since the previous sample
  uint64_t memBytes = 0;  // private memory; 0 when unreadable
  WallTime startTime{};
};

// A drive. JSON: totalBytes, freeBytes (free bytes the calling account may use).
struct Disk {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  // 100 × (total − free) / total; 0 when total is 0.
  double UsedPercent() const;
};

void WriteJSON(core::JsonWriter& w, const Host& h);
void WriteJSON(core::JsonWriter& w, const Disk& d);

// Processor time counters of the whole machine since boot. kernel includes idle, so the
// busy share is (Δkernel + Δuser − Δidle) / (Δkernel + Δuser).
struct CPUTimes {
  Duration idle{0};
  Duration kernel{0};
  Duration user{0};
};

struct Memory {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
};

// One entry of the process list.
struct ProcEntry {
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string name;
};

struct ProcTimes {
  Duration cpu{0};  // kernel + user time
  WallTime start{};
};

// Where the figures come from. Every query may fail (the process vanished, the file is
// unreadable); failures degrade to zeros or to skipping one process. Called from one
// task at a time except where a method says otherwise.
class SystemSource {
 public:
  virtual ~SystemSource() = default;
  virtual std::string Hostname() = 0;
  virtual int Cores() = 0;
  virtual std::optional<CPUTimes> SystemTimes() = 0;
  virtual std::optional<Memory> PhysicalMemory() = 0;
  virtual Duration Uptime() = 0;
  // The whole process list; none when it cannot be read.
  virtual std::optional<std::vector<ProcEntry>> Processes() = 0;
  virtual std::optional<ProcTimes> ProcessTimes(int64_t pid) = 0;
  virtual std::optional<uint64_t> ProcessMemory(int64_t pid) = 0;
  // CPU time of the calling process; none when unreadable. Thread-safe.
  virtual std::optional<Duration> SelfCPUTime() = 0;
  // Private memory of the calling process; none when unreadable. Thread-safe.
  virtual std::optional<uint64_t> SelfMemory() = 0;
  virtual Result<Disk> DiskUsage(const std::string& path) = 0;
};

// The source of the machine the server runs on; shared and thread-safe throughout.
SystemSource& LocalSource();

// "<system>/<processor>" of this build, in the usual short names ("linux/amd64").
std::string_view Platform();

// Whether a process belongs to the system: its lower-cased name starts with the name of
// the server, the database server or one of the simulators it may host.
bool OwnProcess(std::string_view name);

struct SampleResult {
  Host host;
  // The system's own processes, highest CPU first, then largest memory first.
  std::vector<Process> processes;
};

// Keeps the counters between samples; owned by one task.
class Sampler {
 public:
  explicit Sampler(SystemSource& src = LocalSource(), const core::Clock& clock = core::RealClock());
  SampleResult Sample();

 private:
  double hostCPU();
  std::vector<Process> processes(int cores);

  SystemSource& src_;
  const core::Clock& clock_;
  CPUTimes prev_;
  std::optional<core::SteadyTime> prevAt_;
  std::unordered_map<int64_t, Duration> prevCPU_;
};

// CPU share of the server's own process between two calls, capped at 100. Thread-safe.
class CPU {
 public:
  explicit CPU(SystemSource& src = LocalSource(), const core::Clock& clock = core::RealClock());
  double Percent();

 private:
  SystemSource& src_;
  const core::Clock& clock_;
  std::mutex mu_;
  std::optional<core::SteadyTime> lastAt_;
  Duration lastCPU_{0};
};

// The drive that holds path.
Result<Disk> DiskUsage(const std::string& path);
// Memory the server process holds from the operating system, in MiB; 0 when unreadable.
double MemMB(SystemSource& src = LocalSource());

}  // namespace kel::sysinfo
