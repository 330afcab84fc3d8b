/*
 * Gives reads and writes separate deadlines on one connection. ReadFull and Write post theirs
 * under mu_ and wake the watch thread, which sleeps until the nearer one and interrupts the
 * connection if it passes. The interrupted call then returns through fix, which replaces the raw
 * error with the recorded cause.
 */
#include "internal/platform/iec104/netconn.hpp"

namespace kel::platform::iec104 {

NetConn::NetConn(std::unique_ptr<platform::netx::Conn> c)
    : c_(std::move(c)), peer_(c_->RemoteAddr()) {
  c_->SetDeadline({});
  watch_ = std::thread([this] { watch(); });
}

NetConn::~NetConn() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The watch thread is joined before the connection is closed, so it cannot interrupt a closed
  // one.
  watch_.join();
  c_->Close();
}

void NetConn::watch() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    std::optional<core::SteadyTime> next;
    if (rd_) next = rd_;
    if (wr_ && (!next || *wr_ < *next)) next = wr_;
    // Once closed or expired there is nothing left to time; without this test a deadline already
    // passed would keep the loop spinning.
    if (!next || closed_ || expired_) {
      cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() >= *next) {
      // A frame that does not move in time ends the stream for both directions.
      expired_ = true;
      c_->Interrupt();
      continue;
    }
    cv_.wait_until(lk, *next);
  }
}

kel::Err NetConn::fix(kel::Err e) {
  if (!e) return e;
  std::lock_guard lk(mu_);
  if (expired_) return platform::netx::ErrIOTimeout();
  if (closed_) return ErrLinkClosed();
  return e;
}

kel::Err NetConn::ReadFull(std::span<uint8_t> buf, core::SteadyTime deadline) {
  {
    std::lock_guard lk(mu_);
    rd_ = deadline;
  }
  cv_.notify_all();
  auto r = platform::netx::ReadFull(*c_, buf);
  {
    std::lock_guard lk(mu_);
    rd_.reset();
  }
  return fix(r.err);
}

kel::Err NetConn::Write(std::span<const uint8_t> b, core::SteadyTime deadline) {
  {
    std::lock_guard lk(mu_);
    wr_ = deadline;
  }
  cv_.notify_all();
  auto r = c_->Write(b);
  {
    std::lock_guard lk(mu_);
    wr_.reset();
  }
  return fix(r.err());
}

void NetConn::Close() {
  {
    // Interrupt under the lock, so Shutdown never closes the stream beneath it.
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    c_->Interrupt();
  }
  cv_.notify_all();
}

void NetConn::Shutdown() {
  Close();
  c_->Close();
}

}  // namespace kel::platform::iec104
