// Subnet expansion, the probe frames as data against loopback responders, and scans
// through a dial seam that keeps every packet inside 127.0.0.0/8.
#include "internal/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/testing/hex.hpp"

namespace kel::discovery {
namespace {

using namespace std::chrono_literals;
using kel::testing::Unhex;

// Rows with an empty err must expand; the others must be refused with exactly that text. A /22
// spans 1024 addresses, so 1022 hosts remain without network and broadcast, while /31 and /32 keep
// every address. The first row also shows trimming and masking: .77 still starts at .1.
TEST(Hosts, Subnets) {
  struct Case {
    std::string subnet;
    size_t count;
    std::string first, last, err;
  } cases[] = {
      {" 192.168.1.77/24 \n", 254, "192.168.1.1", "192.168.1.254", ""},
      {"10.0.0.0/22", 1022, "10.0.0.1", "10.0.3.254", ""},
      {"10.0.0.0/30", 2, "10.0.0.1", "10.0.0.2", ""},
      {"10.0.0.4/31", 2, "10.0.0.4", "10.0.0.5", ""},
      {"10.0.0.5/32", 1, "10.0.0.5", "10.0.0.5", ""},
      {"10.0.0.0/21", 0, "", "", "that subnet is too large: scan at most 1024 addresses (/22)"},
      {"0.0.0.0/0", 0, "", "", "that subnet is too large: scan at most 1024 addresses (/22)"},
      {"fd00::/120", 0, "", "", "only IPv4 subnets can be scanned"},
      {"::ffff:10.0.0.0/120", 0, "", "", "only IPv4 subnets can be scanned"},
      {"192.168.1.1", 0, "", "", "enter a subnet such as 192.168.1.0/24"},
      {"192.168.1.0/33", 0, "", "", "enter a subnet such as 192.168.1.0/24"},
      {"192.168.1.0/-1", 0, "", "", "enter a subnet such as 192.168.1.0/24"},
      {"plant/24", 0, "", "", "enter a subnet such as 192.168.1.0/24"},
      {"", 0, "", "", "enter a subnet such as 192.168.1.0/24"},
  };
  for (const Case& c : cases) {
    auto h = Hosts(c.subnet);
    if (!c.err.empty()) {
      ASSERT_FALSE(h) << c.subnet;
      EXPECT_EQ(h.err().Text(), c.err) << c.subnet;
      continue;
    }
    ASSERT_TRUE(h) << c.subnet << ": " << h.err().Text();
    ASSERT_EQ(h->size(), c.count) << c.subnet;
    EXPECT_EQ(h->front(), c.first);
    EXPECT_EQ(h->back(), c.last);
  }
}

// A listener on one loopback address that records the first read of every connection
// and answers it with a fixed reply (none: stays silent until the client leaves).
class Responder {
 public:
  // Port 0 lets the system pick a free port, so several responders can run side by side, even on
  // one address; tests read the chosen port from Addr() and map the well-known one to it.
  Responder(std::string host, std::string reply) : reply_(std::move(reply)) {
    auto l = platform::netx::Listener::Listen(host + ":0");
    EXPECT_TRUE(l) << l.err().Text();
    l_ = std::move(*l);
    // The thread uses mu_ and got_, which are declared after t_; starting it here in the body, and
    // not in the initializer list, means both exist before it runs.
    t_ = std::thread([this] {
      for (int n = 0; n < 64; ++n) {
        auto c = l_->Accept();
        if (!c) return;
        (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 3s);
        uint8_t buf[600];
        auto r = (*c)->Read(buf);
        if (r) {
          // The request is stored before any reply goes out, so a test that has received the
          // answer can rely on finding it in Got().
          std::lock_guard lk(mu_);
          got_.emplace_back(reinterpret_cast<char*>(buf), *r);
        }
        if (!reply_.empty())
          (void)(*c)->Write(
              std::span(reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()));
        else
          (void)(*c)->Read(buf);  // silent: wait for the client to give up
        (*c)->Close();
      }
    });
  }
  // Closing comes first because it makes a waiting Accept return; joining first would block on a
  // thread that is still waiting for a client.
  ~Responder() {
    l_->Close();
    t_.join();
  }
  std::string Addr() const { return l_->Addr(); }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::string reply_;
  std::unique_ptr<platform::netx::Listener> l_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

// A dial seam: "host:wellKnownPort" goes to the responder registered for it, anything
// else is refused at once without a socket; a real socket outside 127.0.0.0/8 fails the
// test.
struct Redirect {
  // Fill this before a scan starts: the dial function reads it from several probe tasks without a
  // lock, which works only while nobody changes it.
  std::map<std::string, std::string> to;
  std::atomic<int> calls{0};
  platform::netx::DialFunc Func() {
    // The returned function holds a pointer to this object, so the Redirect has to outlive every
    // check or scan that uses it.
    return [this](const core::Context& ctx, const std::string& addr,
                  core::Duration limit) -> Result<std::unique_ptr<platform::netx::Conn>> {
      ++calls;
      auto it = to.find(addr);
      if (it == to.end())
        return platform::netx::NewNetError(platform::netx::NetFault::Refused, "Connection refused");
      if (it->second.rfind("127.", 0) != 0) {
        ADD_FAILURE() << "real socket to " << it->second;
        return Err::New("outside loopback");
      }
      return platform::netx::DialTCP(ctx, it->second, limit);
    };
  }
};

const ByteProbe& probe(std::string_view protocol) {
  for (const ByteProbe& p : ByteProbes())
    if (p.Protocol == protocol) return p;
  throw std::runtime_error("no probe");
}

Probe defaultProbe(std::string_view protocol) {
  for (Probe& p : DefaultProbes())
    if (p.Protocol == protocol) return p;
  throw std::runtime_error("no probe");
}

// Each row checks a byte probe both ways: the frame must equal the literal request and reach the
// responder unchanged, and the canned reply must give the stated detail or a miss. The ADS miss,
// for example, has flag byte 04, whose response bit is clear, where the accepted reply has 05.
TEST(Probes, RequestBytesAnswersAndDetails) {
  // The length byte has to land at offset 62, where acceptEIP looks for it: 4 header bytes plus 58
  // zeros make 62, then 0x0B announces the 11 characters of the name from offset 63.
  std::string eip = Unhex("63 00 30 00") + std::string(58, '\0') + "\x0B" + "1756-L81E/B";
  // The text so far is 62 + 1 + 11 = 74 bytes; growing it to 76 appends two zero bytes, which must
  // not show up in the detail because only 11 characters are taken.
  eip.resize(24 + 48 + 4);
  struct Case {
    std::string protocol, request, reply;
    std::string detail;  // empty: a miss
  } cases[] = {
      {"modbus_tcp", Unhex("00 01 00 00 00 05 01 2B 0E 01 00"),
       Unhex("00 01 00 00 00 16 01 2B 0E 01 01 00 00 03 00 04") + "Acme" + Unhex("01 03") + "P12" +
           Unhex("02 04") + "v1.2",
       "Acme P12 v1.2"},
      {"modbus_tcp", Unhex("00 01 00 00 00 05 01 2B 0E 01 00"), Unhex("00 01 00 00 00 03 01 AB 01"),
       "Modbus TCP (no device identification)"},
      {"modbus_tcp", Unhex("00 01 00 00 00 05 01 2B 0E 01 00"), Unhex("00 01 00 01 00 03 01 AB 01"),
       ""},
      {"s7", Unhex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 01"),
       Unhex("03 00 00 16 11 D0 00 01 00 02 00"), "Siemens S7 (ISO-on-TCP)"},
      {"s7", Unhex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 01"),
       Unhex("03 00 00 16 11 80"), ""},
      {"logix", Unhex("63 00") + std::string(22, '\0'), eip, "1756-L81E/B"},
      {"logix", Unhex("63 00") + std::string(22, '\0'), Unhex("63 00") + std::string(22, '\0'),
       "EtherNet/IP"},
      {"logix", Unhex("63 00") + std::string(22, '\0'), Unhex("65 00") + std::string(22, '\0'), ""},
      {"melsec", Unhex("50 00 00 FF FF 03 00 0C 00 04 00 01 04 00 00 00 00 00 A9 01 00"),
       Unhex("D0 00 00 FF FF 03 00 02 00 51 C0"), "MC protocol, 3E binary"},
      {"melsec", Unhex("50 00 00 FF FF 03 00 0C 00 04 00 01 04 00 00 00 00 00 A9 01 00"),
       Unhex("D0 00 00"), ""},
      {"fins", "FINS" + Unhex("00 00 00 0C") + std::string(12, '\0'),
       "FINS" + Unhex("00 00 00 10 00 00 00 01 00 00 00 21"), "Omron FINS/TCP"},
      {"fins", "FINS" + Unhex("00 00 00 0C") + std::string(12, '\0'), "FIN", ""},
      {"iec104", Unhex("68 04 43 00 00 00"), Unhex("68 04 83 00 00 00"), "IEC 60870-5-104"},
      {"iec104", Unhex("68 04 43 00 00 00"), Unhex("68 04 0B 00 00 00"), ""},
      {"ads",
       Unhex("00 00 20 00 00 00") + std::string(6, '\0') + Unhex("10 27") + std::string(6, '\0') +
           Unhex("01 80 01 00 04 00 00 00 00 00 00 00 00 00 01 00 00 00"),
       Unhex("00 00 38 00 00 00") + std::string(16, '\0') + Unhex("01 00 05 00") +
           std::string(12, '\0'),
       "Beckhoff AMS/TCP, an AMS route is in place"},
      {"ads",
       Unhex("00 00 20 00 00 00") + std::string(6, '\0') + Unhex("10 27") + std::string(6, '\0') +
           Unhex("01 80 01 00 04 00 00 00 00 00 00 00 00 00 01 00 00 00"),
       Unhex("00 00 38 00 00 00") + std::string(16, '\0') + Unhex("01 00 04 00") +
           std::string(12, '\0'),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " -> " + c.detail);
    const ByteProbe& bp = probe(c.protocol);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bp.Request.data()), bp.Request.size()),
              c.request);
    Responder r("127.0.0.1", c.reply);
    Redirect d;
    const std::string addr = "127.0.0.1:" + std::to_string(bp.Port);
    d.to[addr] = r.Addr();
    auto got = defaultProbe(c.protocol).Check(core::Context(), d.Func(), addr, 400ms);
    EXPECT_EQ(r.Got(), std::vector<std::string>{c.request});
    if (c.detail.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.err().Text();
      EXPECT_EQ(*got, c.detail);
    }
  }
}

