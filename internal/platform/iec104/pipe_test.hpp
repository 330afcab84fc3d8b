// An in-memory duplex byte stream for link and server tests: two ends, each a Conn.
// Closing either end ends both directions, as a TCP reset would.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/platform/iec104/link.hpp"

namespace kel::platform::iec104::testing {

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> buf[2];  // buf[i]: bytes waiting for end i
  bool closed = false;
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int side) : s_(std::move(s)), side_(side) {}

  kel::Err ReadFull(std::span<uint8_t> out, core::SteadyTime deadline) override {
    std::unique_lock lk(s_->mu);
    auto& in = s_->buf[side_];
    for (size_t i = 0; i < out.size();) {
      while (in.empty() && !s_->closed) {
        if (s_->cv.wait_until(lk, deadline) == std::cv_status::timeout && in.empty()) {
          return kel::Err::New("read: i/o timeout");
        }
      }
      if (in.empty()) return kel::Err::New("read: EOF");
      out[i++] = in.front();
      in.pop_front();
    }
    return {};
  }
  kel::Err Write(std::span<const uint8_t> b, core::SteadyTime) override {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return kel::Err::New("write: broken pipe");
    auto& out = s_->buf[1 - side_];
    out.insert(out.end(), b.begin(), b.end());
    s_->cv.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<PipeState> s_;
  int side_;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace kel::platform::iec104::testing
