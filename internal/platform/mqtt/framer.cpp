// The resumable framer.
#include "internal/platform/mqtt/framer.hpp"

#include <cstring>

#include "internal/platform/mqtt/reason.hpp"

namespace kel::platform::mqtt {

// The limit is never below 2, the size of the smallest MQTT packet: one header byte and one length
// byte.
Framer::Framer(uint32_t maxPacketSize, size_t readChunk)
    : max_(maxPacketSize < 2 ? 2 : maxPacketSize), chunk_(readChunk) {}

std::span<char> Framer::Prepare() {
  if (start_ == end_) {
    start_ = end_ = 0;
    // Give back the room a large frame needed once it has been consumed.
    if (buf_.size() > 4 * chunk_) std::vector<char>().swap(buf_);
  }
  // With 16384-byte chunks, 10000 bytes buffered and a 50000-byte frame pending, want becomes
  // 40000, so the rest fits in one read.
  size_t want = chunk_;
  // Room for the rest of a frame that is known to be larger than one chunk.
  if (pending_ > Buffered() + want) want = pending_ - Buffered();
  if (buf_.size() - end_ < want) {
    if (start_ > 0) {
      // Sliding the unread bytes to the front is tried before growing. It overwrites consumed
      // frames, which is why earlier bodies become invalid.
      std::memmove(buf_.data(), buf_.data() + start_, Buffered());
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void Framer::Commit(size_t n) { end_ += n; }

Framer::Status Framer::Next(Frame& f, Err& err) {
  size_t avail = Buffered();
  if (avail < 2) return Status::NeedMore;
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + start_);
  uint32_t len = 0;
  size_t i = 1;
  for (;; i++) {
    if (i > 4) {
      err = ProtoErr(ReasonCode::MalformedPacket, "remaining length longer than 4 bytes");
      return Status::Error;
    }
    if (i >= avail) return Status::NeedMore;
    // Seven bits per byte, lowest group first: C1 02 gives 65 + (2 << 7) = 321.
    len |= static_cast<uint32_t>(p[i] & 0x7F) << (7 * (i - 1));
    if (!(p[i] & 0x80)) break;
  }
  size_t total = i + 1 + static_cast<size_t>(len);
  // Tested before the wait for more data, so an oversized frame is refused from its header alone
  // and never reaches pending_.
  if (total > max_) {
    err = ProtoErrf(ReasonCode::PacketTooLarge, "packet of {} bytes exceeds the limit of {}", total,
                    max_);
    return Status::Error;
  }
  if (avail < total) {
    pending_ = total;
    return Status::NeedMore;
  }
  pending_ = 0;
  f.header = p[0];
  f.body = std::string_view(buf_.data() + start_ + i + 1, len);
  start_ += total;
  return Status::Frame;
}

}  // namespace kel::platform::mqtt
