// Load journals: one JSON line per step, each synced before the step goes on.
#include "internal/writesvc/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/writesvc/detail.hpp"

namespace kel::writesvc {

namespace fs = std::filesystem;

namespace detail {

namespace {

// Keeps a trace on disk of a load while it runs, and turns traces left behind into readable
// stories. Start creates the file and writes the start line; Sending and Result then pass through
// line, which syncs before it returns. The destructor deletes the file, so one still present
// belongs to a load whose destructor has not run. TakeInterruptedLoads finds such files by this
// extension, lets readJournal fold their lines into one state per tag, and deletes them. It cannot
// tell a running load's file from a leftover, so it has to run before any load starts in that
// directory.
constexpr std::string_view kJournalExt = ".load";
// A journal holds a start line and two lines per value; anything far larger is not one.
constexpr size_t kMaxJournalBytes = size_t{16} << 20;

// Shared by all loads of the process, as loads on different machines may start in the same
// microsecond; the count keeps their file names apart.
std::atomic<uint64_t> journalSeq{0};

// On POSIX systems syncing a file does not make its directory entry durable, so the directory is
// synced after a journal is created or removed. This is best effort: errors are ignored.
void syncDir(const std::string& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::unique_ptr<loadJournal> loadJournal::Start(const std::string& dir, const LoadPlan& plan,
                                                std::string_view machine, const User& u,
                                                const core::Clock& clock, const core::Logger& log) {
  // An empty directory name turns journalling off without a warning.
  if (dir.empty()) return nullptr;
  std::error_code ec;
  // The error is not looked at here: if the directory cannot be made, the open below fails and
  // logs it.
  fs::create_directories(dir, ec);
  const core::WallTime now = clock.Now();
  const std::string path =
      (fs::path(dir) /
       fmt::format(
           "{}-{}-{}{}",
           std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count(),
           ::getpid(), ++journalSeq, kJournalExt))
          .string();
  // O_EXCL refuses a name that already exists, so two loads never share a journal. Mode 0600 keeps
  // it to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.Warn("recipe load journal not written; a crash would leave no trace of this load",
             {{"file", path}, {"err", std::string(std::strerror(errno))}});
    return nullptr;
  }
  // From here the object owns the descriptor and the file, so a later return without it closes and
  // deletes both. The constructor is private, which rules out make_unique.
  std::unique_ptr<loadJournal> j(new loadJournal(path, fd, clock, log));
  std::string text;
  core::JsonWriter w(text);
  w.BeginObject();
  w.Field("at", core::FormatTime(now)).Field("recipe", plan.Recipe);
  w.Field("recipeId", plan.RecipeID).Field("version", int64_t{plan.Version});
  w.Field("machine", machine).Field("user", u.Username);
  // The number of planned values; readJournal subtracts the reached ones from it to tell how many
  // were not written.
  w.Field("of", static_cast<int64_t>(plan.Items.size()));
  w.EndObject();
  j->line(std::move(text));
  syncDir(dir);
  // A start line that did not reach the disk gives no journal at all; the destructor removes the
  // partial file.
  if (j->failed_) return nullptr;
  return j;
}

loadJournal::~loadJournal() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Appends one line and waits until it is synced. After the first failure later lines are dropped,
// so the warning is logged once and the journal has no gap in its middle.
void loadJournal::line(std::string text) {
  if (failed_) return;
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    // A signal may interrupt the write before any byte went out; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop as an error does, since going on without progress could spin for ever.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (!rest.empty() || ::fdatasync(fd_) != 0) {
    failed_ = true;
    log_.Warn("recipe load journal not written; a crash would leave no trace of this load",
              {{"file", path_}, {"err", std::string(std::strerror(errno))}});
  }
}

void loadJournal::Sending(std::string_view tag, const Any& value) {
  std::string text;
  core::JsonWriter w(text);
  w.BeginObject().Field("at", core::FormatTime(clock_.Now())).Field("sending", tag);
  // jsonOf gives finished JSON text, so Raw puts it in without quoting it again.
  w.Key("value").Raw(jsonOf(value));
  w.EndObject();
  line(std::move(text));
}

void loadJournal::Result(std::string_view tag, const Any& value, std::string_view status,
                         std::string_view code) {
  std::string text;
  core::JsonWriter w(text);
  w.BeginObject().Field("at", core::FormatTime(clock_.Now())).Field("tag", tag);
  w.Key("value").Raw(jsonOf(value));
  w.Field("status", status).Field("code", code);
  w.EndObject();
  line(std::move(text));
}

// Replays the lines in order, a tag's later line replacing its earlier one, then sorts the tags
// into written, perhaps written and failed.
std::optional<journalStory> readJournal(std::string_view text) {
  namespace json = boost::json;
  // An absent field or one of another type reads as empty text here and as 0 in num, so an odd
  // line cannot throw.
  auto str = [](const json::object& o, std::string_view k) -> std::string {
    const json::value* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto num = [](const json::object& o, std::string_view k) -> int64_t {
    const json::value* v = o.if_contains(k);
    return v && v->is_int64() ? v->get_int64() : 0;
  };
  journalStory s;
  std::string recipe, machine, started;
  int64_t version = 0, of = 0;
  // Per tag in the order first sent: its value and what is known of it.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::string, std::string>> state;  // value, state
  bool first = true;
  size_t start = 0;
  // Text after the last newline is never parsed, as line ends each record with one; a half-written
  // tail is left out.
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    auto v = core::ParseJSON(text.substr(start, nl - start));
    if (!v || !v->is_object()) continue;  // a line cut short by the crash
    const json::object& o = v->get_object();
    if (auto at = core::ParseTime(str(o, "at"))) s.at = *at;
    if (first) {
      first = false;
      recipe = str(o, "recipe");
      machine = str(o, "machine");
      s.user = str(o, "user");
      started = str(o, "at");
      version = num(o, "version");
      of = num(o, "of");
      continue;
    }
    const json::value* val = o.if_contains("value");
    const std::string value = val ? core::ToJSON(*val) : "null";
    std::string tag = str(o, "sending");
    // A sending line alone shows only that the value was about to go out, so it may or may not
    // have arrived.
    std::string st = "perhaps";
    if (tag.empty()) {
      tag = str(o, "tag");
      const std::string status = str(o, "status");
      // An unverified value counts as written here: the write went through, only the read-back did
      // not match.
      if (status == "ok" || status == "unverified")
        st = "written";
      else if (str(o, "code") != "WRITE_OUTCOME_UNKNOWN")
        st = "failed";
    }
    if (tag.empty()) continue;
    // Keeps the tag's place from its first line, while the state below always takes the newest.
    if (!state.contains(tag)) order.push_back(tag);
    state[tag] = {value, st};
  }
  // No line parsed as an object, so there is not even a start to tell of; empty text ends here
  // too.
  if (first) return std::nullopt;
  std::string written, perhaps;
  for (const std::string& tag : order) {
    const auto& [value, st] = state[tag];
    if (st == "failed") continue;
    std::string& to = st == "written" ? written : perhaps;
    if (!to.empty()) to += ", ";
    to += tag + "=" + value;
  }
  // Written and perhaps written both count as reached. With 4 planned, one ok, one unverified, one
  // failed and one of unknown outcome, 3 are reached and the text says 1 of 4 were not written.
  int64_t reached = 0;
  for (const auto& [tag, vs] : state) reached += vs.second != "failed";
  s.detail = fmt::format("Recipe \"{}\"", recipe);
  if (version > 0) s.detail += fmt::format(" version {}", version);
  s.detail += fmt::format(" on {} (started {} by {}) was cut short.", machine, started, s.user);
  s.detail += written.empty() ? " No value was confirmed written." : " Written: " + written + ".";
  if (!perhaps.empty()) s.detail += " Perhaps written: " + perhaps + ".";
  s.detail += fmt::format(" {} of {} values were not written.", of - reached, of);
  return s;
}

}  // namespace detail

std::vector<InterruptedLoad> TakeInterruptedLoads(const std::string& dir, const core::Logger& log) {
  std::vector<InterruptedLoad> out;
  std::error_code ec;
  std::vector<fs::path> files;
  // A directory that does not exist sets ec and yields no files, so a first start returns an empty
  // list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == detail::kJournalExt) files.push_back(it->path());
  std::sort(files.begin(), files.end());  // their names begin with the start time
  for (const fs::path& p : files) {
    std::string text;
    {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    // A file of exactly the limit is still read.
    if (text.size() <= detail::kMaxJournalBytes) {
      if (std::optional<detail::journalStory> s = detail::readJournal(text))
        out.push_back({s->at, s->user, s->detail});
    } else {
      log.Warn("recipe load journal too large; removed", {{"file", p.string()}});
    }
    // Removed whether or not it gave a story, so the next start does not meet it again.
    fs::remove(p, ec);
  }
  if (!files.empty()) detail::syncDir(dir);
  return out;
}

}  // namespace kel::writesvc
