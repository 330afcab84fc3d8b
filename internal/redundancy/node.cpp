// The heartbeat node: rounds over every link in parallel, the decision under the node's
// lock with health asked outside it, the term stored before a new one takes effect, and
// the peer calls that try the sync link before the plant LAN.
#include "internal/redundancy/node.hpp"

#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::redundancy {
namespace {

constexpr std::string_view kHandingOver = "planned switchover: handing over";

using detail::unixMs;

httpc::ClientOptions peerOptions(std::chrono::milliseconds whole,
                                 std::chrono::milliseconds header) {
  httpc::ClientOptions o;
  o.timeout = whole;
  o.keepErrorBodies = true;
  o.direct = true;
  o.headerTimeout = header;
  return o;
}

}  // namespace

// Built on the first call and shared from then on by Call and Fetch; heartbeats go through the
// client in Settings instead, which has its own time limit.
httpc::Client& PeerClient() {
  static httpc::Client c(peerOptions(std::chrono::milliseconds(0), std::chrono::seconds(30)));
  return c;
}

// A link that was never heard has a default LastSeen and is written as the year 1 time, so the
// field is always present; error is left out when empty.
std::string EncodeLinkState(const LinkState& l) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("url", l.URL);
  w.Field("lastSeen", l.LastSeen == core::WallTime{} ? std::string("0001-01-01T00:00:00Z")
                                                     : core::FormatTime(l.LastSeen));
  if (!l.Error.empty()) w.Field("error", l.Error);
  w.EndObject();
  return out;
}

// A timeout of at least two heartbeats leaves room for one lost round: with a 1 s heartbeat, 1.5 s
// is refused and 2 s accepted. A term that can't be loaded also stops creation, since the node
// would otherwise start from a wrong one.
Result<std::unique_ptr<Node>> NewNode(Settings s) {
  if (s.Name.empty() || s.Links.empty() || s.Secret.size() < 32 || s.Heartbeat.count() <= 0 ||
      s.Timeout < 2 * s.Heartbeat)
    return Err::New(
        "redundancy: name, links, a 32-byte secret and timeout >= 2 heartbeats are required");
  if (!s.Healthy || !s.PlantReachable)
    return Err::New("redundancy: the health and plant checks are required");
  if (!s.Clock) s.Clock = &core::RealClock();
  // One heartbeat is the whole time limit of an exchange, so a dead link can't hold up a round for
  // many periods.
  if (!s.Client)
    s.Client =
        std::make_shared<httpc::Client>(peerOptions(s.Heartbeat, std::chrono::milliseconds(0)));
  auto term = s.Term.Load();
  if (!term) return term.err();
  return std::unique_ptr<Node>(new Node(std::move(s), *term));
}

// The node reports Standby with the stored term until its first decision. The other initialisers
// read s_, so it must stay declared ahead of those members.
Node::Node(Settings s, uint64_t term)
    : s_(std::move(s)),
      log_((s_.Log.Valid() ? s_.Log : core::DefaultLogger()).With({{"module", "redundancy"}})),
      clock_(*s_.Clock),
      m_(s_.Name, s_.Preferred, s_.Timeout, term, clock_.Now(), static_cast<int>(s_.Links.size()),
         s_.SingleLinkFailover),
      links_(s_.Links.size()),
      errs_(s_.Links.size()),
      last_{std::string(kStandby), term, false, "starting"} {}

Role Node::Role() const {
  std::lock_guard lk(mu_);
  return last_.Role;
}

// Both checks run before the lock is taken, so a slow one doesn't block the other methods. Role
// and term are read under one lock and belong to the same decision.
Status Node::self() const {
  const bool healthy = s_.Healthy();
  const bool plant = s_.PlantReachable();
  std::lock_guard lk(mu_);
  Status st;
  st.Server = s_.Name;
  st.Version = s_.Version;
  st.Role = last_.Role;
  st.Term = last_.Term;
  st.Healthy = healthy;
  st.PlantReachable = plant;
  st.Preferred = s_.Preferred;
  st.SentAt = unixMs(clock_.Now());
  return st;
}