// The object count sits at byte 13. The third answer has a count of 0, the fourth ends after 13
// bytes and has no count at all, and the last announces 5 bytes of text but carries 1, so all
// three fall back to the fixed name.
TEST(Probes, ModbusIdentity) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {Unhex("00 01 00 00 00 10 01 2B 0E 01 01 00 00 02 00 01") + "A" + Unhex("01 02") + "BC",
       "A BC"},
      // The second object does not fit wholly: only the first is taken.
      {Unhex("00 01 00 00 00 10 01 2B 0E 01 01 00 00 02 00 01") + "A" + Unhex("01 09") + "BC", "A"},
      {Unhex("00 01 00 00 00 10 01 2B 0E 01 01 00 00 00"), "Modbus TCP"},
      {Unhex("00 01 00 00 00 10 01 2B 0E 01 01 00 00"), "Modbus TCP"},
      {Unhex("00 01 00 00 00 10 01 2B 0E 01 01 00 00 03 00 05") + "A", "Modbus TCP"},
  };
  for (const Case& c : cases) EXPECT_EQ(modbusIdentity(c.answer), c.want);
}

TEST(Probes, MissesWithinTheirDeadline) {
  // Silence, a refusal, and an OPC UA peer that answers a hostile length or an ERR.
  struct Case {
    const char* what;
    std::string protocol, reply;
    bool listen;
  } cases[] = {
      {"silent modbus", "modbus_tcp", "", true},
      {"refused modbus", "modbus_tcp", "", false},
      {"silent opcua", "opcua", "", true},
      {"hostile opcua", "opcua", "ACKF" + Unhex("FF FF FF 7F") + std::string(32, 'x'), true},
      {"opcua ERR", "opcua", "ERRF" + Unhex("16 00 00 00 00 00 04 80 06 00 00 00") + "denied",
       true},
  };
  for (const Case& c : cases) {
    std::optional<Responder> r;
    Redirect d;
    const Probe p = defaultProbe(c.protocol);
    const std::string addr = "127.0.0.1:" + std::to_string(p.Port);
    if (c.listen) {
      r.emplace("127.0.0.1", c.reply);
      d.to[addr] = r->Addr();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto got = p.Check(core::Context(), d.Func(), addr, 200ms);
    EXPECT_FALSE(got) << c.what;
    // A probe may use 2 x 200 ms for the whole exchange; the extra 150 ms allow for scheduling
    // delay. The hostile length 0x7FFFFFFF must likewise end as an error within that time.
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 400ms + 150ms) << c.what;
  }
}

