// What the simulator programs share around their device: the stop on an interrupt or
// terminate signal, the value ticker, the demo machine's values, the start-line and
// "error:" outputs, and a text log for standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::simframe {

// Exit statuses of the simulator programs.
inline constexpr int kExitOK = 0;
inline constexpr int kExitListen = 1;   // a listen or start failure
inline constexpr int kExitOptions = 2;  // a bad option

// Watches SIGINT and SIGTERM from construction until Stop (or destruction); the context
// ends at the first of them.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  const core::Context& Context() const { return ctx_; }
  // Stops listening for the signals (their default action applies again).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  core::Context ctx_;
};

// Calls tick(k, elapsed) for k = 1, 2, 3, ... every period from the call, until ctx
// ends; elapsed is the time since the call. A late tick is not made up: the next one
// stays on the period's grid.
void RunTicker(const core::Context& ctx, const core::Clock& clock, core::Duration period,
               const std::function<void(int64_t k, core::Duration elapsed)>& tick);

// 50 + 30 · sin(2π · t / 60), t the elapsed seconds (whole seconds plus nanoseconds /
// 10^9): one wave per minute between 20 and 80.
double DemoTemperature(core::Duration elapsed);

// The demo machine's values as the programs present them.
struct DemoMachine {
  int64_t counter = 0;
  double temperature = 0;
  bool running = true;
  int64_t setpoint = 1500;
  uint32_t parts = 0;
  std::string program = "PRG-01";

  // Tick k: the counter shows k, the temperature moves, and every tenth tick adds a
  // part while running. Returns whether a part was added.
  bool Tick(int64_t k, core::Duration elapsed);
};

// Runs the demo machine in one area of 16-bit words, as the word-addressed programs serve
// it, every 500 ms until ctx ends: the counter at 0, the temperature (FLOAT32, low word
// first) at 2 and, every tenth tick while running() says so, the parts (UINT32, low word
// first) at 12. The count is the program's own: a client's write lasts until the next part.
void RunWordDemo(const core::Context& ctx, const core::Clock& clock,
                 const std::function<void(size_t offset, std::span<const uint16_t> words)>& set,
                 const std::function<bool()>& running);

// One word-addressed bench program (framebench, devbench) as its main gives it.
struct WordProgram {
  std::string_view name;  // of the flag set
  // Anyone who reaches the port can write the memory, so the default serves this computer.
  std::string_view listen;      // the default listen address
  std::string_view listenHelp;  // the listen flag's help
  std::function<Result<std::string>(const std::string& addr)> listenOn;  // the bound address
  std::function<void()> close;
  std::string_view startLine;  // "{}" where the bound address goes
  // The demo machine's words and running bit (RunWordDemo).
  std::function<void(size_t offset, std::span<const uint16_t> words)> set;
  std::function<bool()> running;
};
// The program's life: its flags, the listen, the start line and the demo machine until
// SIGINT or SIGTERM; gives the exit status.
int RunWordProgram(const WordProgram& p, int argc, char** argv);

// "error: <text>" and a line end on standard error; returns kExitListen.
int ListenFailed(const Err& err, std::FILE* out = stderr);
// The one start line on standard output.
void PrintStartLine(std::string_view line, std::FILE* out = stdout);

// Records as text lines "time=... level=INFO msg=... key=value ...", the way a person
// reads them on a console; texts with spaces, quotes or '=' are quoted.
std::shared_ptr<const core::RecordHandler> NewTextHandler(std::FILE* out, core::Level minLevel);

}  // namespace kel::simframe
