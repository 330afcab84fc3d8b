// The server through real loopback sockets: a raw client that writes and reads bytes,
// and the project's own CIP client as a second peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/server/server.hpp"
#include "internal/platform/cip/server/testing/bytes.hpp"

namespace kel::platform::cip::server {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::cat;
using testing::sym;

// Low byte first: 0x1234 gives 34 12.
Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// service, path size, path
Bytes req(uint8_t service, const Bytes& path) {
  // The size counts 16-bit words, so a path must have an even number of bytes: 20 02 24 01 gives
  // 2.
  return cat({{service, static_cast<uint8_t>(path.size() / 2)}, path});
}

// Records every log message.
class capture final : public core::RecordHandler {
 public:
  // Kept outside the handler because WithAttrs and WithGroup create new handlers that must add to
  // the same list. The mutex is needed since server threads log while the test thread searches.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> msgs;
  };
  explicit capture(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Lets every level through, so that Debug messages are recorded too.
  bool Enabled(const core::Context&, core::Level) const override { return true; }
  void Handle(const core::Context&, const core::Record& r) const override {
    std::lock_guard lk(s_->mu);
    s_->msgs.push_back(r.message);
    // With this variable set, messages also go to stderr, together with those attributes that hold
    // strings.
    if (getenv("CIP_TEST_LOG")) {
      std::string a;
      for (const auto& at : r.attrs)
        if (const auto* t = std::get_if<std::string>(&at.value)) a += " " + at.key + "=" + *t;
      fprintf(stderr, "log: %s%s\n", r.message.c_str(), a.c_str());
    }
  }
  // Drops the attributes: tests compare message texts only.
  std::shared_ptr<const core::RecordHandler> WithAttrs(std::vector<core::Attr>) const override {
    return std::make_shared<capture>(s_);
  }
  std::shared_ptr<const core::RecordHandler> WithGroup(std::string) const override {
    return std::make_shared<capture>(s_);
  }

 private:
  std::shared_ptr<Shared> s_;
};

struct Msg {
  eipHeader h;
  Bytes data;
};

// A blocking TCP client with a receive limit, so a missing reply fails the test.
class RawClient {
 public:
  explicit RawClient(uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // After five seconds without data recv fails, which readFull reports as false, so a test
    // cannot hang on a reply that never comes.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0);
  }
  ~RawClient() { ::close(fd_); }

