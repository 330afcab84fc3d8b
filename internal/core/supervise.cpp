/*
 * Keeps faults from escaping a task and makes them visible. Supervise and Recover both catch
 * everything, turn the exception into text and pass it to RecordPanic, which counts it and logs
 * it. Supervise then sleeps on the given clock and runs the task again.
 */
#include "internal/core/supervise.hpp"

#include <boost/stacktrace.hpp>

#include <atomic>
#include <chrono>

namespace kel::core {
namespace {

// Relaxed order is enough, as the count guards no other data.
std::atomic<uint64_t> faults{0};

// Runs the task once; true when it faulted (the fault is already recorded).
bool runOnce(const Context& ctx, const Logger& log, std::string_view name, const Task& task) {
  try {
    task(ctx);
    return false;
  } catch (...) {
    RecordPanic(Context(), log, name, PanicText(std::current_exception()));
    return true;
  }
}

}  // namespace

std::string PanicText(const std::exception_ptr& e) {
  // Rethrowing is the way to learn the type behind an exception_ptr. A null pointer skips it and
  // gives "".
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const char* s) {
    return s ? s : "(null)";
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
  return "";
}

void Supervise(const Context& ctx, const Logger& log, std::string_view name, const Task& task,
               const Clock& clock) {
  using namespace std::chrono_literals;
  Duration pause = 1s;
  // The pauses run 1, 2, 4, 8, 16, 30, 30 s. They do not reset after a long healthy run.
  for (;;) {
    if (!runOnce(ctx, log, name, task)) return;
    if (!clock.Sleep(ctx, pause)) return;
    pause = std::min<Duration>(pause * 2, 30s);
  }
}

bool Recover(const Logger& log, std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return false;
  } catch (...) {
    RecordPanic(Context(), log, name, PanicText(std::current_exception()));
    return true;
  }
}

void RecordPanic(const Context& ctx, const Logger& log, std::string_view name,
                 std::string_view value) {
  faults.fetch_add(1, std::memory_order_relaxed);
  // Taken after unwinding, so it shows where the fault was caught, not where it was thrown.
  std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  log.Log(ctx, Level::Error, "panic recovered",
          {{"task", name}, {"panic", value}, {"stack", std::move(stack)}});
}

uint64_t Panics() { return faults.load(std::memory_order_relaxed); }

}  // namespace kel::core
