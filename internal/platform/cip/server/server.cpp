// The server object, its two loops and the session tasks on the server's own Asio pool,
// and the encapsulation commands of a session.
#include "internal/platform/cip/server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/core/random.hpp"
#include "internal/platform/cip/server/session.hpp"

namespace kel::platform::cip::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
// As a tuple, a finished operation hands back its error_code instead of throwing, so the loops
// below can look at ec and choose between trying again and ending.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// End of stream gets the fixed text "EOF"; other errors keep the system's message.
Err ecErr(const error_code& ec) {
  if (ec == asio::error::eof) return Errorf(Kind::Transport, {}, "EOF");
  return Errorf(Kind::Transport, {}, "{}", ec.message());
}

// Splits at the port's colon and checks neither half. "[::1]:0" gives "::1" and "0", ":2222" gives
// an empty host, and "::1:80" is refused because a host without brackets may hold no colon.
bool splitHostPort(const std::string& addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    const auto close = addr.find(']');
    // "[::1]" alone fails here, as nothing follows the bracket. "[::1]:" passes with an empty
    // port, which resolveAddr refuses later.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return true;
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  return true;
}

// Puts an IPv6 host in brackets, so that splitHostPort can take the text apart again.
template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
  const std::string host = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// Takes numeric addresses only: make_address looks up no names, so "localhost" is an error. An
// empty host means every IPv4 interface, and port 0 leaves the choice of a port to the system.
template <class Endpoint>
Result<Endpoint> resolveAddr(const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, &host, &port))
    return Errorf(Kind::Local, {}, "address {}: missing port in address", addr);
  error_code ec;
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                         : asio::ip::make_address(host, ec);
  if (ec) return Errorf(Kind::Local, {}, "address {}: {}", addr, ec.message());
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    // stoul stops at the first character that is no digit, so "80x" converts two of three
    // characters and used shows it. The throw shares the catch with the exceptions of stoul
    // itself, such as the one for an empty port.
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return Errorf(Kind::Local, {}, "address {}: invalid port", addr);
  }
  return Endpoint(ip, static_cast<unsigned short>(p));
}

// Reads both ends of a connected socket once. A query that fails leaves its fields at their
// defaults instead of failing the session.
sessionAddrs addrsOf(const tcp::socket& s) {
  sessionAddrs a;
  error_code ec;
  auto local = s.local_endpoint(ec);
  if (!ec) {
    a.localPort = local.port();
    auto ip = local.address();
    // localIP has room for four bytes: an IPv4 address mapped into IPv6 is unpacked, and any other
    // IPv6 address leaves the field as it was initialised.
    if (ip.is_v4()) {
      a.localIP = ip.to_v4().to_bytes();
    } else if (ip.to_v6().is_v4_mapped()) {
      a.localIP = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    }
  }
  auto remote = s.remote_endpoint(ec);
  if (!ec) {
    a.remote = endpointText(remote);
    a.remoteIP = remote.address().to_string();
  }
  return a;
}

}  // namespace

std::vector<uint8_t> buildIODatagram(uint32_t to, uint32_t counter, std::span<const uint8_t> data) {
  std::vector<uint8_t> d;
  // The fixed part is 2 bytes of item count, 4 + 8 for the address item, 4 for the data item's
  // header and 2 for its count: 20 in all.
  d.reserve(20 + data.size());
  PutLE(d, uint16_t{2});
  PutLE(d, uint16_t{0x8002});
  PutLE(d, uint16_t{8});
  PutLE(d, to);
  PutLE(d, counter);
  PutLE(d, uint16_t{0x00B1});
  // The length includes the two-byte count, so two data bytes give 4.
  PutLE(d, static_cast<uint16_t>(2 + data.size()));
  // Wraps on its own: count 65537 goes out as 1 here and in full in the address item.
  PutLE(d, static_cast<uint16_t>(counter));
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

std::string multiError::Text() const {
  std::string s;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) s += ": ";
    s += errs[i].Text();
  }
  return s;
}

// Gives the first member, which for Serve is the failure of the loop that ended first.
Err multiError::Unwrap() const { return errs.empty() ? Err() : errs.front(); }

