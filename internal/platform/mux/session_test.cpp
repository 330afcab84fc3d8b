// The session over loopback TCP: an opener against an accepter, and hand-written frames
// from a raw peer for the protocol rules.
#include "internal/platform/mux/session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "internal/platform/mux/transport.hpp"

namespace kel::platform::mux {
namespace {

using tcp = net::ip::tcp;
// Exercises multiplexer sessions over real loopback sockets in two setups. Either an opener and an
// accepter share one io_context thread, or one accepting session faces a raw peer that writes and
// reads frames with blocking calls. Session callbacks run on the loop thread and hand their
// results to the test thread through promises. The raw-peer tests also replace the session's clock
// with one they move by hand, so keep-alive and deadlines of many seconds pass without waiting for
// them.
constexpr auto kWait = std::chrono::seconds(20);

// The thread is the last member, so the io_context and its work guard exist before run() starts;
// the guard keeps run() from returning while no session has work yet.
struct Loop {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  std::thread th{[this] { ioc.run(); }};
  ~Loop() {
    guard.reset();
    // stop() makes run() return even with session reads still pending; resetting the guard alone
    // would leave join() waiting for them.
    ioc.stop();
    th.join();
  }
};

// A connected loopback pair: a on ioA, b on ioB.
std::pair<tcp::socket, tcp::socket> socketPair(net::io_context& ioA, net::io_context& ioB) {
  // Port 0 lets the kernel pick a free port. One thread can connect first and accept afterwards
  // because the listen queue completes the connection.
  tcp::acceptor acc(ioB, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ioA), b(ioB);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Time the sessions see, moved by the test.
struct FakeTime {
  // Atomic because the test thread advances it while the loop thread reads it; base stays fixed
  // after construction.
  std::atomic<int64_t> ms{0};
  SteadyTime base = std::chrono::steady_clock::now();
  std::function<SteadyTime()> fn() {
    // The function keeps a pointer to this object, which must therefore outlive each session given
    // it.
    return [this] { return base + std::chrono::milliseconds(ms.load()); };
  }
};

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(kWait) != std::future_status::ready) ADD_FAILURE() << "timed out";
  return f.get();
}

// Reads everything until the peer finishes.
void readAll(Stream st, std::shared_ptr<std::string> out, std::function<void(ErrorCode)> done) {
  // Each round allocates its own buffer, and the handler holds it until the read completes.
  auto buf = std::make_shared<std::array<char, 32768>>();
  st.async_read_some(net::buffer(*buf), [st, out, done, buf](ErrorCode ec, size_t n) {
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    // End of stream is then reported as success.
    out->append(buf->data(), n);
    if (ec) return done(ec == net::error::eof ? ErrorCode() : ec);
    readAll(st, out, done);
  });
}

// The pattern repeats every 251 bytes, a length that does not divide power-of-two buffer sizes, so
// a lost or swapped 32768-byte chunk shows up. With seed 1 it begins 1, 32, 63.
std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

TEST(MuxSession, LargeUploadAndAnswerPassThroughOneStreamWhole) {
  Loop loop;
  auto [a, b] = socketPair(loop.ioc, loop.ioc);
  Options open;
  open.opener = true;
  auto opener =
      Session::Start(loop.ioc.get_executor(), std::make_unique<TCPTransport>(std::move(a)), open);
  auto accepter =
      Session::Start(loop.ioc.get_executor(), std::make_unique<TCPTransport>(std::move(b)), {});
  // 2 MiB each way is four times the default maxStreamWindow of 524288, so neither transfer can
  // finish unless the receiver keeps granting new window.
  const std::string up = pattern(2 << 20, 1), down = pattern(2 << 20, 2);

  // Asio's composed writes keep a reference to the stream: it lives here.
  Stream server, client;
  std::promise<std::string> served;
  accepter->AsyncAccept([&](ErrorCode ec, Stream st) {
    ASSERT_FALSE(ec);
    server = st;
    auto got = std::make_shared<std::string>();
    readAll(server, got, [&, got](ErrorCode ec) {
      ASSERT_FALSE(ec);
      net::async_write(server, net::buffer(down), [&, got](ErrorCode ec, size_t) {
        ASSERT_FALSE(ec);
        // The answer goes out after the client has finished its own side, so the test also covers
        // a stream that is half-closed in one direction and still carries data in the other.
        server.CloseWrite();
        served.set_value(*got);
      });
    });
  });
  std::promise<std::string> answered;
  opener->AsyncOpen([&](ErrorCode ec, Stream st) {
    ASSERT_FALSE(ec);
    client = st;
    net::async_write(client, net::buffer(up), [&](ErrorCode ec, size_t) {
      ASSERT_FALSE(ec);
      client.CloseWrite();
      auto got = std::make_shared<std::string>();
      readAll(client, got, [&, got](ErrorCode ec) {
        EXPECT_FALSE(ec);
        answered.set_value(*got);
      });
    });
  });
  auto sf = served.get_future();
  auto af = answered.get_future();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 2 MiB strings.
  EXPECT_TRUE(await(sf) == up);
  EXPECT_TRUE(await(af) == down);
}

TEST(MuxSession, StreamsBeyondTheAcceptBacklogAreReset) {
  Loop loop;
  auto [a, b] = socketPair(loop.ioc, loop.ioc);
  Options open;
  open.opener = true;
  auto opener =
      Session::Start(loop.ioc.get_executor(), std::make_unique<TCPTransport>(std::move(a)), open);
  auto accepter =
      Session::Start(loop.ioc.get_executor(), std::make_unique<TCPTransport>(std::move(b)), {});
  std::atomic<int> reset{0}, opened{0};
  std::promise<void> allReset, allOpened;
  // The accepter keeps the default backlog of 256 and accepts nothing yet, so of 300 opens 300 -
  // 256 = 44 are reset.
  for (int i = 0; i < 300; i++)
    opener->AsyncOpen([&](ErrorCode ec, Stream) {
      if (ec == net::error::connection_reset) {
        // The pre-increment yields each count once, so the promise is set a single time; setting
        // it twice would throw.
        if (++reset == 44) allReset.set_value();
      } else if (!ec) {
        if (++opened == 256) allOpened.set_value();
      }
    });
  auto rf = allReset.get_future();
  await(rf);
  // The streams in the backlog are not acknowledged until they are accepted, so no open has
  // succeeded yet.
  EXPECT_EQ(opened.load(), 0);
  std::function<void()> acceptNext = [&] {
    accepter->AsyncAccept([&](ErrorCode ec, Stream) {
      if (!ec) acceptNext();
    });
  };
  // Posted so that AsyncAccept runs on the session's executor; each accepted stream then asks for
  // the next one from its own handler.
  net::post(loop.ioc, acceptNext);
  auto of = allOpened.get_future();
  await(of);
  EXPECT_EQ(reset.load(), 44);
}

// A peer speaking raw frames over a blocking socket.
struct RawPeer {
  // Never run: the peer uses blocking calls only, and the socket merely needs a context to belong
  // to.
  net::io_context io;
  tcp::socket s{io};
  void send(const Header& h, std::string_view body = {}) {
    std::string out;
    AppendFrame(out, h, body);
    ErrorCode ec;
    net::write(s, net::buffer(out), ec);
  }
  // The next frame, skipping data bodies; nullopt at the end of the connection.
  std::optional<Header> next(std::string* body = nullptr) {
    char b[kHeaderSize];
    ErrorCode ec;
    net::read(s, net::buffer(b), ec);
    if (ec) return std::nullopt;
    auto h = DecodeHeader(b);
    if (!h) return std::nullopt;
    // Only data frames have a body after the header. In the other types length is a value, such as
    // the number of a ping, and reading that many bytes would swallow the following frames.
    if (h->type == Type::Data && h->length) {
      std::string d(h->length, 0);
      net::read(s, net::buffer(d), ec);
      if (body) *body = d;
    }
    return *h;
  }
  // Frames until one matches.
  std::optional<Header> until(Type t, uint16_t flags = 0) {
    // With flags 0 the first frame of the type matches; otherwise the given flags must all be set
    // and extra ones are ignored.
    while (auto h = next())
      if (h->type == t && (h->flags & flags) == flags) return h;
    return std::nullopt;
  }
};

struct RawFixture {
  // Before the loop, so that they outlive its thread: the session reads the time and
  // reports its end there, also while the fixture is taken down.
  std::promise<kel::Err> ended;
  FakeTime time;
  Loop loop;
  RawPeer peer;
  std::shared_ptr<Session> session;

