// ISO-on-TCP framing (RFC 1006): every frame is a 4-byte TPKT header, version 3, a
// reserved byte and the frame length with the header included, then the COTP payload.
// The framer takes bytes in any pieces and hands out one whole frame at a time; it
// refuses a declared length outside its bounds before buffering any of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::s7 {

inline constexpr size_t kTpktHeader = 4;
inline constexpr uint8_t kTpktVersion = 3;
// A frame holds at least the header and a COTP data header (RFC 1006 and ISO 8073).
inline constexpr size_t kMinFrame = 7;
// What a COTP data transfer adds around an S7 PDU: TPKT header and the 3-byte DT header.
inline constexpr size_t kFrameOverhead = kTpktHeader + 3;
// A frame bound for a PDU of 960 bytes, the largest CPUs state.
inline constexpr size_t kDefaultFrame = 960 + kFrameOverhead;

// The whole frame for payload: header, then payload. The payload must leave the length
// within 16 bits (callers build frames far below that).
std::vector<uint8_t> Frame(std::span<const uint8_t> payload);

class Framer {
 public:
  // maxFrame counts the whole frame, header included.
  explicit Framer(size_t maxFrame);

  void SetMaxFrame(size_t maxFrame) { max_ = maxFrame; }
  size_t MaxFrame() const { return max_; }

  // Bytes still missing before the framer can tell more: the rest of the header, or
  // the rest of the frame. Zero once a frame is ready (take it with Pop).
  size_t Want() const;

  // Takes bytes from in up to the end of the current frame and gives how many it took;
  // the caller feeds the rest after popping the frame. After an error the framer is
  // unusable.
  Result<size_t> Feed(std::span<const uint8_t> in);

  bool Ready() const { return ready_; }
  // The payload of the ready frame (after the TPKT header); valid until Pop.
  std::span<const uint8_t> Payload() const;
  // Drops the ready frame and waits for the next header.
  void Pop();

 private:
  std::vector<uint8_t> buf_;
  size_t max_;
  size_t need_ = kTpktHeader;  // total bytes of the frame being read (header first)
  bool ready_ = false;
  Err failed_;
};

}  // namespace kel::platform::s7
