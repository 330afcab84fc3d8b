// A reader of server-sent events (the WHATWG event-stream format): "event:" and "data:"
// fields, several data lines joined by line feeds, comments, a blank line ending each
// event. Fed with chunks as they arrive; holds at most one unfinished line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::ai {

// The longest line accepted; a longer one fails the stream.
inline constexpr size_t kMaxSSELine = 32u << 20;

class SSEReader {
 public:
  // event: the event name ("message" when none was given); false stops the reading.
  using Sink = std::function<bool(std::string_view event, std::string_view data)>;
  explicit SSEReader(Sink sink) : sink_(std::move(sink)) {}

  // Feeds a chunk; false when the sink stopped or a line was too long (Err tells).
  bool Feed(std::string_view chunk);
  // The end of the stream: an unfinished event is dropped, as the format says.
  const kel::Err& Err() const { return err_; }

 private:
  bool line(std::string_view l);
  Sink sink_;
  std::string buf_;
  std::string event_, data_;
  bool hasData_ = false;
  bool lastCR_ = false;
  kel::Err err_;
};

}  // namespace kel::ai
