// Lines and the registry of shared lines.
#include "internal/driver/modbustcp/bus.hpp"

#include <algorithm>

#include "internal/driver/modbustcp/modbustcp.hpp"

namespace kel::driver::modbustcp {

// Keeps one Modbus client per line open on demand and hands it to callers that hold the line lock.
// OpenLocked creates the client when there is none and stamps the time of use; on a shared line a
// background thread compares that stamp with the clock and closes an idle client, which the next
// use reopens. Lines gives machines with equal keys the same Bus.
Bus::Bus(platform::modbus::ClientConfiguration conf, bool shared, std::string key,
         const core::Clock& clock)
    : conf_(std::move(conf)),
      shared_(shared),
      key_(std::move(key)),
      clock_(clock),
      timeout_(conf_.Timeout.count()) {
  std::tie(stopCtx_, stop_) = core::WithCancel(core::Context::Background());
}

Bus::~Bus() {
  stop_();
  // Joined before mu_ is taken: watch() locks mu_ itself, so joining with it held could deadlock.
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lk(mu_);
  (void)CloseLocked();
}

void Bus::RaiseTimeout(core::Duration t) {
  int64_t cur = timeout_.load();
  // A failed exchange reloads cur, so a larger value stored by another thread ends the loop: with
  // 2 s stored, 1 s changes nothing.
  while (t.count() > cur && !timeout_.compare_exchange_weak(cur, t.count())) {
  }
}

Result<platform::modbus::ModbusClient*> Bus::OpenLocked(const core::Context& ctx) {
  lastUsed_ = clock_.Steady();
  if (client_) return client_.get();
  if (ctx.Done()) return ctx.Err();
  platform::modbus::ClientConfiguration conf = conf_;
  conf.Timeout = Timeout();
  auto c = platform::modbus::NewClient(std::move(conf));
  if (!c) return c.err();
  if (Err e = (*c)->Open(ctx)) return e;
  client_ = std::move(*c);
  // The thread outlives a closing of the client, so the joinable test keeps a reopening from
  // starting a second one.
  if (shared_ && !watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  return client_.get();
}

kel::Err Bus::CloseLocked() {
  if (!client_) return {};
  Err e = client_->Close();
  client_.reset();
  return e;
}

void Bus::watch() {
  while (clock_.Sleep(stopCtx_, kIdleTick)) {
    std::lock_guard lk(mu_);
    if (client_ && clock_.Steady() - lastUsed_ >= kIdleLimit) (void)CloseLocked();
  }
}

Lines::Lines(const core::Clock& clock) : clock_(&clock) {}

Lines::~Lines() = default;

std::vector<std::string> Lines::Keys() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> keys;
  keys.reserve(lines_.size());
  for (const auto& [k, _] : lines_) keys.push_back(k);
  return keys;
}

std::shared_ptr<Bus> Lines::join(const std::string& key,
                                 const platform::modbus::ClientConfiguration& conf) {
  std::lock_guard lk(mu_);
  auto& b = lines_[key];
  if (!b) {
    b = std::make_shared<Bus>(conf, true, key, *clock_);
  } else {
    b->RaiseTimeout(conf.Timeout);
  }
  return b;
}

}  // namespace kel::driver::modbustcp
