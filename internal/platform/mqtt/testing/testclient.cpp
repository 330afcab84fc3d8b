// The blocking test client over POSIX sockets with poll() deadlines.
#include "internal/platform/mqtt/testing/testclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/mqtt/codec.hpp"

namespace kel::platform::mqtt::testing {

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<TestClient>> TestClient::Dial(std::string_view addr) {
  size_t c = addr.rfind(':');
  if (c == std::string_view::npos) return Err::Newf("bad address {}", addr);
  std::string host(addr.substr(0, c));
  int port = std::stoi(std::string(addr.substr(c + 1)));
  // make_unique cannot reach the private constructor. From here t owns the socket, so the early
  // return on a failed connect closes it through the destructor.
  std::unique_ptr<TestClient> t(new TestClient());
  t->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(t->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Err::Newf("connect {}: {}", addr, std::strerror(errno));
  // With TCP_NODELAY small packets leave at once instead of waiting for the acknowledgement of
  // earlier data.
  int one = 1;
  ::setsockopt(t->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return t;
}

void TestClient::SetRecvBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Err TestClient::SendRaw(std::string_view b) {
  // send may take only part of the bytes, so the sent prefix is cut off and the rest goes round
  // again. MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
  // SIGPIPE would by default end the test process.
  while (!b.empty()) {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::Newf("send: {}", std::strerror(errno));
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Err TestClient::Send(const Packet& p) {
  std::string out;
  Encode(p, version, out);
  return SendRaw(out);
}

Result<Packet> TestClient::Recv(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a packet that arrives in pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Frame f;
    Err err;
    // Buffered bytes come first: one recv can bring several packets, and polling before they are
    // used up could wait for data already in hand.
    auto st = framer_.Next(f, err);
    if (st == Framer::Status::Error) return err;
    if (st == Framer::Status::Frame) return Decode(f, version);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err::New("timed out");
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r == 0) return Err::New("timed out");
    if (r < 0 && errno != EINTR) return Err::Newf("poll: {}", std::strerror(errno));
    auto buf = framer_.Prepare();
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return Err::New("closed");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err::Newf("closed: {}", std::strerror(errno));
    }
    framer_.Commit(static_cast<size_t>(n));
  }
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto p = Recv(left);
    if (p) {
      if (auto* d = std::get_if<Disconnect>(&*p)) lastDisconnect = *d;
      continue;
    }
    // Errors are told apart by their text alone: Recv's "closed" and "closed: ..." give true,
    // "timed out" gives false. Rewording those messages changes this result.
    std::string t = p.err().Text();
    return t.rfind("closed", 0) == 0 || t.find("Malformed") != std::string::npos;
  }
}

Result<Connack> TestClient::Connect(mqtt::Connect c) {
  // Must precede Send, which encodes with version; Recv then decodes the CONNACK with the same
  // one.
  version = c.version;
  if (Err e = Send(c)) return e;
  return Expect<Connack>();
}

Connect MakeConnect(std::string clientId, Version v, std::string user, std::string pass) {
  mqtt::Connect c;
  c.version = v;
  c.clientId = std::move(clientId);
  c.keepAlive = 60;
  if (!user.empty()) c.username = std::move(user);
  if (!pass.empty()) c.password = std::move(pass);
  return c;
}

Publish MakePublish(std::string topic, std::string payload, uint8_t qos, bool retain, uint16_t id) {
  Publish p;
  p.topic = std::move(topic);
  p.payload = std::move(payload);
  p.qos = qos;
  p.retain = retain;
  p.packetId = id;
  return p;
}

Subscribe MakeSubscribe(uint16_t id, std::string filter, uint8_t qos) {
  Subscribe s;
  s.packetId = id;
  s.topics.push_back({std::move(filter), SubOptions{qos, false, false, 0}});
  return s;
}

}  // namespace kel::platform::mqtt::testing
