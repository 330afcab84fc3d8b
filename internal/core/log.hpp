// The structured log: records of (time, level, message, attributes) passed through a
// chain of handlers and written as JSON lines. Loggers are cheap values; a logger
// derived with With() keeps its fixed attributes (such as module=poller).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::core {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"
// Parses "debug", "info", "warn" or "error" (any case); false for anything else.
bool ParseLevel(std::string_view s, Level* out);

// One attribute. Durations are written as milliseconds (a number), errors as their text.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Attr(std::string k, T v) : key(std::move(k)), value(static_cast<double>(v)) {}
  Attr(std::string k, const kel::Err& e) : key(std::move(k)), value(e ? e.Text() : "<nil>") {}
  template <class R, class P>
  Attr(std::string k, std::chrono::duration<R, P> d)
      : key(std::move(k)), value(std::chrono::duration<double, std::milli>(d).count()) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

// A step of the log chain (filtering, enriching, writing). Implementations are
// immutable and shared by every thread that logs.
class RecordHandler {
 public:
  virtual ~RecordHandler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  virtual void Handle(const Context& ctx, const Record& r) const = 0;
  // The handler with fixed attributes added to every record.
  virtual std::shared_ptr<const RecordHandler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const RecordHandler> WithGroup(std::string name) const = 0;
};

// Where finished JSON lines go (without the trailing newline). Must be thread-safe.
using LineSink = std::function<void(Level, std::string_view line)>;

// Writes each record as one JSON object: time (RFC 3339 UTC with milliseconds), level,
// msg, then the fixed attributes, then the record's own.
std::shared_ptr<const RecordHandler> NewJSONHandler(LineSink sink, Level minLevel);

class Logger {
 public:
  // No logger: logging through it uses the process's default logger.
  Logger() = default;
  explicit Logger(std::shared_ptr<const RecordHandler> h) : h_(std::move(h)) {}

  bool Valid() const { return h_ != nullptr; }
  const std::shared_ptr<const RecordHandler>& Handler() const { return h_; }

  Logger With(std::vector<Attr> attrs) const;
  bool Enabled(Level l) const;

  void Log(const Context& ctx, Level level, std::string_view msg,
           std::initializer_list<Attr> attrs = {}) const;
  void LogAttrs(const Context& ctx, Level level, std::string_view msg,
                std::vector<Attr> attrs) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Context(), Level::Debug, msg, a);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Context(), Level::Info, msg, a);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Context(), Level::Warn, msg, a);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(Context(), Level::Error, msg, a);
  }
  void DebugCtx(const Context& c, std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(c, Level::Debug, msg, a);
  }
  void InfoCtx(const Context& c, std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(c, Level::Info, msg, a);
  }
  void WarnCtx(const Context& c, std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(c, Level::Warn, msg, a);
  }
  void ErrorCtx(const Context& c, std::string_view msg, std::initializer_list<Attr> a = {}) const {
    Log(c, Level::Error, msg, a);
  }

 private:
  std::shared_ptr<const RecordHandler> h_;
};

// The process's default logger: set once at start-up; before that, JSON lines at info
// level to standard error.
Logger DefaultLogger();
void SetDefaultLogger(Logger l);

// Options of the server's log: JSON lines to standard output and a size-rotated file.
struct LogOptions {
  Level level = Level::Info;
  bool toStdout = true;
  std::string file;  // empty: no file
  size_t maxFileBytes = 20u << 20;
  size_t maxFiles = 10;
};

// Opens the server's log (spdlog sinks behind LogHandler). The returned closer flushes
// and closes the file.
Result<Logger> OpenLog(const LogOptions& opt, std::function<void()>* closer);

}  // namespace kel::core