TEST(Scan, LoopbackSubnetOrderedByAddressThenPort) {
  auto hosts = Hosts("127.0.0.16/29");
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 6u);
  Responder modbus22("127.0.0.22", Unhex("00 01 00 00 00 03 01 AB 01"));
  // Two services on .17 make the port decide the order: 2404 has to come before 9600 although fins
  // stands earlier in the probe list.
  Responder fins17("127.0.0.17", "FINS" + Unhex("00 00 00 10 00 00 00 01 00 00 00 00"));
  Responder iec17("127.0.0.17", Unhex("68 04 83 00 00 00"));
  Responder s7at19("127.0.0.19", Unhex("03 00 00 16 11 D0 00 01 00 02 00"));
  Responder silent20("127.0.0.20", "");
  Redirect d;
  d.to["127.0.0.22:502"] = modbus22.Addr();
  d.to["127.0.0.17:9600"] = fins17.Addr();
  d.to["127.0.0.17:2404"] = iec17.Addr();
  d.to["127.0.0.19:102"] = s7at19.Addr();
  d.to["127.0.0.20:502"] = silent20.Addr();
  Options opt;
  opt.Timeout = 200ms;
  // Four tasks share 48 jobs, so findings arrive in no fixed order and the comparison below relies
  // on the sort at the end of Scan.
  opt.Concurrency = 4;
  opt.Dial = d.Func();
  std::vector<Device> got = Scan(core::Context(), *hosts, opt);
  EXPECT_EQ(got, (std::vector<Device>{
                     {"127.0.0.17", 2404, "iec104", "IEC 60870-5-104"},
                     {"127.0.0.17", 9600, "fins", "Omron FINS/TCP"},
                     {"127.0.0.19", 102, "s7", "Siemens S7 (ISO-on-TCP)"},
                     {"127.0.0.22", 502, "modbus_tcp", "Modbus TCP (no device identification)"},
                 }));
  EXPECT_EQ(d.calls.load(), 6 * 8);  // every host, every default probe

  std::string json;
  core::JsonWriter w(json);
  WriteJSON(w, got);
  EXPECT_EQ(boost::json::parse(json).as_array().size(), 4u);
  json.clear();
  WriteJSON(w, std::vector<Device>{});
  EXPECT_EQ(json, "[]");
}