  // The default context has eight different bytes, so a reply that echoes it shows wrong order or
  // width at once.
  void Send(uint16_t cmd, const Bytes& data, uint32_t handle = 0,
            uint64_t context = 0x0102030405060708) {
    eipHeader h;
    h.Command = cmd;
    h.Length = static_cast<uint16_t>(data.size());
    h.SessionHandle = handle;
    h.Context = context;
    Bytes b;
    h.Encode(b);
    b.insert(b.end(), data.begin(), data.end());
    // MSG_NOSIGNAL turns a write to a closed session into a failed assertion; otherwise SIGPIPE
    // would kill the test program.
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // The next reply; none when the server closed the session (or gave nothing in 5 s).
  std::optional<Msg> Recv() {
    uint8_t hb[24];
    if (!readFull(hb, 24)) return std::nullopt;
    Msg m;
    m.h = eipHeader::Decode(hb);
    // Reads exactly the announced length, which keeps consecutive replies apart. A length of 0
    // passes readFull without a recv.
    m.data.resize(m.h.Length);
    if (!readFull(m.data.data(), m.data.size())) return std::nullopt;
    return m;
  }
  // Unconnected request: [null, B2 cip]; the reply's B2 item.
  Bytes RR(const Bytes& cip) {
    Send(0x6F, rrPayload(cip));
    auto m = Recv();
    EXPECT_TRUE(m);
    // A missing reply is recorded as a failure and given as empty bytes, so the caller's
    // comparison fails too instead of touching an empty optional.
    if (!m) return {};
    return itemData(*m, 1);
  }
  static Bytes rrPayload(const Bytes& cip) {
    CIPItem d = CIPItem::NewUnconnected();
    d.Write(cip);
    return *serializeItems({CIPItem::NewNull(), d});
  }
  static Bytes unitPayload(uint32_t conn, uint16_t seq, const Bytes& cip) {
    CIPItem d = CIPItem::NewConnectedData();
    // The sequence count travels inside the data item, in front of the CIP bytes.
    d.Write(cat({le16(seq), cip}));
    return *serializeItems({CIPItem::NewConnectedAddress(conn), d});
  }
  // Connected request; the reply's B1 item after the sequence count.
  Bytes Unit(uint32_t conn, const Bytes& cip, uint16_t seq = 7, uint32_t* to = nullptr) {
    Send(0x70, unitPayload(conn, seq, cip));
    auto m = Recv();
    EXPECT_TRUE(m);
    if (!m) return {};
    // On request, hands out the connection id from the reply's address item, which is the id this
    // client chose for the T→O direction.
    if (to) {
      Bytes a = itemData(*m, 0);
      *to = a.size() == 4 ? static_cast<uint32_t>(a[0] | a[1] << 8 | a[2] << 16 | a[3] << 24) : 0;
    }
    Bytes d = itemData(*m, 1);
    EXPECT_GE(d.size(), 2u);
    // The reply must repeat the request's sequence count. It is checked here and cut off, so
    // callers compare only the CIP part.
    if (d.size() >= 2) {
      EXPECT_EQ(d[0] | d[1] << 8, seq);
    }
    return d.size() >= 2 ? Bytes(d.begin() + 2, d.end()) : Bytes{};
  }
  static Bytes itemData(const Msg& m, size_t idx) {
    CIPItem p;
    p.Data = m.data;
    // Skips the six bytes in front of a reply's item list.
    p.Pos = 6;
    auto items = readItems(p);
    EXPECT_TRUE(items);
    if (!items || items->size() <= idx) return {};
    return (*items)[idx].Data;
  }

 private:
  bool readFull(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      // 0 means the server closed the session, a negative value an error or the timeout; neither
      // can complete the message. A short read just goes round the loop again.
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

// The large form differs in its service code and in the width of the two parameter words, 32 bits
// instead of 16. Both directions get the same interval, in microseconds: the default of 100000 is
// 100 ms.
Bytes forwardOpen(uint32_t ot, uint32_t to, uint16_t serial, const Bytes& route, uint8_t trigger,
                  uint32_t rpi = 100000, bool large = false) {
  Bytes b{static_cast<uint8_t>(large ? 0x5B : 0x54), 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
  b = cat({b, le32(ot), le32(to), le16(serial), le16(0x4242), le32(0xCAFE), le32(3), le32(rpi),
           large ? le32(0x42000FA0) : le16(0x43F4), le32(rpi),
           large ? le32(0x42000FA0) : le16(0x43F4)});
  // The route comes first, then the object path. Route 1,0 makes six bytes, so the size byte below
  // is 3.
  Bytes path = cat({route, {0x20, 0x02, 0x24, 0x01}});
  b.push_back(trigger);
  b.push_back(static_cast<uint8_t>(path.size() / 2));
  return cat({b, path});
}

// Repeats the 0x4242 and 0xCAFE of forwardOpen, so serial alone tells the tests' connections
// apart.
Bytes forwardClose(uint16_t serial) {
  return cat({{0x4E, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E},
              le16(serial),
              le16(0x4242),
              le32(0xCAFE),
              {0x03, 0x00, 0x01, 0x00, 0x20, 0x02, 0x24, 0x01}});
}

// An endpoint for I/O tests: IORead gives two bytes except on the listed calls.
class ioEndpoint final : public CIPEndpoint {
 public:
  // Guards the counters, which server threads change while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  // The number of the call that fails, counted from 1. The default 0 never matches, because reads
  // is raised before the comparison.
  int failOn = 0;
  int writes = 0;
  Result<std::vector<uint8_t>> IORead() override {
    std::lock_guard lk(mu);
    ++reads;
    if (reads == failOn) return Errorf(Kind::Local, {}, "no data");
    return std::vector<uint8_t>{0xAA, 0xBB};
  }
  Err IOWrite(const std::vector<CIPItem>&) override {
    std::lock_guard lk(mu);
    ++writes;
    // Wakes ClassOneIO, which waits for the first write.
    cv.notify_all();
    return {};
  }
  Result<Value> TagRead(const std::string&, int16_t) override {
    return Errorf(Kind::Local, {}, "no tags");
  }
  Err TagWrite(const std::string&, const Value&) override { return {}; }
};

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 gives each test a free port of its own, so tests can run side by side.
  void SetUp() override { start("127.0.0.1:0"); }
  void start(const std::string& addr) {
    provider = std::make_shared<MapTagProvider>();
    // The tags are listed by lower-case name: counter, partcount, program, running, setpoint,
    // temperature. Tests address them by that position from 1 to 6, so another tag here shifts the
    // instance numbers they expect.
    ASSERT_FALSE(provider->TagWrite("Counter", Value(int32_t{42})));
    ASSERT_FALSE(provider->TagWrite("Temperature", Value(50.5f)));
    ASSERT_FALSE(provider->TagWrite("Running", Value(true)));
    ASSERT_FALSE(provider->TagWrite("Setpoint", Value(int32_t{1500})));
    ASSERT_FALSE(provider->TagWrite("PartCount", Value(int32_t{0})));
    ASSERT_FALSE(provider->TagWrite("Program", Value(std::string("PRG-0001"))));
    io = std::make_shared<ioEndpoint>();
    PathRouter r;
    r.Handle({1, 0}, provider);
    r.Handle({1, 1}, io);
    srv = std::make_unique<Server>(std::move(r));
    logs = std::make_shared<capture::Shared>();
    // Has to happen before Serve, which hands the logger on to the connection manager.
    srv->Logger = core::Logger(std::make_shared<capture>(logs));
    auto t = srv->OpenTCP(addr);
    ASSERT_TRUE(t) << t.err().Text();
    tcpAddr = *t;
    // The port follows the last colon, which also holds for a bracketed IPv6 address.
    port = static_cast<uint16_t>(std::stoi(tcpAddr.substr(tcpAddr.rfind(':') + 1)));
    auto u = srv->OpenUDP("127.0.0.1:0");
    ASSERT_TRUE(u);
    udpPort = static_cast<uint16_t>(std::stoi(u->substr(u->rfind(':') + 1)));
    // served is written by this thread, so a test may read it only after joining.
    serving = std::thread([this] { served = srv->Serve(); });
  }
  void TearDown() override {
    // Makes Serve return, so that the join below can finish.
    if (srv) srv->Close();
    // CloseEndsServe joins on its own, and a start that fails early leaves no thread; in both
    // cases there is nothing to join.
    if (serving.joinable()) serving.join();
  }
  bool logged(std::string_view m) {
    // Server threads may still be logging, so the search holds the lock. The whole message must
    // match, not a part of it.
    std::lock_guard lk(logs->mu);
    return std::find(logs->msgs.begin(), logs->msgs.end(), m) != logs->msgs.end();
  }
  // A class-3 connection at route 1,0; gives its O→T id.
  uint32_t open(RawClient& c, uint32_t ot = 0x11111111, uint32_t to = 0x22222222,
                Bytes route = {1, 0}) {
    // Every connection from here has serial 0x77. Tests that open several pass different ids.
    Bytes r = c.RR(forwardOpen(ot, to, 0x77, route, 0xA3));
    EXPECT_EQ(r.size(), 30u);
    // The reply has a four-byte header, then the O→T id that later connected requests must carry.
    return r.size() == 30 ? static_cast<uint32_t>(r[4] | r[5] << 8 | r[6] << 16 | r[7] << 24) : 0;
  }

  std::shared_ptr<MapTagProvider> provider;
  std::shared_ptr<ioEndpoint> io;
  std::unique_ptr<Server> srv;
  std::shared_ptr<capture::Shared> logs;
  std::string tcpAddr;
  uint16_t port = 0, udpPort = 0;
  std::thread serving;
  Err served;
};

// Follows the session's state over several commands: the handle is 0 until registration and stays
// in every reply after it, while the context changes with each request.
TEST_F(ServerTest, SessionCommands) {
  RawClient c(port);
  c.Send(0x0004, {});
  auto ls = c.Recv();
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->h.Command, 0x0004);
  EXPECT_EQ(ls->h.SessionHandle, 0u);
  EXPECT_EQ(ls->h.Context, 0x0102030405060708u);
  // One item of 0x14 = 20 bytes: two numbers of two bytes each and the 16 characters appended
  // below.
  Bytes want{0x01, 0x00, 0x00, 0x01, 0x14, 0x00, 0x01, 0x00, 0x20, 0x01};
  for (char ch : std::string("Communications  ")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(ls->data, want);

  c.Send(0x0065, {0x01, 0x00, 0x00, 0x00}, 0, 0x1111);
  auto reg = c.Recv();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->data, (Bytes{0x01, 0x00, 0x00, 0x00}));
  // The request brought handle 0, so the server must have picked one.
  EXPECT_NE(reg->h.SessionHandle, 0u);
  EXPECT_EQ(reg->h.Context, 0x1111u);
  // Unknown commands get no reply and their data is skipped.
  c.Send(0x0099, {1, 2, 3, 4, 5, 6});
  c.Send(0x0066, {});
  c.Send(0x0004, {}, 0, 0x2222);
  // The next reply on the stream belongs to the third message. Its context 0x2222 shows that the
  // two commands before it gave no output and that the six data bytes were not taken for a header.
  auto next = c.Recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->h.Command, 0x0004);
  // This request was sent with handle 0 as well: the reply carries the session's handle, not the
  // request's.
  EXPECT_EQ(next->h.SessionHandle, reg->h.SessionHandle);
  EXPECT_EQ(next->h.Context, 0x2222u);

  RawClient d(port);
  d.Send(0x0065, {0x01, 0x00, 0x00, 0x00}, 0x01020304);
  auto kept = d.Recv();
  ASSERT_TRUE(kept);
  // A handle other than 0 in the registration is adopted as it is.
  EXPECT_EQ(kept->h.SessionHandle, 0x01020304u);

  d.Send(0x0063, {});
  auto li = d.Recv();
  ASSERT_TRUE(li);
  // Six bytes of count, id and length, then 33 bytes of body up to and including the name's
  // length: 2 + 16 + 10 + 4 + 1.
  ASSERT_GE(li->data.size(), 6u + 33);
  const Bytes& b = li->data;
  EXPECT_EQ(b[2] | b[3] << 8, 0x000C);
  // Offset 8 lies behind the six item bytes and the two-byte version. The port is high byte first.
  EXPECT_EQ(
      (Bytes(b.begin() + 8, b.begin() + 16)),
      (Bytes{0, 2, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 127, 0, 0, 1}));
  // The whole reply's byte 62 is the name's length.
  EXPECT_EQ(b[62 - 24], 7);
  // Offsets are written as positions in the whole message, less the 24 bytes of the header that
  // data does not contain.
  EXPECT_EQ(std::string(b.begin() + 63 - 24, b.begin() + 70 - 24), "Tagwire");
  EXPECT_EQ(b.back(), 0xFF);
}

TEST_F(ServerTest, ListIdentityOverIPv6AndLongName) {
  // SetUp has already started a server on IPv4. It is stopped and destroyed before start builds
  // another in the same members.
  TearDown();
  srv.reset();
  start("[::1]:0");
  if (tcpAddr.empty()) GTEST_SKIP() << "no IPv6 loopback";
  // Changed before the first client connects, so no session reads the table at the same time.
  srv->Attributes[7] = std::string(300, 'n');
  RawClient c(port, true);
  c.Send(0x0063, {});
  auto li = c.Recv();
  ASSERT_TRUE(li);
  const Bytes& b = li->data;
  EXPECT_EQ((Bytes(b.begin() + 8, b.begin() + 10)), (Bytes{0, 2}));
  // An IPv6 local address has no four-byte form, so the IP field stays zero while the family
  // remains 2.
  EXPECT_EQ((Bytes(b.begin() + 12, b.begin() + 16)), (Bytes{0, 0, 0, 0}));
  // The length byte ends at 255, so 45 of the 300 characters are cut; the total size below
  // confirms that no more were sent.
  EXPECT_EQ(b[62 - 24], 255);
  EXPECT_EQ(b.size(), 6u + 33 + 255 + 1);
}

TEST_F(ServerTest, CloseEndsServe) {
  srv->Close();
  // Returns only if Close really ends both loops. TearDown then calls Close a second time, which
  // must do no harm.
  serving.join();
  ASSERT_TRUE(served);
  // rfind from position 0 tests for a prefix. Close shuts only the listener, so the accept loop
  // fails first and its text leads the combined error.
  EXPECT_EQ(served.Text().rfind("problem serving TCP. ", 0), 0u) << served.Text();
}

TEST_F(ServerTest, ForwardOpenAndClose) {
  RawClient c(port);
  Bytes r = c.RR(forwardOpen(0x11111111, 0x22222222, 0x77, {1, 0}, 0xA3, 250000));
  ASSERT_EQ(r.size(), 30u);
  EXPECT_EQ(r[0], 0xD4);
  EXPECT_EQ(r[2], 0);
  // Ids other than 0 are taken over as proposed, O→T first.
  EXPECT_EQ((Bytes(r.begin() + 4, r.begin() + 12)), cat({le32(0x11111111), le32(0x22222222)}));
  // After the ids come the serial, the two constants of forwardOpen and both granted intervals,
  // equal to the 250000 requested.
  EXPECT_EQ((Bytes(r.begin() + 12, r.begin() + 28)),
            cat({le16(0x77), le16(0x4242), le32(0xCAFE), le32(250000), le32(250000)}));
  Bytes z = c.RR(forwardOpen(0, 0, 0x77, {1, 0}, 0xA3));
  ASSERT_EQ(z.size(), 30u);
  // A proposed id of 0 makes the server choose one.
  EXPECT_NE((Bytes(z.begin() + 4, z.begin() + 8)), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(srv->ConnMgr.Size(), 2u);

  // Two connections share serial 0x77: one close takes one of them.
  Bytes closed = c.RR(forwardClose(0x77));
  ASSERT_EQ(closed.size(), 14u);
  EXPECT_EQ(closed[0], 0xCE);
  EXPECT_EQ(closed[2], 0);
  // The answer names the closed connection by the same three values that the request gave.
  EXPECT_EQ((Bytes(closed.begin() + 4, closed.begin() + 12)),
            cat({le16(0x77), le16(0x4242), le32(0xCAFE)}));
  // Just one of the two went, though both match the request.
  EXPECT_EQ(srv->ConnMgr.Size(), 1u);

  Bytes large = c.RR(forwardOpen(5, 6, 0x78, {1, 0}, 1, 100000, true));
  ASSERT_EQ(large.size(), 30u);
  EXPECT_EQ(large[0], 0xDB);
  // The large form with trigger 1 logs this message, yet the open itself succeeds and the
  // connection is counted below.
  EXPECT_TRUE(logged("Large Forward Open IO Connections Not Yet Supported"));
  EXPECT_EQ(srv->ConnMgr.Size(), 2u);

  // Sent without RR, which would record the expected silence as a failure.
  c.Send(0x6F, RawClient::rrPayload(forwardClose(0x99)));
  EXPECT_FALSE(c.Recv());  // an unknown serial ends the session
}

TEST_F(ServerTest, ClassOneIO) {
  // Plays the peer's I/O port. It is bound to port 0, and getsockname then tells which port the
  // system chose.
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen);
  timeval tv{2, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Must be set before the Forward Open, because a producer takes the port when it starts.
  srv->IOPort = ntohs(a.sin_port);
  // Set while no producer runs yet: the second IORead will fail.
  io->failOn = 2;
  {
    // Lives in an inner block, so that its destructor ends the session while rx is still open and
    // can watch the datagrams stop.
    RawClient c(port);
    // 10000 microseconds is 10 ms, the shortest period a producer uses.
    Bytes r = c.RR(forwardOpen(0x0A0A0A0A, 0x0B0B0B0B, 0x55, {1, 1}, 1, 10000));
    ASSERT_EQ(r.size(), 30u);
    uint8_t buf[64];
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    // 20 fixed bytes and the two from IORead.
    ASSERT_EQ(n, 22);
    EXPECT_EQ(Bytes(buf, buf + n), cat({{0x02, 0x00, 0x02, 0x80, 0x08, 0x00},
                                        le32(0x0B0B0B0B),
                                        le32(1),
                                        {0xB1, 0x00, 0x04, 0x00, 0x01, 0x00, 0xAA, 0xBB}}));
    // The second tick failed: the next datagram carries count 3.
    n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_EQ(n, 22);
    // Byte 10 is the low byte of the 32-bit count and byte 18 that of the 16-bit count; both skip
    // 2.
    EXPECT_EQ(buf[10], 3);
    EXPECT_EQ(buf[18], 3);

    // The consumer: an unknown id and a datagram of 4096 bytes are dropped.
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(udpPort);
    auto dgram = [](uint32_t id) {
      return cat({{0x02, 0x00, 0x02, 0x80, 0x08, 0x00},
                  le32(id),
                  le32(1),
                  {0xB1, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x02}});
    };
    Bytes unknown = dgram(0x12345678), big = dgram(0x0A0A0A0A), good = dgram(0x0A0A0A0A);
    // Has a valid id but exactly fills the server's receive buffer, so it is dropped for its size
    // alone.
    big.resize(4096);
    // The good one goes last: once its write is seen, the other two have already passed through
    // the same loop.
    for (const Bytes* d : {&unknown, &big, &good})
      ::sendto(tx, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(tx);
    std::unique_lock lk(io->mu);
    // The predicate is tested under the lock before waiting, so a write that came earlier is not
    // missed.
    ASSERT_TRUE(io->cv.wait_for(lk, std::chrono::seconds(5), [&] { return io->writes > 0; }));
    // A single write shows that neither of the first two datagrams reached the endpoint.
    EXPECT_EQ(io->writes, 1);
  }
  // The session that opened the connection has ended: its datagrams stop.
  uint8_t buf[64];
  // Drains what was sent before the session ended and stops after two seconds of silence. A
  // producer still running at 10 ms would reach the cap of 1000 in about ten seconds and fail the
  // test.
  int late = 0;
  while (::recv(rx, buf, sizeof buf, 0) > 0 && late < 1000) ++late;
  EXPECT_LT(late, 1000);
  // The client sent no Forward Close, so the end of the session removed the connection.
  EXPECT_EQ(srv->ConnMgr.Size(), 0u);
  ::close(rx);
}

TEST_F(ServerTest, ConnectedFraming) {
  RawClient c(port);
  const uint32_t ot = open(c);
  uint32_t to = 0;
  // An unsupported service gets status 0x08 with the reply bit set, 0x4B becoming 0xCB. Count 9
  // instead of the default shows that the count is echoed.
  EXPECT_EQ(c.Unit(ot, req(0x4B, {0x20, 0x02, 0x24, 0x01}), 9, &to), (Bytes{0xCB, 0, 0x08, 0}));
  EXPECT_EQ(to, 0x22222222u);
  // Get Attributes All on the connection.
  Bytes gaa = c.Unit(ot, req(0x01, {0x20, 0x01, 0x24, 0x01}));
  // Four header bytes, then five 16-bit values, the 32-bit number, a length byte and the 7
  // characters of the name: 22.
  ASSERT_EQ(gaa.size(), 4u + 22);
  EXPECT_EQ(gaa[0], 0x81);
  EXPECT_EQ(c.Unit(ot, req(0x01, {0x20, 0x01, 0x24, 0x02})), (Bytes{0x81, 0, 0x05, 0}));
  // Has to come before the next request. A wrong instance and an unknown class both answer 0x05,
  // and only the log tells them apart.
  EXPECT_FALSE(logged("connected GAA: class not implemented"));
  EXPECT_EQ(c.Unit(ot, req(0x01, {0x20, 0x6B, 0x24, 0x01})), (Bytes{0x81, 0, 0x05, 0}));
  EXPECT_TRUE(logged("connected GAA: class not implemented"));
  // The path does not start with a class segment, which gives 0x04 instead of 0x05.
  EXPECT_EQ(c.Unit(ot, req(0x01, {0x30, 0x01})), (Bytes{0x81, 0, 0x04, 0}));

  // A SendRRData whose second item is a null address gets nothing; the session stays.
  c.Send(0x6F, *serializeItems({CIPItem::NewNull(), CIPItem::NewNull()}));
  // Serves as a probe: its answer arrives first, so the message before it had none and did not end
  // the session.
  c.Send(0x0004, {});
  auto ls = c.Recv();
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->h.Command, 0x0004);

  // The symbol list of an endpoint without a tag list is empty.
  const uint32_t ioConn = open(c, 0x31, 0x32, {1, 1});
  EXPECT_EQ(c.Unit(ioConn, req(0x55, {0x20, 0x6B, 0x24, 0x00})), (Bytes{0xD5, 0, 0, 0}));

  // Three items end the session.
  CIPItem d = CIPItem::NewConnectedData();
  d.Write(Bytes{7, 0, 0x4B, 0});
  c.Send(0x70, *serializeItems({CIPItem::NewConnectedAddress(ot), d, d}));
  EXPECT_FALSE(c.Recv());
}

TEST_F(ServerTest, ConnectedTagServices) {
  RawClient c(port);
  const uint32_t ot = open(c);
  // Builds a read with its element count. extra holds what a service expects after that, such as
  // the offset of 0x52.
  auto read = [&](std::string_view tag, uint16_t qty = 1, uint8_t svc = 0x4C, Bytes extra = {}) {
    return c.Unit(ot, cat({req(svc, sym(tag)), le16(qty), extra}));
  };
  // The reply is the service with its high bit set, status 0, the type code and the value.
  EXPECT_EQ(read("Counter"), cat({{0xCC, 0, 0, 0, 0xC4, 0}, le32(42)}));
  // Two rules in one request: the name matches in lower case, and asking a scalar for five
  // elements gives its one value.
  EXPECT_EQ(read("running", 5), (Bytes{0xCC, 0, 0, 0, 0xC1, 0, 1}));
  Bytes prog = read("PROGRAM");
  // 92 bytes: four of type, four of length and 84 for the characters with their padding. Byte 8 is
  // the low byte of the length, 8 for "PRG-0001".
  ASSERT_EQ(prog.size(), 4u + 92);
  EXPECT_EQ(prog[8], 8);
  // A refused read is answered and the session goes on.
  EXPECT_EQ(read("Nope"), (Bytes{0xCC, 0, 0x28, 0}));
  // The offset of 500 lies far beyond a four-byte value, and the whole value still comes back.
  EXPECT_EQ(read("Counter", 1, 0x52, le32(500)), cat({{0xD2, 0, 0, 0, 0xC4, 0}, le32(42)}));
  // Unknown connection.
  EXPECT_EQ(c.Unit(0xDEAD, cat({req(0x4C, sym("Counter")), le16(1)}), 0),
            (Bytes{0xCC, 0, 0x07, 0}));

  // Multiple Service Packet: offsets from the service count field.
  auto multi = [&](std::vector<Bytes> svcs) {
    Bytes head = le16(static_cast<uint16_t>(svcs.size()));
    // The first service lies behind the count and one offset per service: for two services 2 + 2 *
    // 2 = 6. Each further offset grows by the length of the service before it.
    uint16_t off = static_cast<uint16_t>(2 + 2 * svcs.size());
    Bytes offs, body;
    for (const auto& s : svcs) {
      offs = cat({offs, le16(off)});
      off = static_cast<uint16_t>(off + s.size());
      body = cat({body, s});
    }
    return c.Unit(ot, cat({req(0x0A, {0x20, 0x02, 0x24, 0x01}), head, offs, body}));
  };
  Bytes m = multi(
      {cat({req(0x4C, sym("Counter")), le16(1)}), cat({req(0x4C, sym("Temperature")), le16(1)})});
  // Two replies of ten bytes behind the count and two offsets, so they start at 6 and 16.
  ASSERT_EQ(m.size(), 4u + 6 + 20);
  EXPECT_EQ((Bytes(m.begin(), m.begin() + 10)), cat({{0x8A, 0, 0, 0}, le16(2), le16(6), le16(16)}));
  EXPECT_EQ((Bytes(m.begin() + 10, m.begin() + 16)), (Bytes{0xCC, 0, 0, 0, 0xC4, 0}));
  Bytes mp = multi({cat({req(0x4C, sym("Program")), le16(1)}), req(0x0E, {0x20, 0x01})});
  // The 96 bytes all belong to the first reply: a four-byte header and the 92 of a STRING.
  ASSERT_EQ(mp.size(), 4u + 6 + 96);
  EXPECT_EQ(mp[8] | mp[9] << 8, 6 + 96);  // the empty slot ends the data
  // An empty packet is valid and answers with a count of 0.
  EXPECT_EQ(multi({}), (Bytes{0x8A, 0, 0, 0, 0, 0}));
  Bytes mw = multi({cat({req(0x4D, sym("Setpoint")), {0xC4, 0}, le16(1), le32(77)}),
                    cat({req(0x4C, sym("nope")), le16(1)})});
  // One failing service turns the packet's status to 0x1E, while each service still has its own
  // reply in its own place.
  EXPECT_EQ((Bytes(mw.begin(), mw.begin() + 4)), (Bytes{0x8A, 0, 0x1E, 0}));
  EXPECT_EQ((Bytes(mw.end() - 8, mw.end())), (Bytes{0xCD, 0, 0, 0, 0xCC, 0, 0x28, 0}));
  // The write ahead of the failing read has taken effect; nothing is rolled back.
  EXPECT_EQ(*provider->TagRead("setpoint", 1), Value(int32_t{77}));

  // Write Tag: count 0 is refused and changes nothing; a STRING write succeeds.
  EXPECT_EQ(c.Unit(ot, cat({req(0x4D, sym("Setpoint")), {0xC4, 0}, le16(0)})),
            (Bytes{0xCD, 0, 0x13, 0}));
  EXPECT_EQ(*provider->TagRead("setpoint", 1), Value(int32_t{77}));
  // Four bytes of type, the count, the length 3 and the text. The resize below fills the text up
  // to 82 characters.
  Bytes text = cat({{0xA0, 0x02, 0xCE, 0x0F}, le16(1), le32(3), {'a', 'b', 'c'}});
  text.resize(text.size() + 79, 0);
  EXPECT_EQ(c.Unit(ot, cat({req(0x4D, sym("Program")), text})), (Bytes{0xCD, 0, 0, 0}));
  EXPECT_EQ(*provider->TagRead("program", 1), Value(std::string("abc")));

  // Get Attribute Single on the connection.
  EXPECT_EQ(c.Unit(ot, req(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x01})),
            cat({{0x8E, 0, 0, 0}, le16(6006)}));
  // On a connection the string comes without a type code: 88 bytes of length and characters.
  EXPECT_EQ(c.Unit(ot, req(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x07})).size(), 4u + 88);
  // The identity attributes end at 7, so 8 gives status 0x14.
  EXPECT_EQ(c.Unit(ot, req(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x08})), (Bytes{0x8E, 0, 0x14, 0}));

