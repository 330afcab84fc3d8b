// One /ws connection. Threads: the reader is the session's own thread; the writer, the
// pump and the re-check run beside it; write commands, waiting async sends and the
// closing handshake run as counted tasks. Subscriptions are carried out on the pump,
// so that a batch taken under the old selection never follows the new "snap".
#include "internal/api/transport/wsclient.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/transport/websocket.hpp"
#include "internal/core/correlation.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/supervise.hpp"
#include "internal/live/live.hpp"
#include "internal/live/subscriber.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Turns incoming JSON texts into subscriptions, replies or write commands, and passes outgoing
// frames through one bounded queue, q_, that the writer empties onto the socket. run() starts the
// helper threads and then reads on the calling thread until a read fails; leaving it cancels ctx_,
// joins the threads and waits for the tasks. Subscription requests reach the pump as counters: the
// asker raises subAsked_, and the pump raises subDone_ once the snapshot has been offered to the
// queue. closing_ marks a closing handshake asked for, done_ the end of ctx_; the queue takes no
// frame after either.
constexpr std::string_view kBadMessage = "Messages must be JSON with \"v\":1";

// Runs f when the scope is left, also by an exception. f runs in a destructor, so it must not
// throw.
struct OnExit {
  std::function<void()> f;
  ~OnExit() { f(); }
};

// Builds the frame by hand, leaving "denied" out at zero. With type "snap", no values and denied 2
// the result is {"denied":2,"t":"snap","v":1,"vals":[]}.
std::string encodeValues(std::string_view type, const std::vector<const live::Value*>& vals,
                         int64_t denied) {
  std::string out;
  out.reserve(32 + vals.size() * 40);
  out += '{';
  if (denied > 0) {
    out += "\"denied\":";
    out += std::to_string(denied);
    out += ',';
  }
  out += "\"t\":";
  core::AppendJSONString(out, type);
  out += ",\"v\":1,\"vals\":[";
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i) out += ',';
    AppendValueTuple(out, *vals[i]);
  }
  out += "]}";
  return out;
}

// Missing or null params count as none. One value that is not a string fails the whole message,
// and out may by then hold the entries read before it.
bool readParams(JsonIn& in, std::map<std::string, std::string>& out) {
  const json::value* v = in.Get("params");
  if (!v || v->is_null()) return true;
  const json::object* o = v->if_object();
  if (!o) return false;
  for (const auto& [k, val] : *o) {
    const json::string* s = val.if_string();
    if (!s) return false;
    out[std::string(k)] = std::string(*s);
  }
  return true;
}

}  // namespace

// Type errors gather in the JsonIn and are looked at once, at the end. On false, out may be partly
// filled and must not be used.
bool decodeWsIn(std::string_view text, size_t maxBytes, wsIn& out) {
  Result<json::value> doc = core::ParseJSON(text, {64, maxBytes});
  if (!doc) return false;
  JsonIn in(&*doc);
  WriteRequest& w = out.write;
  in.Int("v", out.v)
      .Str("t", out.t)
      .Str("rid", out.rid)
      .IntList("ids", out.ids)
      .Str("pageId", w.pageId)
      .Str("componentId", w.componentId)
      .Str("actionId", w.actionId)
      .Int("tagId", w.tagId)
      .Str("op", w.op)
      .Str("confirmToken", w.confirmToken)
      .Str("reason", w.reason)
      .Str("password", w.password)
      .Bool("preview", w.preview)
      .Str("holdId", out.holdId);
  if (const json::value* v = in.Get("value"); v && !v->is_null()) w.value = core::ToJSON(*v);
  if (!readParams(in, w.params)) return false;
  // The write request carries the message's rid as well, so that its result can be matched to it.
  w.rid = out.rid;
  return !in.Failed() && out.v == 1;
}

