// The Modbus server (slave side): Modbus TCP, optionally over TLS with client
// certificates. It decodes and checks requests and answers them through a
// RequestHandler that holds the data; it holds none itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/netlink.hpp"
#include "internal/platform/modbus/tls.hpp"

namespace kel::platform::modbus {

struct CoilsRequest {
  std::string ClientAddr;  // host:port of the peer
  std::string ClientRole;  // Modbus role from the client certificate (TLS); else empty
  uint8_t UnitId = 0;      // passed on unchanged: the handler decides which units exist
  uint16_t Addr = 0;
  uint16_t Quantity = 0;
  bool IsWrite = false;
  std::vector<bool> Args;  // writes: the Quantity values, in address order
};

struct DiscreteInputsRequest {
  std::string ClientAddr;
  std::string ClientRole;
  uint8_t UnitId = 0;
  uint16_t Addr = 0;
  uint16_t Quantity = 0;
};

struct HoldingRegistersRequest {
  std::string ClientAddr;
  std::string ClientRole;
  uint8_t UnitId = 0;
  uint16_t Addr = 0;
  uint16_t Quantity = 0;
  bool IsWrite = false;
  std::vector<uint16_t> Args;
};

struct InputRegistersRequest {
  std::string ClientAddr;
  std::string ClientRole;
  uint8_t UnitId = 0;
  uint16_t Addr = 0;
  uint16_t Quantity = 0;
};

// Implemented by the server's user. Called from several connection threads at once:
// implementations must be thread-safe.
// - A read returns exactly Quantity values; any other count is answered with
//   exception 4 (server device failure).
// - A write returns only an error; values it returns are ignored.
// - An error that is one of the exception values (ErrIllegalDataAddress(), ...) is
//   answered with its code, any other with 4; ErrProtocolError() closes the
//   connection instead of answering.
// - A mask write (function code 22) arrives as a one-register read followed by a
//   one-register write; another connection's write may fall between the two.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Result<std::vector<bool>> HandleCoils(const CoilsRequest& req) = 0;
  virtual Result<std::vector<bool>> HandleDiscreteInputs(const DiscreteInputsRequest& req) = 0;
  virtual Result<std::vector<uint16_t>> HandleHoldingRegisters(
      const HoldingRegistersRequest& req) = 0;
  virtual Result<std::vector<uint16_t>> HandleInputRegisters(const InputRegistersRequest& req) = 0;
};

struct ServerConfiguration {
  // "tcp://host:port" or "tcp+tls://host:port" (port 0 picks a free one; see Addr).
  std::string URL;
  // Idle limit of a client connection (default 120 s).
  core::Duration Timeout{0};
  // Most connections served at once (default 10); more are closed at once.
  unsigned MaxClients = 0;
  // tcp+tls only: our certificate and the CAs (PEM) that client certificates must
  // chain to; client certificates are required.
  TLSCertificate TLSServerCert;
  std::string TLSClientCAs;
  LogSink Logger;
};

// Start and Stop may be called from any thread. One accept thread per started server
// and one thread per client connection.
class ModbusServer {
 public:
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Checks and completes the configuration; opens nothing.
  static Result<std::unique_ptr<ModbusServer>> New(ServerConfiguration conf,
                                                   std::shared_ptr<RequestHandler> handler);

  // Listens and accepts clients in the background; no-op when started.
  Err Start();
  // Stops listening, closes every client connection and waits for their threads;
  // no-op when stopped. A stopped server can be started again.
  Err Stop();
  // The bound listen address while started (with the real port); empty otherwise.
  std::string Addr() const;

  const ServerConfiguration& Configuration() const { return conf_; }

 private:
  ModbusServer() = default;
  struct Client;
  void acceptLoop(Listener* listener);
  void unlistLocked(const std::shared_ptr<Client>& c);
  void requestLoop(std::unique_ptr<Link> link, const std::string& addr, const std::string& role,
                   const std::shared_ptr<Client>& c);

  ServerConfiguration conf_;
  platform::modbus::Logger log_;
  bool tls_ = false;
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<TLSServerContext> tlsCtx_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::unique_ptr<Listener> listener_;
  std::thread acceptThread_;
  std::vector<std::shared_ptr<Client>> clients_;
  size_t running_ = 0;  // client threads not yet ended
};

inline Result<std::unique_ptr<ModbusServer>> NewServer(ServerConfiguration conf,
                                                       std::shared_ptr<RequestHandler> handler) {
  return ModbusServer::New(std::move(conf), std::move(handler));
}

}  // namespace kel::platform::modbus