  // A packet that writes a STRING fails as a whole.
  c.Send(0x70, RawClient::unitPayload(ot, 1,
                                      cat({req(0x0A, {0x20, 0x02, 0x24, 0x01}), le16(1), le16(4),
                                           req(0x4D, sym("Program")), text})));
  // The same text write succeeded on its own above, so it is its place inside a packet that ends
  // the session.
  EXPECT_FALSE(c.Recv());
}

// The offsets of a Multiple Service Packet count from its service count, wherever the
// packet's own path ends.
TEST_F(ServerTest, MultiServiceOffsetsFollowTheOwnPath) {
  RawClient c(port);
  const uint32_t ot = open(c);
  const Bytes counter = cat({req(0x4C, sym("Counter")), le16(1)});
  const Bytes setpoint = cat({req(0x4C, sym("Setpoint")), le16(1)});
  const Bytes paths[] = {
      {0x20, 0x02, 0x24, 0x01},                          // two words
      {0x21, 0x00, 0x02, 0x00, 0x24, 0x01},              // 16-bit class: three words
      {0x21, 0x00, 0x02, 0x00, 0x25, 0x00, 0x01, 0x00},  // and a 16-bit instance
  };
  for (const Bytes& path : paths) {
    SCOPED_TRACE(path.size());
    // Two bytes of count and two offsets make 6 for all three paths; an offset counted from the
    // start of the request would change with the path's length.
    const uint16_t first = 2 + 2 * 2;
    Bytes m =
        c.Unit(ot, cat({req(0x0A, path), le16(2), le16(first),
                        le16(static_cast<uint16_t>(first + counter.size())), counter, setpoint}));
    ASSERT_EQ(m.size(), 4u + 6 + 20);
    EXPECT_EQ((Bytes(m.begin(), m.begin() + 4)), (Bytes{0x8A, 0, 0, 0}));
    // Both values arrive in the order of the requests, so each offset led to the right service.
    EXPECT_EQ((Bytes(m.begin() + 10, m.end())),
              cat({{0xCC, 0, 0, 0, 0xC4, 0}, le32(42), {0xCC, 0, 0, 0, 0xC4, 0}, le32(1500)}));
  }
}

