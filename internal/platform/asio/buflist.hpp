// The buffers of one read or write behind a type-erased stream: up to kMax non-empty
// buffers of a sequence, the rest left for the next call (a read or write of some bytes
// may stop short anyway).
#pragma once

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>

namespace kel::platform {

template <class Buf>
class BufList {
 public:
  static constexpr size_t kMax = 16;
  using value_type = Buf;
  using const_iterator = const Buf*;

  template <class Seq>
  static BufList Of(const Seq& seq) {
    BufList l;
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq) && l.n_ < kMax; ++it) {
      Buf b(*it);
      if (b.size() > 0) l.b_[l.n_++] = b;
    }
    return l;
  }
  const Buf* begin() const { return b_.data(); }
  const Buf* end() const { return b_.data() + n_; }
  bool empty() const { return n_ == 0; }

 private:
  std::array<Buf, kMax> b_{};
  size_t n_ = 0;
};

}  // namespace kel::platform
