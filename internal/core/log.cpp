/*
 * Turns a log call into one line of JSON and hands it to a sink function. A Logger call picks its
 * handler, asks Enabled, stamps the time and passes a Record to Handle, which renders the line.
 * Derived loggers hold new handlers that share the sink, and OpenLog supplies a sink backed by
 * spdlog. The default logger is process-wide state, read and replaced under defaultMu.
 */
#include "internal/core/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/core/correlation.hpp"
#include "internal/core/json.hpp"

namespace kel::core {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached for a value between the named levels, such as 2, which the enum's int type permits.
  return "INFO";
}

// Leaves *out untouched when it returns false, so a caller can preset a fallback.
bool ParseLevel(std::string_view s, Level* out) {
  std::string t(s);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "debug")
    *out = Level::Debug;
  else if (t == "info")
    *out = Level::Info;
  else if (t == "warn")
    *out = Level::Warn;
  else if (t == "error")
    *out = Level::Error;
  else
    return false;
  return true;
}

namespace {

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1
  // ms, which becomes -1 s and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  // Local time, as the plant's people read the log; "Z" when the offset is 0.
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  out.append(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
    return;
  }
  // The sign is taken before the offset is made positive, as a negative / and % would each print
  // their own minus. An offset of -12600 s is -210 minutes and comes out as "-03:30".
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  out.append(buf, static_cast<size_t>(n));
}

// The prefix already ends in a dot, so "http." and "status" give "http.status". The visit picks
// the writer's overload by the type the variant holds.
void writeAttr(JsonWriter& w, const std::string& prefix, const Attr& a) {
  if (prefix.empty())
    w.Key(a.key);
  else
    w.Key(prefix + a.key);
  std::visit([&](const auto& v) { w.Value(v); }, a.value);
}

// Never changes after construction: WithAttrs and WithGroup return new handlers that share sink_.
// fixed_ holds rendered members joined by commas, without the outer braces. The prefix is applied
// at rendering, so attributes fixed before a WithGroup keep their shorter keys.
class JSONHandler final : public RecordHandler {
 public:
  JSONHandler(std::shared_ptr<const LineSink> sink, Level min, std::string fixed,
              std::string prefix)
      : sink_(std::move(sink)), min_(min), fixed_(std::move(fixed)), prefix_(std::move(prefix)) {}

  bool Enabled(const Context&, Level level) const override { return level >= min_; }

  void Handle(const Context&, const Record& r) const override {
    std::string line;
    line.reserve(128 + fixed_.size());
    JsonWriter w(line);
    w.BeginObject();
    std::string ts;
    appendTime(ts, r.time);
    w.Field("time", ts);
    w.Field("level", LevelName(r.level));
    w.Field("msg", r.message);
    // Raw text bypasses the writer, so its leading comma is added by hand. With nothing fixed,
    // that comma must be left out or the line would not be valid JSON.
    if (!fixed_.empty()) {
      // Pre-rendered fixed attributes; written as raw members after msg.
      line += ',';
      line += fixed_;
    }
    for (const Attr& a : r.attrs) writeAttr(w, prefix_, a);
    w.EndObject();
    (*sink_)(r.level, line);
  }

  std::shared_ptr<const RecordHandler> WithAttrs(std::vector<Attr> attrs) const override {
    // An empty list must stop here: it would render as "{}", leave an empty inner text and put a
    // dangling comma after the existing fixed attributes.
    if (attrs.empty()) return std::make_shared<JSONHandler>(*this);
    std::string more;
    JsonWriter w(more);
    w.BeginObject();
    for (const Attr& a : attrs) writeAttr(w, prefix_, a);
    w.EndObject();
    // Cuts off the braces: {"module":"poller"} becomes "module":"poller". A later call adding
    // machine then yields "module":"poller","machine":"M1".
    std::string inner = more.substr(1, more.size() - 2);
    std::string fixed = fixed_.empty() ? inner : fixed_ + "," + inner;
    return std::make_shared<JSONHandler>(sink_, min_, std::move(fixed), prefix_);
  }

  // Groups are flattened into dotted key prefixes.
  std::shared_ptr<const RecordHandler> WithGroup(std::string name) const override {
    if (name.empty()) return std::make_shared<JSONHandler>(*this);
    return std::make_shared<JSONHandler>(sink_, min_, fixed_, prefix_ + name + ".");
  }

