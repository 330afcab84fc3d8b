// Supervision of long-running tasks: a task that ends by an unhandled fault (an
// exception escaping it) is recorded and restarted after a growing pause; a normal
// return ends it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"

namespace kel::core {

using Task = std::function<void(const Context&)>;

// Runs task until it returns normally, restarting it after each fault with pauses of
// 1 s doubling to 30 s. Returns when the task returns, or at once when ctx ends during
// a pause. Writes no record of its own (faults are recorded by RecordPanic).
void Supervise(const Context& ctx, const Logger& log, std::string_view name, const Task& task,
               const Clock& clock = RealClock());

// Runs fn and stops any fault escaping it, recording it; true when fn faulted. Use it
// as the outermost step of a thread or handler.
bool Recover(const Logger& log, std::string_view name, const std::function<void()>& fn);

// Counts a stopped fault and logs it once at error level: "panic recovered" with the
// task name, the fault's text and the current stack.
void RecordPanic(const Context& ctx, const Logger& log, std::string_view name,
                 std::string_view value);

// The text of a caught fault: an exception's what(), or a note for other types.
std::string PanicText(const std::exception_ptr& e);

// Faults recorded since the process started.
uint64_t Panics();

}  // namespace kel::core
