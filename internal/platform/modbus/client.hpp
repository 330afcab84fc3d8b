// The Modbus client (master): one device address over one of six transports chosen by
// the URL scheme. Every request is checked against the protocol's limits before it is
// sent and every response against the shape the request expects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/tls.hpp"

namespace kel::platform::modbus {

class Transport;
struct Pdu;

struct ClientConfiguration {
  // scheme "://" address: rtu://<device>, rtuovertcp://, rtuoverudp://, tcp://,
  // tcp+tls:// or udp:// followed by host:port.
  std::string URL;
  // Serial settings (rtu, and the timing of rtuovertcp/rtuoverudp); 0 takes the default.
  unsigned Speed = 0;
  unsigned DataBits = 0;
  unsigned Parity = 0;  // 0 none, 1 even, 2 odd
  unsigned StopBits = 0;
  // One request's time-out; 0 takes the scheme's default.
  core::Duration Timeout{0};
  // tcp+tls only: our certificate and the CAs (PEM) that the server's must chain to.
  TLSCertificate TLSClientCert;
  std::string TLSRootCAs;
  // The library's log lines; standard output when empty.
  LogSink Logger;
};

// Which table ReadRegisters reads.
enum class RegType : unsigned { HoldingRegister = 0, InputRegister = 1 };

enum class TransportType { RTU, RTUOverTCP, RTUOverUDP, TCP, TCPTLS, UDP };

// Thread-safe: every operation holds the client's lock from start to end, so requests
// never overlap. Blocking calls take a Context: its cancellation or deadline ends the
// exchange with the context's error. Addresses are zero-based protocol addresses.
class ModbusClient {
 public:
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // Checks the URL and fills defaults; opens nothing. "configuration error" on a bad
  // URL or missing TLS material.
  static Result<std::unique_ptr<ModbusClient>> New(ClientConfiguration conf);

  // Connects the transport (connect limit 5 s, TLS handshake 15 s, within ctx).
  Err Open(const core::Context& ctx);
  // Closes the transport if one was opened; the client can be opened again.
  Err Close();
  // The unit id of the following requests (initially 1).
  Err SetUnitId(uint8_t id);

  Result<std::vector<bool>> ReadCoils(const core::Context& ctx, uint16_t addr, uint16_t quantity);
  Result<std::vector<bool>> ReadDiscreteInputs(const core::Context& ctx, uint16_t addr,
                                               uint16_t quantity);
  Result<std::vector<uint16_t>> ReadRegisters(const core::Context& ctx, uint16_t addr,
                                              uint16_t quantity, RegType type);
  Err WriteCoil(const core::Context& ctx, uint16_t addr, bool value);
  Err WriteCoils(const core::Context& ctx, uint16_t addr, const std::vector<bool>& values);
  Err WriteRegister(const core::Context& ctx, uint16_t addr, uint16_t value);
  Err WriteRegisters(const core::Context& ctx, uint16_t addr, std::span<const uint16_t> values);
  // Function code 22: register = (current AND andMask) OR (orMask AND NOT andMask).
  Err WriteMaskedRegister(const core::Context& ctx, uint16_t addr, uint16_t andMask,
                          uint16_t orMask);

  // The configuration with the URL reduced to its address and the defaults filled in.
  const ClientConfiguration& Configuration() const { return conf_; }
  TransportType Type() const { return type_; }

 private:
  ModbusClient() = default;
  Result<std::vector<bool>> readBools(const core::Context& ctx, uint16_t addr, uint16_t quantity,
                                      bool discrete);
  Err writeSingle(const core::Context& ctx, uint8_t fc, uint16_t addr, uint16_t value);
  Err exchangeEcho(const core::Context& ctx, const Pdu& req, size_t echo);
  Result<Pdu> executeRequest(const core::Context& ctx, const Pdu& req);

  ClientConfiguration conf_;
  platform::modbus::Logger log_;
  TransportType type_ = TransportType::TCP;
  std::mutex mu_;
  std::unique_ptr<Transport> transport_;
  uint8_t unitId_ = 1;
};

// NewClient is ModbusClient::New.
inline Result<std::unique_ptr<ModbusClient>> NewClient(ClientConfiguration conf) {
  return ModbusClient::New(std::move(conf));
}

}  // namespace kel::platform::modbus
