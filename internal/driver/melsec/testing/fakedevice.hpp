// A scriptable MC protocol device (3E binary frames) on 127.0.0.1 for the driver's
// tests. It records every request; a small memory model (one word list per device
// code, bit n being bit n mod 16 of word n / 16) answers whatever the script leaves to
// it, and the script can answer in its own way: an end code, other data, a wrong
// subheader, a bad length, a delay, silence or a close in the middle of a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/netx/netx.hpp"

namespace kel::driver::melsec::testing {

struct Request {
  std::vector<uint8_t> header;  // the 9 header bytes
  std::vector<uint8_t> body;    // the request data from the monitoring timer on
  int connection = 0;

  uint8_t At(size_t i) const { return i < body.size() ? body[i] : 0; }
  uint16_t At16(size_t i) const { return static_cast<uint16_t>(At(i) | (At(i + 1) << 8)); }
  uint16_t Command() const { return At16(2); }
  uint16_t Sub() const { return At16(4); }
  uint32_t Number() const { return At(6) | (At(7) << 8) | (uint32_t{At(8)} << 16); }
  uint8_t Code() const { return At(9); }
  uint16_t Points() const { return At16(10); }
  bool IsRead() const { return Command() == 0x0401; }
  bool IsWrite() const { return Command() == 0x1401; }
  bool Bits() const { return Sub() == 0x0001; }
  std::vector<uint8_t> Data() const {
    return body.size() > 12 ? std::vector<uint8_t>(body.begin() + 12, body.end())
                            : std::vector<uint8_t>{};
  }
};

struct Response {
  uint16_t endCode = 0;
  std::optional<std::vector<uint8_t>> data{};  // in place of the model's read data
  std::optional<std::vector<uint8_t>> raw{};   // everything after the 9 header bytes
  std::optional<uint16_t> length{};            // overrides the response data length
  uint8_t subheader = 0xD0;
  core::Duration delay{0};
  bool silent = false;
  bool closeMidFrame = false;
};

class FakeDevice {
 public:
  using Script = std::function<std::optional<Response>(const Request&)>;

  FakeDevice();
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  std::string Addr() const { return addr_; }
  void SetScript(Script s);

  void SetWords(uint8_t code, uint32_t start, std::vector<uint16_t> words);
  std::vector<uint16_t> Words(uint8_t code, uint32_t start, size_t count) const;
  void SetBit(uint8_t code, uint32_t n, bool on);
  bool Bit(uint8_t code, uint32_t n) const;

  std::vector<Request> Requests() const;
  void ClearRequests();
  int Connections() const;

 private:
  void acceptLoop();
  void serve(std::unique_ptr<netx::Conn> c, int id);
  Response model(const Request& req);
  std::vector<uint16_t>& dev(uint8_t code) const;

  std::unique_ptr<netx::Listener> l_;
  std::string addr_;
  std::thread accept_;
  mutable std::mutex mu_;
  Script script_;
  mutable std::map<uint8_t, std::vector<uint16_t>> mem_;
  std::vector<Request> requests_;
  std::vector<netx::Conn*> open_;
  std::vector<std::thread> threads_;
  int connections_ = 0;
  bool closing_ = false;
};

}  // namespace kel::driver::melsec::testing
