// The stream multiplexer's wire: the 12-byte frame header (big-endian), the points the
// protocol leaves open as one table, and a resumable frame reader that checks each
// header before any of its body is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::mux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class Type : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr uint8_t kMaxType = 3;

// Flags of data and window-update frames.
inline constexpr uint16_t kSYN = 1;  // opens a stream
inline constexpr uint16_t kACK = 2;  // acknowledges the opening
inline constexpr uint16_t kFIN = 4;  // half-close
inline constexpr uint16_t kRST = 8;  // reset

// What both ends agree on beyond the header (shared with the test relay).
struct Wire {
  // Each stream's window in both directions before any update.
  static constexpr uint32_t kInitialWindow = 262144;
  // A ping request carries flag 1; its answer flag 2 and the same number.
  static constexpr uint16_t kPingRequest = kSYN;
  static constexpr uint16_t kPingReply = kACK;
  // Go-away reason codes.
  static constexpr uint32_t kGoAwayNormal = 0;
  static constexpr uint32_t kGoAwayProtocol = 1;
  static constexpr uint32_t kGoAwayInternal = 2;
  // The opener numbers its streams 1, 3, 5, ...
  static constexpr uint32_t kFirstStream = 1;
};

struct Header {
  uint8_t version = kVersion;
  Type type = Type::Data;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
};

void EncodeHeader(const Header& h, char out[kHeaderSize]);
// The header followed by body (data frames only).
void AppendFrame(std::string& out, const Header& h, std::string_view body = {});
// An error when the version is not 0 or the type is above 3.
Result<Header> DecodeHeader(const char in[kHeaderSize]);

// Feeds a byte stream and reports frames: each header once it is whole (the sink may
// refuse it, e.g. a data frame longer than the stream's window, before its body is read),
// then a data frame's body in the pieces it arrives in.
class FrameReader {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual kel::Err OnHeader(const Header& h) = 0;
    // A piece of the body of the data frame h; last when it is the frame's end.
    virtual kel::Err OnData(const Header& h, const char* p, size_t n, bool last) = 0;
  };

  // Consumes all of p; the first error stops and is returned (the session then ends).
  kel::Err Feed(const char* p, size_t n, Sink& sink);

 private:
  char hdr_[kHeaderSize];
  size_t have_ = 0;
  Header cur_;
  uint32_t left_ = 0;  // body bytes still to come
};

}  // namespace kel::platform::mux
