// The relay client: the Request goes as JSON through a post function the server gives
// it (the cloud relay's AI stream), and the answer comes back as JSON lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/ai/direct.hpp"

namespace kel::ai {

// The longest reply line; the read buffer starts at 64 KiB.
inline constexpr size_t kMaxRelayLine = 33554432;

// Posts body; hands every chunk of the reply to sink as it arrives (false from sink
// ends the reply). A refusal or transport failure is its error.
using RelayPost = std::function<kel::Err(const core::Context& ctx, std::string body,
                                         const std::function<bool(std::string_view)>& sink)>;

class Relay final : public Client {
 public:
  Relay() = default;
  explicit Relay(RelayPost post) : Post(std::move(post)) {}
  kel::Result<ai::Result> Stream(const core::Context& ctx, const Request& req,
                                 const OnText& onText) const override;

  RelayPost Post;
};

}  // namespace kel::ai
