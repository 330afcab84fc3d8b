// Planned switchover and automatic failback of a pair, role-change events, the write
// permission, and the pair's answers to the administration API.
#include <boost/json.hpp>

#include <fmt/format.h>

#include "internal/app/redundancy.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/httpc/httpc.hpp"

namespace kel::app {

using namespace std::chrono_literals;

namespace {

// Both lag limits are in bytes and inclusive: a copy exactly 16777216 bytes behind still passes
// Switchover, and one exactly 1048576 bytes behind still lets the failback timer run.
constexpr int64_t kMaxSwitchLag = 16 * 1024 * 1024;
constexpr int64_t kMaxFailbackLag = 1024 * 1024;
constexpr core::Duration kFailbackReady = 60s;
constexpr core::Duration kFailbackPause = 5min;
constexpr std::chrono::milliseconds kStepDown = 30s;
// Must stay longer than kReplayWait: the partner may spend up to 15 s waiting for replay, and its
// refusal has to arrive as an answer, not as a timed-out call that puts this server on hold.
constexpr core::Duration kTakeoverCall = 30s;
constexpr core::Duration kReplayWait = 15s;

void writeStatus(core::JsonWriter& w, const redundancy::Status& s) {
  w.Raw(redundancy::EncodeStatus(s));
}

}  // namespace

// --- Switchover ----------------------------------------------------------------------

Err pair::Switchover(const core::Context& ctx) const {
  pair& self = const_cast<pair&>(*this);
  // Only the Active can hand over, so any other role passes the request to the partner, which runs
  // the checks below itself.
  if (node_->Role() != redundancy::kActive) {
    auto r = node_->Call(ctx, "POST", "/peer/v1/switchover", "");
    if (!r) return r.err();
    return {};
  }
  std::optional<redundancy::Status> p = node_->Partner();
  if (!p) return Err::New("the partner server is not reachable");
  if (p->Role != redundancy::kStandby || !p->Healthy)
    return Err::Newf("server {} is not a healthy Standby", p->Server);
  if (!p->PlantReachable) return Err::Newf("server {} cannot reach any machine", p->Server);
  if (p->Version != d_.version)
    return Err::Newf("server {} runs version {}, this server {}: upgrade it first", p->Server,
                     p->Version, d_.version);
  pgha::Replication rep;
  // Queries the database now instead of using the cached repl_, which is only as recent as the
  // last replication check.
  if (Err e = d_.cl->ReplicationStatus(ctx, rep)) return e;
  if (!rep.Streaming || rep.LagBytes > kMaxSwitchLag)
    return Err::Newf("the database copy on {} is not up to date ({} bytes behind)", p->Server,
                     rep.LagBytes);
  bool clear = false;
  // Of two concurrent requests only one changes the flag from false to true; the other gets the
  // error. Success means the switch is requested, not finished, and from here writesAllowed()
  // returns false although the role is still Active.
  if (!wantSwitch_.compare_exchange_strong(clear, true))
    return Err::New("a switchover is already running");
  self.event("switchover", "Planned switchover to " + p->Server + " started.", "warning", true);
  return {};
}

// Runs the Active's side of the switch. The partner gets the current log position and must have
// replayed up to it before it takes over, so work that writes to the database has to be stopped
// before this call. A refusal leaves this server's role alone; noAnswer leaves the outcome open
// for holdTick to settle.
pair::handOverResult pair::handOver(const core::Context& ctx) {
  Result<std::string> lsn = d_.cl->CurrentLSN(ctx);
  if (!lsn) return {lsn.err(), false};
  std::string body;
  core::JsonWriter(body).BeginObject().Field("lsn", *lsn).EndObject();
  auto [cctx, cancel] = core::WithTimeout(ctx, kTakeoverCall);
  node_->HandingOver(true);
  Result<std::string> answer = node_->Call(cctx, "POST", "/peer/v1/takeover", body);
  // HandingOver stays on here, unlike on the refusal paths, because the partner may have taken
  // over and only the reply been lost.
  cancel();
  // No answer: the hold that follows waits for the partner's heartbeat, still handing over.
  if (!answer) return {answer.err(), true};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*answer, ec);
  if (ec) {
    node_->HandingOver(false);
    return {Err::New(ec.message()), false};
  }
  bool ok = false;
  std::string errText;
  // Anything but an object with a boolean "ok" of true counts as a refusal, so this server does
  // not step down on an unclear reply.
  if (const auto* o = v.if_object()) {
    if (const auto* x = o->if_contains("ok"); x && x->is_bool()) ok = x->get_bool();
    if (const auto* x = o->if_contains("error"); x && x->is_string()) errText = x->as_string();
  }
  if (!ok) {
    node_->HandingOver(false);
    return {Err::New(errText), false};
  }
  node_->StepDown(kStepDown);
  return {};
}