// The caller must hold mu_. Heartbeats received from the partner count beside the replies on the
// links, so hearing it in either direction is evidence that it lives.
std::vector<Observation> Node::observationsLocked() const {
  std::vector<Observation> obs = links_;
  obs.push_back(inbound_);
  return obs;
}

// The first round runs at once. Later ones are planned on the steady clock from the previous due
// time, so neither wall clock changes nor the length of a round makes them drift.
void Node::Run(const core::Context& ctx) {
  const core::Duration period = s_.Heartbeat;
  core::SteadyTime next = clock_.Steady() + period;
  Round(ctx);
  while (!ctx.Done()) {
    const core::SteadyTime now = clock_.Steady();
    if (now < next) {
      if (!clock_.Sleep(ctx, next - now)) return;
      next += period;
    } else {
      // A round outlasted the period: one tick waited, the rest are not made up.
      while (next <= now) next += period;
    }
    if (ctx.Done()) return;
    Round(ctx);
  }
}

// The first link is handled on the calling thread and each other link on its own. All are joined
// before decide, so the decision sees the whole round and the references the tasks hold stay
// valid. The lock is taken only to store a result, not during the exchange.
void Node::Round(const core::Context& ctx) {
  const Status st = self();
  auto one = [&](size_t i) {
    auto r = exchange(ctx, *s_.Client, s_.Secret, s_.Links[i], clock_, st);
    std::lock_guard lk(mu_);
    // A failure records its text but keeps the link's last observation, which simply grows older.
    if (!r) {
      errs_[i] = r.err().Text();
      return;
    }
    errs_[i].clear();
    links_[i] = Observation{clock_.Now(), std::move(*r)};
  };
  std::vector<std::thread> tasks;
  for (size_t i = 1; i < s_.Links.size(); ++i) tasks.emplace_back(one, i);
  one(0);
  for (auto& t : tasks) t.join();
  decide();
}

void Node::decide() {
  const bool healthy = s_.Healthy();
  const bool plant = s_.PlantReachable();
  Decision d;
  {
    std::lock_guard lk(mu_);
    const core::WallTime now = clock_.Now();
    d = m_.Decide(now, observationsLocked(), healthy, plant);
    if (d.Term != last_.Term) {
      // The new term must be stored before last_ shows it. Say last_ has term 7 and the decision
      // brings 8: if the save fails, the manager is rebuilt at 7 and the node reports Standby at
      // 7, so the partner isn't told a term that a restart would forget.
      if (Err e = s_.Term.Save(d.Term)) {
        log_.Error("redundancy: cannot store term, staying Standby", {{"err", e}});
        m_ = Manager(s_.Name, s_.Preferred, s_.Timeout, last_.Term, now,
                     static_cast<int>(s_.Links.size()), s_.SingleLinkFailover);
        d = Decision{std::string(kStandby), last_.Term, last_.Role != kStandby,
                     "cannot store term"};
      }
    }
    if (d.Changed && d.Role == kStandby && handingOver_) d.Reason = kHandingOver;
    last_ = d;
  }
  // Announced after the lock is released, because OnChange may call methods such as Role or
  // Snapshot that take it.
  if (d.Changed) announce(d);
}

void Node::announce(const Decision& d) const {
  log_.Warn("redundancy: role changed", {{"role", d.Role}, {"term", d.Term}, {"reason", d.Reason}});
  if (s_.OnChange) s_.OnChange(d);
}

// self() takes the lock itself, so it must run before the lock here.
NodeSnapshot Node::Snapshot() const {
  NodeSnapshot snap;
  snap.Self = self();
  std::lock_guard lk(mu_);
  const Observation* best = nullptr;
  for (size_t i = 0; i < links_.size(); ++i) {
    snap.Links.push_back(LinkState{s_.Links[i], links_[i].At, errs_[i]});
    // The newest observation wins however old it is, so the snapshot still shows a partner that
    // has gone silent; Partner() instead asks the manager with the current time.
    if (links_[i].At != core::WallTime{} && (!best || links_[i].At > best->At)) best = &links_[i];
  }
  if (inbound_.At != core::WallTime{} && (!best || inbound_.At > best->At)) best = &inbound_;
  if (best) snap.Partner = best->Status;
  snap.Reason = last_.Reason;
  return snap;
}

