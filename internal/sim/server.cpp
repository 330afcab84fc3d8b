// The simulator: devices on consecutive (or free) ports, their Modbus TCP servers, the
// 500 ms update task with the periodic connection drop, and offline/online control.
#include "internal/sim/server.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/server.hpp"

namespace kel::sim {

using namespace std::chrono_literals;

namespace {

constexpr core::Duration kUpdateEvery = 500ms;
constexpr core::Duration kClientIdle = 120s;
constexpr unsigned kMaxClients = 20;
constexpr int kStartAttempts = 20;
constexpr auto kStartRetryDelay = 50ms;

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A port still held (as just after a restart) fails with a network error; those are
// retried for a while, anything else fails at once.
Err startWithRetry(platform::modbus::ModbusServer& s) {
  Err err;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    err = s.Start();
    if (!err || !As<platform::modbus::NetError>(err)) return err;
    if (attempt < kStartAttempts) std::this_thread::sleep_for(kStartRetryDelay);
  }
  return err;
}

// t + d, or the end of time when that does not fit (a drop period of centuries).
core::SteadyTime later(core::SteadyTime t, core::Duration d) {
  if (d > core::SteadyTime::max() - t) return core::SteadyTime::max();
  return t + d;
}

// The first time after now on the grid next + k * period.
core::SteadyTime nextAfter(core::SteadyTime next, core::SteadyTime now, core::Duration period) {
  if (now < next) return next;
  const auto k = (now - next) / period + 1;
  if (k > (core::SteadyTime::max() - next) / period) return core::SteadyTime::max();
  return next + period * k;
}

}  // namespace

Result<std::unique_ptr<Server>> Start(Config cfg) {
  if (cfg.Host.empty()) cfg.Host = "0.0.0.0";
  if (cfg.Machines <= 0) cfg.Machines = 1;
  // Written so that no count can overflow the sum.
  if (cfg.Port < 0 || cfg.Machines - 1 > 65535 - cfg.Port) {
    const std::string last = cfg.Port >= 0 ? std::to_string(static_cast<uint64_t>(cfg.Port) +
                                                            static_cast<uint64_t>(cfg.Machines) - 1)
                                           : std::to_string(cfg.Port + cfg.Machines - 1);
    return Err::Newf("ports {}..{} out of range", cfg.Port, last);
  }
  std::unique_ptr<Server> s(new Server());
  s->clock_ = cfg.Clock ? cfg.Clock : &core::RealClock();
  const int noise = static_cast<int>(std::clamp<int64_t>(cfg.Noise, 0, kMaxNoise));
  for (int64_t i = 0; i < cfg.Machines; ++i) {
    // Port 0: each server binds one the system picks, kept from its first start on.
    const int64_t port = cfg.Port == 0 ? 0 : cfg.Port + i;
    const int index = static_cast<int>(i);
    auto d = cfg.Blank ? NewBlankDevice(cfg.Unit, index, cfg.Seed)
                       : NewDevice(cfg.Unit, index, cfg.Seed);
    d->SetClock(*s->clock_);
    d->SetNoise(noise);
    d->SetRejectWrites(cfg.RejectWrites);
    d->SetSlowWrites(cfg.SlowWrites);
    s->devices_.push_back(std::move(d));
    s->addrs_.push_back(joinHostPort(cfg.Host, std::to_string(port)));
  }
  s->cfg_ = std::move(cfg);
  {
    std::lock_guard lk(s->mu_);
    if (Err e = s->startServersLocked()) return e;
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  s->cancel_ = cancel;
  s->task_ = std::thread([srv = s.get(), ctx = ctx] { srv->loop(ctx); });
  return s;
}

Server::~Server() { Close(); }

Err Server::startServersLocked() {
  if (!servers_.empty()) return {};
  std::vector<std::unique_ptr<platform::modbus::ModbusServer>> started;
  for (size_t i = 0; i < devices_.size(); ++i) {
    platform::modbus::ServerConfiguration conf;
    conf.URL = "tcp://" + addrs_[i];
    conf.Timeout = kClientIdle;
    conf.MaxClients = kMaxClients;
    conf.Logger = platform::modbus::DiscardLog();
    auto srv = platform::modbus::NewServer(std::move(conf), devices_[i]);
    Err err = srv ? startWithRetry(**srv) : srv.err();
    if (err) {
      for (auto& st : started) st->Stop();
      return Err::Wrap(err, "machine {} on {}", i + 1, addrs_[i]);
    }
    if (addrs_[i].ends_with(":0")) {
      const std::string bound = (*srv)->Addr();
      addrs_[i] = joinHostPort(cfg_.Host, bound.substr(bound.rfind(':') + 1));
    }
    started.push_back(std::move(*srv));
  }
  servers_ = std::move(started);
  return {};
}

void Server::stopServersLocked() {
  for (auto& s : servers_) s->Stop();
  servers_.clear();
}

Err Server::drop() {
  std::lock_guard lk(mu_);
  if (paused_) return {};
  // A slow write would hold the servers' stop, and with it the update loop.
  for (auto& d : devices_) d->wakeWaits();
  stopServersLocked();
  return startServersLocked();
}

void Server::Pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
  for (auto& d : devices_) d->wakeWaits();
  stopServersLocked();
}

Err Server::Resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
  return startServersLocked();
}

void Server::Close() {
  std::lock_guard lk(closeMu_);
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
  // A write waiting out its delay would hold up the servers' stop.
  for (auto& d : devices_) d->stopWaits();
  Pause();
}

void Server::loop(const core::Context& ctx) {
  const core::SteadyTime start = clock_->Steady();
  core::SteadyTime nextTick = start + kUpdateEvery;
  const bool failing = cfg_.FailEvery > core::Duration::zero();
  core::SteadyTime nextFail = failing ? later(start, cfg_.FailEvery) : core::SteadyTime::max();
  for (;;) {
    const core::SteadyTime wake = std::min(nextTick, nextFail);
    if (!clock_->Sleep(ctx, wake - clock_->Steady())) return;
    const core::SteadyTime now = clock_->Steady();
    if (now >= nextTick) {
      // A late or skipped tick is not made up: elapsed is always the real time.
      for (auto& d : devices_) d->Update(now - start);
      nextTick = nextAfter(nextTick, now, kUpdateEvery);
    }
    if (failing && now >= nextFail) {
      cfg_.Logger.Info("dropping all connections (--fail-every)");
      if (Err e = drop()) cfg_.Logger.Error("restart after drop failed", {{"err", e}});
      nextFail = nextAfter(nextFail, now, cfg_.FailEvery);
    }
  }
}

}  // namespace kel::sim
