// The TPKT framer and frame builder.
#include "internal/platform/s7/tpkt.hpp"

#include <algorithm>

namespace kel::platform::s7 {

// Builds and parses length-prefixed frames. Frame writes the length high byte first, so 300
// becomes 0x01 0x2C; Framer gathers the 4 header bytes, raises need_ to the length they declare
// and gathers the rest.
std::vector<uint8_t> Frame(std::span<const uint8_t> payload) {
  const size_t n = payload.size() + kTpktHeader;
  std::vector<uint8_t> out;
  out.reserve(n);
  out.push_back(kTpktVersion);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Framer::Framer(size_t maxFrame) : max_(maxFrame) { buf_.reserve(kTpktHeader); }

size_t Framer::Want() const { return ready_ ? 0 : need_ - buf_.size(); }

Result<size_t> Framer::Feed(std::span<const uint8_t> in) {
  if (failed_) return failed_;
  size_t used = 0;
  while (!ready_ && used < in.size()) {
    // Never takes bytes of the following frame; those stay with the caller.
    const size_t take = std::min(need_ - buf_.size(), in.size() - used);
    buf_.insert(buf_.end(), in.begin() + used, in.begin() + used + take);
    used += take;
    if (buf_.size() < need_) break;
    // need_ equals the header size only while the header is being read, since kMinFrame is larger
    // than kTpktHeader.
    if (need_ == kTpktHeader) {
      if (buf_[0] != kTpktVersion) {
        failed_ = Err::Newf("ISO-on-TCP: TPKT version {} instead of 3", buf_[0]);
        return failed_;
      }
      const size_t len = size_t{buf_[2]} << 8 | buf_[3];
      if (len < kMinFrame || len > max_) {
        failed_ = Err::Newf("ISO-on-TCP: frame length {} outside {}..{}", len, kMinFrame, max_);
        return failed_;
      }
      need_ = len;
      buf_.reserve(len);
      continue;
    }
    ready_ = true;
  }
  return used;
}

std::span<const uint8_t> Framer::Payload() const {
  if (!ready_) return {};
  return std::span<const uint8_t>(buf_).subspan(kTpktHeader);
}

// need_ must go back to the header size, or the next header would be taken for body bytes.
void Framer::Pop() {
  ready_ = false;
  need_ = kTpktHeader;
  buf_.clear();
}

}  // namespace kel::platform::s7
