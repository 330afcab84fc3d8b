// The device server frame on blocking sockets: one accept thread, one thread per
// connection (the connection count is not limited; simulators serve a few test clients).
#include "internal/simframe/devserver.hpp"

#include <sys/socket.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <list>
#include <mutex>
#include <thread>

namespace kel::simframe {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Checks the form alone and leaves both outputs untouched on failure. "[::1]:502" gives "::1" and
// "502"; a bare "::1:502" is refused, since with several colons the port cannot be told apart.
// ":502" gives an empty host.
bool splitHostPort(const std::string& addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    const auto close = addr.find(']');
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

// Puts brackets around IPv6 addresses so that splitHostPort can take the text back.
std::string endpointText(const tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

// mu guards closing, acceptor, conns and the done flags. rules is set before a thread exists and
// is just read afterwards.
struct DeviceServer::Impl {
  // Connection threads keep references to their Conn, so these live in a std::list, whose elements
  // stay in place when others come and go.
  struct Conn {
    tcp::socket sock;
    std::thread thread;
    bool done = false;
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  };

  FrameRules rules;
  asio::io_context ioc;
  std::mutex mu;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;
  // Never reset: once closed, a server refuses to listen again.
  bool closing = false;
  std::list<Conn> conns;

  void acceptLoop(tcp::acceptor* acc) {
    for (;;) {
      error_code ec;
      tcp::socket s(ioc);
      acc->accept(s, ec);
      // Taken after accept returns, not around it; otherwise Close could not get mu while accept
      // is blocked.
      std::lock_guard lk(mu);
      if (ec || closing) return;
      reapLocked();
      // mu stays held until c.thread is assigned, so no one else finds a Conn without its thread,
      // and the new thread cannot set done before that.
      Conn& c = conns.emplace_back(std::move(s));
      c.thread = std::thread([this, &c] {
        serve(c.sock);
        std::lock_guard lk(mu);
        c.done = true;
      });
    }
  }

  // Joins the tasks of connections that have ended.
  void reapLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      // Joining under mu cannot deadlock: done is set under mu as the thread's last step, so
      // seeing it means the thread no longer needs the lock.
      it->thread.join();
      it = conns.erase(it);
    }
  }

  void serve(tcp::socket& s) {
    std::vector<uint8_t> header(rules.headerSize), body;
    for (;;) {
      error_code ec;
      asio::read(s, asio::buffer(header), ec);
      if (ec) break;
      const std::optional<size_t> n = rules.bodyLength(header);
      // Tested before the resize, so a header cannot make the server allocate more than 16 MiB for
      // a body.
      if (!n || *n > kMaxBody) break;
      body.resize(*n);
      asio::read(s, asio::buffer(body), ec);
      if (ec) break;
      const std::optional<std::vector<uint8_t>> reply = rules.answer(header, body);
      if (!reply) break;
      asio::write(s, asio::buffer(*reply), ec);
      if (ec) break;
    }
    error_code ec;
    // Shuts the socket down without closing it. The peer sees the end at once, while the
    // descriptor stays valid for the destructor, which may still shut it down.
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
};

DeviceServer::DeviceServer(FrameRules rules) : impl_(std::make_unique<Impl>()) {
  impl_->rules = std::move(rules);
}

DeviceServer::~DeviceServer() {
  // Comes first because it ends the accept thread, after which conns can no longer grow.
  Close();
  std::unique_lock lk(impl_->mu);
  // Wake every connection task blocked in a read; each ends and is joined here.
  for (auto& c : impl_->conns) ::shutdown(c.sock.native_handle(), SHUT_RDWR);
  // Moving a list keeps its elements at their addresses, so the references held by running threads
  // stay good. The lock must go before the joins, as each thread takes mu to set done.
  std::list<Impl::Conn> conns = std::move(impl_->conns);
  lk.unlock();
  for (auto& c : conns) c.thread.join();
}

Result<std::string> DeviceServer::Listen(const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, &host, &port))
    return Err::Newf("listen tcp {}: missing port in address", addr);
  error_code ec;
  tcp::resolver res(impl_->ioc);
  // An empty host becomes the IPv4 wildcard, and the port must be a number, not a service name.
  auto eps = res.resolve(host.empty() ? "0.0.0.0" : host, port,
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || eps.empty())
    return Err::Newf("listen tcp {}: {}", addr, ec ? ec.message() : std::string("no address"));
  auto acc = std::make_unique<tcp::acceptor>(impl_->ioc);
  const tcp::endpoint ep = eps.begin()->endpoint();
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err::Newf("listen tcp {}: {}", addr, ec.message());
  // Read back after binding, so a request for port 0 reports the port the system picked.
  const std::string bound = endpointText(acc->local_endpoint(ec));

  std::lock_guard lk(impl_->mu);
  // The listener is published just past these checks; an earlier return destroys acc and leaves
  // the server as it was.
  if (impl_->closing) return Err::Newf("listen tcp {}: server closed", addr);
  if (impl_->acceptor) return Err::Newf("listen tcp {}: already listening", addr);
  impl_->acceptor = std::move(acc);
  impl_->acceptThread =
      std::thread([impl = impl_.get(), a = impl_->acceptor.get()] { impl->acceptLoop(a); });
  return bound;
}

void DeviceServer::Close() {
  std::unique_lock lk(impl_->mu);
  if (impl_->closing) return;
  impl_->closing = true;
  // Without a listener there is nothing to wake, but closing is already set, so a later Listen
  // fails.
  if (!impl_->acceptor) return;
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  // Joined with mu released, because acceptLoop needs mu once its accept wakes up. The acceptor is
  // closed after the join, when no thread uses it any more.
  std::thread t = std::move(impl_->acceptThread);
  lk.unlock();
  if (t.joinable()) t.join();
  lk.lock();
  error_code ec;
  impl_->acceptor->close(ec);
}

}  // namespace kel::simframe
