// A scriptable FINS/TCP device on 127.0.0.1 for the driver's tests. It records every
// request; framebench's memory (word areas, bit writes, its refused word 30000) and the
// node address answer serve whatever the script leaves to them, and the script can
// answer in its own way: an end code, a FINS/TCP error code, a delay, a foreign SID, a
// wrong magic, a bad length field, silence or a close in the middle of a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/driver/fins/framebench/server.hpp"
#include "internal/driver/testing/scripted.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::fins::testing {

struct Request {
  uint32_t command = 0;       // FINS/TCP command: 0 node address, 2 FINS frame
  std::vector<uint8_t> body;  // after the 16-byte header
  int connection = 0;         // 1 for the first accepted connection, ...

  uint8_t At(size_t i) const { return i < body.size() ? body[i] : 0; }
  uint16_t At16(size_t i) const { return static_cast<uint16_t>((At(i) << 8) | At(i + 1)); }
  uint8_t DA1() const { return At(4); }
  uint8_t SA1() const { return At(7); }
  uint8_t SID() const { return At(9); }
  bool IsRead() const { return command == 2 && At(10) == 1 && At(11) == 1; }
  bool IsWrite() const { return command == 2 && At(10) == 1 && At(11) == 2; }
  uint8_t Area() const { return At(12); }
  uint16_t Start() const { return At16(13); }
  uint8_t Bit() const { return At(15); }
  uint16_t Count() const { return At16(16); }
  // Write data after the parameters.
  std::vector<uint8_t> Data() const {
    return body.size() > 18 ? std::vector<uint8_t>(body.begin() + 18, body.end())
                            : std::vector<uint8_t>{};
  }
};

struct Response {
  uint16_t endCode = 0;
  std::optional<std::vector<uint8_t>> data{};  // in place of the model's read data
  // The whole body after the header, as is (for a short or odd reply).
  std::optional<std::vector<uint8_t>> raw{};
  std::optional<uint32_t> length{};  // overrides the FINS/TCP length field
  uint32_t tcpError = 0;             // the FINS/TCP error code field
  core::Duration delay{0};
  bool foreignSid = false;     // the reply carries another SID
  bool wrongMagic = false;     // "SNIF" in place of "FINS"
  bool silent = false;         // no reply at all
  bool closeMidFrame = false;  // half the reply, then the connection closes
  bool skipModel = false;      // a write is not applied to the memory model
};

class FakeDevice final : public kel::driver::testing::ScriptedDevice<Request, Response> {
 public:
  FakeDevice();
  ~FakeDevice() override;

  // The node numbers of the handshake answer.
  void SetNodes(uint8_t client, uint8_t server);

  // The model's words of a word area code.
  void Set(uint8_t code, uint16_t start, std::vector<uint16_t> words);
  std::vector<uint16_t> Get(uint8_t code, uint16_t start, size_t count) const;

  // FINS frames only (no handshakes), in arrival order.
  std::vector<Request> Frames() const;

 private:
  std::optional<Request> readRequest(platform::netx::Conn& c) override;
  Response answer(const Request& req, std::optional<Response> scripted) override;
  std::vector<uint8_t> reply(const Request& req, const Response& res) override;

  uint8_t client_ = 0x21;
  uint8_t server_ = 0x01;
  // framebench's memory answers what the script leaves to the model.
  framebench::Server model_;
};

}  // namespace kel::driver::fins::testing