// A reply longer than an encapsulation message can carry is refused with "reply data
// too large", and the session goes on.
TEST_F(ServerTest, ReplyTooLargeIsRefusedAndTheSessionStays) {
  ValueList big;
  // 20000 values of four bytes are 80000 bytes, more than the 65535 that the length field can
  // express.
  for (int i = 0; i < 20000; ++i) big.push_back(int32_t{i});
  ASSERT_FALSE(provider->TagWrite("Big", Value(big)));
  RawClient c(port);
  const uint32_t ot = open(c);

  Bytes texts;  // 700 reads of a STRING: 700 x 96 reply bytes
  {
    const Bytes one = cat({req(0x4C, sym("Program")), le16(1)});
    const uint16_t n = 700;
    Bytes offs;
    // Each offset skips the count, all 700 offsets and the requests before it; the first is 2 + 2
    // * 700 = 1402.
    for (uint16_t i = 0; i < n; ++i)
      offs = cat({offs, le16(static_cast<uint16_t>(2 + 2 * n + i * one.size()))});
    Bytes body;
    for (uint16_t i = 0; i < n; ++i) body = cat({body, one});
    texts = cat({req(0x0A, {0x20, 0x02, 0x24, 0x01}), le16(n), offs, body});
  }
  struct Case {
    const char* name;
    Bytes request;
    uint8_t service;
  };
  const Case cases[] = {
      {"multi-service packet of texts", texts, 0x0A},
      {"read of 20000 DINTs", cat({req(0x4C, sym("Big")), le16(20000)}), 0x4C},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Status 0x11 stands alone: no part of the data is sent.
    EXPECT_EQ(c.Unit(ot, tc.request), (Bytes{static_cast<uint8_t>(tc.service | 0x80), 0, 0x11, 0}));
    // A normal read after each refusal shows that the session and its connection are still usable.
    EXPECT_EQ(c.Unit(ot, cat({req(0x4C, sym("Counter")), le16(1)})),
              cat({{0xCC, 0, 0, 0, 0xC4, 0}, le32(42)}));
  }
  // An unconnected read of the same array, inside an Unconnected Send.
  Bytes embedded = cat({req(0x4C, sym("Big")), le16(20000)});
  // The wrapper holds its own path, two timing bytes, the length of the embedded request, the
  // request, and the route with its size in words.
  Bytes rr = c.RR(cat({{0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E},
                       le16(static_cast<uint16_t>(embedded.size())),
                       embedded,
                       {0x01, 0x00, 0x01, 0x00}}));
  // The reply carries the embedded service, 0x4C with its high bit set, and not that of the
  // wrapper.
  EXPECT_EQ(rr, (Bytes{0xCC, 0, 0x11, 0}));
  EXPECT_EQ(c.Unit(ot, cat({req(0x4C, sym("Counter")), le16(1)})),
            cat({{0xCC, 0, 0, 0, 0xC4, 0}, le32(42)}));
}