// The Asio side of a Server. Acceptor, UDP socket and coroutine frames all depend on ioc, so
// shutdown takes them down in a fixed order instead of leaving it to member destruction.
struct Server::Impl {
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::vector<std::thread> pool;
  // Keeps run() from returning while no operation is pending; without it the pool threads could
  // end before the first coroutine is spawned.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<udp::socket> udpSock;
  std::string tcpText, udpText;  // bound addresses
  std::once_flag started;

  // Serve, runOn and startProducer all call this, possibly from different threads; the once flag
  // lets just one of them build the pool.
  void start() {
    std::call_once(started, [&] {
      work.emplace(ioc->get_executor());
      // Two threads run one context, so handlers may run in parallel. Sessions and producers are
      // therefore spawned on a strand of their own.
      for (int i = 0; i < 2; ++i) pool.emplace_back([this] { ioc->run(); });
    });
  }

  // stop makes run() return and join waits for handlers still running; only after that may sockets
  // and context go. A pool thread must not call this, as it would join itself. With no pool
  // started the loop does nothing.
  void shutdown() {
    work.reset();
    ioc->stop();
    for (auto& t : pool) t.join();
    pool.clear();
    acceptor.reset();
    udpSock.reset();
    ioc.reset();  // destroys the frames of sessions and producers still pending
  }

  // Runs f on the io_context and waits for it (socket calls from other threads).
  template <class F>
  void runOn(F f) {
    // The posted job needs a running pool, or the wait below would never end.
    start();
    std::promise<void> done;
    // Capturing by reference works because the caller stays in wait until done is set, which keeps
    // f and done alive.
    asio::post(*ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// The C++ type stored under each number matters, since attributes are sent in the width of their
// type: int16_t as two bytes, the random number as four.
Server::Server(PathRouter router) : Router(std::move(router)), impl_(std::make_unique<Impl>()) {
  Logger = core::DefaultLogger();
  ConnMgr.Init(Logger);
  Attributes[1] = int16_t{6006};
  Attributes[2] = int16_t{14};
  Attributes[3] = int16_t{1};
  Attributes[4] = int16_t{0x1412};
  Attributes[5] = int16_t{0x3060};
  Attributes[6] = Random32();
  Attributes[7] = std::string("Tagwire");
}

// Runs before any member is destroyed, because sessions and producers use Logger, ConnMgr and
// Router through a reference. Serve must have returned by then: once the context is stopped, its
// loops can no longer report their end.
Server::~Server() { impl_->shutdown(); }

// Builds the acceptor in a local variable and stores it only when every step succeeded, so a
// failed call leaves an earlier listener in place. Each step is skipped once ec is set.
Result<std::string> Server::OpenTCP(const std::string& addr) {
  auto ep = resolveAddr<tcp::endpoint>(addr);
  if (!ep) return ep.err();
  auto acc = std::make_unique<tcp::acceptor>(*impl_->ioc);
  error_code ec;
  acc->open(ep->protocol(), ec);
  // Must come before bind. It allows binding a port whose old connections still linger in
  // TIME_WAIT.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf(Kind::Transport, {}, "listen tcp {}: {}", addr, ec.message());
  // Asked from the socket, not taken from addr: for port 0 this is where the caller learns the
  // real port.
  const std::string bound = endpointText(acc->local_endpoint());
  impl_->acceptor = std::move(acc);
  impl_->tcpText = bound;
  return bound;
}

// Works like OpenTCP, without address reuse or listen. Serve only receives on this socket; each
// producer sends from one of its own.
Result<std::string> Server::OpenUDP(const std::string& addr) {
  auto ep = resolveAddr<udp::endpoint>(addr);
  if (!ep) return ep.err();
  auto s = std::make_unique<udp::socket>(*impl_->ioc);
  error_code ec;
  s->open(ep->protocol(), ec);
  if (!ec) s->bind(*ep, ec);
  if (ec) return Errorf(Kind::Transport, {}, "listen udp {}: {}", addr, ec.message());
  const std::string bound = endpointText(s->local_endpoint());
  impl_->udpSock = std::move(s);
  impl_->udpText = bound;
  return bound;
}

namespace {

// The session task: header, data, handle in memory, write the replies, again.
asio::awaitable<void> runSession(Server& srv, tcp::socket sock) {
  // Lives as long as the connection and carries the handle, options and opened connections from
  // one message to the next.
  serverTCPHandler h(srv, addrsOf(sock));
  srv.Logger.Info("new connection", {{"remote addr", h.addrs.remote}});
  Err err;
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t hb[kEipHeaderSize];
    // Completes with a whole header or an error, so a header split over several segments needs no
    // care here. A peer that hangs up between messages ends the session with "EOF".
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(hb), kTuple);
    if (ec) {
      err = wrapf(ecErr(ec), "problem reading eip header. {}");
      break;
    }
    const eipHeader hdr = eipHeader::Decode(hb);
    data.resize(hdr.Length);
    auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(data), kTuple);
    if (ec2) {
      err = wrapf(ecErr(ec2), "problem reading eip data. {}");
      break;
    }
    CIPItem item;
    item.Data = data;
    err = h.serve(hdr, item);
    // Checked before err: serve may have queued replies and failed as well, and those replies
    // still go out before the session ends.
    if (!h.out.empty()) {
      std::vector<uint8_t> w;
      // The swap empties h.out for the next message and leaves w as owner of the bytes while the
      // write is pending.
      w.swap(h.out);
      auto [ec3, n3] = co_await asio::async_write(sock, asio::buffer(w), kTuple);
      // An error from serve wins over a write error.
      if (ec3 && !err) err = ecErr(ec3);
    }
    if (err) break;
  }
  // Each way out of the loop is a break and lands here, so connections opened by this session
  // never stay behind in the manager.
  h.closeConnections();
  error_code ignore;
  sock.close(ignore);
  srv.Logger.Warn("Error on connection %v. %v", {{"remote", h.addrs.remote}, {"error", err}});
}

asio::awaitable<Err> acceptLoop(Server& srv, tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    // The second test covers an acceptor closed between two accepts, when the next accept may fail
    // with a different code.
    if (ec == asio::error::operation_aborted || !acc.is_open())
      co_return Errorf(Kind::Transport, {}, "accept tcp: use of closed network connection");
    if (ec) {
      srv.Logger.Error("problem with tcp accept", {{"error", ecErr(ec)}});
      // Other errors concern a single attempt and must not end the listener.
      continue;
    }
    // The strand keeps a session's own steps in sequence. Being detached, a session neither holds
    // up this loop nor ends with it.
    asio::co_spawn(asio::make_strand(acc.get_executor()), runSession(srv, std::move(sock)),
                   asio::detached);
  }
}

