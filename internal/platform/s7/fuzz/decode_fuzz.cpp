// libFuzzer entry point for what the S7 layer decodes from outside: TPKT frames fed in
// odd pieces, COTP units, and S7 PDUs read both as replies (client side) and as jobs
// (server side). Run over the committed corpus by fuzz_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/platform/s7/cotp.hpp"
#include "internal/platform/s7/pdu.hpp"
#include "internal/platform/s7/tpkt.hpp"

namespace {

using namespace kel::platform::s7;

void decodePDU(std::span<const uint8_t> pdu) {
  (void)DecodeAckHeader(pdu);
  (void)DecodeSetupReply(pdu);
  const size_t count = pdu.size() > 13 ? pdu[13] : 1;
  (void)DecodeReadReply(pdu, count);
  (void)DecodeWriteReply(pdu, count);
  (void)DecodeSetupRequest(pdu);
  if (auto items = DecodeRequestItems(pdu)) {
    if (items->size() > kMaxItems * 13) __builtin_trap();  // the count is one byte
    (void)DecodeWriteData(pdu, items->size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  Framer f(kDefaultFrame);
  size_t at = 0;
  // Every round takes at least one byte or stops, so this ends.
  while (at < in.size()) {
    const size_t piece = std::min(in.size() - at, size_t{1} + at % 7);
    auto used = f.Feed(in.subspan(at, piece));
    if (!used) break;
    at += *used;
    if (!f.Ready()) continue;
    if (f.Payload().size() + kTpktHeader > f.MaxFrame()) __builtin_trap();
    if (auto unit = DecodeCotp(f.Payload()); unit && unit->kind == CotpKind::Data)
      decodePDU(unit->data);
    f.Pop();
  }
  // The same bytes as one PDU without framing.
  decodePDU(in);
  (void)DecodeCotp(in);
  return 0;
}
