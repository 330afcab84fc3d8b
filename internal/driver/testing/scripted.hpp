// What the scriptable fake devices of the drivers' tests share: a listener on 127.0.0.1,
// one thread per accepted connection, the log of requests in arrival order, the test's
// script and the common ways to answer (a delay, silence, a close in the middle of the
// reply). A device supplies its framing and its model.
//
// A device derives from ScriptedDevice<Request, Response>, calls start() at the end of
// its constructor and stop() first in its destructor, so that no connection thread runs
// into a half-built or half-destroyed device. Request has a field `connection`; Response
// has `delay`, `silent` and `closeMidFrame`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/netx/netx.hpp"

namespace kel::driver::testing {

template <class Req, class Res>
class ScriptedDevice {
 public:
  // nullopt leaves the request to the device's model.
  using Script = std::function<std::optional<Res>(const Req&)>;

  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  std::string Addr() const { return addr_; }
  void SetScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  std::vector<Req> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }
  // Connections accepted so far.
  int Connections() const {
    std::lock_guard lk(mu_);
    return connections_;
  }

 protected:
  ScriptedDevice() {
    auto l = platform::netx::Listener::Listen("127.0.0.1:0");
    if (!l) std::abort();
    l_ = std::move(*l);
    addr_ = l_->Addr();
  }
  virtual ~ScriptedDevice() { stop(); }

  void start() {
    accept_ = std::thread([this] { acceptLoop(); });
  }
  // Interrupts every connection and waits for their threads; later calls do nothing.
  void stop() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      for (auto* c : open_) c->Interrupt();
    }
    l_->Close();
    if (accept_.joinable()) accept_.join();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // --- What a device supplies (mu_ not held) ---

  // The next request on c; none ends the connection.
  virtual std::optional<Req> readRequest(platform::netx::Conn& c) = 0;
  // The answer to req: what the script gave, completed by the model as the device does.
  virtual Res answer(const Req& req, std::optional<Res> scripted) = 0;
  // The reply's bytes.
  virtual std::vector<uint8_t> reply(const Req& req, const Res& res) = 0;
  // Sent after the delay and before the reply, even a silent one.
  virtual void beforeReply(platform::netx::Conn& c, const Res& res) {
    (void)c;
    (void)res;
  }

  // Guards the log, the script and whatever model the device keeps.
  mutable std::mutex mu_;

 private:
  void acceptLoop() {
    for (;;) {
      auto c = l_->Accept();
      if (!c) return;
      std::lock_guard lk(mu_);
      if (closing_) return;
      const int id = ++connections_;
      threads_.emplace_back(
          [this, conn = std::move(*c), id]() mutable { serve(std::move(conn), id); });
    }
  }

  void serve(std::unique_ptr<platform::netx::Conn> c, int id) {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      open_.push_back(c.get());
    }
    for (;;) {
      std::optional<Req> req = readRequest(*c);
      if (!req) break;
      req->connection = id;
      Script script;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(*req);
        script = script_;
      }
      std::optional<Res> scripted = script ? script(*req) : std::nullopt;
      const Res res = answer(*req, std::move(scripted));
      if (res.delay > core::Duration::zero()) std::this_thread::sleep_for(res.delay);
      beforeReply(*c, res);
      if (res.silent) continue;
      const std::vector<uint8_t> frame = reply(*req, res);
      if (res.closeMidFrame) {
        (void)c->Write(std::span(frame).first(frame.size() / 2));
        break;
      }
      if (!c->Write(frame)) break;
    }
    std::lock_guard lk(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), c.get()), open_.end());
    c->Close();
  }

  std::unique_ptr<platform::netx::Listener> l_;
  std::string addr_;
  std::thread accept_;
  Script script_;
  std::vector<Req> requests_;
  std::vector<platform::netx::Conn*> open_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
  bool closing_ = false;
};

}  // namespace kel::driver::testing