asio::awaitable<Err> serveUDP(Server& srv, udp::socket& s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec == asio::error::operation_aborted || !s.is_open())
      co_return Errorf(Kind::Transport, {}, "read udp: use of closed network connection");
    if (ec) {
      srv.Logger.Debug("problem with udp accept", {{"error", ecErr(ec)}});
      continue;
    }
    // An empty datagram is legal in UDP and, unlike a zero read on TCP, does not mean the peer has
    // closed.
    if (n == 0) {
      srv.Logger.Debug("Read 0 bytes on udp listener.");
      continue;
    }
    // A full buffer may hold the start of a longer datagram that was cut, so 4096 bytes are
    // dropped and 4095 is the longest accepted.
    if (n == buf.size()) {
      srv.Logger.Debug("udp buffer size not big enough!");
      continue;
    }
    // Runs to its end before the next receive, which is why buf can be reused. A slow IOWrite
    // therefore delays all further datagrams.
    srv.ConsumeDatagram(std::span(buf).first(n));
  }
}

asio::awaitable<void> producer(Server& srv, std::shared_ptr<serverConnection> c,
                               std::shared_ptr<CIPEndpoint> ep, udp::endpoint peer) {
  auto ex = co_await asio::this_coro::executor;
  // A period of 0 or a few microseconds would spin: class-1 I/O runs at 10 ms at most.
  const core::Duration rpi = std::max<core::Duration>(c->RPI, std::chrono::milliseconds(10));
  srv.Logger.Info("IO Connection", {{"rpi", c->RPI}});
  udp::socket s(ex);
  error_code ec;
  s.open(peer.protocol(), ec);
  // Fixes the destination, so that send needs no address.
  if (!ec) s.connect(peer, ec);
  if (ec) {
    srv.Logger.Error("Problem connecting UDP", {{"error", ecErr(ec)}});
    co_return;
  }
  asio::steady_timer t(ex);
  // Deadlines build on the previous deadline, not on the current time, so the cost of reading and
  // sending does not add up to drift. The first datagram leaves one period after the start.
  auto next = std::chrono::steady_clock::now() + rpi;
  uint32_t counter = 0;
  for (;;) {
    t.expires_at(next);
    auto [tec] = co_await t.async_wait(kTuple);
    if (tec) co_return;
    next += rpi;
    // Tested after the wait, so a closed connection's producer ends at its next tick.
    if (!c->Open.load()) {
      srv.Logger.Warn("connection closed. no longer sending IO messages", {{"conn", c->String()}});
      co_return;
    }
    auto data = ep->IORead();
    // Counts ticks, not datagrams: when the second IORead fails, the peer sees 1 and then 3.
    ++counter;
    if (!data) {
      srv.Logger.Warn("problem getting IO data from provider", {{"error", data.err()}});
      continue;
    }
    const std::vector<uint8_t> d = buildIODatagram(c->TO, counter, *data);
    error_code sec;
    s.send(asio::buffer(d), 0, sec);
    if (sec) srv.Logger.Warn("problem writing", {{"error", ecErr(sec)}});
  }
}

}  // namespace

