// A scriptable MC protocol device (3E binary frames) on 127.0.0.1 for the driver's
// tests. It records every request; devbench's device lists (one word list per device
// code, bit n being bit n mod 16 of word n / 16, reads at head 60000 refused) answer
// whatever the script leaves to them, and the script can answer in its own way: an end
// code, other data, a wrong subheader, a bad length, a delay, silence or a close in the
// middle of a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/driver/melsec/devbench/server.hpp"
#include "internal/driver/testing/scripted.hpp"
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

class FakeDevice final : public kel::driver::testing::ScriptedDevice<Request, Response> {
 public:
  FakeDevice();
  ~FakeDevice() override;

  void SetWords(uint8_t code, uint32_t start, std::vector<uint16_t> words);
  std::vector<uint16_t> Words(uint8_t code, uint32_t start, size_t count) const;
  void SetBit(uint8_t code, uint32_t n, bool on);
  bool Bit(uint8_t code, uint32_t n) const;

 private:
  std::optional<Request> readRequest(platform::netx::Conn& c) override;
  Response answer(const Request& req, std::optional<Response> scripted) override;
  std::vector<uint8_t> reply(const Request& req, const Response& res) override;

  // devbench's device lists answer what the script leaves to the model.
  devbench::Server model_;
};

}  // namespace kel::driver::melsec::testing
