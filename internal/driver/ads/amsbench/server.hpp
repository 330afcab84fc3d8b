// amsbench's device: a PLC runtime with named symbols over AMS/TCP, on the simulators'
// device server frame. It answers device info, state, handles by name and their
// release, reads and writes by handle, the symbol upload and sum reads, and routes
// nothing: every AMS Net ID and port is accepted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/simframe/devserver.hpp"

namespace kel::driver::ads::amsbench {

// A frame's AMS/TCP length (the AMS header and the data) lies in this range, else the
// connection closes without a reply.
inline constexpr uint32_t kMinLength = 32;
inline constexpr uint32_t kMaxLength = 16u << 20;
// A sum read whose reply would be larger is answered 0x0705 and allocates nothing.
inline constexpr uint64_t kMaxSumReply = 16u << 20;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A symbol with a zeroed value of size bytes under its upper-cased name (replacing an
  // existing one), appended to the upload order.
  void Add(const std::string& name, const std::string& type, size_t size);
  // Copies bytes over the start of the named value (at most its size). An unregistered
  // name changes nothing.
  void Set(const std::string& name, std::span<const uint8_t> bytes);
  // A copy of the named value; empty for an unregistered name.
  std::vector<uint8_t> Get(const std::string& name) const;
  // The number the next handle gets.
  void SetNextHandle(uint32_t next);

  Result<std::string> Listen(const std::string& addr);
  void Close();

  // The reply data to one service (command id and the data after the AMS header).
  std::vector<uint8_t> Handle(uint16_t command, std::span<const uint8_t> data);
  // The whole reply frame to one request frame (header and body); none refuses it.
  std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> header,
                                             std::span<const uint8_t> body);

 private:
  struct Symbol {
    std::string name;
    std::string typ;
    std::vector<uint8_t> data;
  };
  // Both return the result code first; data after it as the service's reply holds it.
  uint32_t readLocked(uint32_t group, uint32_t offset, uint32_t length,
                      std::vector<uint8_t>* data) const;
  std::vector<uint8_t> readWriteLocked(uint32_t group, uint32_t offset, uint32_t readLength,
                                       std::span<const uint8_t> data);
  std::vector<uint8_t> uploadLocked() const;

  mutable std::mutex mu_;
  std::map<std::string, Symbol> symbols_;
  std::vector<std::string> order_;
  std::map<uint32_t, std::string> handles_;  // to the upper-cased name
  uint32_t next_ = 0;
  simframe::DeviceServer l_;
};

}  // namespace kel::driver::ads::amsbench