// peerIP must be a numeric address, such as the remoteIP that addrsOf stores. IOPort is read here,
// so a later change reaches only producers started after it.
void Server::startProducer(std::shared_ptr<serverConnection> c, std::shared_ptr<CIPEndpoint> ep,
                           const std::string& peerIP) {
  error_code ec;
  auto ip = asio::ip::make_address(peerIP, ec);
  if (ec) {
    Logger.Error("Problem connecting UDP", {{"error", ecErr(ec)}});
    return;
  }
  // Without the pool the spawned producer would never advance; Serve need not have run.
  impl_->start();
  asio::co_spawn(asio::make_strand(*impl_->ioc),
                 producer(*this, std::move(c), std::move(ep), udp::endpoint(ip, IOPort)),
                 asio::detached);
}

// Blocks the calling thread until one loop fails, then closes both sockets and waits for the other
// loop. It returns an error in every case, also after a plain Close.
Err Server::Serve() {
  if (!impl_->acceptor) return Errorf(Kind::Local, {}, "no TCP listener opened");
  if (!impl_->udpSock) return Errorf(Kind::Local, {}, "no UDP socket opened");
  // Logger is public and may have been replaced since the constructor ran, so the manager is given
  // the current one.
  ConnMgr.Init(Logger);
  Logger.Info("Listening on TCP", {{"address", impl_->tcpText}});
  Logger.Info("Listening on UDP", {{"address", impl_->udpText}});
  impl_->start();
  std::mutex mu;
  std::condition_variable cv;
  Err first;
  int ended = 0;
  // Makes the handler that co_spawn calls when a loop ends. It refers to mu, cv, first and ended
  // in this frame, and keeps only the first error.
  auto report = [&](std::string_view wrap) {
    return [&, wrap](std::exception_ptr, Err e) {
      std::lock_guard lk(mu);
      if (e && !first) first = Errorf(Kind::Inherit, e, wrap, W{e});
      ++ended;
      cv.notify_all();
    };
  };
  asio::co_spawn(*impl_->ioc, serveUDP(*this, *impl_->udpSock), report("problem serving UDP. {}"));
  asio::co_spawn(*impl_->ioc, acceptLoop(*this, *impl_->acceptor),
                 report("problem serving TCP. {}"));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return static_cast<bool>(first) || ended == 2; });
  }
  auto me = multiError{};
  me.errs.push_back(first ? first : Errorf(Kind::Local, {}, "server loops ended"));
  // Closing cancels the pending accept and receive, which wakes the loop that still runs. An
  // acceptor already closed by Close gives no error here.
  impl_->runOn([&] {
    error_code ec;
    impl_->acceptor->close(ec);
    if (ec) me.errs.push_back(Errorf(Kind::Transport, {}, "err on tcp close: {}", ec.message()));
    ec = {};
    impl_->udpSock->close(ec);
    if (ec) me.errs.push_back(Errorf(Kind::Transport, {}, "err on udp close: {}", ec.message()));
  });
  // Both loops see their closed sockets; wait so that neither outlives the call's frame.
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended == 2; });
  }
  return Err::Of(std::move(me));
}

