// The device server frame of the protocol simulators: a TCP listener with an accept
// task and one task per connection, each running a strict request/reply loop over
// frames of a fixed header and a body whose length the header gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::simframe {

// Most body bytes the frame reads for one request, whatever a header declares.
inline constexpr size_t kMaxBody = 16u << 20;

// How one protocol frames its requests. Both functions run on connection tasks, many at
// once; the protocol's own lock guards its device memory.
struct FrameRules {
  size_t headerSize = 0;
  // The length of the rest of the frame, read from the header; none refuses the frame
  // (the connection closes without a reply). Lengths above kMaxBody are refused too.
  std::function<std::optional<size_t>(std::span<const uint8_t> header)> bodyLength;
  // The whole reply to one request; none refuses it (the connection closes without one).
  std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> header,
                                                    std::span<const uint8_t> body)>
      answer;
};

class DeviceServer {
 public:
  explicit DeviceServer(FrameRules rules);
  // Closes the listener and every open connection and waits for their tasks.
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Opens a TCP listener on host:port (an empty host listens on every address; port 0
  // picks a free one), starts accepting and gives the bound address as host:port. On
  // failure nothing changes. Listening twice is an error.
  Result<std::string> Listen(const std::string& addr);
  // Stops accepting. Connections already open go on until their peers leave.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::simframe
