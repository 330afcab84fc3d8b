// Test support shared by the Modbus tests: an in-memory register map as request handler,
// a log capture, scripted links, and throw-away certificates.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/modbus/link.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/server.hpp"
#include "internal/platform/modbus/tls.hpp"

namespace kel::platform::modbus::testing {

// 65536 of each table; addresses from Size on answer "illegal data address".
class MemoryHandler final : public RequestHandler {
 public:
  explicit MemoryHandler(size_t size = 1000) : size_(size) {}

  Result<std::vector<bool>> HandleCoils(const CoilsRequest& req) override;
  Result<std::vector<bool>> HandleDiscreteInputs(const DiscreteInputsRequest& req) override;
  Result<std::vector<uint16_t>> HandleHoldingRegisters(const HoldingRegistersRequest& req) override;
  Result<std::vector<uint16_t>> HandleInputRegisters(const InputRegistersRequest& req) override;

  std::mutex mu;
  std::vector<bool> coils = std::vector<bool>(65536);
  std::vector<bool> discretes = std::vector<bool>(65536);
  std::vector<uint16_t> holding = std::vector<uint16_t>(65536);
  std::vector<uint16_t> input = std::vector<uint16_t>(65536);
  // Returned by every call when set.
  Err failWith;
  // Calls seen, for checks of what the server passed on.
  std::vector<HoldingRegistersRequest> holdingCalls;
  std::vector<CoilsRequest> coilCalls;
  std::string lastRole;

 private:
  bool outside(uint16_t addr, uint16_t qty) const { return size_t(addr) + qty > size_; }
  size_t size_;
};

// Collects log lines.
class LogCapture {
 public:
  LogSink Sink() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(std::string_view fragment) const;
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  std::string All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A link that reads from a script of byte chunks and records writes. When the script
// is exhausted a read fails with end (ErrEndOfStream() by default).
class ScriptLink final : public Link {
 public:
  explicit ScriptLink(std::vector<std::vector<uint8_t>> chunks = {}, Err end = {});
  Err Close() override {
    closed = true;
    return {};
  }
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Err SetDeadline(core::SteadyTime) override { return {}; }
  Result<size_t> Write(std::span<const uint8_t> data) override;
  void Interrupt() override {}
  void ClearInterrupt() override {}
  std::string RemoteAddr() const override { return "script"; }

  std::deque<std::vector<uint8_t>> chunks;
  Err end;
  std::vector<std::vector<uint8_t>> writes;
  bool closed = false;
};

std::vector<uint8_t> Hex(std::string_view hex);  // "01 03 0a" -> bytes
std::string ToHex(std::span<const uint8_t> bytes);

// A private CA and certificates signed by it (EC P-256), PEM.
struct TestPKI {
  std::string caPEM;
  TLSCertificate server;  // CN localhost, SAN 127.0.0.1 and localhost
  TLSCertificate Client(const std::vector<std::vector<uint8_t>>& roleExtensions) const;
  static TestPKI Make(const std::string& cn = "Test CA");

  std::string caKeyPEM;
};
// DER of a UTF8String holding s (the form of a role extension's value).
std::vector<uint8_t> UTF8StringDER(const std::string& s);

}  // namespace kel::platform::modbus::testing