// Returns when the listener is closed, not when Serve has returned. Sessions already accepted go
// on until their peer leaves or the Server is destroyed.
void Server::Close() {
  if (!impl_->acceptor) return;
  impl_->runOn([&] {
    error_code ec;
    impl_->acceptor->close(ec);
  });
}

// Goes from the address item to the connection, from its Path to the endpoint and from there to
// IOWrite. A failure on the way only drops the datagram, as there is no reply to carry an error.
void Server::ConsumeDatagram(std::span<const uint8_t> d) {
  CIPItem src;
  src.Data.assign(d.begin(), d.end());
  auto items = readItems(src);
  if (!items) {
    Logger.Debug("problem reading udp items", {{"error", items.err()}});
    return;
  }
  if (items->size() != 2) {
    Logger.Debug("expected 2 items", {{"got", items->size()}});
    return;
  }
  if ((*items)[0].Header.ID != 0x8002) return;
  uint32_t connID = 0, seq = 0;
  // Both fields must be there, so an address item under 8 bytes is dropped. The cursor then goes
  // back to 0, and the endpoint gets the item unread.
  if ((*items)[0].ReadLE(connID) || (*items)[0].ReadLE(seq)) {
    Logger.Debug("problem reading sequence address info.");
    return;
  }
  (*items)[0].Pos = 0;
  auto conn = ConnMgr.GetByOT(connID);
  if (!conn) {
    Logger.Debug("couldn't find handler to handle IO message", {{"connection", connID}});
    return;
  }
  auto ep = Router.Resolve((*conn)->Path);
  if (!ep) {
    Logger.Debug("couldn't find tag provider to handle IO message",
                 {{"connection", connID}, {"path", FormatPath((*conn)->Path)}});
    return;
  }
  if (Err e = (*ep)->IOWrite(*items))
    Logger.Debug("Problem writing IO to tag provider", {{"error", e}});
}

std::vector<uint8_t> Server::RunSession(std::span<const uint8_t> stream) {
  sessionAddrs a;
  a.localIP = {127, 0, 0, 1};
  a.remote = "127.0.0.1:50000";
  a.remoteIP = "127.0.0.1";
  serverTCPHandler h(*this, a);
  std::vector<uint8_t> all;
  size_t pos = 0;
  // Cannot underflow: pos moves past data only after the length check below. A message cut short
  // at the end of the stream is ignored.
  while (stream.size() - pos >= kEipHeaderSize) {
    const eipHeader hdr = eipHeader::Decode(stream.subspan(pos, kEipHeaderSize));
    pos += kEipHeaderSize;
    if (stream.size() - pos < hdr.Length) break;
    CIPItem item;
    item.Data.assign(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                     stream.begin() + static_cast<std::ptrdiff_t>(pos + hdr.Length));
    pos += hdr.Length;
    Err e = h.serve(hdr, item);
    // Copied before e is tested, in the same order as runSession, so replies queued ahead of a
    // failure are kept.
    all.insert(all.end(), h.out.begin(), h.out.end());
    h.out.clear();
    if (e) break;
  }
  h.closeConnections();
  return all;
}

// --- The session's commands -----------------------------------------------------------

Err serverTCPHandler::serve(const eipHeader& h, CIPItem& data) {
  // Set before the dispatch, because send copies it into every reply.
  context = h.Context;
  server.Logger.Debug("New Context", {{"context", context}});
  switch (h.Command) {
    case 0x0004:
      return wrapf(sendListServices(), "problem with sendListServices {}");
    case 0x0063:
      return wrapf(sendListIdentity(), "problem with sendListIdentity {}");
    case 0x0065:
      return wrapf(registerSession(h, data), "problem with register session {}");
    case 0x006F:
      return wrapf(sendRRData(data), "problem with sendRRData {}");
    case 0x0070:
      return wrapf(sendUnitData(data), "problem with sendUnitData {}");
    default:
      // Unknown commands (UnRegisterSession too) get no answer; their data was read
      // with the header, so the stream stays in step.
      return {};
  }
}