 private:
  std::shared_ptr<const LineSink> sink_;
  Level min_;
  std::string fixed_;
  std::string prefix_;
};

std::mutex defaultMu;

// Callers must hold defaultMu while they use the returned reference. The logger is allocated and
// not deleted, so it can still be used while static objects are being destroyed.
Logger& defaultSlot() {
  static Logger* l = new Logger(LogHandler(NewJSONHandler(
      [](Level, std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
      },
      Level::Info)));
  return *l;
}

}  // namespace

std::shared_ptr<const RecordHandler> NewJSONHandler(LineSink sink, Level minLevel) {
  return std::make_shared<JSONHandler>(std::make_shared<const LineSink>(std::move(sink)), minLevel,
                                       std::string(), std::string());
}

Logger Logger::With(std::vector<Attr> attrs) const {
  // An empty logger is resolved to the default here, once. The derived logger keeps that handler
  // even if SetDefaultLogger runs later, whereas an empty logger looks up the default at each
  // call.
  const Logger base = Valid() ? *this : DefaultLogger();
  return Logger(base.h_->WithAttrs(std::move(attrs)));
}

bool Logger::Enabled(Level l) const {
  const Logger base = Valid() ? *this : DefaultLogger();
  return base.h_->Enabled(Context(), l);
}

void Logger::Log(const Context& ctx, Level level, std::string_view msg,
                 std::initializer_list<Attr> attrs) const {
  // Holding a shared_ptr keeps the handler alive for the whole call, even if another thread
  // replaces the default meanwhile.
  const std::shared_ptr<const RecordHandler> h = Valid() ? h_ : DefaultLogger().h_;
  if (!h->Enabled(ctx, level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::vector<Attr>(attrs)};
  h->Handle(ctx, r);
}

void Logger::LogAttrs(const Context& ctx, Level level, std::string_view msg,
                      std::vector<Attr> attrs) const {
  const std::shared_ptr<const RecordHandler> h = Valid() ? h_ : DefaultLogger().h_;
  // Tested before the Record is built, so a suppressed level skips the clock read and the message
  // copy.
  if (!h->Enabled(ctx, level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  h->Handle(ctx, r);
}

Logger DefaultLogger() {
  std::lock_guard lk(defaultMu);
  return defaultSlot();
}

void SetDefaultLogger(Logger l) {
  // An empty logger as the default would leave the fallback in Log and With with a null handler to
  // dereference.
  if (!l.Valid()) return;
  std::lock_guard lk(defaultMu);
  defaultSlot() = std::move(l);
}

Result<Logger> OpenLog(const LogOptions& opt, std::function<void()>* closer) {
  std::vector<spdlog::sink_ptr> sinks;
  // Opening the rotating file can throw, and callers expect a Result. With stdout off and no file
  // name the list stays empty, and lines go nowhere.
  try {
    if (opt.toStdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!opt.file.empty())
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          opt.file, opt.maxFileBytes, opt.maxFiles));
  } catch (const std::exception& e) {
    return Err::Newf("open log file {}: {}", opt.file, e.what());
  }
  auto lg = std::make_shared<spdlog::logger>("tolvane", sinks.begin(), sinks.end());
  // The line is already complete JSON, so spdlog must add nothing to it. The trace level below
  // switches off spdlog's own filtering, leaving opt.level in the handler to decide.
  lg->set_pattern("%v");
  lg->set_level(spdlog::level::trace);
  // Every line reaches the disk at once: the last lines before a crash matter most.
  lg->flush_on(spdlog::level::trace);
  // The closer shares ownership of lg, so the sinks outlive the Logger if the closer does.
  if (closer) *closer = [lg] { lg->flush(); };
  return Logger(LogHandler(NewJSONHandler(
      [lg](Level, std::string_view line) {
        try {
          // Passed as a plain string rather than a format, so braces in the JSON stay literal. The
          // record's level is already in the line, so info serves for all of them.
          lg->info(line);
        } catch (...) {
          // A full disk must not take the server down with it.
        }
      },
      opt.level)));
}

}  // namespace kel::core
