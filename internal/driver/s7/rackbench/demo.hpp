// rackbench's demo machine in data block 1: the start memory, the start line and the
// update step of every tick.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/context.hpp"
#include "internal/driver/s7/rackbench/server.hpp"

namespace kel::driver::s7::rackbench {

// DB1 of 40 bytes (running DBX6.0 on, setpoint DBW8 = 1500, the STRING[16] "PRG-0001"
// at DBB20), M of 16 bytes, I and Q of 8.
void FillStart(Server& srv);
std::string StartLine(const std::string& addr);
// Tick i (0, 1, 2, ...), elapsed since the start: the counter and temperature in one
// write, parts on every tenth tick while running, i in MW0.
void Update(Server& srv, int64_t i, core::Duration elapsed);

}  // namespace kel::driver::s7::rackbench
