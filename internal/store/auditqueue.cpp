// The audit queue file: one JSON line per waiting entry, each synced before the entry
// counts as kept; drained entries leave the file by a rewrite through a temporary file.
#include "internal/store/auditqueue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cerrno>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/audit_internal.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/files_internal.hpp"

namespace kel::store {
namespace {

namespace json = boost::json;

// Entries are appended again in rounds of this many before the file is rewritten.
constexpr size_t kDrainRound = 100;
// How often a caller waiting in line looks whether its context was cancelled.
constexpr core::Duration kLineCheck = std::chrono::milliseconds(50);

int64_t micros(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The database did not answer, rather than refusing the entry.
bool unreachable(const kel::Err& e) {
  return IsUnavailable(e) || Is(e, core::DeadlineExceeded()) || Is(e, core::Canceled());
}

// Whether the log holds this entry already: its append committed, but the answer was
// lost with the connection. Same time to the microsecond and same content.
Result<bool> alreadyAppended(const core::Context& ctx, Q& q, const AuditEvent& ev) {
  auto details = normaliseAuditDetails(ev.Details);
  if (!details) return details.err();
  // Made as arguments directly: through an optional, g++ warns of a value it thinks unset.
  const Arg userID = ev.UserID != 0 ? Arg(ev.UserID) : Arg(nullptr);
  const Arg entityID = ev.EntityID.empty() ? Arg(nullptr) : Arg(ev.EntityID);
  bool found = false;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM audit_log WHERE ts = $1 AND "
                          "username = $2 AND action = $3 AND entity = $4 AND "
                          "entity_id IS NOT DISTINCT FROM $5 AND user_id IS NOT DISTINCT FROM $6 "
                          "AND details = $7::jsonb)",
                          {*ev.At, ev.Username, ev.Action, ev.Entity, entityID, userID,
                           core::ToJSON(*details)})
                   .Scan(found);
  if (e) return e;
  return found;
}

}  // namespace

std::string EncodeQueuedAudit(const AuditEvent& ev) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Field("at", ev.At ? micros(*ev.At) : int64_t{0});
  w.Field("userId", ev.UserID).Field("username", ev.Username).Field("action", ev.Action);
  w.Field("entity", ev.Entity).Field("entityId", ev.EntityID);
  if (ev.Details) {
    w.Key("details").BeginObject();
    for (const auto& [k, text] : *ev.Details) w.Key(k).Raw(text);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

Result<AuditEvent> DecodeQueuedAudit(std::string_view line) {
  auto v = core::ParseJSON(line);
  if (!v) return v.err();
  const json::object* o = v->if_object();
  if (!o) return Err::New("queued audit entry is not a JSON object");
  auto text = [&](std::string_view k, std::string& out) -> bool {
    const json::value* f = o->if_contains(k);
    if (!f || !f->is_string()) return false;
    out = std::string(f->get_string());
    return true;
  };
  AuditEvent ev;
  const json::value* at = o->if_contains("at");
  const json::value* uid = o->if_contains("userId");
  if (!at || !at->is_int64() || !uid || !uid->is_int64() || !text("username", ev.Username) ||
      !text("action", ev.Action) || !text("entity", ev.Entity) || !text("entityId", ev.EntityID))
    return Err::New("queued audit entry lacks a field");
  ev.At = core::WallTime(std::chrono::microseconds(at->get_int64()));
  ev.UserID = uid->get_int64();
  if (const json::value* d = o->if_contains("details")) {
    if (!d->is_object()) return Err::New("queued audit details are not an object");
    ev.Details.emplace();
    for (const auto& kv : d->get_object())
      ev.Details->emplace(std::string(kv.key()), core::ToJSON(kv.value()));
  }
  return ev;
}

AuditQueue::AuditQueue(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}

AuditQueue::~AuditQueue() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<AuditQueue>> AuditQueue::Open(const std::string& path, Limits limits) {
  std::unique_ptr<AuditQueue> q(new AuditQueue(path, limits));
  q->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (q->fd_ < 0) return Err::Wrap(osErr("open", path, errno), "open audit queue");
  if (::fchmod(q->fd_, 0600) != 0) return Err::Wrap(osErr("chmod", path, errno), "audit queue");
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(q->fd_, buf, sizeof buf, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::Wrap(osErr("read", path, errno), "open audit queue");
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl == start) continue;
    q->items_.push_back({data.substr(start, nl - start)});
    q->bytes_ += nl - start + 1;
  }
  if (start < data.size() && ::ftruncate(q->fd_, static_cast<off_t>(start)) != 0)
    return Err::Wrap(osErr("truncate", path, errno), "open audit queue");
  return q;
}

size_t AuditQueue::Waiting() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

kel::Err AuditQueue::keepLocked(const AuditEvent& ev) {
  std::string line = EncodeQueuedAudit(ev);
  if (items_.size() >= limits_.entries || bytes_ + line.size() + 1 > limits_.bytes)
    return Err::Newf("audit queue full: {} entries wait for the database", items_.size());
  line.push_back('\n');
  off_t end = ::lseek(fd_, 0, SEEK_END);
  kel::Err e = writeAll(fd_, line, path_);
  if (!e && ::fdatasync(fd_) != 0) e = osErr("sync", path_, errno);
  if (e) {
    // A partial line would break the next one.
    if (end >= 0) (void)::ftruncate(fd_, end);
    return Err::Wrap(e, "audit queue");
  }
  bytes_ += line.size();
  line.pop_back();
  items_.push_back({std::move(line)});
  return {};
}

void AuditQueue::waitLocked(std::unique_lock<std::mutex>& lk, const core::Context& ctx) {
  // Wakes for the line's news, for ctx's deadline, and now and then to see a cancel.
  core::SteadyTime until = std::chrono::steady_clock::now() + kLineCheck;
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  cv_.wait_until(lk, until);
}

void AuditQueue::keepLineLocked(const kel::Err& cause) {
  for (const std::shared_ptr<inLine>& e : line_) {
    if (kel::Err k = keepLocked(e->ev)) {
      e->state = inLine::State::Failed;
      e->err = Err::Join({cause, k});
    } else {
      e->state = inLine::State::Kept;
    }
  }
  line_.clear();
  cv_.notify_all();
}

kel::Err AuditQueue::Append(const core::Context& ctx, Q& q, AuditEvent ev,
                            const core::Clock& clock) {
  if (auto d = normaliseAuditDetails(ev.Details); !d) return d.err();
  std::unique_lock lk(mu_);
  if (!ev.At) {
    // Taken with the place in line, so the log's order and its times agree.
    core::WallTime at = std::chrono::floor<std::chrono::microseconds>(clock.Now());
    if (at < lastAt_) at = lastAt_;
    lastAt_ = at;
    ev.At = at;
  }
  if (!items_.empty()) {
    // Behind the waiting ones, so the log keeps the order the entries were made in.
    if (kel::Err e = keepLocked(ev)) return Err::Wrap(e, "audit: entries wait for the database");
    return {};
  }
  auto me = std::make_shared<inLine>();
  me->ev = std::move(ev);
  line_.push_back(me);
  auto outcome = [&me]() -> kel::Err {
    return me->state == inLine::State::Failed ? me->err : kel::Err();
  };
  for (;;) {
    if (me->state != inLine::State::Waiting) return outcome();
    if (!appending_ && line_.front() == me) break;
    // Whoever is with the database does not answer in this caller's time.
    if (ctx.Done()) {
      keepLineLocked(ctx.Err());
      continue;
    }
    waitLocked(lk, ctx);
  }
  appending_ = true;
  lk.unlock();
  kel::Err e = AppendAudit(ctx, q, me->ev, clock);
  lk.lock();
  appending_ = false;
  cv_.notify_all();
  // Already kept by a caller whose time ran out first: should this append have landed
  // after all, the drain finds it in the log and appends it once.
  if (me->state != inLine::State::Waiting) return outcome();
  if (e && unreachable(e)) {
    keepLineLocked(e);
    return outcome();
  }
  line_.pop_front();
  me->state = e ? inLine::State::Failed : inLine::State::Appended;
  me->err = e;
  return e;
}

void AuditQueue::setAside(const std::string& line) {
  const std::string side = path_ + ".bad";
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string data = line + "\n";
  if (!writeAll(fd, data, side)) (void)::fdatasync(fd);
  ::close(fd);
}

kel::Err AuditQueue::rewriteLocked() {
  std::string data;
  for (const pending& p : items_) {
    data += p.line;
    data.push_back('\n');
  }
  if (data.empty()) {
    if (::ftruncate(fd_, 0) != 0) return osErr("truncate", path_, errno);
    if (::fdatasync(fd_) != 0) return osErr("sync", path_, errno);
    return {};
  }
  auto fd = replaceFile(path_, data);
  if (!fd) return fd.err();
  ::close(fd_);
  fd_ = *fd;
  return {};
}

AuditQueue::Drained AuditQueue::Drain(const core::Context& ctx, Q& q) {
  std::lock_guard dl(drainMu_);
  Drained out;
  for (;;) {
    std::vector<std::string> round;
    {
      std::unique_lock lk(mu_);
      // An append still with the database may land an entry that was kept meanwhile;
      // only after it answered does the log say whether it holds that entry.
      while (appending_) {
        if (ctx.Done()) {
          out.err = ctx.Err();
          return out;
        }
        waitLocked(lk, ctx);
      }
      for (size_t i = 0; i < items_.size() && i < kDrainRound; ++i) round.push_back(items_[i].line);
    }
    if (round.empty()) return out;
    size_t done = 0;
    for (const std::string& line : round) {
      auto ev = DecodeQueuedAudit(line);
      if (ev) {
        auto there = alreadyAppended(ctx, q, *ev);
        if (!there) {
          out.err = there.err();
          break;
        }
        if (!*there) {
          if (kel::Err e = AppendAudit(ctx, q, *ev)) {
            out.err = e;
            if (unreachable(e)) break;
          } else {
            ++out.appended;
          }
        }
      }
      // An entry the database refuses (or a line Append never wrote) would stop every
      // one behind it: it goes to the side file for a person to look at.
      if (!ev || out.err) {
        setAside(line);
        ++out.setAside;
        out.err = {};
      }
      ++done;
    }
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < done; ++i) {
      bytes_ -= items_.front().line.size() + 1;
      items_.pop_front();
    }
    if (done > 0) {
      if (kel::Err e = rewriteLocked()) {
        // The entries are in the log; should they come back, they are recognised.
        out.err = Err::Wrap(e, "audit queue");
        return out;
      }
    }
    if (out.err) return out;
  }
}

}  // namespace kel::store
