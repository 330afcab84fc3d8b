// The event-stream reader.
#include "internal/ai/sse.hpp"

namespace kel::ai {

// Cuts chunks into lines at LF, CR or CRLF and turns the lines into events for the sink. Feed
// keeps an unfinished line in buf_ between calls and hands complete ones to line, which gathers
// event_ and data_ until a blank line delivers them. After an overlong line err_ stays set and
// every later Feed returns false at once.
bool SSEReader::Feed(std::string_view chunk) {
  if (err_) return false;
  size_t start = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (c != '\n' && c != '\r') continue;
    // A LF right after a CR ends nothing new.
    if (c == '\n' && lastCR_ && i == start && buf_.empty()) {
      lastCR_ = false;
      start = i + 1;
      continue;
    }
    // Kept across calls, so a CRLF split between two chunks still ends just one line.
    lastCR_ = c == '\r';
    std::string_view piece = chunk.substr(start, i - start);
    bool ok;
    if (buf_.empty()) {
      ok = line(piece);
    } else {
      buf_.append(piece);
      ok = line(buf_);
      buf_.clear();
    }
    start = i + 1;
    if (!ok) return false;
  }
  if (start < chunk.size()) {
    lastCR_ = false;
    if (buf_.size() + (chunk.size() - start) > kMaxSSELine) {
      err_ = kel::Err::New("event stream: a line is longer than 32 MiB");
      return false;
    }
    buf_.append(chunk.substr(start));
  }
  return true;
}

bool SSEReader::line(std::string_view l) {
  if (l.size() > kMaxSSELine) {
    err_ = kel::Err::New("event stream: a line is longer than 32 MiB");
    return false;
  }
  if (l.empty()) {
    bool ok = true;
    // A blank line with no data before it calls no sink, yet the event name is still cleared.
    if (hasData_) ok = sink_(event_.empty() ? std::string_view("message") : event_, data_);
    event_.clear();
    data_.clear();
    hasData_ = false;
    return ok;
  }
  if (l.front() == ':') return true;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    // Testing hasData_ and not data_ lets an empty first data line count: an empty one followed by
    // b gives a line feed and then b.
    if (hasData_) data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
  }
  return true;
}

}  // namespace kel::ai
