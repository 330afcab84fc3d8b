// A simulator: a set of simulated machines, each a device with its own Modbus TCP
// server on its own port, advanced every 500 ms by one update task. It can drop every
// client at a fixed period, go offline and back, and close.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/model/model.hpp"
#include "internal/sim/device.hpp"

namespace kel::platform::modbus {
class ModbusServer;
}

namespace kel::sim {

struct Config {
  std::string Host;  // empty: "0.0.0.0"
  int64_t Port = 0;  // first machine's port, the others follow; 0: each on a free port
  uint8_t Unit = 0;
  int64_t Machines = 0;         // 0 or less: 1
  core::Duration FailEvery{0};  // period of the connection drops; 0 or less: never
  bool RejectWrites = false;
  int64_t Noise = 0;  // limited to 0..9000
  core::Duration SlowWrites{0};
  uint64_t Seed = 0;
  bool Blank = false;
  core::Logger Logger;  // the process's default logger when not set
  // The clock of the update task and of the devices; the real clock when null.
  const core::Clock* Clock = nullptr;
};

// Start, Pause, Resume and Close may be called from any thread except that Close must
// not be called from the update task.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen addresses in machine order: host:port, or [host]:port for an IPv6 host.
  std::vector<std::string> Addrs() const { return addrs_; }
  std::vector<std::shared_ptr<Device>> Devices() const { return devices_; }

  // Offline: the Modbus servers stop (clients cut, connections refused) while the
  // devices keep updating.
  void Pause();
  // Online again on the same addresses.
  Err Resume();
  // Stops the update task, then the Modbus servers. A second call does nothing.
  void Close();

 private:
  friend Result<std::unique_ptr<Server>> Start(Config cfg);
  Server() = default;

  Err startServersLocked();
  void stopServersLocked();
  Err drop();
  void loop(const core::Context& ctx);

  Config cfg_;
  const core::Clock* clock_ = nullptr;
  std::vector<std::shared_ptr<Device>> devices_;
  std::vector<std::string> addrs_;

  std::mutex mu_;  // over servers_ and paused_
  std::vector<std::unique_ptr<platform::modbus::ModbusServer>> servers_;
  bool paused_ = false;

  std::mutex closeMu_;
  core::CancelFunc cancel_;
  std::thread task_;
};

// Builds the devices, starts one Modbus TCP server per machine (all or none) and the
// update task. Errors: "ports %d..%d out of range", "find free port: ...",
// "machine %d on %s: ...".
Result<std::unique_ptr<Server>> Start(Config cfg);

// The demo device's register map as register groups and tags; a fresh copy each call.
std::vector<model::Group> StandardGroups();

}  // namespace kel::sim
