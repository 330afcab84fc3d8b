// Connections over loopback: the fault of each failure, deadlines, interruption by a
// Context, exact reads and the address texts.
#include "internal/platform/netx/netx.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <thread>

#include "internal/core/testing/ports.hpp"

namespace kel::platform::netx {
namespace {

using namespace std::chrono_literals;

// Both ends of one loopback connection, with the listener that accepted it. A failed dial leaves
// client null and a failed accept leaves server null, so the tests assert both before using them.
// Members are destroyed in reverse order, so both connections go before the listener.
struct Pair {
  std::unique_ptr<Listener> l;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

// Builds the pair by accepting on a second thread while this one dials, since Accept blocks until
// a peer arrives.
Pair connected() {
  Pair p;
  // Port 0 lets the system pick a free port; Addr() then gives the real one to dial, so runs side
  // by side do not collide.
  auto l = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l) << l.err().Text();
  p.l = std::move(*l);
  std::thread t([&] {
    auto s = p.l->Accept();
    if (s) p.server = std::move(*s);
  });
  auto c = DialTCP(core::Context(), p.l->Addr(), 2s);
  // The join comes before p is read or returned, because the thread writes p.server through a
  // reference to this frame.
  t.join();
  EXPECT_TRUE(c) << c.err().Text();
  if (c) p.client = std::move(*c);
  return p;
}

TEST(Netx, AddressTexts) {
  struct Case {
    std::string host;
    int64_t port;
    std::string joined;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.20", 48898, "192.168.1.20:48898"},
                                         {"fe80::1", 102, "[fe80::1]:102"},
                                         {"plc.local", 9600, "plc.local:9600"}}) {
    // Each text is joined and then split again. The IPv6 host gains brackets on the way out and
    // must lose them on the way back, or its own colons could not be told from the one before the
    // port.
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    std::string h, p;
    ASSERT_TRUE(SplitHostPort(c.joined, &h, &p)) << c.joined;
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(p, std::to_string(c.port));
  }
  std::string h, p;
  // In turn: no port, colons without brackets, brackets without a port, and a colon with an empty
  // port.
  for (const char* bad : {"host", "fe80::1", "[fe80::1]", "host:"})
    EXPECT_FALSE(SplitHostPort(bad, &h, &p)) << bad;
}

TEST(Netx, DialRefusedKeepsTheSystemWords) {
  // Holding a port and then releasing it yields an address where nothing listens, so the dial is
  // refused instead of timing out.
  testing::HeldPort held;
  const std::string addr = held.Addr();
  held.Release();
  auto c = DialTCP(core::Context(), addr, 2s);
  ASSERT_FALSE(c);
  EXPECT_EQ(NetFaultOf(c.err()), NetFault::Refused);
  EXPECT_NE(c.err().Text().find("refused"), std::string::npos) << c.err().Text();
}

TEST(Netx, DialOfANameThatDoesNotResolveSaysNoSuchHost) {
  // .invalid never resolves; only a resolver that says so is what this is about.
  addrinfo* found = nullptr;
  // The system resolver is asked first, and the test is skipped unless it gives one of the three
  // answers accepted below.
  const int gai = ::getaddrinfo("no-such-host.invalid", "502", nullptr, &found);
  if (found) ::freeaddrinfo(found);
  if (gai != EAI_NONAME && gai != EAI_AGAIN && gai != EAI_FAIL)
    GTEST_SKIP() << "this machine's resolver answers " << gai;
  auto c = DialTCP(core::Context(), "no-such-host.invalid:502", 10s);
  ASSERT_FALSE(c);
  if (NetFaultOf(c.err()) == NetFault::Timeout) GTEST_SKIP() << "no resolver answers here";
  EXPECT_EQ(NetFaultOf(c.err()), NetFault::NoSuchHost) << c.err().Text();
  EXPECT_NE(c.err().Text().find("no-such-host.invalid"), std::string::npos) << c.err().Text();
}

TEST(Netx, DialStopsWithTheContext) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // Cancelled before the dial. The listener is live, so only the Context can make the dial fail.
  cancel();
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = DialTCP(ctx, (*l)->Addr(), 2s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.err(), core::Canceled())) << c.err().Text();
}

