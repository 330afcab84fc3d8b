// framebench's device: an Omron PLC over FINS/TCP on the simulators' device server
// frame. It answers the node address handshake (every client is node 239, the PLC node
// 10) and memory area reads and writes of DM, CIO, WR, HR and AR, in word access and,
// for writing, bit access. Every destination node is answered.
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
#include "internal/simframe/wordareas.hpp"

namespace kel::driver::fins::framebench {

// A FINS/TCP length field outside this range closes the connection before any body
// is read: no FINS frame needs more than 4,096 bytes after the header's fields.
inline constexpr uint32_t kMinLength = 8;
inline constexpr uint32_t kMaxLength = 8 + 4096;
// Words of every area.
inline constexpr size_t kAreaWords = 32768;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Copies words into a word area from start on (cut at the area's end).
  void Set(uint8_t code, size_t start, std::span<const uint16_t> words);
  // count words of a word area from start (zeros past its end).
  std::vector<uint16_t> Get(uint8_t code, size_t start, size_t count) const;

  Result<std::string> Listen(const std::string& addr);
  void Close();

  // The response body to one FINS command body; a body under 18 bytes gets end code
  // 0x1001 with the header fields it holds.
  std::vector<uint8_t> Handle(std::span<const uint8_t> body);
  // The whole reply to one FINS/TCP frame (header and body); none closes the connection.
  std::optional<std::vector<uint8_t>> Answer(std::span<const uint8_t> header,
                                             std::span<const uint8_t> body);

 private:
  // The end code and the read data of one command, under the lock.
  uint16_t command(std::span<const uint8_t> body, std::vector<uint8_t>* data);

  mutable std::mutex mu_;
  mutable simframe::WordAreas mem_{kAreaWords};
  simframe::DeviceServer l_;
};

}  // namespace kel::driver::fins::framebench
