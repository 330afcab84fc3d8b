// Link helpers shared by the framers.
#include "internal/platform/modbus/link.hpp"

#include <array>
#include <chrono>

namespace kel::platform::modbus {

// Drops pending input until a read fails, about half a millisecond passes or 1024 bytes arrive.
// The deadline stays set on the link afterwards.
void Discard(Link& link) {
  link.SetDeadline(std::chrono::steady_clock::now() + std::chrono::microseconds(500));
  std::array<uint8_t, 1024> buf;
  size_t got = 0;
  while (got < buf.size()) {
    auto r = link.Read(std::span(buf).subspan(got));
    if (!r) return;
    got += *r;
  }
}

}  // namespace kel::platform::modbus