std::optional<Status> Node::Partner() const {
  std::lock_guard lk(mu_);
  return m_.freshest(clock_.Now(), observationsLocked());
}

// Returns a copy, since the observations may change once the lock is released; empty if the
// partner was never heard.
std::optional<Observation> Node::Heard() const {
  std::lock_guard lk(mu_);
  const Observation* best = nullptr;
  for (const Observation& o : links_)
    if (o.At != core::WallTime{} && (!best || o.At > best->At)) best = &o;
  if (inbound_.At != core::WallTime{} && (!best || inbound_.At > best->At)) best = &inbound_;
  if (!best) return std::nullopt;
  return *best;
}

// Standby is published at once instead of waiting for the next round. Changed compares with last_
// before it is overwritten, so a node already in Standby announces nothing.
void Node::StepDown(std::chrono::milliseconds d) {
  Decision dec;
  {
    std::lock_guard lk(mu_);
    m_.StepDown(clock_.Now(), d);
    handingOver_ = false;
    dec = Decision{std::string(kStandby), m_.Term(), last_.Role != kStandby,
                   std::string(kHandingOver)};
    last_ = dec;
  }
  if (dec.Changed) announce(dec);
}

// The flag only changes the reason that decide gives for a change to Standby; it doesn't cause
// one.
void Node::HandingOver(bool on) {
  std::lock_guard lk(mu_);
  handingOver_ = on;
}

// The lock is released in between because decide takes it. The answer is the role actually
// reached, so it is false when, for example, the new term couldn't be stored.
bool Node::TakeOver() {
  {
    std::lock_guard lk(mu_);
    m_.TakeOver();
  }
  decide();
  std::lock_guard lk(mu_);
  return last_.Role == kActive;
}

// The callbacks hold this, so the node must outlive the returned handler.
api::Handler Node::Handler() {
  peerHandler h;
  h.secret = s_.Secret;
  h.name = s_.Name;
  h.now = [this] { return clock_.Now(); };
  h.self = [this] { return self(); };
  // Stamped with this server's time of arrival, not the partner's SentAt, so a difference between
  // their clocks doesn't alter its age.
  h.heard = [this](const Status& st) {
    std::lock_guard lk(mu_);
    inbound_ = Observation{clock_.Now(), st};
  };
  h.reject = [this](const Err& e) {
    log_.Warn("redundancy: partner heartbeat refused", {{"err", e}});
  };
  return [h = std::move(h)](api::Response& w, api::Request& r) { h.ServeHTTP(w, r); };
}

Result<std::string> Node::Authorize(const api::Request& r) const {
  return redundancy::Authorize(r, s_.Secret, clock_.Now());
}

void Node::Reply(api::Response& w, const api::Request& r, std::string_view body) const {
  redundancy::Reply(w, r, s_.Secret, clock_.Now(), body);
}

// Links are tried from last to first: with two, index 1 and then 0. The test before the decrement
// ends the unsigned loop at zero. NewNode requires at least one link, so a failure always has an
// error to return.
Result<std::string> Node::Call(const core::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view body) const {
  Err last;
  for (size_t i = s_.Links.size(); i-- > 0;) {
    auto r =
        redundancy::Call(ctx, PeerClient(), s_.Secret, s_.Links[i], clock_, method, path, body);
    if (r) return r;
    last = r.err();
  }
  return last;
}

Result<httpc::Response> Node::Fetch(const core::Context& ctx, std::string_view path,
                                    const BodySink& sink) const {
  Err last;
  for (size_t i = s_.Links.size(); i-- > 0;) {
    // Set before the sink runs, so even a first chunk that the sink rejects rules out another
    // link. A failure before any data moves on to the next one.
    bool fed = false;
    auto r = redundancy::Fetch(ctx, PeerClient(), s_.Secret, s_.Links[i], clock_, path,
                               [&](std::string_view data) {
                                 fed = true;
                                 return sink(data);
                               });
    // Once bytes reached the caller, another link would hand it the file a second time.
    if (r || fed) return r;
    last = r.err();
  }
  return last;
}

}  // namespace kel::redundancy
