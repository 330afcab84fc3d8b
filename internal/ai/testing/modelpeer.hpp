// A scripted model peer for tests: an HTTP server on 127.0.0.1 (on the project's own
// server layer) that answers the provider's messages call as an event stream and the
// relay's AI call as JSON lines, one scripted step per request, and records every
// request for assertions.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/err.hpp"

namespace kel::api {
class HTTPServer;
}

namespace kel::ai::testing {

struct ScriptCall {
  std::string id{};  // the provider's id ("toolu_...")
  std::string name{};
  std::vector<std::string> fragments{};  // the input JSON in pieces
};

// What the peer answers to one request.
struct Step {
  std::vector<std::string> text{};  // answer text in pieces
  std::vector<ScriptCall> calls{};
  bool webSearch = false;  // a web search call and its result before the text
  std::string stop = "end_turn";
  int delayMs = 0;  // before each piece
  // Failures.
  int status = 0;  // >= 300: an error answer with this status
  std::string errorType = "api_error", errorMessage = "failed";
  std::string streamError{};  // after the text: an error event of this type
  bool cut = false;           // after the text the connection is dropped
  bool junk = false;          // lines that are no events/JSON before the answer
  bool hang = false;          // after the text the stream stays open until the client leaves
  std::string relayErrorCode{}, relayErrorMessage{};  // relay: an "error" line after the text
  bool relayNoEnd = false;                            // relay: text lines only, then a clean end
};

// Reads a step from a JSON object with the same keys as Step (fragments as "input"
// pieces: {"id","name","fragments":[...]}).
kel::Result<std::vector<Step>> ParseScript(std::string_view json);

struct Recorded {
  std::string method{}, path{};
  api::Headers header{};
  std::string body{};
};

class ModelPeer {
 public:
  static kel::Result<std::unique_ptr<ModelPeer>> Start();
  ~ModelPeer();

  // "http://127.0.0.1:<port>"
  std::string URL() const { return url_; }
  int Port() const { return port_; }

  // Steps answer requests in order; without one a short "OK" answer.
  void Push(Step s);
  void Push(std::vector<Step> s);
  std::vector<Recorded> Requests() const;
  // Waits (up to 10 s) until n requests have arrived.
  bool WaitRequests(size_t n) const;
  // Waits (up to 10 s) until a hanging stream saw its client leave.
  bool WaitClientGone() const;

 private:
  ModelPeer() = default;
  void serve(api::Response& w, api::Request& r);
  std::unique_ptr<api::HTTPServer> srv_;
  std::string url_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<Recorded> requests_;
  int gone_ = 0;
  bool stopping_ = false;
};

}  // namespace kel::ai::testing
