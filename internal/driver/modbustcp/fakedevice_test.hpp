// Scripted Modbus devices for the driver's tests: a TCP device speaking MBAP or RTU
// frames (a gateway) and an RTU device on a pseudo-terminal. Both keep 65536 entries
// of each table, record every request with the connection it came on, and let a test
// decide per request whether to answer, stay silent, answer an exception or hang up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/modbus/link.hpp"
#include "internal/platform/modbus/netlink.hpp"
#include "internal/platform/modbus/pdu.hpp"
#include "internal/platform/modbus/server.hpp"

namespace kel::driver::modbustcp::testing {

struct Request {
  int conn = 0;  // 1 for the first connection accepted, and so on
  uint8_t unit = 0;
  uint8_t fc = 0;
  uint16_t addr = 0;
  uint16_t qty = 0;
  bool operator==(const Request&) const = default;
};

struct Action {
  enum Kind { Serve, Silent, Exception, HangUp } kind = Serve;
  uint8_t code = 0;  // Exception only
};

class Tables final : public platform::modbus::RequestHandler {
 public:
  Result<std::vector<bool>> HandleCoils(const platform::modbus::CoilsRequest& req) override;
  Result<std::vector<bool>> HandleDiscreteInputs(
      const platform::modbus::DiscreteInputsRequest& req) override;
  Result<std::vector<uint16_t>> HandleHoldingRegisters(
      const platform::modbus::HoldingRegistersRequest& req) override;
  Result<std::vector<uint16_t>> HandleInputRegisters(
      const platform::modbus::InputRegistersRequest& req) override;

  // One holding register, read under the lock.
  uint16_t HoldingAt(size_t addr) {
    std::lock_guard lk(mu);
    return holding.at(addr);
  }

  std::mutex mu;
  std::vector<bool> coils = std::vector<bool>(65536);
  std::vector<bool> discretes = std::vector<bool>(65536);
  std::vector<uint16_t> holding = std::vector<uint16_t>(65536);
  std::vector<uint16_t> input = std::vector<uint16_t>(65536);
};

// What both devices share: the tables, the hook and the request log.
class Device {
 public:
  using Hook = std::function<Action(const Request&)>;
  virtual ~Device() = default;

  // Called on the device's threads before each request is answered.
  void SetHook(Hook h);
  std::vector<Request> Requests() const;
  void ClearRequests();
  Tables& Data() { return *tables_; }

 protected:
  // The answer to req (empty: none) and whether to hang up.
  std::optional<platform::modbus::Pdu> respond(int conn, const platform::modbus::Pdu& req,
                                               bool* hangUp);

 private:
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  mutable std::mutex mu_;
  Hook hook_;
  std::vector<Request> requests_;
};

// A TCP device on 127.0.0.1 with a free port; one thread per connection.
class TCPDevice final : public Device {
 public:
  enum class Framing { MBAP, RTU };
  explicit TCPDevice(Framing framing = Framing::MBAP);
  ~TCPDevice() override;

  int64_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Connections not yet closed by either side.
  int Open() const { return open_.load(); }
  // Waits up to limit until Open() == n.
  bool WaitOpen(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return WaitConnections(Accepted(), n, limit);
  }
  // Waits up to limit until Accepted() == accepted and Open() == open: a client's
  // connect may return before this side has accepted, and its close before this side
  // has seen it.
  bool WaitConnections(int accepted, int open,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void serve(int conn, platform::modbus::Link* link);

  const Framing framing_;
  std::unique_ptr<platform::modbus::Listener> listener_;
  int64_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<platform::modbus::Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// An RTU device on the master side of a pseudo-terminal; Name() is the port to open.
class PtyDevice final : public Device {
 public:
  PtyDevice();
  ~PtyDevice() override;
  const std::string& Name() const { return name_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
int64_t ClosedPort();

}  // namespace kel::driver::modbustcp::testing