TEST(Scan, NumericOrderAndCutShort) {
  // Probes that answer without any socket: results sort numerically.
  Options opt;
  opt.Probes = {{"x", 2, [](auto&&...) -> Result<std::string> { return std::string("b"); }},
                {"y", 1, [](auto&&...) -> Result<std::string> { return std::string(); }}};
  auto got = Scan(core::Context(), {"10.0.0.10", "10.0.0.9"}, opt);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].IP, "10.0.0.9");
  EXPECT_EQ(got[0].Port, 1);
  EXPECT_EQ(got[3].IP, "10.0.0.10");
  EXPECT_EQ(got[3].Port, 2);

  // A /22 of hosts that never answer: the mocked dial waits out the connect time-out.
  // The context's end stops the scan early with what it found.
  auto hosts = Hosts("10.0.0.0/22");
  ASSERT_TRUE(hosts);
  std::atomic<int> dialled{0};
  Options slow;
  slow.Timeout = 300ms;
  slow.Concurrency = 8;
  slow.Dial = [&](const core::Context& ctx, const std::string&,
                  core::Duration limit) -> Result<std::unique_ptr<platform::netx::Conn>> {
    ++dialled;
    if (ctx.WaitFor(limit)) return ctx.Err();
    return platform::netx::NewNetError(platform::netx::NetFault::Timeout, "i/o timeout");
  };
  // Run to the end, 1022 hosts x 8 probes on 8 tasks at 300 ms each would take about five minutes,
  // so returning within 1.5 s is only possible if the scan stops at the 500 ms deadline.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 500ms);
  const auto t0 = std::chrono::steady_clock::now();
  got = Scan(ctx, *hosts, slow);
  cancel();
  EXPECT_TRUE(got.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_GT(dialled.load(), 0);
  // Each of the 8 tasks can begin a dial at about 0 and 300 ms before the end at 500 ms, roughly
  // 16 in total; 64 leaves a wide margin.
  EXPECT_LT(dialled.load(), 64);
}

