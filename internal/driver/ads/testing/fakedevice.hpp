// A scriptable AMS/TCP device on 127.0.0.1 for the driver's tests. It records every
// request; a small PLC model (symbols, handles, reads, writes, sum reads, the upload)
// answers whatever the script leaves to it, and the script can answer in its own way:
// an ADS or AMS error code, a delay, extra frames first, a foreign invoke id, a short
// reply, silence or a close in the middle of a frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/driver/testing/scripted.hpp"
#include "internal/platform/ads/wire.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::ads::testing {

struct Request {
  platform::ads::AmsHeader header;
  std::vector<uint8_t> data;  // after the AMS header
  int connection = 0;         // 1 for the first accepted connection, ...

  uint32_t Group() const { return data.size() >= 4 ? platform::ads::U32(data, 0) : 0; }
  uint32_t Offset() const { return data.size() >= 8 ? platform::ads::U32(data, 4) : 0; }
};

struct Response {
  uint32_t result = 0;        // the ADS result, the first 4 bytes of the data
  std::vector<uint8_t> data;  // after the result
  uint32_t amsError = 0;      // the AMS header's error code
  // Sent as is in place of result and data (e.g. a short reply).
  std::optional<std::vector<uint8_t>> raw;
  std::optional<uint32_t> amsLength;  // overrides the AMS/TCP length field
  core::Duration delay{0};
  std::vector<std::vector<uint8_t>> before;  // whole frames sent first
  bool foreignInvoke = false;                // the reply carries another invoke id
  bool silent = false;                       // no reply at all
  bool closeMidFrame = false;                // half the reply, then the connection closes
};

// Builds a frame answering req with the given state flags, invoke id and ADS data.
std::vector<uint8_t> FrameFor(const Request& req, uint16_t state, uint32_t invoke,
                              std::span<const uint8_t> data);

class FakeDevice final : public kel::driver::testing::ScriptedDevice<Request, Response> {
 public:
  FakeDevice();
  ~FakeDevice() override;

  // The model: a symbol with its bytes (little-endian as a PLC holds them) and PLC type.
  void AddSymbol(const std::string& name, const std::string& type, std::vector<uint8_t> bytes);
  std::vector<uint8_t> Value(const std::string& name) const;

  using ScriptedDevice::Requests;
  // Requests of one command (and index group, when not 0) in arrival order.
  std::vector<Request> Requests(uint16_t command, uint32_t group = 0) const;

 private:
  struct Symbol {
    std::string name, type;
    std::vector<uint8_t> bytes;
  };
  std::optional<Request> readRequest(platform::netx::Conn& c) override;
  Response answer(const Request& req, std::optional<Response> scripted) override;
  std::vector<uint8_t> reply(const Request& req, const Response& res) override;
  void beforeReply(platform::netx::Conn& c, const Response& res) override;
  Response model(const Request& req);
  Response readModel(uint32_t group, uint32_t offset, uint32_t length);
  std::vector<uint8_t> upload() const;

  std::map<std::string, Symbol> symbols_;  // by upper-cased name
  std::vector<std::string> order_;
  std::map<uint32_t, std::string> handles_;
  uint32_t nextHandle_ = 100;
};

}  // namespace kel::driver::ads::testing
