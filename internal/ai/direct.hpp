// The clients of a language model: the interface every turn uses, and the direct
// client that calls the provider's streamed messages API with the plant's own key (our
// own small client on httpc: no SDK exists for this platform).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/message.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace boost::json {
class object;
}

namespace kel::ai {

// Called with every piece of answer text as it arrives, on the calling task.
using OnText = std::function<void(std::string_view)>;

// A model connection. Stream blocks until the answer is complete or failed; the
// context bounds it. Implementations hold no mutable state: turns may share one.
class Client {
 public:
  virtual ~Client() = default;
  virtual kel::Result<ai::Result> Stream(const core::Context& ctx, const Request& req,
                                         const OnText& onText) const = 0;
};

// How the provider client is made: the public address and the key, then the extra
// options in order (tests point the address at a scripted peer).
struct ProviderConfig {
  std::string BaseURL;
  std::string APIKey;
};
using ProviderOption = std::function<void(ProviderConfig&)>;
ProviderOption WithBaseURL(std::string url);

// The level table and the fallback models.
struct LevelRow {
  std::string_view level, model, effort;  // model empty: the client's own
};
const std::vector<LevelRow>& LevelTable();
bool IsFallbackModel(std::string_view model);

// The provider request of a Request; a BadRequest when a tool or block cannot be sent.
// withContextEdit false builds the form without the context-management edit and its
// beta. betas receives the beta names in order.
kel::Result<std::string> BuildProviderRequest(const Request& req, std::string_view defaultModel,
                                              bool withContextEdit,
                                              std::vector<std::string>& betas);

class Anthropic final : public Client {
 public:
  kel::Result<ai::Result> Stream(const core::Context& ctx, const Request& req,
                                 const OnText& onText) const override;
  const std::string& model() const { return model_; }

 private:
  friend Anthropic NewAnthropic(std::string, std::string, std::vector<ProviderOption>);
  kel::Result<ai::Result> call(const core::Context& ctx, const std::string& body,
                               const std::vector<std::string>& betas, const OnText& onText) const;
  ProviderConfig client_;
  std::string model_;
};

Anthropic NewAnthropic(std::string key, std::string model, std::vector<ProviderOption> extra = {});

}  // namespace kel::ai
