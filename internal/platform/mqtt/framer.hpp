// Cuts a byte stream into MQTT frames. The framer owns the read buffer: the transport
// reads into Prepare() and Commit()s, then Next() yields each complete frame in place.
// It is resumable at any byte boundary and refuses a remaining length above the packet
// size limit before buffering any of it, so a peer cannot make it allocate more than
// the limit plus one read chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/mqtt/codec.hpp"

namespace kel::platform::mqtt {

class Framer {
 public:
  // maxPacketSize counts the whole packet, fixed header included (MQTT 5.0 3.1.2.11.4).
  explicit Framer(uint32_t maxPacketSize, size_t readChunk = 16384);

  // Writable space of at least readChunk bytes (more when a large frame is pending).
  // Invalidates frames returned before.
  std::span<char> Prepare();
  void Commit(size_t n);

  enum class Status { Frame, NeedMore, Error };
  // The next complete frame; its body points into the buffer until the next Prepare.
  // After Error the stream is unusable (err tells why).
  Status Next(Frame& f, Err& err);

  // Bytes buffered but not yet returned as frames.
  size_t Buffered() const { return end_ - start_; }
  size_t Capacity() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  size_t pending_ = 0;  // total size of the frame being waited for; 0 when unknown
  uint32_t max_;
  size_t chunk_;
};

}  // namespace kel::platform::mqtt