TEST_F(ServerTest, UnconnectedServices) {
  RawClient c(port);
  // Wraps a request in an Unconnected Send. The route picks the endpoint, by default the tag
  // provider at 1,0, and its size is given in words.
  auto ucs = [&](const Bytes& embedded, Bytes route = {1, 0}) {
    return c.RR(cat({req(0x52, {0x20, 0x06, 0x24, 0x01}),
                     {0x0A, 0x0E},
                     le16(static_cast<uint16_t>(embedded.size())),
                     embedded,
                     le16(static_cast<uint16_t>(route.size() / 2)),
                     route}));
  };
  Bytes gaa = c.RR(req(0x01, {0x20, 0x01, 0x24, 0x01}));
  ASSERT_EQ(gaa.size(), 4u + 22);
  // 76 17 is 6006 with its low byte first, the first identity attribute.
  EXPECT_EQ((Bytes(gaa.begin(), gaa.begin() + 6)), (Bytes{0x81, 0, 0, 0, 0x76, 0x17}));
  // The identity is the same whether asked directly or through a route.
  EXPECT_EQ(ucs(req(0x01, {0x20, 0x01, 0x24, 0x01})), gaa);
  // Class 0x64 gives the name alone, behind one byte of length.
  EXPECT_EQ(c.RR(req(0x01, {0x20, 0x64, 0x24, 0x01})),
            (Bytes{0x81, 0, 0, 0, 7, 'T', 'a', 'g', 'w', 'i', 'r', 'e'}));
  // A wrong instance gives 0x05; the path on the next line, which has no class segment, gives
  // 0x04.
  EXPECT_EQ(c.RR(req(0x01, {0x20, 0x64, 0x24, 0x02})), (Bytes{0x81, 0, 0x05, 0}));
  EXPECT_EQ(c.RR(req(0x01, {0x30, 0x01})), (Bytes{0x81, 0, 0x04, 0}));
  // Without a route a tag read is not a supported service. The same bytes inside the wrapper
  // succeed just below.
  EXPECT_EQ(c.RR(cat({req(0x4C, sym("Counter")), le16(1)})), (Bytes{0xCC, 0, 0x08, 0}));
  EXPECT_EQ(ucs(cat({req(0x4C, sym("Counter")), le16(1)})),
            cat({{0xCC, 0, 0, 0, 0xC4, 0}, le32(42)}));
  // start registers the routes 1,0 and 1,1 only, so 1,2 finds no endpoint and gives 0x05; a
  // missing tag on a valid route gives 0x28.
  EXPECT_EQ(ucs(cat({req(0x4C, sym("Counter")), le16(1)}), {1, 2}), (Bytes{0xCC, 0, 0x05, 0}));
  EXPECT_EQ(ucs(cat({req(0x4C, sym("Nope")), le16(1)})), (Bytes{0xCC, 0, 0x28, 0}));
  EXPECT_EQ(ucs(req(0x4E, {0x20, 0x06, 0x24, 0x01})), (Bytes{0xCE, 0, 0x08, 0}));
  EXPECT_EQ(ucs(cat({req(0x4D, sym("Setpoint")), {0xC4, 0}, le16(1), le32(4321)})),
            (Bytes{0xCD, 0, 0, 0}));
  // Asks the provider directly, so the write is confirmed without relying on the server's read
  // path.
  EXPECT_EQ(*provider->TagRead("setpoint", 1), Value(int32_t{4321}));

  auto gas = [&](uint8_t cls, uint8_t inst, uint8_t attr) {
    return c.RR(req(0x0E, {0x20, cls, 0x24, inst, 0x30, attr}));
  };
  Bytes s3 = gas(0xC8, 3, 1);  // counter, partcount, program, ...
  // Instance 3 is program, which answers with four bytes of type and 88 of string.
  ASSERT_EQ(s3.size(), 4u + 92);
  EXPECT_EQ((Bytes(s3.begin(), s3.begin() + 8)), (Bytes{0x8E, 0, 0, 0, 0xA0, 0x02, 0xCE, 0x0F}));
  // There are six tags, so instance 7 does not exist. With instance and attribute both wrong, as
  // two lines below, the instance decides the status.
  EXPECT_EQ(gas(0xC8, 7, 1), (Bytes{0x8E, 0, 0x05, 0}));
  EXPECT_EQ(gas(0xC8, 1, 2), (Bytes{0x8E, 0, 0x14, 0}));
  EXPECT_EQ(gas(0xC8, 7, 2), (Bytes{0x8E, 0, 0x05, 0}));
  Bytes name = gas(1, 1, 7);
  // Unlike on a connection, the value follows a two-byte type code: FF 00, then the length 7.
  ASSERT_EQ(name.size(), 4u + 2 + 88);
  EXPECT_EQ((Bytes(name.begin() + 4, name.begin() + 7)), (Bytes{0xFF, 0, 7}));
  EXPECT_EQ(gas(1, 1, 9), (Bytes{0x8E, 0, 0x14, 0}));
  EXPECT_EQ(gas(1, 1, 6).size(), 4u + 2 + 4);

  auto sas = [&](uint8_t cls, uint8_t inst, uint8_t attr, const Bytes& data) {
    return c.RR(cat({req(0x10, {0x20, cls, 0x24, inst, 0x30, attr}), data}));
  };
  // The identity cannot be written, and the answer is 0x05.
  EXPECT_EQ(sas(1, 1, 1, {}), (Bytes{0x90, 0, 0x05, 0}));
  // Writing looks at the attribute first: the same wrong pair gave 0x05 when read and gives 0x14
  // here.
  EXPECT_EQ(sas(0xC8, 7, 2, {}), (Bytes{0x90, 0, 0x14, 0}));
  // Instance 5 is setpoint. The data has the layout of a tag write: type, count, value.
  EXPECT_EQ(sas(0xC8, 5, 1, cat({{0xC4, 0}, le16(1), le32(42)})), (Bytes{0x90, 0, 0, 0}));
  EXPECT_EQ(*provider->TagRead("setpoint", 1), Value(int32_t{42}));
  // A count of 0 is refused as too little data, as it is for a tag write on a connection.
  EXPECT_EQ(sas(0xC8, 5, 1, cat({{0xC4, 0}, le16(0)})), (Bytes{0x90, 0, 0x13, 0}));
}

