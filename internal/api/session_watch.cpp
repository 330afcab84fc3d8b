// The session gate's outage state, the sign-outs kept until the database takes them, and
// the watch of the database's notices of ended sessions and changed accounts, which
// keeps what the server remembers true to changes made anywhere.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "internal/api/hub.hpp"
#include "internal/api/session_gate.hpp"
#include "internal/core/supervise.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::api {

namespace {

using std::chrono::seconds;

// A sign-out the database did not take is tried again this often, each try this long.
constexpr auto kSignOutRetry = seconds(2);
constexpr auto kSignOutLimit = seconds(5);
// While the database is away, it is asked this often, each time this long.
constexpr auto kProbeEvery = seconds(1);
constexpr auto kProbeLimit = seconds(2);
// The notices of ended sessions and changed accounts (see the migration that sends
// them), and how the watch keeps sure it hears them.
constexpr std::string_view kChannel = "tolvane_sessions";
constexpr auto kSyncEvery = seconds(1);
constexpr auto kSyncLimit = seconds(3);
constexpr auto kListenLimit = seconds(5);
// A database that refuses to listen (a standby's, in recovery) is asked less often.
constexpr auto kListenRetry = seconds(1);
constexpr auto kListenRetryMax = seconds(5);
// A session that ends this soon after its account's change ends as part of it.
constexpr auto kChangeWithEnd = seconds(2);

core::SteadyTime::rep steadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// One line a sign-out: the session id, its family's root, and the Unix second after
// which every cookie of it has expired.
std::string endedLine(const std::string& id, const std::string& root, core::WallTime until) {
  return id + ' ' + root + ' ' +
         std::to_string(std::chrono::duration_cast<seconds>(until.time_since_epoch()).count()) +
         '\n';
}

bool writeWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// --- The gate ------------------------------------------------------------------------

Server::Gate::Gate(SessionStore* s, const core::Clock& c, core::Logger l,
                   std::function<std::optional<core::SteadyTime>()> lastAnswer,
                   std::function<kel::Err(const core::Context&)> ping, std::string endedFile)
    : sessions(s),
      clock(c),
      log(std::move(l)),
      lastAnswer_(std::move(lastAnswer)),
      ping_(std::move(ping)),
      endedFile_(std::move(endedFile)) {
  std::tie(stopCtx_, stop_) = core::WithCancel(core::Context::Background());
  load();
}

Server::Gate::~Gate() {
  stop_();
  std::thread t, p;
  {
    std::lock_guard lk(mu_);
    if (wake_) wake_();
    t = std::move(task_);
    p = std::move(prober_);
  }
  if (t.joinable()) t.join();
  if (p.joinable()) p.join();
}

std::optional<core::SteadyTime> Server::Gate::lastAnswer() const {
  return lastAnswer_ ? lastAnswer_() : std::nullopt;
}

bool Server::Gate::stillAway() {
  if (!away_) return false;
  // Any statement the database answered since it went away ends the outage.
  if (auto a = lastAnswer(); a && a->time_since_epoch().count() > awaySince_.load()) {
    back();
    return false;
  }
  return true;
}

void Server::Gate::wentAway() {
  if (away_) return;
  awaySince_ = steadyNow();
  away_ = true;
  if (!ping_) return;
  std::lock_guard lk(mu_);
  if (probing_ || stopCtx_.Done()) return;
  if (prober_.joinable()) prober_.join();  // ended: it has nothing left to do
  probing_ = true;
  prober_ = std::thread([this] { core::Recover(log, "database probe", [this] { probe(); }); });
}

// Asks the database once a second while it is away; its first answer ends the outage,
// with no request waiting for it meanwhile.
void Server::Gate::probe() {
  while (away_ && clock.Sleep(stopCtx_, kProbeEvery)) {
    auto [c, cancel] = core::WithTimeout(stopCtx_, kProbeLimit);
    const kel::Err e = ping_(c);
    cancel();
    if (!e) back();
  }
  std::lock_guard lk(mu_);
  probing_ = false;
}

void Server::Gate::back() {
  if (!away_.exchange(false)) return;
  std::lock_guard lk(mu_);
  if (wake_) wake_();
}

bool Server::Gate::probeDue() {
  if (ping_) return false;
  const core::SteadyTime now = clock.Steady();
  std::lock_guard lk(probeMu_);
  if (probing || now - lastProbe_ < kProbeEvery) return false;
  probing = true;
  lastProbe_ = now;
  return true;
}

std::optional<SessionMemory::Entry> Server::Gate::recall(std::string_view id) {
  return memory.Recall(id, clock.Steady(), lastAnswer());
}

// --- Sign-outs waiting for the database ------------------------------------------------

void Server::Gate::load() {
  if (endedFile_.empty()) return;
  std::ifstream in(endedFile_);
  if (!in) return;
  const core::WallTime wallNow = clock.Now();
  const core::SteadyTime now = clock.Steady();
  std::string line;
  std::lock_guard lk(mu_);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, root;
    int64_t until = 0;
    // A damaged line is passed over; a time past 2100 is one (and would overflow).
    if (!(f >> id >> root >> until) || id.size() > 64 || root.size() > 64 || until <= 0 ||
        until > 4'102'444'800)
      continue;
    const core::WallTime u{seconds(until)};
    if (!(wallNow < u)) continue;
    // Applied before any session is admitted: refused from the first request on.
    memory.End(id, root == id ? std::string() : root, now + (u - wallNow), now);
    pending_.push_back({id, root, u});
    if (pending_.size() >= 4096) break;
  }
  if (!pending_.empty()) {
    log.Info("sign-outs not yet stored are refused and stored when the database answers",
             {{"sessions", static_cast<int64_t>(pending_.size())}});
    startLocked();
  }
}

void Server::Gate::writeLocked() {
  if (endedFile_.empty()) return;
  if (pending_.empty()) {
    if (::unlink(endedFile_.c_str()) != 0 && errno != ENOENT)
      log.Error("could not remove the file of sign-outs", {{"path", endedFile_}});
    return;
  }
  std::string text;
  for (const pendingEnd& p : pending_) text += endedLine(p.id, p.root, p.until);
  if (!writeWhole(endedFile_, text))
    log.Error("could not keep a sign-out in the data folder; it holds until a restart",
              {{"path", endedFile_}});
}

void Server::Gate::queueSignOut(const std::string& id, const std::string& root,
                                core::WallTime until) {
  std::lock_guard lk(mu_);
  if (std::none_of(pending_.begin(), pending_.end(),
                   [&](const pendingEnd& p) { return p.id == id; })) {
    pending_.push_back({id, root.empty() ? id : root, until});
    writeLocked();
  }
  if (running_) {
    if (wake_) wake_();
    return;
  }
  startLocked();
}

void Server::Gate::startLocked() {
  // A task that ended has nothing left to do but return.
  if (task_.joinable()) task_.join();
  running_ = true;
  task_ = std::thread([this] { core::Recover(log, "sign-out", [this] { signOuts(); }); });
}

Result<std::vector<std::string>> Server::Gate::deleteFamily(const core::Context& ctx,
                                                            const std::string& id) {
  auto [c, cancel] = core::WithTimeout(ctx, kSignOutLimit);
  Result<std::vector<std::string>> r = sessions->DeleteSessionFamily(c, id);
  cancel();
  if (r) memory.Deleted(id, *r, clock.Steady());
  return r;
}

void Server::Gate::signOuts() {
  for (;;) {
    std::vector<std::string> ids;
    {
      std::lock_guard lk(mu_);
      for (const pendingEnd& p : pending_) ids.push_back(p.id);
    }
    for (const std::string& id : ids) {
      if (!sessions || !deleteFamily(stopCtx_, id)) continue;
      std::lock_guard lk(mu_);
      std::erase_if(pending_, [&](const pendingEnd& p) { return p.id == id; });
      writeLocked();
    }
    core::Context wait;
    {
      std::lock_guard lk(mu_);
      if (pending_.empty() || stopCtx_.Done()) {
        running_ = false;
        return;
      }
      std::tie(wait, wake_) = core::WithCancel(stopCtx_);
    }
    clock.Sleep(wait, kSignOutRetry);
    std::lock_guard lk(mu_);
    wake_ = nullptr;
  }
}

std::shared_ptr<Server::Gate> Server::newGate(const ServerDeps& deps, const core::Clock& clock,
                                              const core::Logger& log) {
  std::function<std::optional<core::SteadyTime>()> lastAnswer;
  std::function<kel::Err(const core::Context&)> ping;
  // The pool keeps the steady clock's time, which only the real clock shares.
  if (deps.store && (!deps.clock || deps.clock == &core::RealClock())) {
    store::Store* st = deps.store;
    lastAnswer = [st] { return st->Pool().LastAnswer(); };
    ping = [st](const core::Context& ctx) { return st->Pool().Ping(ctx); };
  }
  std::string file;
  if (!deps.dataDir.empty()) file = deps.dataDir + "/signed-out-sessions";
  return std::make_shared<Gate>(deps.sessions, clock, log, std::move(lastAnswer), std::move(ping),
                                std::move(file));
}

// --- The watch -------------------------------------------------------------------------

std::function<void(const core::Context&)> Server::SessionWatch() {
  gate_->memory.ExpectHearing();
  return [this](const core::Context& ctx) { watchSessions(ctx); };
}

void Server::heardSessionNotices(const std::vector<store::Notification>& notes) {
  Gate& g = *gate_;
  const core::SteadyTime now = clock_->Steady();
  auto id = [](std::string_view t) -> std::optional<int64_t> {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  };
  // A change of an account first, then the ends of its sessions: one transaction's notices
  // come together, and a session that ends with its account's change ends as that.
  bool everything = false;
  for (const store::Notification& n : notes) {
    std::string_view p = n.payload;
    if (p.substr(0, 2) == "s ") continue;
    if (p.substr(0, 2) == "u ")
      if (std::optional<int64_t> uid = id(p.substr(2))) {
        g.memory.HeardAccountChange(*uid, now);
        if (hub_) hub_->RecheckUser(*uid);
        continue;
      }
    // Emptied tables, or a notice of a form this server does not know.
    everything = true;
  }
  for (const store::Notification& n : notes) {
    std::string_view p = n.payload;
    if (p.size() <= 2 || p.substr(0, 2) != "s ") continue;
    p.remove_prefix(2);
    const size_t sp = p.find(' ');
    const std::string sid(p.substr(0, sp));
    const std::optional<int64_t> uid =
        sp == std::string_view::npos ? std::nullopt : id(p.substr(sp + 1));
    g.memory.HeardSessionEnd(sid, now);
    const bool changed = uid && g.memory.AccountChangedSince(*uid, now - kChangeWithEnd);
    if (hub_) hub_->CloseSession(sid, changed ? "account changed" : "signed out");
  }
  if (everything) {
    g.memory.HeardEverything(now);
    if (hub_) hub_->RecheckAll(true);
  }
}

void Server::watchSessions(const core::Context& ctx) {
  if (!store_) return;
  Gate& g = *gate_;
  bool deaf = false;
  core::Duration retry = kListenRetry;
  while (!ctx.Done()) {
    // Whatever is remembered from before this moment was read while nothing was heard:
    // it is read again before it stands in for the database.
    const core::SteadyTime since = clock_->Steady();
    auto [lctx, cancel] = core::WithTimeout(ctx, kListenLimit);
    Result<std::unique_ptr<store::Listener>> l = store_->Pool().Listen(lctx, kChannel);
    cancel();
    if (!l) {
      if (!deaf)
        log_.Warn(
            "not hearing of session ends made elsewhere; remembered sessions do not "
            "stand in for the database meanwhile",
            {{"err", l.err()}});
      deaf = true;
      clock_->Sleep(ctx, retry);
      retry = std::min<core::Duration>(retry * 2, kListenRetryMax);
      continue;
    }
    retry = kListenRetry;
    g.memory.Listening(since);
    if (deaf) {
      log_.Info("hearing of session ends made elsewhere again");
      // What was not heard meanwhile may have ended a connection's session.
      if (hub_) hub_->RecheckAll();
    }
    deaf = false;
    core::SteadyTime nextSync = since;
    for (;;) {
      const core::SteadyTime now = clock_->Steady();
      if (now >= nextSync) {
        auto [sctx, scancel] = core::WithTimeout(ctx, kSyncLimit);
        Result<std::vector<store::Notification>> notes = (*l)->Sync(sctx);
        scancel();
        if (!notes) break;
        heardSessionNotices(*notes);
        g.memory.HeardUntil(now);
        nextSync = now + kSyncEvery;
        continue;
      }
      Result<std::vector<store::Notification>> notes = (*l)->Wait(ctx, nextSync - now);
      if (!notes) break;
      heardSessionNotices(*notes);
    }
    g.memory.Deaf();
    if (ctx.Done()) return;
    log_.Warn("lost the connection that hears of session ends made elsewhere");
    deaf = true;
  }
}

}  // namespace kel::api
