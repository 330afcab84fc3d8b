/*
 * Runs scripted TCP and UDP peers on loopback, each with one background thread that passes
 * received bytes to a callback and sends back whatever it returns. The constructor binds a port
 * chosen by the system and records it before the thread starts, so a test can connect at once.
 * Destructors first wake the thread, then join it, and only then do the members it uses go away.
 */
#include "internal/platform/modbus/fakepeer_test.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "internal/platform/modbus/frame.hpp"

namespace kel::platform::modbus::testing {

FakeTCPPeer::FakeTCPPeer(Respond respond, bool closeAfterReply) : respond_(std::move(respond)) {
  auto l = Listener::Listen("127.0.0.1:0");
  if (!l) return;
  listener_ = std::move(*l);
  addr_ = listener_->Addr();
  thread_ = std::thread([this, closeAfterReply] {
    for (;;) {
      auto link = listener_->Accept();
      if (!link) return;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        // Borrowed pointer: the loop owns the link, and the destructor may only touch it under mu_
        // while it is set here.
        current_ = link->get();
        ++accepted_;
      }
      std::vector<uint8_t> buf(1024);
      for (;;) {
        auto r = (*link)->Read(buf);
        if (!r) break;
        auto out = respond_(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*r)));
        if (!out.empty() && !(*link)->Write(out)) break;
        if (closeAfterReply) break;
      }
      (*link)->Close();
      // Cleared under the lock before link goes out of scope, so the destructor cannot interrupt a
      // destroyed connection.
      std::lock_guard lk(mu_);
      current_ = nullptr;
    }
  });
}

// Interrupt ends a blocked Read and closing the listener ends a blocked Accept; the thread may be
// in either, so both come before join.
FakeTCPPeer::~FakeTCPPeer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (current_) current_->Interrupt();
  }
  if (listener_) listener_->Close();
  if (thread_.joinable()) thread_.join();
}

int FakeTCPPeer::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

FakeUDPPeer::FakeUDPPeer(Respond respond) : respond_(std::move(respond)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  if (::pipe(stopFd_) != 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
      // Returns on a stop byte, on a poll error, or after five seconds without a datagram.
      if (::poll(p, 2, 5000) <= 0 || (p[1].revents & POLLIN)) return;
      uint8_t buf[1024];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      auto out = respond_(std::vector<uint8_t>(buf, buf + n));
      if (!out.empty())
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

FakeUDPPeer::~FakeUDPPeer() {
  if (stopFd_[1] >= 0) (void)!::write(stopFd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, stopFd_[0], stopFd_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<uint8_t> MBAPReply(const std::vector<uint8_t>& got, uint8_t unit, uint8_t fc,
                               const std::vector<uint8_t>& payload, int txnDelta) {
  // The id is big-endian; txnDelta shifts it to fake a mismatched reply, so a request starting 00
  // 07 with delta 1 is answered with 00 08.
  uint16_t txn = got.size() >= 2 ? static_cast<uint16_t>(got[0] << 8 | got[1]) : 0;
  std::vector<uint8_t> out;
  AssembleMBAPFrame(static_cast<uint16_t>(txn + txnDelta), Pdu{unit, fc, payload}, &out);
  return out;
}

}  // namespace kel::platform::modbus::testing
