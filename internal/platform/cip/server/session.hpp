// One TCP session of the server: its encapsulation state and the handlers of every
// command and service. Handlers work on the request's data in memory and queue their
// replies in out; the socket side writes them (see server.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/random.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/errors.hpp"
#include "internal/platform/cip/server/server.hpp"

namespace kel::platform::cip::server {

// A random 32-bit value, for session handles, connection ids and the serial number.
inline uint32_t Random32() {
  uint32_t v = 0;
  core::RandomBytes(&v, sizeof v);
  return v;
}

struct sessionAddrs {
  std::array<uint8_t, 4> localIP{};  // reduced to IPv4 (0.0.0.0 for other addresses)
  uint16_t localPort = 44818;
  std::string remote;    // the peer's address text
  std::string remoteIP;  // the peer's IP without port
};

class serverTCPHandler {
 public:
  serverTCPHandler(Server& s, sessionAddrs a) : server(s), addrs(std::move(a)) {}
  // Acts on one request (header and its Length bytes of data).
  Err serve(const eipHeader& h, CIPItem& data);
  // Closes the connections this session opened (the session has ended).
  void closeConnections();

  std::vector<uint8_t> out;  // replies not yet written

  // The encapsulation length field is 16 bits: a reply that would carry more is
  // answered with the general status "reply data too large" instead.
  static constexpr size_t kMaxReplyBytes = 0xFFFF;
  static constexpr uint8_t kStatusReplyTooLarge = 0x11;

  Server& server;
  sessionAddrs addrs;
  uint32_t handle = 0;
  uint32_t options = 0;
  uint64_t context = 0;
  uint32_t OTConnectionID = 0;
  uint32_t TOConnectionID = 0;
  uint16_t UnitDataSequencer = 0;

  // --- server.cpp ---
  Err send(uint16_t cmd, const std::vector<uint8_t>& data);
  Err registerSession(const eipHeader& h, CIPItem& data);
  Err sendListServices();
  Err sendListIdentity();

  // --- framing.cpp ---
  Err sendRRData(CIPItem& data);
  Err sendUnitData(CIPItem& data);
  Err sendUnitDataReply(uint8_t service, uint32_t to);
  Err sendUnitDataReplyWithPayload(uint8_t service, uint32_t to, const std::vector<uint8_t>& p);
  Err sendUnitDataErrorReply(uint8_t service, uint32_t to, uint8_t status);
  Err connectedGetAttributeAll(std::vector<CIPItem>& items);
  Err connectedSymbolList(std::vector<CIPItem>& items);
  // The T→O id of the connection that item 0 names, else the session's last one.
  uint32_t replyTO(CIPItem& addr);

  // --- connections.cpp ---
  Err forwardOpen(CIPItem& item, bool large);
  Err forwardClose(CIPItem& item);

  // --- connected.cpp ---
  Err connectedRead(std::vector<CIPItem>& items, uint8_t service);
  Err cipConnectedWrite(std::vector<CIPItem>& items);
  Err connectedMulti(std::vector<CIPItem>& items);
  Err connectedGetAttr(std::vector<CIPItem>& items);
  Err sendConnectedReply(uint8_t service, uint16_t seq, uint32_t to,
                         const std::vector<uint8_t>& data, uint8_t status = 0);
  Err sendConnectedError(uint8_t service, uint16_t seq, uint32_t to, uint8_t status,
                         uint8_t ext = 0);

  // --- unconnected.cpp ---
  Err unconnectedData(CIPItem& item);
  Err unconnectedGetAttributeAll(CIPItem& item, uint8_t service);
  Err unconnectedServiceGetAttrSingle(CIPItem& item, uint8_t service);
  Err unconnectedServiceSetAttrSingle(CIPItem& item, uint8_t service);
  Err unconnectedServiceRead(CIPItem& item);
  Err unconnectedServiceWrite(CIPItem& item);
  Result<std::string> resolveSymbolicTagFromCustomClass(uint32_t instance);
  Err sendUnconnectedErrorReply(uint8_t service, uint8_t status);
  Err sendUnconnectedRRDataReply(uint8_t service, const std::vector<uint8_t>& data);

 private:
  std::vector<std::shared_ptr<serverConnection>> opened_;
};

// Errors with a wrapped cause's text at the {} of f; no cause gives no error.
template <class... A>
Err wrapf(const Err& cause, std::string_view f, const A&... args) {
  if (!cause) return {};
  return Errorf(Kind::Local, cause, f, args..., W{cause});
}
template <class... A>
Err errf(std::string_view f, const A&... args) {
  return Errorf(Kind::Local, {}, f, args...);
}

}  // namespace kel::platform::cip::server