// The deadline can pass before the process's timer thread gets to it (a loaded
// machine); whichever thread asks the context first then runs its done callbacks, and the
// scan must not be holding its own lock at that moment. The timer is kept busy here by
// another context's callback, so the scan's own tasks are the first to see the deadline.
TEST(Scan, DeadlineSeenBeforeTheTimerFires) {
  auto [busy, busyCancel] = core::WithTimeout(core::Context(), 50ms);
  // This callback starts at about 50 ms and sleeps until about 650 ms, so the 100 ms deadline of
  // the second context passes while the timer thread is occupied.
  core::DoneRegistration hold = busy.OnDone([] { std::this_thread::sleep_for(600ms); });
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 100ms);

  Options opt;
  opt.Concurrency = 1;
  // Ignores the context and returns once the deadline has passed.
  opt.Probes = {{"x", 1, [](auto&&...) -> Result<std::string> {
                   // Ends at about 200 ms, after the deadline and well before the timer is free,
                   // so the task's next look at the context is the one that notices it.
                   std::this_thread::sleep_for(200ms);
                   return std::string("late");
                 }}};
  auto done = std::make_shared<std::promise<size_t>>();
  std::future<size_t> got = done->get_future();
  // Detached, since a join would hang together with a stuck scan; the context and the options are
  // copied so that the thread does not refer to the test's locals.
  std::thread([done, c = ctx, opt] {
    done->set_value(Scan(c, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, opt).size());
  }).detach();
  if (got.wait_for(5s) != std::future_status::ready) {
    // The scan is stuck for good; the process cannot end cleanly around it.
    ADD_FAILURE() << "the scan hung once its deadline had passed";
    // Leaves without running static destructors or exit handlers, which could wait on the stuck
    // threads or destroy objects they still use.
    std::_Exit(1);
  }
  EXPECT_EQ(got.get(), 1u);  // the job in flight is kept, the rest is not started
  cancel();
  busyCancel();
}

}  // namespace
}  // namespace kel::discovery
