// rackbench's S7 PLC: a device server on ISO-on-TCP that answers the COTP connection
// request, setup communication, and read var and write var jobs on data blocks, flags,
// inputs and outputs from memory that only the program side creates and grows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/s7/pdu.hpp"

namespace kel::simframe {
class DeviceServer;
}

namespace kel::driver::s7::rackbench {

using platform::s7::ItemSpec;

// The request items of a read var or write var payload (COTP data header included):
// the count at byte 14, item j from byte 15 + 12 j. Fails when the count promises more
// items than the payload holds.
Result<std::vector<ItemSpec>> items(std::span<const uint8_t> payload);

class Server {
 public:
  // pdu: the PDU length every setup reply states.
  explicit Server(uint16_t pdu);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts accepting; gives the bound host:port.
  Result<std::string> Listen(const std::string& addr);
  // Stops accepting; open connections go on.
  void Close();

  // Grows the memory of (area, db) with zeros to at least start + bytes and copies
  // bytes there. The key is used as given (the program passes 0 outside area 0x84).
  void Set(uint8_t area, uint16_t db, uint32_t start, std::span<const uint8_t> bytes);
  // count bytes from start, or none when the memory is shorter.
  std::optional<std::vector<uint8_t>> Get(uint8_t area, uint16_t db, uint32_t start,
                                          size_t count) const;

  // The reply payload to one request payload, or none to close the connection without
  // a reply. Called by every connection's task.
  std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> payload);

 private:
  std::optional<std::vector<uint8_t>> read(std::span<const uint8_t> payload);
  std::optional<std::vector<uint8_t>> write(std::span<const uint8_t> payload);
  // The memory an item addresses; null when there is none.
  std::vector<uint8_t>* memOf(const ItemSpec& it);

  const uint16_t pdu_;
  mutable std::mutex mu_;
  std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> mem_;
  std::unique_ptr<simframe::DeviceServer> ln_;
};

}  // namespace kel::driver::s7::rackbench