// The project's own client against the server: connect, list, read, write, disconnect.
TEST_F(ServerTest, OwnClient) {
  ClientOptions o;
  o.SocketTimeout = std::chrono::seconds(10);
  // Leaves connecting to the explicit call below, where its error can be checked.
  o.AutoConnect = false;
  auto cl = NewClient("127.0.0.1:" + std::to_string(port), std::move(o));
  // One deadline of 20 s covers all calls that take ctx.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  ASSERT_FALSE(cl->Connect(ctx));
  // Fills KnownTags, which the checks below read.
  ASSERT_FALSE(cl->ListAllTagsWithContext(ctx, 0));
  // The instances follow the order of the lower-case names, and the client's keys are in lower
  // case too.
  struct Want {
    std::string name;
    uint32_t instance;
    uint8_t type;
  } want[] = {{"counter", 1, 0xC4}, {"partcount", 2, 0xC4}, {"program", 3, 0xFF},
              {"running", 4, 0xC1}, {"setpoint", 5, 0xC4},  {"temperature", 6, 0xCA}};
  ASSERT_EQ(cl->KnownTags().size(), 6u);
  for (const auto& w : want) {
    ASSERT_TRUE(cl->KnownTags().count(w.name)) << w.name;
    EXPECT_EQ(cl->KnownTags().at(w.name).Instance, w.instance);
    EXPECT_EQ(cl->KnownTags().at(w.name).Info.Type, w.type);
  }

  int32_t counter = 0;
  ASSERT_FALSE(cl->ReadWithContext(ctx, "Counter", counter));
  EXPECT_EQ(counter, 42);
  std::string program;
  ASSERT_FALSE(cl->ReadWithContext(ctx, "Program", program));
  EXPECT_EQ(program, "PRG-0001");
  ASSERT_FALSE(cl->WriteWithContext(ctx, "Setpoint", Value(int32_t{1234})));
  EXPECT_EQ(*provider->TagRead("setpoint", 1), Value(int32_t{1234}));

  // "Nope" at index 7 is the only tag the provider does not hold. Names may repeat, and each entry
  // gets a value of its own.
  std::vector<std::string> names{"Counter", "Setpoint", "PartCount", "Running", "Temperature",
                                 "Counter", "Setpoint", "Nope",      "Counter", "Setpoint"};
  std::vector<Value> samples(names.size(), Value(int32_t{0}));
  std::vector<int> counts(names.size(), 1);
  auto many = cl->ReadListWithContext(ctx, names, samples, counts);
  ASSERT_FALSE(many);
  // The packet's status 0x1E reaches the caller as an error for the whole list, although the other
  // nine reads succeeded.
  EXPECT_NE(many.err().Text().find("service returned status EmbeddedServiceError"),
            std::string::npos)
      << many.err().Text();
  // A refused tag is not a broken connection, so the client can go on without connecting again.
  EXPECT_TRUE(cl->Connected());
  // With the one bad name replaced, the same samples and counts must work.
  names[7] = "Counter";
  auto ok = cl->ReadListWithContext(ctx, names, samples, counts);
  ASSERT_TRUE(ok) << ok.err().Text();
  EXPECT_EQ(ok->size(), 10u);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(cl->Disconnect());
  // The server leaves UnRegisterSession unanswered, so a client waiting for a reply would run into
  // its 10 s socket timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace kel::platform::cip::server
