/*
 * Runs the device server over real loopback connections with a small protocol of its own. Toy
 * supplies the framing rules and the shared memory behind them; Client sends raw or well-formed
 * frames and reports replies and closures. The tests cover request order and shared data, refused
 * or cut-off frames, closing while a connection is open, and failed listens. Listening on port 0
 * and connecting to the returned address avoids fixed port numbers.
 */
#include "internal/simframe/devserver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

namespace kel::simframe {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A toy protocol: a 2-byte big-endian length, then a command byte and data. Command
// 'S' stores the data, 'G' answers it, 'U' answers the data upper-cased; lengths over
// 100 and the command 'X' are refused.
class Toy {
 public:
  // The answer function captures this, so the Toy must outlive the server using its rules. The
  // tests declare the Toy first, which makes it the last to be destroyed.
  FrameRules Rules() {
    FrameRules r;
    r.headerSize = 2;
    r.bodyLength = [](std::span<const uint8_t> h) -> std::optional<size_t> {
      const size_t n = size_t(h[0]) << 8 | h[1];
      // The lower bound matters to answer, which reads the command from b[0] and copies from the
      // byte after it.
      if (n < 1 || n > 100) return std::nullopt;
      return n;
    };
    r.answer = [this](std::span<const uint8_t>,
                      std::span<const uint8_t> b) -> std::optional<std::vector<uint8_t>> {
      // Connection threads call this concurrently; the lock covers memory and requests.
      std::lock_guard lk(mu);
      ++requests;
      std::vector<uint8_t> data(b.begin() + 1, b.end());
      switch (b[0]) {
        case 'S':
          memory = data;
          return std::vector<uint8_t>{'o', 'k'};
        case 'G':
          return memory;
        case 'U':
          for (auto& c : data) c = static_cast<uint8_t>(std::toupper(c));
          return data;
        default:
          return std::nullopt;
      }
    };
    return r;
  }
  std::mutex mu;
  std::vector<uint8_t> memory;
  int requests = 0;
};

class Client {
 public:
  explicit Client(const std::string& addr) : sock_(ioc_) {
    const auto colon = addr.rfind(':');
    tcp::resolver res(ioc_);
    boost::system::error_code ec;
    // Taking an error code keeps a refused connection from throwing, so a test can check
    // Connected() instead.
    asio::connect(sock_, res.resolve(addr.substr(0, colon), addr.substr(colon + 1)), ec);
    connected_ = !ec;
  }
  bool Connected() const { return connected_; }
  bool Send(std::string_view frame) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(frame.data(), frame.size()), ec);
    return !ec;
  }
  // The length counts the command byte too: 'S' with "hello" sends 0, 6, then the six bytes. The
  // reply is left for the caller to read.
  bool Request(char cmd, std::string_view data) {
    std::string f;
    const size_t n = data.size() + 1;
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
    f += cmd;
    f += data;
    return Send(f);
  }
  // Exactly n bytes, or none when the connection ended first.
  std::optional<std::string> Read(size_t n) {
    std::string b(n, '\0');
    boost::system::error_code ec;
    asio::read(sock_, asio::buffer(b), ec);
    if (ec) return std::nullopt;
    return b;
  }
  // True when the server closed the connection.
  bool Closed() {
    char c;
    boost::system::error_code ec;
    // Blocks until a byte arrives or the connection ends. A stray reply byte sets no error, so
    // Closed() then returns false.
    sock_.read_some(asio::buffer(&c, 1), ec);
    // A reset counts as closed too: TCP may send one instead of an orderly end when the server
    // leaves with input still unread.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  bool connected_ = false;
};