  explicit RawFixture(Options opt = {}) {
    opt.now = time.fn();
    // The clock is fake but the checks run in real time, so a short tick makes the session notice
    // a moved clock quickly.
    opt.tick = std::chrono::milliseconds(5);
    auto [a, b] = socketPair(peer.io, loop.ioc);
    peer.s = std::move(a);
    timeval tv{20, 0};
    setsockopt(peer.s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    session =
        Session::Start(loop.ioc.get_executor(), std::make_unique<TCPTransport>(std::move(b)), opt);
    session->OnEnd([this](kel::Err e) { ended.set_value(e); });
  }

  // Returns once the session runs (its start-up noted the time): a ping round trip.
  void started() {
    peer.send({0, Type::Ping, Wire::kPingRequest, 0, 9});
    ASSERT_TRUE(peer.until(Type::Ping, Wire::kPingReply));
  }
};

TEST(MuxSession, PingIsAnsweredWithTheReplyFlagAndItsNumber) {
  RawFixture f;
  f.peer.send({0, Type::Ping, Wire::kPingRequest, 0, 4242});
  auto h = f.peer.until(Type::Ping);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, Wire::kPingReply);
  EXPECT_EQ(h->length, 4242u);
  EXPECT_FALSE(f.session->Ended());
}

TEST(MuxSession, ProtocolFaultsSendGoAwayOneAndEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
  } cases[] = {
      {"data past the window",
       [](RawPeer& p) {
         // A window update of 0 opens the stream and leaves its window at the initial size, so the
         // data frame below is one byte too long.
         p.send({0, Type::WindowUpdate, kSYN, 1, 0});
         // Refused on its header: none of the body needs to follow.
         p.send({0, Type::Data, 0, 1, Wire::kInitialWindow + 1});
       }},
      {"a second open on the same id",
       [](RawPeer& p) {
         p.send({0, Type::WindowUpdate, kSYN, 1, 0});
         p.send({0, Type::WindowUpdate, kSYN, 1, 0});
       }},
      {"version 1",
       [](RawPeer& p) {
         p.send({1, Type::Data, 0, 1, 0});
       }},
      {"type 4",
       [](RawPeer& p) {
         p.send({0, static_cast<Type>(4), 0, 1, 0});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since each one ends its session.
    RawFixture f;
    c.send(f.peer);
    auto h = f.peer.until(Type::GoAway);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, Wire::kGoAwayProtocol);
    EXPECT_FALSE(f.peer.next());  // then the connection closes
    auto e = f.ended.get_future();
    // A normal end reports an empty Err, so a true value shows that the session ended with a
    // reason.
    EXPECT_TRUE(await(e));
  }
}

TEST(MuxSession, UnansweredKeepAliveEndsTheSessionWithinTheWriteTimeout) {
  RawFixture f;
  // The session must have noted its starting time before the clock jumps, or the jump would not
  // count towards the keep-alive interval.
  f.started();
  f.time.ms += 20'000;
  auto ping = f.peer.until(Type::Ping, Wire::kPingRequest);
  ASSERT_TRUE(ping);
  EXPECT_FALSE(f.session->Ended());
  // The first jump equals the default keepAliveInterval and brings out the ping; this one equals
  // writeTimeout, and the ping is still unanswered.
  f.time.ms += 30'000;
  auto e = f.ended.get_future();
  kel::Err err = await(e);
  EXPECT_NE(err.Text().find("keep-alive"), std::string::npos) << err.Text();
}

TEST(MuxSession, AcceptedStreamGetsItsAckWindowAndDeadlinesResetIt) {
  RawFixture f;
  f.peer.send({0, Type::WindowUpdate, kSYN, 1, 0});
  f.peer.send({0, Type::Data, 0, 1, 3}, "abc");
  std::promise<Stream> acc;
  f.session->AsyncAccept([&](ErrorCode ec, Stream st) {
    EXPECT_FALSE(ec);
    acc.set_value(st);
  });
  auto af = acc.get_future();
  Stream st = await(af);
  auto ack = f.peer.until(Type::WindowUpdate, kACK);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->stream, 1u);
  // The acknowledgement carries the increase from the initial window to the default
  // maxStreamWindow, not the whole window.
  EXPECT_EQ(ack->length, 524288u - Wire::kInitialWindow);

  std::promise<std::pair<ErrorCode, std::string>> first, second;
  auto buf = std::make_shared<std::array<char, 16>>();
  net::post(f.loop.ioc, [&, st, buf]() mutable {
    st.async_read_some(net::buffer(*buf), [&, st, buf](ErrorCode ec, size_t n) mutable {
      first.set_value({ec, std::string(buf->data(), n)});
      st.expires_after(std::chrono::seconds(10));
      st.async_read_some(net::buffer(*buf), [&](ErrorCode ec, size_t) {
        second.set_value({ec, ""});
      });
    });
  });
  auto ff = first.get_future();
  EXPECT_EQ(await(ff).second, "abc");
  // The first promise is set before its handler arms the deadline. A ping is answered only after
  // that handler has returned, so the clock cannot move before the 10 seconds are counted from it.
  f.started();
  f.time.ms += 10'000;
  auto sf = second.get_future();
  EXPECT_EQ(await(sf).first, net::error::timed_out);
  auto rst = f.peer.until(Type::WindowUpdate, kRST);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->stream, 1u);
}

}  // namespace
}  // namespace kel::platform::mux
