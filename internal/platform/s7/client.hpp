// An S7 client for PUT/GET access over ISO-on-TCP: one connection to one CPU by rack
// and slot, the negotiated PDU length, and read var and write var jobs with a text per
// failed entry. Blocking; one caller at a time. A connection lives until Close or a
// failure of its transport: there is no idle close.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/platform/s7/errors.hpp"
#include "internal/platform/s7/pdu.hpp"

namespace kel::platform::s7 {

inline constexpr uint16_t kDefaultPDU = 480;

// One entry of a multi read or write.
struct Entry {
  uint8_t area = kAreaDB;
  uint8_t transport = kTransportByte;  // kTransportBit: one bit, amount 1
  uint16_t db = 0;
  uint32_t start = 0;  // byte offset
  uint8_t bit = 0;     // bit entries only
  uint16_t amount = 0;
  // Read: filled with amount bytes on success. Write: the bytes to send.
  std::vector<uint8_t> data;
  // The entry's failure text; empty when it succeeded.
  std::string error;
  Fault fault = Fault::Other;
};

class Client {
 public:
  // target is host:port ("[v6]:port"); the remote TSAP is 0x0100 + rack * 32 + slot.
  // dial replaces the TCP dial in tests.
  Client(std::string target, int rack, int slot,
         platform::netx::DialFunc dial = platform::netx::DialTCP);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Bounds the TCP dial and every request, each on its own.
  void SetTimeout(core::Duration timeout) { timeout_ = timeout; }
  // The PDU length proposed by Connect.
  void SetRequestedPDU(uint16_t pdu) { requestedPDU_ = pdu; }

  // TCP, COTP connection and setup communication, all under ctx. A refused ISO
  // connection fails with "errIsoConnect", a failed setup with "CLI : Error in PDU
  // negotiation" (each wrapping the cause, a time-out stays recognisable). Connecting
  // again first closes the old connection.
  Err Connect(const core::Context& ctx);
  // The PDU length the CPU stated; 0 before Connect.
  int PDULength() const { return pdu_; }
  bool Connected() const { return conn_ != nullptr; }

  // One read var job of 1 to 20 entries. Fails as a whole for a job too large for the
  // PDU, a refusal of the whole job, or a transport failure; otherwise each entry holds
  // its bytes or its error text.
  Err MultiRead(const core::Context& ctx, std::span<Entry> entries);
  // One write var job of exactly one entry; its error text or one error for the job.
  Err MultiWrite(const core::Context& ctx, std::span<Entry> entries);

  // Closes the TCP connection (a no-op when closed) and gives its close error.
  Err Close();

 private:
  // Sends pdu and gives the PDU of the reply; a transport failure closes the connection.
  Result<std::vector<uint8_t>> exchange(const core::Context& ctx, std::span<const uint8_t> pdu);
  Result<std::vector<uint8_t>> readFrame();
  // A refusal of the whole job keeps the connection; a reply that is no answer to ref
  // closes it.
  Err checkAck(std::span<const uint8_t> reply, uint16_t ref);
  void drop();

  const std::string target_;
  const int rack_, slot_;
  const platform::netx::DialFunc dial_;
  core::Duration timeout_ = std::chrono::seconds(1);
  uint16_t requestedPDU_ = kDefaultPDU;
  std::unique_ptr<platform::netx::Conn> conn_;
  int pdu_ = 0;
  uint16_t nextRef_ = 1;
  size_t maxFrame_ = 0;
};

}  // namespace kel::platform::s7
