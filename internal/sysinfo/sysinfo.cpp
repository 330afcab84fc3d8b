/*
 * Turns raw counters from a SystemSource into the shares and sizes that are reported. Processor
 * counters only grow, so a percentage needs two readings: Sampler and CPU each keep the last one
 * and divide the growth since then by the time passed. Sampler::Sample reads the host figures
 * first and then the process list, which needs the core count. A failed reading turns into zeros
 * or a skipped process and is not reported as an error, except by DiskUsage, which returns a
 * Result.
 */
#include "internal/sysinfo/sysinfo.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "internal/core/json.hpp"

namespace kel::sysinfo {
namespace {

// Must be lower case, because OwnProcess lowers the name before comparing.
constexpr std::array<std::string_view, 5> kOwnPrefixes = {"tolvane", "postgres", "regbench",
                                                          "rackbench", "nodebench"};

double inSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double Disk::UsedPercent() const {
  if (totalBytes == 0) return 0;
  // free may exceed total on odd file systems; never report a negative share.
  const uint64_t used = freeBytes >= totalBytes ? 0 : totalBytes - freeBytes;
  return 100.0 * static_cast<double>(used) / static_cast<double>(totalBytes);
}

void WriteJSON(core::JsonWriter& w, const Host& h) {
  w.BeginObject()
      .Field("hostname", h.hostname)
      .Field("os", h.os)
      .Field("cores", h.cores)
      .Field("cpuPercent", h.cpuPercent)
      .Field("memTotalBytes", h.memTotalBytes)
      .Field("memUsedBytes", h.memUsedBytes)
      .Field("uptimeSeconds", h.uptimeSeconds)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const Disk& d) {
  w.BeginObject().Field("totalBytes", d.totalBytes).Field("freeBytes", d.freeBytes).EndObject();
}

std::string_view Platform() {
#if defined(__linux__) && (defined(__x86_64__) || defined(_M_X64))
  return "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux/arm64";
#elif defined(__linux__) && defined(__i386__)
  return "linux/386";
#elif defined(__linux__) && defined(__arm__)
  return "linux/arm";
#elif defined(__linux__)
  return "linux/unknown";
#else
  return "unknown/unknown";
#endif
}

bool OwnProcess(std::string_view name) {
  // Only the start of the name matters and the longest prefix has nine characters, so cutting at
  // 64 never changes the answer.
  std::string lower(name.substr(0, 64));
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(kOwnPrefixes.begin(), kOwnPrefixes.end(),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

// Both are kept as references and must outlive the sampler.
Sampler::Sampler(SystemSource& src, const core::Clock& clock) : src_(src), clock_(clock) {}

double Sampler::hostCPU() {
  const std::optional<CPUTimes> t = src_.SystemTimes();
  // Returns before prev_ is replaced, so the next good reading is measured over the longer span.
  if (!t) return 0;
  double pct = 0;
  // A zero kernel time stands for "no reading yet".
  if (prev_.kernel != Duration::zero()) {
    const Duration total = (t->kernel - prev_.kernel) + (t->user - prev_.user);
    if (total > Duration::zero()) {
      // kernel already contains idle, so it is taken off the total once: 40+20 s in total with 30
      // s idle gives 50 %.
      const Duration idle = t->idle - prev_.idle;
      pct = 100.0 * inSeconds(total - idle) / inSeconds(total);
      // Counters that step backwards (a source reset) must not give a share outside 0…100.
      pct = std::clamp(pct, 0.0, 100.0);
    }
  }
  prev_ = *t;
  return pct;
}

std::vector<Process> Sampler::processes(int cores) {
  std::optional<std::vector<ProcEntry>> list = src_.Processes();
  // Leaves prevCPU_ and prevAt_ alone together, so the next share still divides by the matching
  // time span.
  if (!list) return {};
  const core::SteadyTime now = clock_.Steady();
  const Duration elapsed = prevAt_ ? now - *prevAt_ : Duration::zero();
  // Built afresh each time, so ids that vanished or could not be read lose their baseline.
  std::unordered_map<int64_t, Duration> cpuNow;
  std::vector<Process> out;
  for (const ProcEntry& e : *list) {
    if (!OwnProcess(e.name)) continue;
    const std::optional<ProcTimes> times = src_.ProcessTimes(e.pid);
    if (!times) continue;
    Process p;
    p.pid = e.pid;
    p.ppid = e.ppid;
    p.name = e.name;
    p.startTime = times->start;
    p.memBytes = src_.ProcessMemory(e.pid).value_or(0);
    cpuNow[e.pid] = times->cpu;
    auto prev = prevCPU_.find(e.pid);
    // A CPU time below the previous one means the id was reused by a new process.
    if (prev != prevCPU_.end() && elapsed > Duration::zero() && times->cpu >= prev->second) {
      // 6 s of CPU in 3 s on 4 cores gives 50 %. There is no upper cap here.
      p.cpuPercent = 100.0 * inSeconds(times->cpu - prev->second) / inSeconds(elapsed) / cores;
    }
    out.push_back(std::move(p));
  }
  prevCPU_ = std::move(cpuNow);
  prevAt_ = now;
  std::stable_sort(out.begin(), out.end(), [](const Process& a, const Process& b) {
    if (a.cpuPercent != b.cpuPercent) return a.cpuPercent > b.cpuPercent;
    return a.memBytes > b.memBytes;
  });
  return out;
}

SampleResult Sampler::Sample() {
  SampleResult r;
  r.host.hostname = src_.Hostname();
  r.host.os = std::string(Platform());
  // At least 1, since processes() divides by it.
  r.host.cores = std::max(1, src_.Cores());
  r.host.cpuPercent = hostCPU();
  if (std::optional<Memory> m = src_.PhysicalMemory()) {
    r.host.memTotalBytes = m->totalBytes;
    r.host.memUsedBytes =
        m->availableBytes >= m->totalBytes ? 0 : m->totalBytes - m->availableBytes;
  }
  const Duration up = src_.Uptime();
  // Whole seconds, fraction dropped; the check keeps a negative duration from becoming a huge
  // unsigned number.
  r.host.uptimeSeconds =
      up > Duration::zero()
          ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count())
          : 0;
  r.processes = processes(r.host.cores);
  return r;
}

CPU::CPU(SystemSource& src, const core::Clock& clock) : src_(src), clock_(clock) {}

double CPU::Percent() {
  // Held across both readings and the update, so that concurrent callers cannot pair one call's
  // time with another's CPU time.
  std::lock_guard lk(mu_);
  const core::SteadyTime now = clock_.Steady();
  const Duration cpu = src_.SelfCPUTime().value_or(Duration::zero());
  double pct = 0;
  // An unreadable time (0) on either side gives no share rather than a false spike.
  if (lastAt_ && cpu != Duration::zero() && lastCPU_ != Duration::zero()) {
    const Duration elapsed = now - *lastAt_;
    if (elapsed > Duration::zero()) {
      const int cores = std::max(1, src_.Cores());
      pct = std::min(100.0, 100.0 * inSeconds(cpu - lastCPU_) / inSeconds(elapsed) / cores);
      pct = std::max(0.0, pct);
    }
  }
  // The baseline moves even after an unreadable time, unlike in Sampler::hostCPU, so the call
  // after a failure returns 0 as well.
  lastAt_ = now;
  lastCPU_ = cpu;
  return pct;
}

Result<Disk> DiskUsage(const std::string& path) { return LocalSource().DiskUsage(path); }

double MemMB(SystemSource& src) {
  return static_cast<double>(src.SelfMemory().value_or(0)) / 1048576.0;
}

}  // namespace kel::sysinfo
