// Subnet expansion and the scan: an unbuffered hand-over of (host, probe) jobs to a
// fixed number of probe tasks, findings collected under one lock.
#include "internal/discovery/discovery.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/core/json.hpp"

namespace kel::discovery {

namespace {

constexpr std::string_view kBadSubnet = "enter a subnet such as 192.168.1.0/24";
constexpr std::string_view kNotIPv4 = "only IPv4 subnets can be scanned";

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Decimal prefix length without sign or leading zeros (as CIDR text writes it).
std::optional<int> prefixBits(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

std::string ipText(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Numeric order of IPv4 texts; anything else after them, by text.
uint64_t sortKey(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return uint64_t(1) << 32;
  return ntohl(a.s_addr);
}

}  // namespace

Result<std::vector<std::string>> Hosts(std::string_view subnet) {
  std::string_view s = trim(subnet);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return Err::New(std::string(kBadSubnet));
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) != 1) {
    // IPv6 (IPv4-mapped ones too) is readable but not scanned.
    if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1 && prefixBits(bits, 128))
      return Err::New(std::string(kNotIPv4));
    return Err::New(std::string(kBadSubnet));
  }
  std::optional<int> n = prefixBits(bits, 32);
  if (!n) return Err::New(std::string(kBadSubnet));
  if (*n < 22)
    return Err::Newf("that subnet is too large: scan at most {} addresses (/22)", kMaxAddresses);
  const uint32_t mask = *n == 0 ? 0 : ~uint32_t(0) << (32 - *n);
  const uint32_t first = ntohl(v4.s_addr) & mask;
  const uint64_t count = uint64_t(1) << (32 - *n);
  uint64_t lo = 0, hi = count;
  if (*n <= 30 && count > 2) lo = 1, hi = count - 1;  // network and broadcast
  std::vector<std::string> out;
  out.reserve(hi - lo);
  for (uint64_t i = lo; i < hi; ++i) out.push_back(ipText(first + uint32_t(i)));
  return out;
}

Result<std::unique_ptr<platform::netx::Conn>> dial(const core::Context& ctx,
                                                   const platform::netx::DialFunc& d,
                                                   const std::string& addr,
                                                   core::Duration timeout) {
  auto c = d ? d(ctx, addr, timeout) : platform::netx::DialTCP(ctx, addr, timeout);
  if (!c) return c.err();
  if (Err e = (*c)->SetDeadline(std::chrono::steady_clock::now() + 2 * timeout)) {
    (*c)->Close();
    return e;
  }
  return c;
}

Result<std::string> exchange(platform::netx::Conn& c, std::span<const uint8_t> request,
                             size_t bufSize) {
  if (auto w = c.Write(request); !w) return w.err();
  std::string buf(std::max<size_t>(bufSize, 1), '\0');
  for (int tries = 0; tries < 4; ++tries) {  // a read of 0 bytes is not an answer yet
    auto r = c.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!r) return r.err();
    if (*r > 0) {
      buf.resize(*r);
      return buf;
    }
  }
  return Err::New("no answer");
}

std::vector<Device> Scan(const core::Context& ctx, const std::vector<std::string>& hosts,
                         Options opt) {
  if (opt.Timeout <= core::Duration::zero()) opt.Timeout = kDefaultTimeout;
  if (opt.Concurrency <= 0) opt.Concurrency = kDefaultConcurrency;
  if (opt.Probes.empty()) opt.Probes = DefaultProbes();

  struct job {
    const std::string* host;
    const Probe* probe;
  };
  std::mutex mu;  // guards the hand-over slot, idle, closed, stopped and found
  std::condition_variable cv;
  std::optional<job> slot;
  int idle = 0;
  bool closed = false;
  bool stopped = false;  // the context ended: set by its done callback
  std::vector<Device> found;

  auto worker = [&] {
    for (;;) {
      job j;
      {
        std::unique_lock lk(mu);
        ++idle;
        cv.notify_all();
        cv.wait(lk, [&] { return slot.has_value() || closed; });
        --idle;
        if (!slot) return;  // closed and nothing left
        j = *slot;
        slot.reset();
        cv.notify_all();
      }
      if (ctx.Done()) continue;  // drained, not run
      const std::string addr = platform::netx::JoinHostPort(*j.host, j.probe->Port);
      auto detail = j.probe->Check(ctx, opt.Dial, addr, opt.Timeout);
      if (!detail) continue;
      std::lock_guard lk(mu);
      found.push_back({*j.host, j.probe->Port, j.probe->Protocol, std::move(*detail)});
    }
  };

  std::vector<std::thread> tasks;
  const size_t jobs = hosts.size() * opt.Probes.size();
  const size_t n = std::min<size_t>(size_t(opt.Concurrency), std::max<size_t>(jobs, 1));
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      tasks.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the system is out of threads: fewer tasks do the same work
    }
  }
  if (tasks.empty()) {
    // Not even one task: the jobs run here, one after another.
    for (const std::string& h : hosts)
      for (const Probe& p : opt.Probes) {
        if (ctx.Done()) break;
        auto detail = p.Check(ctx, opt.Dial, platform::netx::JoinHostPort(h, p.Port), opt.Timeout);
        if (detail) found.push_back({h, p.Port, p.Protocol, std::move(*detail)});
      }
  }
  if (!tasks.empty()) {
    // Wakes the producer when the context ends while it waits for a free task. The
    // producer never asks the context itself while it holds mu: a deadline that has
    // passed before the timer fired is acted on by whoever asks first, which runs this
    // callback on that thread, and the callback takes mu.
    core::DoneRegistration reg = ctx.OnDone([&] {
      std::lock_guard lk(mu);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    for (const std::string& h : hosts) {
      for (const Probe& p : opt.Probes) {
        cv.wait(lk, [&] { return (idle > 0 && !slot) || stopped; });
        if (stopped) goto produced;
        slot = job{&h, &p};
        cv.notify_all();
      }
    }
  produced:
    closed = true;
    cv.notify_all();
  }
  for (std::thread& t : tasks) t.join();
  std::sort(found.begin(), found.end(), [](const Device& a, const Device& b) {
    uint64_t ka = sortKey(a.IP), kb = sortKey(b.IP);
    if (ka != kb) return ka < kb;
    if (a.IP != b.IP) return a.IP < b.IP;
    return a.Port < b.Port;
  });
  return found;
}

void WriteJSON(core::JsonWriter& w, std::span<const Device> devices) {
  w.BeginArray();
  for (const Device& d : devices) {
    w.BeginObject();
    w.Key("ip").String(d.IP);
    w.Key("port").Int(d.Port);
    w.Key("protocol").String(d.Protocol);
    if (!d.Detail.empty()) w.Key("detail").String(d.Detail);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace kel::discovery
