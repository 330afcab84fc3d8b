// An EtherNet/IP target: encapsulation sessions over TCP with unconnected and connected
// CIP requests, Forward Open connections and class-1 I/O over UDP, answered from the
// endpoints of a PathRouter.
//
//   PathRouter r; r.Handle({1, 0}, provider);
//   Server s(std::move(r));
//   auto tcp = s.OpenTCP("127.0.0.1:44818"); auto udp = s.OpenUDP("127.0.0.1:2222");
//   Err e = s.Serve();  // until a loop fails or Close
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/platform/cip/server/bodies.hpp"
#include "internal/platform/cip/server/connections.hpp"
#include "internal/platform/cip/server/provider.hpp"

namespace kel::platform::cip::server {

class serverTCPHandler;

// A class-1 datagram: a Sequenced Address item (T→O id, 32-bit count) and a Connected
// Data item (the count's low 16 bits, then data).
std::vector<uint8_t> buildIODatagram(uint32_t to, uint32_t counter, std::span<const uint8_t> data);

// The combined error of Serve: its members' texts joined by ": ".
struct multiError final : ErrorValue {
  std::vector<Err> errs;
  std::string Text() const override;
  Err Unwrap() const override;
  const std::vector<Err>* Members() const override { return &errs; }
};

// The route of the custom class 0xC8 and of the sessions' default endpoint.
inline const std::vector<uint8_t> kDefaultRoute{0x01, 0x00};

class Server {
 public:
  // NewServer: the identity attributes filled, an empty connection manager.
  explicit Server(PathRouter router);
  // Ends every session and producer and waits for them.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The TCP listener and UDP socket that Serve uses; each gives its bound address.
  Result<std::string> OpenTCP(const std::string& addr);
  Result<std::string> OpenUDP(const std::string& addr);
  // Accepts sessions and reads class-1 datagrams until either loop fails; closes both
  // sockets and returns the combined error.
  Err Serve();
  // Closes the TCP listener: the accept loop ends and Serve returns.
  void Close();

  // Runs one session over a byte stream of requests, as if a peer at 127.0.0.1 sent it,
  // and gives the bytes of every reply (the fuzz entry and tests use it).
  std::vector<uint8_t> RunSession(std::span<const uint8_t> stream);
  // Hands one class-1 datagram (at most 4095 bytes) to the endpoint of its connection.
  void ConsumeDatagram(std::span<const uint8_t> datagram);

  serverConnectionManager ConnMgr;
  PathRouter Router;
  AttributeTable Attributes;
  core::Logger Logger;
  uint16_t IOPort = 2222;  // where producers send class-1 datagrams on the peer

 private:
  friend class serverTCPHandler;

  // A class-1 datagram: a Sequenced Address item (T→O id, 32-bit count) and a Connected
  // Data item (the count's low 16 bits, then data).
  std::vector<uint8_t> buildIODatagram(uint32_t to, uint32_t counter,
                                       std::span<const uint8_t> data);
  struct Impl;
  void startProducer(std::shared_ptr<serverConnection> c, std::shared_ptr<CIPEndpoint> ep,
                     const std::string& peerIP);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::platform::cip::server
