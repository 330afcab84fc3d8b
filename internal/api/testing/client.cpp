/*
 * Speaks HTTP/1.1 over one blocking TCP connection. The constructor resolves and connects, keeping
 * a failure for the caller to look up; Do then writes the request as text through Send and parses
 * the answer through Read. Both halves also work alone, with Read taking the next answer in the
 * byte stream.
 */
#include "internal/api/testing/client.hpp"

#include <poll.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kel::api::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct TestClient::Impl {
  net::io_context ioc;
  // Refers to ioc, so ioc must be declared first and thus destroyed last.
  beast::tcp_stream stream{ioc};
  // Kept across reads: http::read may take in bytes beyond the current answer, and the next Read
  // must start with them.
  beast::flat_buffer buf;
  std::string host;
  std::chrono::milliseconds timeout;
  bool head = false;  // the request in flight was HEAD: its answer has no body
  kel::Err connectErr;
  bool connected = false;
};

TestClient::TestClient(std::string_view hostport, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::string(hostport);
  impl_->timeout = timeout;
  size_t colon = hostport.rfind(':');
  std::string host(hostport.substr(0, colon));
  // "[::1]:8080" splits at the last colon into "[::1]" and "8080"; the resolver needs the bare
  // "::1".
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port(hostport.substr(colon + 1));
  beast::error_code ec;
  tcp::resolver res(impl_->ioc);
  auto eps = res.resolve(host, port, ec);
  if (!ec) {
    impl_->stream.expires_after(timeout);
    impl_->stream.connect(eps, ec);
  }
  if (ec) {
    impl_->connectErr = kel::Err::Newf("connect {}: {}", hostport, ec.message());
    return;
  }
  impl_->connected = true;
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
TestClient::~TestClient() = default;

bool TestClient::Connected() const { return impl_->connected; }
const kel::Err& TestClient::ConnectError() const { return impl_->connectErr; }

kel::Err TestClient::Send(std::string_view bytes) {
  beast::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  net::write(impl_->stream, net::buffer(bytes), ec);
  if (ec) return kel::Err::Newf("write: {}", ec.message());
  return {};
}

Result<ClientResponse> TestClient::Read() {
  http::response_parser<http::string_body> p;
  p.body_limit(256u << 20);
  // An answer to HEAD may announce a Content-Length with no body behind it; without skip the
  // parser would wait for those bytes.
  p.skip(impl_->head);
  beast::error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  http::read(impl_->stream, impl_->buf, p, ec);
  if (ec) return kel::Err::Newf("read: {}", ec.message());
  auto msg = p.release();
  ClientResponse out;
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) out.header.Add(f.name_string(), f.value());
  out.body = std::move(msg.body());
  out.keepAlive = msg.keep_alive();
  return out;
}

Result<ClientResponse> TestClient::Do(const RequestSpec& spec) {
  std::string req = spec.method + " " + spec.target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : spec.headers) {
    if (EqualFold(k, "Host")) hasHost = true;
    req += k + ": " + v + "\r\n";
  }
  if (!hasHost) req += "Host: " + impl_->host + "\r\n";
  // An empty POST or PUT still sends a length of 0, while an empty GET sends none.
  if (!spec.body.empty() || spec.method == "POST" || spec.method == "PUT")
    req += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  req += "\r\n";
  req += spec.body;
  if (kel::Err err = Send(req)) return err;
  // Holds for this one Read and is cleared even when it fails, so that the next answer keeps its
  // body.
  impl_->head = spec.method == "HEAD";
  Result<ClientResponse> r = Read();
  impl_->head = false;
  return r;
}

bool TestClient::ServerClosed(std::chrono::milliseconds timeout) {
  // A blocking read ignores the stream's expiry: the wait is poll's, so that a connection
  // the server keeps open fails the check instead of hanging the test.
  pollfd p{impl_->stream.socket().native_handle(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // Readable can mean data as well as an end, so one byte is read to tell them apart. A byte that
  // arrives means false, and is consumed.
  char c;
  beast::error_code ec;
  impl_->stream.socket().read_some(net::buffer(&c, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

Result<ClientResponse> Fetch(std::string_view hostport, const RequestSpec& spec) {
  TestClient c(hostport);
  if (!c.Connected()) return c.ConnectError();
  return c.Do(spec);
}

}  // namespace kel::api::testing