TEST(Netx, ReadsWritesAndEndOfStream) {
  Pair p = connected();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->RemoteAddr(), p.l->Addr());
  // rfind with position 0 can match only at the start, which makes this a prefix check that leaves
  // the port open.
  EXPECT_EQ(p.client->LocalAddr().rfind("127.0.0.1:", 0), 0u) << p.client->LocalAddr();

  const std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  ASSERT_TRUE(p.client->Write(msg));
  // The buffer's size is what tells ReadFull how many bytes to wait for.
  std::vector<uint8_t> got(5);
  auto r = ReadFull(*p.server, got);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, msg);

  // Two bytes, then the end: the read of four reports where the stream ended.
  ASSERT_TRUE(p.server->Write(std::vector<uint8_t>{9, 9}));
  p.server->Close();
  std::vector<uint8_t> four(4);
  r = ReadFull(*p.client, four);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(Is(r.err, ErrUnexpectedEndOfStream())) << r.err.Text();
  // With no byte read before the end, the error is the plain end of stream, not the unexpected one
  // seen after 2 of 4 bytes.
  r = ReadFull(*p.client, four);
  EXPECT_TRUE(Is(r.err, ErrEndOfStream())) << r.err.Text();
  EXPECT_TRUE(IsEndOfStream(r.err));
}

TEST(Netx, ExchangeDeadlineAndCancellation) {
  Pair p = connected();
  ASSERT_TRUE(p.client && p.server);
  std::vector<uint8_t> buf(1);

  {  // A silent peer: the exchange's own time-out.
    Exchange x(*p.client, core::Context(), 50ms);
    auto r = ReadFull(*p.client, buf);
    EXPECT_EQ(NetFaultOf(r.err), NetFault::Timeout) << r.err.Text();
    // Fix turns the raw read error into the one the caller should see: here the exchange's own
    // 50ms ran out, so it is the I/O time-out.
    EXPECT_TRUE(Is(x.Fix(r.err), ErrIOTimeout()));
  }
  {  // The caller's earlier deadline wins and is reported as the Context's.
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 50ms);
    Exchange x(*p.client, ctx, 10s);
    const auto start = std::chrono::steady_clock::now();
    auto r = ReadFull(*p.client, buf);
    // The 5s limit lies far from both the 50ms of the Context and the 10s of the exchange, so a
    // slow machine still shows which one ended the read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(Is(x.Fix(r.err), core::DeadlineExceeded())) << r.err.Text();
  }
  {  // Cancellation from another thread interrupts the wait.
    auto [ctx, cancel] = core::WithCancel(core::Context());
    Exchange x(*p.client, ctx, 10s);
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(30ms);
      c();
    });
    auto r = ReadFull(*p.client, buf);
    t.join();
    // The read itself reports only that it was interrupted; Fix supplies the cause, taken from the
    // Context.
    EXPECT_TRUE(Is(r.err, ErrInterrupted())) << r.err.Text();
    EXPECT_TRUE(Is(x.Fix(r.err), core::Canceled()));
  }
  // After the exchanges the connection is usable again.
  ASSERT_TRUE(p.server->Write(std::vector<uint8_t>{7}));
  // A new Exchange sets a new deadline, so the interruption and time-outs above must not linger on
  // the connection.
  Exchange x(*p.client, core::Context(), 2s);
  auto r = ReadFull(*p.client, buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(buf[0], 7);
}

TEST(Netx, ListenerCloseEndsAccept) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread t([&] {
    // The pause gives Accept time to be waiting when Close comes from this thread.
    std::this_thread::sleep_for(30ms);
    (*l)->Close();
  });
  auto c = (*l)->Accept();
  t.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.err(), ErrListenerClosed()));
}

}  // namespace
}  // namespace kel::platform::netx