// Settles a takeover call that got no answer. A partner heard as Active after the call means the
// hand-over worked; one heard in another role, or silence beyond the failover time-out, means it
// failed. With a time-out of 3000 ms, a tick at exactly 3000 ms still waits and the next one gives
// up.
void pair::holdTick(loopState& ls) {
  auto endHold = [&] {
    ls.holding = false;
    holding_.store(false);
  };
  std::optional<redundancy::Observation> h = node_->Heard();
  // Heartbeats from before the call are ignored, since they would show the partner's old role and
  // end the hold too early.
  if (h && h->At > ls.holdCall) {
    endHold();
    if (h->Status.Role == redundancy::kActive) {
      node_->StepDown(kStepDown);
      ls.handedOver = true;
      return;
    }
  } else if (now() - ls.holdCall <= std::chrono::milliseconds(rc_.FailoverTimeoutMs)) {
    return;
  } else {
    endHold();
  }
  node_->HandingOver(false);
  event("switchover", "Planned switchover failed: " + ls.holdErr + ". This server stays Active.",
        "error", true);
}

// The caller keeps clock between calls: zero means the conditions are not met, otherwise it is
// when they began to hold. One failed check resets it, so the 60 s must be unbroken.
void pair::maybeFailback(const core::Context& ctx, core::WallTime& clock) {
  if (!rc_.AutoFailback || !rc_.Preferred) return;
  pgha::Replication rep;
  {
    std::lock_guard lk(mu_);
    rep = repl_;
  }
  if (!healthy_.load() || !plant_.load() || !rep.Streaming || rep.LagBytes > kMaxFailbackLag) {
    clock = {};
    return;
  }
  const core::WallTime t = now();
  if (clock == core::WallTime{}) {
    clock = t;
    return;
  }
  if (t - clock < kFailbackReady) return;
  // Set into the future before the call, so a refused request waits too: t - clock starts at minus
  // 5 minutes and must reach 60 s, which puts the next request at least 6 minutes after this one.
  clock = t + std::chrono::duration_cast<core::WallTime::duration>(kFailbackPause);
  log_.Info("asking the Active to hand back to the preferred server");
  auto r = node_->Call(ctx, "POST", "/peer/v1/switchover", "");
  if (!r) log_.Warn("automatic failback refused", {{"err", r.err()}});
}

void pair::roleChanged(const redundancy::Decision& d) {
  // How far behind the copy was that this server serves now, as its last check saw it.
  pgha::Replication rep;
  std::string repErr;
  {
    // The figures are copied and the lock released before event(), because mu_ also guards the
    // pending events and is not recursive.
    std::lock_guard lk(mu_);
    since_ = now();
    rep = repl_;
    repErr = replErr_;
  }
  if (d.Role == redundancy::kActive) {
    std::vector<core::Attr> attrs = {
        {"streaming", rep.Streaming}, {"lagBytes", rep.LagBytes}, {"lagMs", rep.LagMs}};
    if (!repErr.empty()) attrs.emplace_back("replicationError", repErr);
    event("takeover",
          fmt::format("Server {} is now Active (term {}): {}.", rc_.ServerName, d.Term, d.Reason),
          "warning", true, std::move(attrs));
  } else {
    event("standby",
          fmt::format("Server {} is now Standby (term {}): {}.", rc_.ServerName, d.Term, d.Reason),
          "warning", true);
  }
}