TEST(DeviceServerTest, RequestsAndReplies) {
  Toy toy;
  DeviceServer srv(toy.Rules());
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.err().Text();
  EXPECT_EQ(addr->rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(*addr, "127.0.0.1:0") << "the bound port is reported";
  EXPECT_FALSE(srv.Listen("127.0.0.1:0")) << "one listener per server";

  Client a(*addr), b(*addr);
  ASSERT_TRUE(a.Connected() && b.Connected());
  ASSERT_TRUE(a.Request('S', "hello"));
  EXPECT_EQ(a.Read(2), "ok");
  ASSERT_TRUE(b.Request('G', ""));
  EXPECT_EQ(b.Read(5), "hello") << "one client sees the other's write";
  // Two requests in one write are answered in order.
  ASSERT_TRUE(a.Send(std::string("\0\x03Uab\0\x02Gx", 9)));
  // The explicit size of 9 above keeps the zero bytes in the string. The frames have lengths 3 and
  // 2; the x after G is ignored, so the replies are "AB" and the stored "hello".
  EXPECT_EQ(a.Read(2), "AB");
  EXPECT_EQ(a.Read(5), "hello");
}

TEST(DeviceServerTest, RefusedAndBrokenFramesCloseOnlyTheirConnection) {
  Toy toy;
  DeviceServer srv(toy.Rules());
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The bytes 1, 0 declare 256, above the limit of 100; 0, 0 is below the minimum of 1. The third
  // frame is well formed, and it is answer that refuses it.
  const Case cases[] = {
      {"length over the protocol's limit", std::string("\x01\x00", 2)},
      {"length zero", std::string("\0\0", 2)},
      {"refused command", std::string("\0\x01X", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client bad(*addr);
    ASSERT_TRUE(bad.Send(c.bytes));
    EXPECT_TRUE(bad.Closed()) << "closed without a reply";
  }
  {
    Client half(*addr);
    // The header promises 9 bytes but 3 follow. Leaving the scope closes the socket, which ends
    // the server's read of the body.
    ASSERT_TRUE(half.Send(std::string("\0\x09Sab", 5)));  // then leaves mid-frame
  }
  // A new client still gets its answer, so the failures above ended no more than their own
  // connections.
  Client good(*addr);
  ASSERT_TRUE(good.Request('U', "still here"));
  EXPECT_EQ(good.Read(10), "STILL HERE");
}

TEST(DeviceServerTest, CloseStopsAcceptingOnly) {
  Toy toy;
  auto srv = std::make_unique<DeviceServer>(toy.Rules());
  auto addr = srv->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  Client open(*addr);
  // The full exchange proves that the server has accepted this connection. A successful connect
  // alone would not: the system can complete it while it still waits in the listen queue, and
  // Close would then drop it.
  ASSERT_TRUE(open.Request('U', "a"));
  ASSERT_EQ(open.Read(1), "A");
  srv->Close();
  // A second Close must return without harm.
  srv->Close();
  EXPECT_FALSE(Client(*addr).Connected()) << "no new connections";
  ASSERT_TRUE(open.Request('U', "b"));
  EXPECT_EQ(open.Read(1), "B") << "open connections go on";
  // Closing is final, even though the earlier listener is gone.
  EXPECT_FALSE(srv->Listen("127.0.0.1:0"));
  srv.reset();  // ends the open connection's task
  EXPECT_TRUE(open.Closed());
}

TEST(DeviceServerTest, ListenFailures) {
  Toy toy;
  DeviceServer first(toy.Rules());
  auto addr = first.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  DeviceServer second(toy.Rules());
  // Three kinds of failure: a port already in use, an address without a port, and a host under the
  // reserved .invalid domain, which does not resolve.
  for (std::string bad : {*addr, std::string("127.0.0.1"), std::string("no.such.host.invalid:1")}) {
    auto r = second.Listen(bad);
    ASSERT_FALSE(r) << bad;
    // Compares the prefix alone, since the rest may be a system message that varies.
    EXPECT_EQ(r.err().Text().rfind("listen tcp " + bad + ": ", 0), 0u) << r.err().Text();
  }
  // Uses the same server that has just failed three times.
  EXPECT_TRUE(second.Listen("127.0.0.1:0")) << "a failed listen changes nothing";
}

}  // namespace
}  // namespace kel::simframe