// Only appends to out; runSession or RunSession passes the bytes on. The handle and options come
// from the session's state, not from the request at hand.
Err serverTCPHandler::send(uint16_t cmd, const std::vector<uint8_t>& data) {
  // The header's length field has 16 bits, so 65535 bytes still fit and 65536 are refused.
  if (data.size() > 0xFFFF)
    return errf("problem writing message to buffer. reply of {} bytes", data.size());
  eipHeader h;
  h.Command = cmd;
  h.Length = static_cast<uint16_t>(data.size());
  h.SessionHandle = handle;
  h.Status = 0;
  h.Context = context;
  h.Options = options;
  h.Encode(out);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

Err serverTCPHandler::registerSession(const eipHeader& h, CIPItem& data) {
  uint8_t msg[4];
  // Fewer than four bytes of data is an error, which ends the session.
  if (Err e = data.ReadFull(msg)) return wrapf(e, "problem reading register session message. {}");
  server.Logger.Debug("register message",
                      {{"msg", fmt::format("{{ProtocolVersion:{} OptionFlag:{}}}",
                                           msg[0] | msg[1] << 8, msg[2] | msg[3] << 8)}});
  // A client that brings its own handle keeps it; 0 asks for a random one.
  handle = h.SessionHandle != 0 ? h.SessionHandle : Random32();
  options = h.Options;
  return wrapf(send(0x0065, std::vector<uint8_t>(msg, msg + 4)),
               "problem sending register response. {}");
}

Err serverTCPHandler::sendListServices() {
  std::vector<uint8_t> b;
  PutLE(b, uint16_t{1});
  PutLE(b, uint16_t{0x0100});
  // Counts what follows: two numbers of 2 bytes and the name, padded with two spaces to 16
  // characters.
  PutLE(b, uint16_t{20});
  PutLE(b, uint16_t{1});
  PutLE(b, uint16_t{0x0120});
  const std::string name = "Communications  ";
  b.insert(b.end(), name.begin(), name.end());
  return send(0x0004, b);
}

Err serverTCPHandler::sendListIdentity() {
  auto id = readIdentity(server.Attributes);
  if (!id) return wrapf(id.err(), "build list identity body: {}");
  // Built apart from b because the item header in front of it needs its size.
  std::vector<uint8_t> body;
  PutLE(body, uint16_t{1});
  // The socket address is big-endian, unlike the fields around it, so PutLE cannot write it. Port
  // 44818 (0xAF12) goes out as AF 12.
  body.push_back(0);
  body.push_back(2);  // family, big-endian
  body.push_back(static_cast<uint8_t>(addrs.localPort >> 8));
  body.push_back(static_cast<uint8_t>(addrs.localPort));
  body.insert(body.end(), addrs.localIP.begin(), addrs.localIP.end());
  // Pads the socket address to 16 bytes: family 2, port 2, IP 4, zeros 8.
  body.resize(body.size() + 8, 0);
  for (int16_t v : {id->vendor, id->deviceType, id->productCode, id->revision, id->status})
    PutLE(body, v);
  PutLE(body, id->serial);
  // The length is a single byte, so a name of 300 characters is sent as its first 255.
  const size_t n = std::min<size_t>(id->name.size(), 255);
  body.push_back(static_cast<uint8_t>(n));
  body.insert(body.end(), id->name.begin(), id->name.begin() + static_cast<std::ptrdiff_t>(n));
  body.push_back(0xFF);
  std::vector<uint8_t> b;
  PutLE(b, uint16_t{1});
  PutLE(b, uint16_t{0x000C});
  PutLE(b, static_cast<uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return send(0x0063, b);
}

void serverTCPHandler::closeConnections() {
  for (auto& c : opened_) server.ConnMgr.Remove(c);
  // Makes a second call do nothing.
  opened_.clear();
}

}  // namespace kel::platform::cip::server
