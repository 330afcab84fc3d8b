// The fuzz entry point of the stack's readers of outside input. The first byte picks
// the target: 0 the ASDU decoder (and re-encoding what it read), 1 the link's frame
// reader, 2 the server's answering of one decoded ASDU.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/platform/iec104/link.hpp"
#include "internal/platform/iec104/pipe_test.hpp"
#include "internal/platform/iec104/server.hpp"

namespace {

using namespace kel::platform::iec104;

void decodeTarget(std::span<const uint8_t> b) {
  ASDU a;
  if (!Decode(b, a)) (void)Encode(a);
}

void framesTarget(std::span<const uint8_t> b) {
  auto [ours, theirs] = testing::Pipe();
  (void)theirs->Write(b, {});
  theirs->Close();
  Timing t;
  t.Tick = std::chrono::hours(1);
  t.Read = std::chrono::milliseconds(50);
  Link l(
      ours, std::chrono::milliseconds(50), [](ASDU a) { (void)Encode(a); }, nullptr, t);
  (void)l.Run();
}

void answerTarget(std::span<const uint8_t> b) {
  ASDU a;
  kel::Err e = Decode(b, a);
  if (e && !e.SameAs(ErrUnknownType())) return;
  std::vector<Point> pts = {{1, kMSpNa1, 1}, {2, kMMeNc1, 2.5}};
  Answer(
      a, true, 1, [&] { return pts; }, [](uint32_t, double) { return kel::Err(); },
      [](const ASDU& r) { return Encode(r).err(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> b(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      decodeTarget(b);
      break;
    case 1:
      framesTarget(b);
      break;
    default:
      answerTarget(b);
      break;
  }
  return 0;
}
