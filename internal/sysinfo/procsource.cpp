// Linux equivalents of the Windows system queries behind these figures:
//   GetSystemTimes            -> the "cpu" line of /proc/stat
//   GlobalMemoryStatusEx      -> MemTotal / MemAvailable of /proc/meminfo
//   GetTickCount64            -> the first field of /proc/uptime
//   Toolhelp32 process list   -> the numeric folders of /proc and their stat files
//   OpenProcess + GetProcessTimes -> utime, stime and starttime of /proc/<pid>/stat
//   K32GetProcessMemoryInfo (PagefileUsage, private commit) -> RssAnon + VmSwap of
//                                /proc/<pid>/status (private memory, shared pages left out)
//   GetDiskFreeSpaceExW       -> statvfs (f_blocks and f_bavail times f_frsize)
//   logical processors        -> sched_getaffinity (the processors this process may use)
#include "internal/sysinfo/procsource.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kel::sysinfo {
namespace {

// /proc/stat grows with the processor and interrupt count; a few MiB covers any machine.
constexpr size_t kMaxProcFile = 4u << 20;
constexpr size_t kMaxSmallFile = 64u << 10;
// Far more processes than a plant PC runs; the scan stops there.
constexpr size_t kMaxProcesses = 100000;

std::optional<std::string> readFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return out;
}

std::string_view nextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// Splits on blanks; at most max fields.
std::vector<std::string_view> fields(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < max) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parseNum(std::string_view s, T* out) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

// "Key:   1234 kB" -> bytes.
bool meminfoValue(std::string_view line, std::string_view key, uint64_t* bytes) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return false;
  std::vector<std::string_view> f = fields(line.substr(key.size() + 1), 3);
  uint64_t v = 0;
  if (f.empty() || !parseNum(f[0], &v)) return false;
  uint64_t mult = 1;
  if (f.size() > 1 && f[1] == "kB") mult = 1024;
  if (v > UINT64_MAX / mult) return false;
  *bytes = v * mult;
  return true;
}

Duration ticksToDuration(uint64_t ticks, long perSecond) {
  using namespace std::chrono;
  const uint64_t whole = ticks / static_cast<uint64_t>(perSecond);
  const uint64_t rest = ticks % static_cast<uint64_t>(perSecond);
  return duration_cast<Duration>(seconds(whole)) +
         Duration(static_cast<int64_t>(rest) * 1000000000 / perSecond);
}

class ProcSource final : public SystemSource {
 public:
  explicit ProcSource(ProcSourceOptions opt) : root_(std::move(opt.procRoot)) {
    ticks_ = opt.ticksPerSecond > 0 ? opt.ticksPerSecond : ::sysconf(_SC_CLK_TCK);
    if (ticks_ <= 0) ticks_ = 100;
  }

  std::string Hostname() override {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return std::string(buf, ::strnlen(buf, sizeof buf));
  }

  int Cores() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      const int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
  }

  std::optional<CPUTimes> SystemTimes() override {
    std::optional<std::string> text = readFile(root_ + "/stat", kMaxProcFile);
    if (!text) return std::nullopt;
    return ParseProcStat(*text, ticks_);
  }

  std::optional<Memory> PhysicalMemory() override {
    std::optional<std::string> text = readFile(root_ + "/meminfo", kMaxSmallFile);
    if (!text) return std::nullopt;
    return ParseMeminfo(*text);
  }

  Duration Uptime() override {
    std::optional<std::string> text = readFile(root_ + "/uptime", kMaxSmallFile);
    if (!text) return Duration::zero();
    std::string_view rest = *text;
    std::vector<std::string_view> f = fields(nextLine(rest), 1);
    double secs = 0;
    if (f.empty() || !parseNum(f[0], &secs) || !(secs >= 0) || secs > 1e12) return Duration::zero();
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
  }

  std::optional<std::vector<ProcEntry>> Processes() override {
    DIR* d = ::opendir(root_.c_str());
    if (!d) return std::nullopt;
    std::vector<ProcEntry> out;
    size_t seen = 0;
    while (dirent* e = ::readdir(d)) {
      int64_t pid = 0;
      if (!parseNum(std::string_view(e->d_name), &pid) || pid <= 0) continue;
      if (++seen > kMaxProcesses) break;
      std::optional<PidStat> st = pidStat(pid);
      if (!st) continue;  // ended while we listed
      out.push_back({st->pid, st->ppid, std::move(st->name)});
    }
    ::closedir(d);
    return out;
  }

  std::optional<ProcTimes> ProcessTimes(int64_t pid) override {
    std::optional<PidStat> st = pidStat(pid);
    if (!st) return std::nullopt;
    ProcTimes t;
    t.cpu = ticksToDuration(st->utime + st->stime, ticks_);
    const int64_t boot = bootTime();
    if (boot > 0) {
      t.start = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::seconds(boot) + ticksToDuration(st->startTicks, ticks_)));
    }
    return t;
  }

  std::optional<uint64_t> ProcessMemory(int64_t pid) override {
    return privateMemory(root_ + "/" + std::to_string(pid) + "/status");
  }

  std::optional<Duration> SelfCPUTime() override {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  std::optional<uint64_t> SelfMemory() override { return privateMemory(root_ + "/self/status"); }

  Result<Disk> DiskUsage(const std::string& path) override {
    if (path.find('\0') != std::string::npos)
      return Err::New("disk usage: the path holds a NUL character");
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
      const int e = errno;
      return Err::Newf("statvfs {}: {}", path, std::generic_category().message(e));
    }
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return Disk{static_cast<uint64_t>(st.f_blocks) * unit,
                static_cast<uint64_t>(st.f_bavail) * unit};
  }

 private:
  std::optional<PidStat> pidStat(int64_t pid) {
    std::optional<std::string> text =
        readFile(root_ + "/" + std::to_string(pid) + "/stat", kMaxSmallFile);
    if (!text) return std::nullopt;
    return ParsePidStat(*text);
  }

  std::optional<uint64_t> privateMemory(const std::string& path) {
    std::optional<std::string> text = readFile(path, kMaxSmallFile);
    if (!text) return std::nullopt;
    return ParsePrivateMemory(*text);
  }

  // The boot time does not change while the machine runs; read it once.
  int64_t bootTime() {
    std::call_once(bootOnce_, [this] {
      if (std::optional<std::string> text = readFile(root_ + "/stat", kMaxProcFile))
        ParseProcStat(*text, ticks_, &boot_);
    });
    return boot_;
  }

  std::string root_;
  long ticks_ = 100;
  std::once_flag bootOnce_;
  int64_t boot_ = 0;
};

}  // namespace

