// A SystemSource that answers from fixed counters, for tests of the sampler and of the
// resource monitor. Thread-safe: a test may change the counters while a task samples.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/sysinfo/sysinfo.hpp"

namespace kel::sysinfo {

class FakeSource final : public SystemSource {
 public:
  struct Proc {
    int64_t ppid = 0;
    std::string name;
    Duration cpu{0};
    WallTime start{};
    std::optional<uint64_t> mem;  // none: the memory counters cannot be read
    bool timesReadable = true;
  };

  // --- set by the test ---
  void SetHost(std::string name, int cores) {
    std::lock_guard lk(mu_);
    hostname_ = std::move(name);
    cores_ = cores;
  }
  void SetTimes(std::optional<CPUTimes> t) {
    std::lock_guard lk(mu_);
    times_ = t;
  }
  void SetMemory(std::optional<Memory> m) {
    std::lock_guard lk(mu_);
    mem_ = m;
  }
  void SetUptime(Duration d) {
    std::lock_guard lk(mu_);
    uptime_ = d;
  }
  void SetProc(int64_t pid, Proc p) {
    std::lock_guard lk(mu_);
    procs_[pid] = std::move(p);
  }
  void AddCPU(int64_t pid, Duration d) {
    std::lock_guard lk(mu_);
    procs_[pid].cpu += d;
  }
  void RemoveProc(int64_t pid) {
    std::lock_guard lk(mu_);
    procs_.erase(pid);
  }
  void SetListFails(bool f) {
    std::lock_guard lk(mu_);
    listFails_ = f;
  }
  void SetSelf(std::optional<Duration> cpu, std::optional<uint64_t> mem) {
    std::lock_guard lk(mu_);
    selfCPU_ = cpu;
    selfMem_ = mem;
  }
  void SetDisk(Result<Disk> d) {
    std::lock_guard lk(mu_);
    disk_ = std::move(d);
  }

  // --- SystemSource ---
  std::string Hostname() override {
    std::lock_guard lk(mu_);
    return hostname_;
  }
  int Cores() override {
    std::lock_guard lk(mu_);
    return cores_;
  }
  std::optional<CPUTimes> SystemTimes() override {
    std::lock_guard lk(mu_);
    return times_;
  }
  std::optional<Memory> PhysicalMemory() override {
    std::lock_guard lk(mu_);
    return mem_;
  }
  Duration Uptime() override {
    std::lock_guard lk(mu_);
    return uptime_;
  }
  std::optional<std::vector<ProcEntry>> Processes() override {
    std::lock_guard lk(mu_);
    if (listFails_) return std::nullopt;
    std::vector<ProcEntry> out;
    for (const auto& [pid, p] : procs_) out.push_back({pid, p.ppid, p.name});
    return out;
  }
  std::optional<ProcTimes> ProcessTimes(int64_t pid) override {
    std::lock_guard lk(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end() || !it->second.timesReadable) return std::nullopt;
    return ProcTimes{it->second.cpu, it->second.start};
  }
  std::optional<uint64_t> ProcessMemory(int64_t pid) override {
    std::lock_guard lk(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second.mem;
  }
  std::optional<Duration> SelfCPUTime() override {
    std::lock_guard lk(mu_);
    return selfCPU_;
  }
  std::optional<uint64_t> SelfMemory() override {
    std::lock_guard lk(mu_);
    return selfMem_;
  }
  Result<Disk> DiskUsage(const std::string&) override {
    std::lock_guard lk(mu_);
    return disk_;
  }

 private:
  std::mutex mu_;
  std::string hostname_ = "plant-pc";
  int cores_ = 4;
  std::optional<CPUTimes> times_;
  std::optional<Memory> mem_;
  Duration uptime_{0};
  std::map<int64_t, Proc> procs_;
  bool listFails_ = false;
  std::optional<Duration> selfCPU_;
  std::optional<uint64_t> selfMem_;
  Result<Disk> disk_ = Disk{};
};

}  // namespace kel::sysinfo
