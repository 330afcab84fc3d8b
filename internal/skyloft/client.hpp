// The cloud relay client: JSON POSTs under "/api/plant/v1/" of the relay's base
// address with the site credential as a bearer token and one error envelope.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/httpc/httpc.hpp"

namespace kel::skyloft {

// A failed call: an answer of 300 or more.
struct Error final : ErrorValue {
  int Status = 0;
  std::string Code, Message;
  // "skyloft: <status> <code>: <message>" (for logs).
  std::string Text() const override;
  // The relay's code and sentence, for a person.
  std::pair<std::string, std::string> UserMessage() const { return {Code, Message}; }
};

struct NotifyFile {
  std::string name, type, data;  // data: the raw bytes (sent in Base64)
};

struct Photo {
  std::string id, title, thumb, url, page, photographer, source, licence;
  int64_t width = 0, height = 0;
};

class Client {
 public:
  // The base address without trailing slashes. Only https, or http to the local
  // machine (localhost, 127.0.0.1, ::1, *.localhost), so the credential never crosses
  // a network in the clear; anything else is refused.
  static kel::Result<std::unique_ptr<Client>> New(
      std::string baseURL, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& BaseURL() const { return base_; }

  // The common call: value is the request JSON; the successful reply's JSON goes to
  // reply (nothing: only checked to be JSON).
  kel::Result<httpc::Headers> callH(const core::Context& ctx, std::string_view path,
                                    std::string_view credential, std::string_view value,
                                    std::string* reply) const;

  // The assistant's stream: no overall time-out (the context bounds it); the header is
  // sent even with an empty credential. Chunks go to sink as they arrive.
  kel::Err AIStream(const core::Context& ctx, std::string_view credential, std::string body,
                    const std::function<bool(std::string_view)>& sink) const;

  kel::Err PasswordHelp(const core::Context& ctx, std::string_view credential,
                        std::string_view username, std::string_view note) const;
  // data: a JSON object of texts.
  kel::Err Mail(const core::Context& ctx, std::string_view credential, std::string_view kind,
                std::string_view to, std::string_view dataJSON) const;
  // card: the card's JSON, or empty for none.
  kel::Err Notify(const core::Context& ctx, std::string_view credential, std::string_view category,
                  std::string_view subject, const std::vector<std::string>& to,
                  std::string_view text, const std::vector<NotifyFile>& files,
                  std::string_view cardJSON) const;
  kel::Result<std::vector<Photo>> Photos(const core::Context& ctx, std::string_view credential,
                                         std::string_view query, int max) const;

 private:
  Client(std::string base, std::chrono::milliseconds timeout)
      : base_(std::move(base)), timeout_(timeout) {}
  std::string base_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kel::skyloft