std::optional<CPUTimes> ParseProcStat(std::string_view text, long ticksPerSecond,
                                      int64_t* bootTime) {
  if (ticksPerSecond <= 0) return std::nullopt;
  if (bootTime) *bootTime = 0;
  std::optional<CPUTimes> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (line.starts_with("cpu ") && !out) {
      // user nice system idle iowait irq softirq steal guest guest_nice; guest time is
      // already inside user, steal is time the hypervisor gave to others.
      std::vector<std::string_view> f = fields(line.substr(4), 10);
      if (f.size() < 4) return std::nullopt;
      uint64_t v[7] = {};
      for (size_t i = 0; i < 7 && i < f.size(); ++i)
        if (!parseNum(f[i], &v[i])) return std::nullopt;
      const uint64_t user = v[0] + v[1];
      const uint64_t idle = v[3] + v[4];
      const uint64_t kernel = v[2] + v[5] + v[6] + idle;  // kernel includes idle
      out = CPUTimes{ticksToDuration(idle, ticksPerSecond), ticksToDuration(kernel, ticksPerSecond),
                     ticksToDuration(user, ticksPerSecond)};
      if (!bootTime) return out;
    } else if (bootTime && line.starts_with("btime ")) {
      std::vector<std::string_view> f = fields(line.substr(6), 1);
      int64_t b = 0;
      if (!f.empty() && parseNum(f[0], &b) && b > 0) *bootTime = b;
    }
  }
  return out;
}

std::optional<PidStat> ParsePidStat(std::string_view text) {
  // "pid (name) state ppid ..."; the name may hold blanks and parentheses, so it ends
  // at the last ')'.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  PidStat st;
  std::vector<std::string_view> head = fields(text.substr(0, open), 2);
  if (head.size() != 1 || !parseNum(head[0], &st.pid)) return std::nullopt;
  st.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  rest = rest.substr(0, rest.find('\n'));
  // Fields 3 (state) to 22 (starttime) of proc(5).
  std::vector<std::string_view> f = fields(rest, 20);
  if (f.size() < 20) return std::nullopt;
  if (!parseNum(f[1], &st.ppid) || !parseNum(f[11], &st.utime) || !parseNum(f[12], &st.stime) ||
      !parseNum(f[19], &st.startTicks))
    return std::nullopt;
  return st;
}

std::optional<Memory> ParseMeminfo(std::string_view text) {
  uint64_t total = 0, avail = 0, free = 0, buffers = 0, cached = 0;
  bool hasTotal = false, hasAvail = false, hasFree = false;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    hasTotal |= meminfoValue(line, "MemTotal", &total);
    hasAvail |= meminfoValue(line, "MemAvailable", &avail);
    hasFree |= meminfoValue(line, "MemFree", &free);
    meminfoValue(line, "Buffers", &buffers);
    meminfoValue(line, "Cached", &cached);
  }
  if (!hasTotal) return std::nullopt;
  if (!hasAvail) {
    if (!hasFree) return std::nullopt;
    avail = free + buffers + cached;
  }
  return Memory{total, std::min(avail, total)};
}

std::optional<uint64_t> ParsePrivateMemory(std::string_view status) {
  uint64_t anon = 0, swap = 0, rss = 0;
  bool hasAnon = false, hasRSS = false;
  while (!status.empty()) {
    std::string_view line = nextLine(status);
    hasAnon |= meminfoValue(line, "RssAnon", &anon);
    hasRSS |= meminfoValue(line, "VmRSS", &rss);
    meminfoValue(line, "VmSwap", &swap);
  }
  if (hasAnon) return anon + swap;
  if (hasRSS) return rss + swap;
  return std::nullopt;
}

std::unique_ptr<SystemSource> NewProcSource(ProcSourceOptions opt) {
  return std::make_unique<ProcSource>(std::move(opt));
}

SystemSource& LocalSource() {
  static const std::unique_ptr<SystemSource> src = NewProcSource();
  return *src;
}

}  // namespace kel::sysinfo
