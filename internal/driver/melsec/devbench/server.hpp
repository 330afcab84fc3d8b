// devbench's device: a MELSEC PLC over the MC protocol in 3E binary frames on the
// simulators' device server frame. It answers batch reads and writes in word and bit
// units on any device code; every device code has one list of 65,536 words, and bit n
// of a device is bit n mod 16 of its word n / 16. Every request gets a reply.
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

namespace kel::driver::melsec::devbench {

inline constexpr size_t kDeviceWords = 65536;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Copies words into a device's list from start on (cut at the list's end).
  void SetWords(uint8_t code, size_t start, std::span<const uint16_t> words);
  // count words of a device from start (zeros past the list's end).
  std::vector<uint16_t> Words(uint8_t code, size_t start, size_t count) const;
  void SetBit(uint8_t code, size_t n, bool on);
  bool GetBit(uint8_t code, size_t n) const;

  Result<std::string> Listen(const std::string& addr);
  void Close();

  // The end code and the reply data of one request's data (from the monitoring timer on).
  uint16_t Handle(std::span<const uint8_t> request, std::vector<uint8_t>* reply);
  // The whole reply to one frame (the 9 header bytes and the request data).
  std::vector<uint8_t> Answer(std::span<const uint8_t> header, std::span<const uint8_t> body);

 private:
  mutable std::mutex mu_;
  mutable simframe::WordAreas mem_{kDeviceWords};
  simframe::DeviceServer l_;
};

}  // namespace kel::driver::melsec::devbench