// During a planned switch or a hold the role can still be Active, so the role alone is not enough;
// a write accepted then could lie past the position sent to the partner and be missing there.
bool pair::writesAllowed() const {
  return node_->Role() == redundancy::kActive && !wantSwitch_.load() && !holding_.load();
}

// --- The takeover route ----------------------------------------------------------

void pair::takeover(api::Response& w, const api::Request& r, std::string_view body) {
  auto plain = [&](int status, std::string_view text) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(text);
    w.Write("\n");
  };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  std::string lsn;
  if (!ec) {
    if (const auto* o = v.if_object())
      if (const auto* x = o->if_contains("lsn"); x && x->is_string()) lsn = x->as_string();
  }
  if (ec || lsn.empty()) return plain(400, "bad request");
  // Refusals go out as JSON with "ok" false and a reason, which handOver on the other server turns
  // into its error text.
  auto reply = [&](bool ok, std::string_view err) {
    std::string out;
    core::JsonWriter j(out);
    j.BeginObject().Field("ok", ok);
    if (!ok) j.Field("error", err);
    j.EndObject();
    node_->Reply(w, r, out);
  };
  if (node_->Role() != redundancy::kStandby) return reply(false, "this server is not Standby");
  // Replay must reach the sender's position before TakeOver(), or this server could become Active
  // without the last transactions.
  if (Err e = d_.cl->WaitReplayed(r.ctx, lsn, kReplayWait)) return reply(false, e.Text());
  if (node_->TakeOver()) return reply(true, "");
  reply(false,
        "server " + rc_.ServerName + " cannot take over (database or machines not reachable)");
}

// --- The administration API's view ------------------------------------------------

std::vector<std::string> pair::PartnerOrigins() const {
  // URLs that do not parse are left out, so the result can be shorter than the configured list.
  // Paths are dropped.
  std::vector<std::string> out;
  for (const std::string& u : rc_.PartnerURLs) {
    httpc::URLParts p = httpc::ParseURL(u);
    if (!p.ok) continue;
    out.push_back(p.scheme + "://" + p.HostPort());
  }
  return out;
}

std::string pair::Status(const core::Context&) const {
  redundancy::NodeSnapshot snap = node_->Snapshot();
  // Kept apart from snap.Partner, which can still carry an old status: the partner may be listed
  // while partnerOk is false.
  const bool fresh = node_->Partner().has_value();
  std::vector<pairEvent> events;
  pgha::Replication rep;
  std::string repErr;
  core::WallTime since;
  {
    std::lock_guard lk(mu_);
    // Copied in reverse order of pending_, under the same lock as the replication figures, so the
    // JSON is built without holding mu_.
    events.assign(pending_.rbegin(), pending_.rend());
    rep = repl_;
    repErr = replErr_;
    since = since_;
  }
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("self");
  writeStatus(w, snap.Self);
  if (snap.Partner) {
    w.Key("partner");
    writeStatus(w, *snap.Partner);
  }
  w.Field("partnerOk", fresh).Key("links").BeginArray();
  for (const redundancy::LinkState& l : snap.Links) w.Raw(redundancy::EncodeLinkState(l));
  w.EndArray().Field("reason", snap.Reason).Key("replication");
  w.Raw(pgha::ReplicationJSON(rep));
  if (!repErr.empty()) w.Field("replicationError", repErr);
  w.Field("heartbeatMs", rc_.HeartbeatMs)
      .Field("failoverTimeoutMs", rc_.FailoverTimeoutMs)
      .Field("autoFailback", rc_.AutoFailback)
      .Field("warmStandby", rc_.WarmStandby)
      .Field("syncLink", rc_.PartnerURLs.size() > 1)
      .Field("roleSince", core::FormatTime(since))
      .Field("switching", wantSwitch_.load())
      .Key("events")
      .BeginArray();
  for (const pairEvent& e : events) {
    w.BeginObject()
        .Field("at", core::FormatTime(e.At))
        .Field("kind", e.Kind)
        .Field("text", e.Text)
        .Field("level", e.Level)
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

}  // namespace kel::app
