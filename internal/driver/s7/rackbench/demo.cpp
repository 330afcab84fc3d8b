// rackbench's demo machine.
#include "internal/driver/s7/rackbench/demo.hpp"

#include <fmt/format.h>

#include <bit>
#include <vector>

#include "internal/platform/s7/pdu.hpp"
#include "internal/simframe/program.hpp"

namespace kel::driver::s7::rackbench {

namespace s7 = platform::s7;

// Gives the simulated machine its start memory and moves it on by one step per tick. The start
// fill fixes the size of each area, which matters because clients cannot enlarge memory by
// writing. Each step works from the values now in memory, not from private counters, so what a
// client writes to the counter, the running bit or the parts count takes effect on the next tick.
void FillStart(Server& srv) {
  std::vector<uint8_t> db1(40);
  db1[6] = 0x01;
  db1[8] = 1500 >> 8;
  db1[9] = 1500 & 0xFF;
  const std::string program = "PRG-0001";
  // Maximum length 16, current length 8, then the text from byte 22. The whole STRING takes bytes
  // 20 to 37.
  db1[20] = 16;
  db1[21] = static_cast<uint8_t>(program.size());
  std::copy(program.begin(), program.end(), db1.begin() + 22);
  srv.Set(s7::kAreaDB, 1, 0, db1);
  srv.Set(s7::kAreaFlags, 0, 0, std::vector<uint8_t>(16));
  srv.Set(s7::kAreaInputs, 0, 0, std::vector<uint8_t>(8));
  srv.Set(s7::kAreaOutputs, 0, 0, std::vector<uint8_t>(8));
}

std::string StartLine(const std::string& addr) {
  return fmt::format(
      "S7 simulator on {} (rack 0, slot 1). DB1: counter DBW0, temperature DBD2, running DBX6.0, "
      "setpoint DBW8, parts DBD10, program DBB20",
      addr);
}

void Update(Server& srv, int64_t i, core::Duration elapsed) {
  const auto counter = srv.Get(s7::kAreaDB, 1, 0, 2);
  // The cast wraps the counter at 16 bits: 65535 is followed by 0. Without a stored counter it
  // starts at 1.
  const uint16_t next =
      counter ? static_cast<uint16_t>(((*counter)[0] << 8 | (*counter)[1]) + 1) : 1;
  const uint32_t t =
      std::bit_cast<uint32_t>(static_cast<float>(simframe::DemoTemperature(elapsed)));
  // Big-endian counter in bytes 0 and 1, float in 2 to 5. One Set for both means no reader sees a
  // new counter beside an old temperature.
  const uint8_t head[6] = {static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next),
                           static_cast<uint8_t>(t >> 24),   static_cast<uint8_t>(t >> 16),
                           static_cast<uint8_t>(t >> 8),    static_cast<uint8_t>(t)};
  srv.Set(s7::kAreaDB, 1, 0, head);

  const auto running = srv.Get(s7::kAreaDB, 1, 6, 1);
  // Ticks 0, 10, 20 and so on add a part, and only bit 0 of the byte, DBX6.0, decides whether the
  // machine runs.
  if (i % 10 == 0 && running && ((*running)[0] & 1)) {
    if (const auto p = srv.Get(s7::kAreaDB, 1, 10, 4)) {
      const uint32_t parts =
          (uint32_t{(*p)[0]} << 24 | uint32_t{(*p)[1]} << 16 | uint32_t{(*p)[2]} << 8 | (*p)[3]) +
          1;
      const uint8_t b[4] = {static_cast<uint8_t>(parts >> 24), static_cast<uint8_t>(parts >> 16),
                            static_cast<uint8_t>(parts >> 8), static_cast<uint8_t>(parts)};
      srv.Set(s7::kAreaDB, 1, 10, b);
    }
  }
  // Keeps the low 16 bits of the tick, so tick 65536 shows as 0.
  const uint8_t mw0[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  srv.Set(s7::kAreaFlags, 0, 0, mw0);
}

}  // namespace kel::driver::s7::rackbench
