// The load client: blocking sockets, one thread per connection, none of them spinning.
#include "loadclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/framer.hpp"

namespace kel::bench {
namespace {

using namespace kel::platform::mqtt;
using Clock = std::chrono::steady_clock;

// Publisher and readers take their times from this one steady clock in the same process, so a send
// time carried in a payload can be subtracted from a receive time without any clock offset.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Returns a connected descriptor that the caller must close, or -1. The host has to be a numeric
// IPv4 address, because inet_pton resolves no names.
int dial(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back a small message until earlier bytes are
  // acknowledged, and the open loop would count that delay as the broker's latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may accept only part of the buffer, so the loop goes on from off. MSG_NOSIGNAL turns a
// closed peer into an error return; otherwise SIGPIPE would end the whole benchmark.
bool sendAll(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until one whole packet of type t arrived (used for CONNACK and SUBACK).
bool awaitPacket(int fd, Framer& fr, PacketType t) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    Frame f;
    Err err;
    auto st = fr.Next(f, err);
    if (st == Framer::Status::Error) return false;
    if (st == Framer::Status::Frame) {
      // Bytes that arrived behind the awaited packet stay in fr, so the same Framer has to serve
      // this connection for its whole life. RunLoad therefore hands it on to the reader thread.
      if (f.type() == t) return true;
      continue;
    }
    // The socket has no receive timeout yet, so a bare recv could block past the deadline. Polling
    // in steps of 100 ms lets the loop look at the clock again.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    auto buf = fr.Prepare();
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    fr.Commit(static_cast<size_t>(n));
  }
  return false;
}

// On success the caller owns the descriptor and the CONNACK has been consumed; on failure the
// socket is already closed and -1 is returned.
int connectClient(const LoadOptions& o, const std::string& id, Framer& fr) {
  int fd = dial(o.host, o.port);
  if (fd < 0) return -1;
  Connect c;
  c.version = Version::V311;
  c.clientId = id;
  c.keepAlive = 60;
  std::string b;
  Encode(c, Version::V311, b);
  if (!sendAll(fd, b) || !awaitPacket(fd, fr, PacketType::Connack)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One subscriber's results. The publisher and the drain loop read received while the reader runs,
// hence the atomic; samples and measured belong to the reader alone until RunLoad has joined it.
struct Sub {
  std::atomic<int64_t> received{0};
  std::vector<uint32_t> samples;  // latency in ns of measured messages (every 8th)
  int64_t measured = 0;
};

// Keeps the calling thread to the load's cores, so that it takes no time from the
// broker's.
void pin(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// The clock covers only the calling thread, so each load thread has to read it itself, as its last
// step.
int64_t threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The publisher's wait for the slowest subscriber in closed loop. It sleeps on a
// condition variable instead of polling the counters; a subscriber wakes it only when
// its count crosses the mark the publisher waits for, so a wait costs a few wake-ups.
class Window {
 public:
  // Blocks until every count in subs is at least mark or stop is set.
  void WaitAll(const std::vector<std::unique_ptr<Sub>>& subs, int64_t mark,
               const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    // The mark is published before the counts are checked, while a reader stores its count before
    // it loads the mark. With sequentially consistent atomics at least one side sees the other, so
    // a crossing is not missed by both.
    mark_.store(mark);
    auto caught = [&] {
      if (stop.load()) return true;
      for (auto& s : subs)
        if (s->received.load() < mark) return false;
      return true;
    };
    // The timeout only bounds a wake-up lost to a subscriber that ended.
    while (!caught()) cv_.wait_for(lk, std::chrono::milliseconds(20));
    // INT64_MAX stands for nobody waiting: no count reaches it, so Advanced returns without
    // touching the mutex.
    mark_.store(INT64_MAX);
  }
  // A subscriber's count went from before to now.
  void Advanced(int64_t before, int64_t now) {
    int64_t m = mark_.load();
    // With a mark of 8,500, a step from 8,480 to 8,510 notifies and the next one from 8,510 to
    // 8,540 does not.
    if (before < m && now >= m) {
      // Taking the mutex keeps the notification from falling between the waiter's check of the
      // counts and its going to sleep. One notify is enough, since only the publisher waits.
      std::lock_guard lk(mu_);
      cv_.notify_one();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> mark_{INT64_MAX};
};

}  // namespace

// "4-6,9" gives 4, 5, 6, 9. One bad part empties the whole result, so a caller tells a malformed
// list from an absent one by checking whether the text was empty.
std::vector<int> ParseCores(const std::string& list) {
  std::vector<int> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string part = list.substr(at, end - at);
    size_t dash = part.find('-');
    char* rest = nullptr;
    long a = std::strtol(part.c_str(), &rest, 10);
    long b = a;
    if (dash != std::string::npos) b = std::strtol(part.c_str() + dash + 1, &rest, 10);
    // rest points behind the last number parsed, so trailing text as in "6x" is refused, as are
    // "5-3" and an empty part as in "6,,7". The upper bound keeps the CPU_SET calls in pin within
    // the set.
    if (part.empty() || *rest != '\0' || a < 0 || b < a || b >= CPU_SETSIZE) return {};
    for (long c = a; c <= b; c++) out.push_back(static_cast<int>(c));
    at = end + 1;
  }
  return out;
}

// Runs one load from start to end: subscribers connect first, then the publisher, then the reader
// threads and the publisher thread run until the time is up. After a drain the readers are stopped
// and their private results merged.
LoadResult RunLoad(const LoadOptions& o) {
  LoadResult res;
  std::vector<std::unique_ptr<Sub>> subs;
  std::vector<int> fds;
  std::vector<std::unique_ptr<Framer>> framers;
  for (int i = 0; i < o.subscribers; i++) {
    framers.push_back(std::make_unique<Framer>(1u << 20));
    int fd = connectClient(o, "bench-sub-" + std::to_string(i), *framers.back());
    if (fd < 0) {
      res.error = "subscriber could not connect";
      return res;
    }
    Subscribe s;
    s.packetId = 1;
    s.topics.push_back({"uns/#", {}});
    std::string b;
    Encode(s, Version::V311, b);
    // Waiting for the SUBACK puts the subscription in place before the publisher exists. Otherwise
    // early messages could pass a subscriber by, and its count would never match the publisher's
    // sequence.
    if (!sendAll(fd, b) || !awaitPacket(fd, *framers.back(), PacketType::Suback)) {
      res.error = "subscribe failed";
      return res;
    }
    fds.push_back(fd);
    subs.push_back(std::make_unique<Sub>());
    // Room for about a million samples up front keeps vector growth, with its copying, out of the
    // receive path.
    subs.back()->samples.reserve(1 << 20);
  }
  Framer pubFramer(1u << 20);
  int pfd = connectClient(o, "bench-pub", pubFramer);
  if (pfd < 0) {
    res.error = "publisher could not connect";
    return res;
  }
  std::atomic<bool> stop{false};
  // The measured period, as sequence numbers and times the publisher records.
  std::atomic<int64_t> measureFrom{-1}, measureTo{-1};
  Window window;
  std::atomic<int64_t> loadCpuNs{0};
  // Taken once all connections stand, so wall spans the sending, the drain and the joining of the
  // threads.
  const auto wallStart = Clock::now();

  std::vector<std::thread> readers;
  for (int i = 0; i < o.subscribers; i++) {
    readers.emplace_back([&, i] {
      pin(o.cores);
      Sub& s = *subs[i];
      Framer& fr = *framers[i];
      int fd = fds[i];
      // A blocking read that gives up now and then, to see stop.
      timeval tv{0, 50000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int64_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto buf = fr.Prepare();
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;
        fr.Commit(static_cast<size_t>(n));
        const int64_t before = count;
        Frame f;
        Err err;
        // One time for everything this recv returned: latency ends when the bytes reached the
        // client, and parsing the earlier frames of the batch does not add to the later ones.
        int64_t now = nowNs();
        while (fr.Next(f, err) == Framer::Status::Frame) {
          if (f.type() != PacketType::Publish || f.body.size() < 2) continue;
          // A QoS 0 PUBLISH body is a two-byte big-endian topic length, the topic and then the
          // payload, with no packet id. For "uns/plant/line0/m0/t0_0" tl is 23, so the payload
          // starts at byte 25.
          size_t tl = (static_cast<uint8_t>(f.body[0]) << 8) | static_cast<uint8_t>(f.body[1]);
          std::string_view pl = f.body.substr(2 + tl);
          if (pl.size() < 16) continue;
          int64_t ts, seq;
          std::memcpy(&ts, pl.data(), 8);
          std::memcpy(&seq, pl.data() + 8, 8);
          // Warm-up messages count too, because received is compared with the publisher's seq,
          // which starts at 0 and equals the number of messages sent.
          count++;
          int64_t from = measureFrom.load(std::memory_order_relaxed);
          int64_t to = measureTo.load(std::memory_order_relaxed);
          // The period is half open, from inclusive and to exclusive; a negative to means that it
          // has not ended yet.
          if (from >= 0 && seq >= from && (to < 0 || seq < to)) {
            s.measured++;
            // Sampling every eighth message limits memory and sorting. Samples are 32-bit
            // nanoseconds, so a latency above about 4.29 s is stored as that maximum.
            if ((seq & 7) == 0)
              s.samples.push_back(static_cast<uint32_t>(std::min<int64_t>(now - ts, UINT32_MAX)));
          }
        }
        // Stored once per recv rather than per message, and before Advanced looks at the mark;
        // WaitAll relies on that order.
        s.received.store(count);
        window.Advanced(before, count);
      }
      loadCpuNs += threadCpuNs();
    });
  }

  std::vector<std::string> topics;
  // Topic 123 becomes "uns/plant/line1/m2/t3_123"; the full number at the end keeps the names
  // distinct.
  for (int t = 0; t < o.topics; t++)
    topics.push_back("uns/plant/line" + std::to_string(t / 100) + "/m" +
                     std::to_string((t / 10) % 10) + "/t" + std::to_string(t % 10) + "_" +
                     std::to_string(t));
  // These plain variables are written by the publisher thread and read here only after its join,
  // which is what makes them visible without atomics.
  int64_t seq = 0;
  Clock::time_point mStart{}, mEnd{};
  int64_t seqStart = 0, seqEnd = 0;
  std::thread publisher([&] {
    pin(o.cores);
    // The first 16 bytes are overwritten with send time and sequence number, so payloadSize must
    // be at least 16.
    std::string payload(o.payloadSize, 'v');
    std::string batch;
    auto start = Clock::now();
    auto measureStart = start + o.warmup;
    auto end = measureStart + o.duration;
    // The closed loop sends 32 messages per system call to reach high rates; the open loop sends
    // them singly so that each can keep its own due time.
    const int kBatch = o.window > 0 ? 32 : 1;
    for (;;) {
      auto now = Clock::now();
      if (measureFrom.load() < 0 && now >= measureStart) {
        seqStart = seq;
        mStart = now;
        measureFrom = seq;
      }
      if (now >= end) {
        seqEnd = seq;
        mEnd = now;
        measureTo = seq;
        break;
      }
      if (o.window > 0) {
        int64_t slowest = INT64_MAX;
        for (auto& s : subs) slowest = std::min(slowest, s->received.load());
        // With a window of 2,000 and seq at 10,000, a slowest count of 8,000 makes the publisher
        // wait for 8,500. The check precedes a whole batch, so the lead can reach 1,999 + 32 =
        // 2,031.
        if (seq - slowest >= o.window) {
          // Sleeps until the slowest has caught up a quarter of the window: one wait
          // per 500 messages or so rather than one per batch.
          window.WaitAll(subs, seq - o.window * 3 / 4, stop);
          continue;
        }
      } else if (o.rate > 0) {
        // Open loop at a fixed rate: message k is due at start + k / rate.
        auto due = start + std::chrono::nanoseconds(seq * 1000000000 / o.rate);
        // At 5,000 per second message 10 is due 2 ms after the start. Due times hang on the start,
        // not on the previous send, so a late publisher sends without sleeping until it has caught
        // up.
        if (now < due) {
          std::this_thread::sleep_until(due);
          continue;
        }
      }
      batch.clear();
      for (int k = 0; k < kBatch; k++) {
        // Stamped per message, so latency includes the time a message waits for the rest of its
        // batch to be encoded and sent.
        int64_t ts = nowNs();
        std::memcpy(payload.data(), &ts, 8);
        std::memcpy(payload.data() + 8, &seq, 8);
        PublishView v{topics[seq % topics.size()], payload, 0, false, false, 0, nullptr};
        EncodePublishView(v, Version::V311, batch);
        seq++;
      }
      if (!sendAll(pfd, batch)) {
        res.error = "publisher lost its connection";
        seqEnd = seq;
        mEnd = Clock::now();
        measureTo = seq;
        break;
      }
    }
    loadCpuNs += threadCpuNs();
  });
  publisher.join();
  // Let the last messages arrive.
  auto drainUntil = Clock::now() + std::chrono::seconds(2);
  // QoS 0 messages may be lost for good, so the wait for complete counts is limited to two
  // seconds.
  while (Clock::now() < drainUntil) {
    bool all = true;
    for (auto& s : subs)
      if (s->received.load() < seq) all = false;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  // An idle reader notices stop when its 50 ms receive timeout expires. The descriptors are closed
  // only after this join, so no reader can still be receiving on one.
  for (auto& t : readers) t.join();
  res.wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
  res.loadCpu = loadCpuNs.load() / 1e9 / res.wall;
  ::close(pfd);
  for (int fd : fds) ::close(fd);
  if (!res.error.empty()) return res;

  double secs = std::chrono::duration<double>(mEnd - mStart).count();
  int64_t sent = seqEnd - seqStart;
  int64_t got = 0;
  std::vector<uint32_t> all;
  for (auto& s : subs) {
    got += s->measured;
    all.insert(all.end(), s->samples.begin(), s->samples.end());
  }
  res.published = sent / secs;
  // Messages that arrive during the drain are included, but the divisor is the sending period
  // alone, so published and delivered refer to the same messages.
  res.delivered = got / secs;
  int64_t expected = sent * o.subscribers;
  // 1,000 messages to 10 subscribers make 10,000 expected; 9,990 received means 10 lost. The
  // comparison keeps a negative difference from wrapping in the unsigned field.
  res.lost = expected > got ? static_cast<uint64_t>(expected - got) : 0;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    res.p50us = all[all.size() / 2] / 1000.0;
    // With 200 samples this picks index 198, the second largest. Dividing by 1,000 turns
    // nanoseconds into microseconds.
    res.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    res.maxus = all.back() / 1000.0;
  }
  res.ok = true;
  return res;
}

}  // namespace kel::bench
