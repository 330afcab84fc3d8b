// A line: the link to one device (Modbus TCP) or one serial line or gateway connection
// that several machines share (RTU, RTU over TCP). Internal to the driver.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/modbus/client.hpp"

namespace kel::driver::modbustcp {

class Bus {
 public:
  // key is empty for an own line, which has no idle watcher.
  Bus(platform::modbus::ClientConfiguration conf, bool shared, std::string key,
      const core::Clock& clock);
  // Stops the idle watcher and closes the client.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool Shared() const { return shared_; }
  const std::string& Key() const { return key_; }
  // Raises the time-out used from the next opening on; never lowers it.
  void RaiseTimeout(core::Duration t);
  core::Duration Timeout() const { return core::Duration(timeout_.load()); }

  // The line lock, held for the whole of every operation on the line.
  std::mutex& Mu() { return mu_; }
  // With Mu held: the open client, opening the line when it is closed. A failure
  // leaves the line closed.
  Result<platform::modbus::ModbusClient*> OpenLocked(const core::Context& ctx);
  // With Mu held: closes the client if open and forgets it.
  kel::Err CloseLocked();
  bool OpenNowLocked() const { return client_ != nullptr; }

 private:
  void watch();

  const platform::modbus::ClientConfiguration conf_;  // its Timeout is overridden by timeout_
  const bool shared_;
  const std::string key_;
  const core::Clock& clock_;
  std::atomic<int64_t> timeout_;  // nanoseconds

  std::mutex mu_;
  std::unique_ptr<platform::modbus::ModbusClient> client_;
  core::SteadyTime lastUsed_{};

  // One watcher per shared line, started at its first opening; it closes the client
  // once the line has gone unused for kIdleLimit, looking every kIdleTick.
  core::Context stopCtx_;
  core::CancelFunc stop_;
  std::thread watcher_;
};

}  // namespace kel::driver::modbustcp
