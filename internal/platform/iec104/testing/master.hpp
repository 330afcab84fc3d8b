// A controlling station for tests: a link to a server over loopback TCP that collects
// every ASDU it receives.
#pragma once

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/iec104/link.hpp"
#include "internal/platform/iec104/netconn.hpp"

namespace kel::platform::iec104::testing {

class Master {
 public:
  // Dials addr; Ok() tells whether it worked.
  explicit Master(const std::string& addr, Timing t = {}) {
    auto c = platform::netx::DialTCP(core::Context::Background(), addr, std::chrono::seconds(2));
    if (!c) {
      err_ = c.err();
      return;
    }
    link_ = std::make_shared<Link>(
        std::make_shared<NetConn>(std::move(*c)), std::chrono::seconds(2),
        [this](ASDU a) {
          std::lock_guard lk(mu_);
          got_.push_back(std::move(a));
          cv_.notify_all();
        },
        nullptr, t);
    run_ = std::async(std::launch::async, [l = link_] { return l->Run(); });
  }
  ~Master() {
    if (link_) {
      link_->Close();
      run_.wait();
    }
  }
  bool Ok() const { return link_ != nullptr; }
  kel::Err DialErr() const { return err_; }
  Link& L() { return *link_; }

  // Waits until n ASDUs have arrived in total (or wait passes); gives all so far.
  std::vector<ASDU> WaitFor(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<ASDU> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    got_.clear();
  }
  // Waits until the link has failed; its reason.
  kel::Err WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    if (run_.wait_for(wait) != std::future_status::ready) return {};
    return link_->Err();
  }

 private:
  kel::Err err_;
  std::shared_ptr<Link> link_;
  std::future<kel::Err> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ASDU> got_;
};

}  // namespace kel::platform::iec104::testing