// Members are initialised in the order the class declares them, not in the order listed here:
// session_ must be read for its ID and Remembered before admitted_ moves it away. conn is kept by
// reference and has to outlive the client's threads and tasks.
wsClient::wsClient(const HubDeps& deps, const core::Clock& clock, core::Logger log, std::string id_,
                   User user_, Session session_, bool remote_, WebSocket& conn,
                   std::unique_ptr<live::Subscriber> sub, core::Context ctx,
                   core::CancelFunc cancel)
    : id(std::move(id_)),
      user(std::move(user_)),
      session(session_.ID),
      remote(remote_),
      remembered_(session_.Remembered),
      admitted_(std::move(session_)),
      d_(deps),
      clock_(clock),
      log_(std::move(log)),
      conn_(conn),
      sub_(std::move(sub)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

wsClient::~wsClient() = default;

WritePrincipal wsClient::principal() const {
  return WritePrincipal{user.ID,   user.Username, user.Role == auth::kRoleAdmin,
                        user.Role, false,         remote};
}

void wsClient::closeSubscriber() { sub_.reset(); }

// --- Lifecycle -------------------------------------------------------------------------

void wsClient::ended() {
  // The flag is set without a lock, so each mutex is taken before notifying: a waiter that has
  // just tested done_ but not yet gone to sleep would otherwise miss the wake-up.
  done_ = true;
  {
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  }
  {
    std::lock_guard lk(smu_);
    scv_.notify_all();
  }
}

void wsClient::run() {
  core::DoneRegistration reg = ctx_.OnDone([this] { ended(); });
  std::vector<std::thread> threads;
  // The connection ends when the writer or the pump stops, unless a closing handshake
  // is under way (it ends the connection itself once the peer has answered).
  auto spawn = [&](const char* name, void (wsClient::*fn)(), bool endsConn) {
    threads.emplace_back([this, name, fn, endsConn] {
      bool faulted = core::Recover(log_, name, [this, fn] { (this->*fn)(); });
      // A fault ends the connection whichever thread it hits, while a plain return of the re-check
      // does not. Cancelling during a closing handshake would make the waiting Read drop the
      // socket before the peer's answer arrives.
      if (faulted || (endsConn && !closing_)) cancel_();
    });
  };
  // Covers each way out of run(), also a thread that fails to start. Cancelling comes first, since
  // the joins would otherwise wait for threads that are still blocked. Declared after threads, it
  // is destroyed before them, while the vector is still there.
  struct Joiner {
    wsClient* c;
    std::vector<std::thread>& threads;
    ~Joiner() {
      c->cancel_();
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
      c->endTasks();
    }
  } joiner{this, threads};
  spawn("ws writer", &wsClient::writer, true);
  spawn("ws pump", &wsClient::pump, true);
  spawn("ws recheck", &wsClient::recheck, false);
  reader();
}

// Returns false when endTasks() has begun or no thread can be had; fn then never runs, and the
// caller must undo whatever it counted for the task. The task is counted before its thread exists,
// so endTasks() cannot overlook one that is just starting.
bool wsClient::startTask(const char* name, std::function<void()> fn) {
  {
    std::lock_guard lk(tmu_);
    if (tasksEnded_) return false;
    ++tasks_;
  }
  // The detached thread holds a reference, so the client outlives the task's last use of its
  // members.
  auto self = shared_from_this();
  try {
    std::thread([self, name, fn = std::move(fn)] {
      core::Recover(self->log_, name, fn);
      std::lock_guard lk(self->tmu_);
      --self->tasks_;
      self->tcv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lk(tmu_);
    --tasks_;
    return false;
  }
  return true;
}

// Setting the flag under the lock shuts out new tasks before the count is awaited. A task must not
// call this: it would wait for itself.
void wsClient::endTasks() {
  std::unique_lock lk(tmu_);
  tasksEnded_ = true;
  tcv_.wait(lk, [this] { return tasks_ == 0; });
}

void wsClient::close(int code, std::string reason) {
  // The first caller wins; the code and reason of later calls are ignored.
  if (closing_.exchange(true)) return;
  {
    // Wakes the writer, which stops without sending what is still in q_.
    std::lock_guard lk(qmu_);
    qcv_.notify_all();
  }
  // Close blocks until the peer answers or the close time-out passes, so it runs as a task and not
  // on the caller's thread. Cancelling follows in either case, which ends the reader too.
  startTask("ws close", [this, code, reason = std::move(reason)] {
    (void)conn_.Close(code, reason);
    cancel_();
  });
}

// --- Outbound queue --------------------------------------------------------------------

bool wsClient::enqueue(Frame frame) {
  {
    std::lock_guard lk(qmu_);
    if (closing_ || done_) return false;
    if (q_.size() < d_.opts.queueFrames) {
      q_.push_back(std::move(frame));
      qcv_.notify_all();
      return true;
    }
  }
  // The queue is full: wait for the writer to make room, on the hub's clock.
  const core::SteadyTime deadline = clock_.Steady() + d_.opts.queueWait;
  // The deadline stays fixed over the rounds. With a queueWait of 2 s, a waiter woken after 0.5 s
  // that finds the place already taken again sleeps for at most the remaining 1.5 s.
  for (;;) {
    enum { Queued, Gone, Wait, TimedOut } what;
    auto [wctx, wcancel] = core::WithCancel(ctx_);
    uint64_t token = 0;
    core::Duration left{0};
    {
      std::lock_guard lk(qmu_);
      if (closing_ || done_) {
        what = Gone;
      } else if (q_.size() < d_.opts.queueFrames) {
        q_.push_back(std::move(frame));
        qcv_.notify_all();
        what = Queued;
      } else if (left = deadline - clock_.Steady(); left > core::Duration::zero()) {
        // Registered under the same lock that found the queue full, so the writer cannot make room
        // between the check and the registration without waking this waiter.
        token = ++waiterSeq_;
        roomWaiters_.emplace(token, wcancel);
        what = Wait;
      } else {
        what = TimedOut;
      }
    }
    if (what != Wait) {
      wcancel();
      if (what == Queued) return true;
      if (what == Gone) return false;
      break;
    }
    clock_.Sleep(wctx, left);
    {
      std::lock_guard lk(qmu_);
      // Needed after a sleep that ran out; when the writer did the waking, it has already taken
      // the entry and this does nothing.
      roomWaiters_.erase(token);
    }
    wcancel();
  }
  // close() locks qmu_ itself, so it may be called only with that lock released.
  close(1013, "too slow");
  return false;
}

// Does not wait for room on the caller's thread: a frame that finds the queue full is handed to a
// task that waits in enqueue(). Such tasks race for room, so overflowing frames have no fixed
// order.
void wsClient::enqueueAsync(Frame frame) {
  bool tooMany = false;
  {
    std::lock_guard lk(qmu_);
    if (closing_ || done_) return;
    if (q_.size() < d_.opts.queueFrames) {
      q_.push_back(std::move(frame));
      qcv_.notify_all();
      return;
    }
    // Bounds the waiting tasks: with asyncWaiters at 2 and two already waiting, the next frame
    // closes the connection instead.
    if (asyncWaiting_ >= d_.opts.asyncWaiters)
      tooMany = true;
    else
      ++asyncWaiting_;
  }
  if (tooMany) {
    close(1013, "too slow");
    return;
  }
  // Gives the waiting place back, either at the end of the task or below when the task could not
  // be started.
  auto done = [this] {
    std::lock_guard lk(qmu_);
    --asyncWaiting_;
  };
  if (!startTask("ws send", [this, frame = std::move(frame), done] {
        enqueue(frame);
        done();
      }))
    done();
}

void wsClient::writer() {
  for (;;) {
    Frame f;
    std::map<uint64_t, core::CancelFunc> waiters;
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [this] { return !q_.empty() || closing_ || done_; });
      // Tested before the queue, so frames still queued are left behind once the connection is
      // ending.
      if (closing_ || done_) return;
      f = std::move(q_.front());
      q_.pop_front();
      // Takes all the waiters, though only one place became free: those that find it taken
      // register again with a new token.
      waiters.swap(roomWaiters_);
    }
    for (auto& [token, wake] : waiters) wake();
    // Blocks until the frame is written or fails, which is how a slow peer lets q_ fill up. An
    // error ends the writer, and with it the connection.
    if (kel::Err err = conn_.WriteText(*f, d_.opts.writeTimeout)) return;
  }
}

bool wsClient::watches(const std::vector<int64_t>& ids) const {
  // Only tags the access view allowed: a banner can name a tag's path.
  std::lock_guard lk(smu_);
  for (int64_t id : ids)
    if (allowed_.contains(id)) return true;
  return false;
}

// --- Subscription and the value pump ---------------------------------------------------

void wsClient::subscribe(std::vector<int64_t> ids) {
  // Ids beyond the limit are cut off silently and do not count as denied.
  if (ids.size() > d_.opts.maxIDs) ids.resize(d_.opts.maxIDs);
  core::CancelFunc wake;
  uint64_t seq;
  {
    std::lock_guard lk(smu_);
    ids_ = std::move(ids);
    // This request's number. Once subDone_ reaches it, a snapshot for these ids or for a newer
    // request has been handled.
    seq = ++subAsked_;
    wake = wake_;
  }
  // Empty while the pump is not inside wakeable(); the pump then finds the raised counter by
  // itself.
  if (wake) wake();
  std::unique_lock lk(smu_);
  // Holds the reader back, so the client's next message is handled after this snapshot. pumpGone_
  // and done_ release it when no snapshot will come.
  scv_.wait(lk, [&] { return subDone_ >= seq || pumpGone_ || done_; });
}

// Asks for a new snapshot of the same ids, so that the access rights are read afresh. Unlike
// subscribe() it does not wait, and it does nothing before the first subscription.
void wsClient::resubscribe() {
  core::CancelFunc wake;
  {
    std::lock_guard lk(smu_);
    if (!ids_) return;
    ++subAsked_;
    wake = wake_;
  }
  if (wake) wake();
}

// Runs f with a context that a new subscription request cancels. False means that a request was
// already pending and f was not run; true does not tell whether f was cut short.
bool wsClient::wakeable(const std::function<void(const core::Context&)>& f) {
  auto [c, cancel] = core::WithCancel(ctx_);
  {
    std::lock_guard lk(smu_);
    // Checked and stored under one lock: a request comes either before, and is seen here, or
    // after, and finds wake_ to call.
    if (subAsked_ > subDone_) {
      cancel();
      return false;
    }
    wake_ = cancel;
  }
  f(c);
  {
    std::lock_guard lk(smu_);
    wake_ = nullptr;
  }
  cancel();
  return true;
}

bool wsClient::subscribeNow() {
  std::vector<int64_t> ids;
  uint64_t seq;
  {
    std::lock_guard lk(smu_);
    ids = ids_ ? *ids_ : std::vector<int64_t>{};
    // Read together with the ids. If request 4 arrives while 3 is being carried out, subDone_
    // becomes 3 and the pump goes round again.
    seq = subAsked_;
  }
  WritePrincipal p = principal();
  // The selection is looked up as for a local client, so it does not depend on where the user
  // connects from.
  p.Remote = false;
  TagAccess& access = d_.access ? *d_.access : PermissiveTagAccess();
  std::shared_ptr<const TagSet> allowed = access.AllowedTags(p);
  std::vector<int64_t> keep;
  // A null set means that no tag is restricted.
  if (!allowed) {
    keep = ids;
  } else {
    keep.reserve(ids.size());
    for (int64_t id : ids)
      if (allowed->contains(id)) keep.push_back(id);
  }
  const int64_t denied = static_cast<int64_t>(ids.size() - keep.size());

  live::Filter f;
  // An empty list would select the whole plant: id 0 belongs to no tag.
  f.Tags = keep.empty() ? std::vector<int64_t>{0} : keep;
  live::Snapshot snap = sub_->Replace(f);
  std::vector<const live::Value*> vals;
  vals.reserve(snap.Values.size());
  // The pointers lead into snap.Values, which must stay unchanged until the frame is encoded.
  for (const live::Value& v : snap.Values) vals.push_back(&v);
  std::sort(vals.begin(), vals.end(),
            [](const live::Value* a, const live::Value* b) { return a->TagID < b->TagID; });
  bool ok = enqueue(std::make_shared<const std::string>(encodeValues("snap", vals, denied)));
  {
    std::lock_guard lk(smu_);
    // Raised after the frame was offered to the queue, so subscribe() returns with the snapshot
    // ahead of later replies. It is raised even when the frame was refused, or the reader would go
    // on waiting.
    subDone_ = std::max(subDone_, seq);
    allowed_ = TagSet(keep.begin(), keep.end());
    scv_.notify_all();
  }
  if (!ok) return false;

  // Tells the client of failed releases on the tags it now sees, after the snapshot and without
  // holding up the pump.
  if (d_.writes && !keep.empty()) {
    TagSet kept(keep.begin(), keep.end());
    for (const ReleaseFailure& rf : d_.writes->ReleaseFailures()) {
      if (!kept.contains(rf.tagId)) continue;
      Reply b("banner");
      b.Str("level", "error").Str("text", rf.text).Ints("tagIds", {rf.tagId});
      enqueueAsync(std::make_shared<const std::string>(b.Encode()));
    }
  }
  return true;
}

void wsClient::pump() {
  // Releases a reader waiting in subscribe() however the pump ends, also by an exception.
  struct Gone {
    wsClient* c;
    ~Gone() {
      std::lock_guard lk(c->smu_);
      c->pumpGone_ = true;
      c->scv_.notify_all();
    }
  } gone{this};

  // Empty until the first "chg", which therefore goes out without delay.
  std::optional<core::SteadyTime> lastChg;
  std::vector<const live::Value*> vals;
  for (;;) {
    if (done_ || closing_) return;
    bool asked;
    {
      std::lock_guard lk(smu_);
      asked = subAsked_ > subDone_;
    }
    if (asked) {
      if (!subscribeNow()) return;
      continue;
    }
    // At most one "chg" per interval; what changes meanwhile waits in the subscriber,
    // so the next frame carries the newest values.
    if (lastChg) {
      // With chgEvery at 250 ms and the last frame 100 ms ago, 150 ms are left to wait.
      core::Duration left = *lastChg + d_.opts.chgEvery - clock_.Steady();
      if (left > core::Duration::zero()) {
        wakeable([&](const core::Context& c) { clock_.Sleep(c, left); });
        // Starts again from the top, since the sleep may have been cut short by a request, which
        // goes first.
        continue;
      }
    }
    std::optional<Result<std::vector<live::Message>>> batch;
    if (!wakeable([&](const core::Context& c) { batch.emplace(sub_->Next(c)); })) continue;
    if (!batch || !*batch) continue;
    vals.clear();
    // The pointers lead into batch, which lives until the frame is encoded. Messages without a
    // value are skipped.
    for (const live::Message& m : **batch)
      if (const live::Value* v = m.Value()) vals.push_back(v);
    if (vals.empty()) continue;
    if (!enqueue(std::make_shared<const std::string>(encodeValues("chg", vals, 0)))) return;
    lastChg = clock_.Steady();
  }
}

// --- Session re-check ------------------------------------------------------------------

void wsClient::recheckNow() {
  // Outside the sleep there is nothing to wake, so a mark is left that cuts the next sleep short.
  // Several requests may merge into one check.
  std::lock_guard lk(rmu_);
  if (recheckWake_)
    recheckWake_();
  else
    recheckAsked_ = true;
}

void wsClient::recheck() {
  // Ending here leaves the connection open, as this thread was started with endsConn false.
  if (!d_.server) return;
  Session known = admitted_;
  User knownUser = user;
  // A remembered session starts unconfirmed, so its first wait is the shorter of the two kinds of
  // interval only if recheckRetry is set below recheckEvery.
  bool confirmed = !remembered_;
  // An end or change heard between the upgrade's read and this connection's registration.
  if (d_.server->heardOfSince(known)) recheckNow();
  for (;;) {
    // The result is cut to the time the account has left: with 20 s of access left and a wait of
    // 60 s it becomes 20 s, and with access already over, zero.
    core::Duration wait = confirmed ? d_.opts.recheckEvery : d_.opts.recheckRetry;
    // A support account's access ends at its time, not at the next re-check.
    if (knownUser.AccessUntil)
      wait = std::clamp(*knownUser.AccessUntil - clock_.Now(), core::Duration::zero(), wait);
    core::Context sleep;
    {
      std::lock_guard lk(rmu_);
      std::tie(sleep, recheckWake_) = core::WithCancel(ctx_);
      // Honours a request made while the last check was running or before the first sleep.
      if (recheckAsked_) recheckWake_();
      recheckAsked_ = false;
    }
    clock_.Sleep(sleep, wait);
    {
      std::lock_guard lk(rmu_);
      recheckWake_ = nullptr;
    }
    // Tells the end of the connection from a sleep that recheckNow() cut short.
    if (ctx_.Done()) return;
    // The one rule on the session as the database has it, or while it does not answer
    // as this server last verified it: a session it no longer admits ends here either way.
    Server::Recheck rc =
        d_.server->recheckSession(ctx_, known, knownUser, user, "/ws", d_.opts.recheckRetry);
    // Not vouched for while the database is away: the client comes back when it answers.
    if (rc.code == "DATABASE_UNAVAILABLE") return close(1013, "database unavailable");
    // An empty code means the session is still admitted.
    if (!rc.code.empty())
      return close(1008, rc.accountChanged ? "account changed" : "session ended");
    confirmed = rc.confirmed;
    // The next round checks against what this one verified, not against the state at the upgrade.
    known = std::move(rc.session);
    knownUser = std::move(rc.user);
  }
}

// --- Reader and commands ---------------------------------------------------------------

void wsClient::reader() {
  // Keeps reader() from returning while commands run, so run() does not begin its own cancelling
  // and joining before they are done.
  struct WaitCommands {
    wsClient* c;
    ~WaitCommands() {
      std::unique_lock lk(c->cmu_);
      c->ccv_.wait(lk, [this] { return c->commands_ == 0; });
    }
  } waitCommands{this};
  for (;;) {
    Result<WsMessage> m = conn_.Read(ctx_, d_.opts.readTimeout);
    // Any failed read ends the session: a close frame, a time-out, a message over the limit or the
    // end of ctx_.
    if (!m) return;
    handle(m->data);
  }
}

void wsClient::send(Reply r) {
  // A reply with a code gets an id to trace it by: its rid, else its holdId, else a new one. Only
  // the last case is logged here, as the client has no id of its own to quote.
  if (!r.Text("code").empty() && !r.Has("correlationId")) {
    std::string cid(r.Text("rid"));
    if (cid.empty()) cid = r.Text("holdId");
    if (cid.empty()) {
      cid = core::NewCorrelationID();
      log_.Info("websocket error", {{"code", r.Text("code")},
                                    {"message", r.Text("message")},
                                    {"user", user.Username},
                                    {"correlationId", cid}});
    }
    r.Str("correlationId", cid);
  }
  r.DropEmpty();
  enqueue(std::make_shared<const std::string>(r.Encode()));
}

void wsClient::handle(std::string_view text) {
  wsIn in;
  if (!decodeWsIn(text, d_.opts.maxMessage + 1, in)) {
    // A malformed message is answered and the connection goes on.
    send(std::move(Reply("error").Str("code", "BAD_REQUEST").Str("message", kBadMessage)));
    return;
  }
  if (in.t == "sub") return subscribe(std::move(in.ids));
  if (in.t == "ping") return send(Reply("pong"));
  if (in.t == "momentary.heartbeat") {
    // Without a write service no hold can exist.
    HoldState hs{in.holdId, "released", {}, {}};
    // Runs on the reader's thread and takes no command slot, so a heartbeat is not refused while
    // the slots are full.
    if (d_.writes) hs = d_.writes->Heartbeat(principal(), in.holdId);
    Reply r("momentary.state");
    r.Str("for", "heartbeat").Str("holdId", in.holdId).Str("state", hs.state);
    return send(std::move(r));
  }
  if (in.t == "write" || in.t == "write.prepare" || in.t == "momentary.press" ||
      in.t == "momentary.release")
    return startCommand(std::move(in));
  send(std::move(
      Reply("error").Str("code", "BAD_REQUEST").Str("message", "Unknown message type " + in.t)));
}

void wsClient::startCommand(wsIn in) {
  if (!d_.writes) {
    send(std::move(Reply("error").Str("rid", in.rid).Str("code", "WRITES_DISABLED")));
    return;
  }
  bool full;
  {
    std::lock_guard lk(cmu_);
    // Checked and counted under one lock. With commandSlots at 4 and four commands running, the
    // fifth is answered RATE_LIMITED and not queued.
    full = commands_ >= d_.opts.commandSlots;
    if (!full) ++commands_;
  }
  if (full) {
    Reply r("write.result");
    r.Str("rid", in.rid).Bool("ok", false).Str("code", "RATE_LIMITED");
    r.Str("message", "Too many commands at once.");
    return send(std::move(r));
  }
  // Has to run exactly once for each slot taken: through OnExit in the task, also when the command
  // throws, or below when no task was started.
  auto release = [this] {
    std::lock_guard lk(cmu_);
    --commands_;
    ccv_.notify_all();
  };
  WritePrincipal p = principal();
  if (!startTask("ws command", [this, in = std::move(in), p, release] {
        OnExit freeSlot{release};
        command(in, p);
      }))
    release();
}

void wsClient::command(const wsIn& in, const WritePrincipal& p) {
  // A write that has started is carried through when the connection closes.
  core::Context ctx = core::WithoutCancel(ctx_);
  // A press or release without a rid is traced by its hold.
  ctx = core::WithCorrelation(ctx, !in.rid.empty() ? in.rid : in.holdId);
  WriteService& ws = *d_.writes;
  if (in.t == "write") {
    WriteResult res = ws.Execute(ctx, p, in.write);
    Reply r("write.result");
    r.Str("rid", res.rid).Bool("ok", res.ok).Str("code", res.code).Str("message", res.message);
    r.Val("readBack", res.readBack).Int("latencyMs", res.latencyMs);
    return send(std::move(r));
  }
  if (in.t == "write.prepare") {
    WritePreparation res = ws.Prepare(ctx, p, in.write);
    Reply r("write.prepared");
    r.Str("rid", res.rid).Bool("ok", res.ok).Str("code", res.code).Str("message", res.message);
    r.Str("confirmToken", res.confirmToken).Str("confirm", res.confirm).Str("unit", res.unit);
    r.Str("machine", res.machine).Str("tag", res.tag).Str("description", res.description);
    r.Str("label", res.label).Val("current", res.current).Val("new", res.next);
    return send(std::move(r));
  }
  HoldState hs;
  std::string_view what;
  if (in.t == "momentary.press") {
    const WriteRequest& w = in.write;
    // Filled by position, so the order here must follow the fields of PressRequest.
    PressRequest pr{in.holdId, w.pageId,       w.componentId, w.actionId, w.tagId,
                    w.params,  w.confirmToken, w.reason,      w.password, w.preview};
    hs = ws.Press(ctx, id, p, pr);
    what = "press";
  } else {
    // Only a release is left here, since handle() lets just four message types through to the
    // commands.
    hs = ws.Release(ctx, in.holdId, p);
    what = "release";
  }
  Reply r("momentary.state");
  r.Str("for", what).Str("holdId", hs.holdId.empty() ? in.holdId : hs.holdId);
  r.Str("state", hs.state).Str("code", hs.code).Str("message", hs.message);
  send(std::move(r));
}

}  // namespace kel::api
