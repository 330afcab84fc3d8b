// What every kind of write shares: the operator's code and sentence for any error, the
// rate windows, the audit trail and the signature entry.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/random.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace detail {

namespace {

// Runs at compile time for the static_assert below. Row i of each table must carry the enum id
// whose number is i, so a row inserted or moved out of step stops the build.
constexpr bool tableInOrder() {
  for (size_t i = 0; i < std::size(kCodes); ++i)
    if (static_cast<size_t>(kCodes[i].id) != i) return false;
  for (size_t i = 0; i < std::size(kActions); ++i)
    if (static_cast<size_t>(kActions[i].id) != i) return false;
  return true;
}
static_assert(tableInOrder(), "kCodes and kActions follow the order of their enums");

}  // namespace

// The code comes from the message table, but the sentence is the caller's. The result wraps a
// core::Error, so codeMessage hands both back unchanged; field names the input that the refusal
// belongs to.
kel::Err RefuseField(Msg m, std::string field, std::string message, std::string details) {
  return kel::Err::Of(core::Error(std::string(Of(m).code), std::move(message), std::move(field),
                                  std::move(details)));
}

// The order of the tests decides what the operator reads: a core::Error speaks for itself, a
// driver error with a known code keeps that code, and what is left gets a general sentence without
// its own text.
std::pair<std::string, std::string> codeMessage(const kel::Err& err) {
  if (const core::Error* e = kel::As<core::Error>(err)) return {e->Code, e->Message};
  // A driver error with the unknown code falls through, so "UNKNOWN"/"Closed." ends as INTERNAL
  // with the general sentence.
  if (const driver::Error* e = kel::As<driver::Error>(err); e && e->Code != driver::kCodeUnknown)
    return {e->Code, deviceMessage(err)};
  if (kel::Is(err, core::Canceled()) || kel::Is(err, core::DeadlineExceeded()))
    return {std::string(Of(Msg::Timeout).code), Text(Msg::Timeout)};
  return {std::string(Of(Msg::Internal).code), Text(Msg::Internal)};
}

// Takes the driver's own sentence without the text that wrapping added, and the full error text
// when no driver error is found.
std::string deviceMessage(const kel::Err& err) {
  if (const driver::Error* e = kel::As<driver::Error>(err)) return e->Message;
  return err.Text();
}

// 16 random bytes become 32 hex digits. Prepare uses the result as a map key without looking for
// an existing entry, which rests on 128 random bits not repeating.
std::string randomID() {
  unsigned char b[16];
  // A token must never be guessable: without a secure source there is no token.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  return core::HexEncode(b, sizeof b);
}

// The unknown outcome is tested first, because "rejected" would claim that nothing changed on the
// machine. A code that matches neither test, such as RATE_LIMITED, counts as rejected.
std::string_view failedAction(std::string_view code) {
  if (outcomeUnknown(code)) return Of(Action::WriteUnknown).name;
  if (code == Of(Msg::Overwritten).code) return Of(Action::WriteOverwritten).name;
  return Of(Action::WriteRejected).name;
}

// Returns a view of the argument or of a literal, so the result must not outlive the string passed
// in.
std::string_view orOK(std::string_view code) { return code.empty() ? "OK" : code; }

std::string jsonOf(const Any& a) {
  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, a);
  return out;
}

// Details values are JSON texts, so plain text has to pass through here to be quoted and escaped:
// anna is stored with its quotes, and audit takes them off again for its log line.
std::string jsonText(std::string_view s) {
  std::string out;
  core::JsonWriter(out).String(s);
  return out;
}

// JSON is tested first, because its text is in a.json and not in a.v. A value of no known kind,
// such as an absent one, gives "<nil>".
std::string fmtValue(const Any& a) {
  if (a.IsJSON()) return a.json;
  const decode::Value& v = a.v;
  if (v.IsBool()) return v.Bool() ? "ON" : "OFF";
  if (v.IsInt()) return std::to_string(v.Int());
  if (v.IsUint()) return std::to_string(v.Uint());
  if (v.IsFloat()) return core::FormatFloatV(v.Float());
  if (v.IsString()) return std::string(v.String());
  return "<nil>";
}

// Picks the rate window in execute: a set to false or 0.0 counts in stopRate_, so it can still
// pass when ordinary writes have filled the tag's window.
bool isStop(std::string_view op, const Any& value) {
  if (op != "set" || value.IsJSON()) return false;
  return (value.v.IsBool() && !value.v.Bool()) || (value.v.IsFloat() && value.v.Float() == 0);
}

// True means the error proves that nothing reached the machine. False means only that there is no
// such proof: a driver error or an unlisted code lands there too.
bool neverSent(const kel::Err& err) {
  const core::Error* e = kel::As<core::Error>(err);
  if (!e) return false;
  static constexpr std::string_view kNever[] = {"QUEUE_FULL",      "OUT_OF_RANGE",
                                                "RATE_LIMITED",    "WRITE_NOT_SENT",
                                                "MACHINE_OFFLINE", "WRITES_DISABLED"};
  return std::ranges::find(kNever, std::string_view(e->Code)) != std::end(kNever);
}

// --- signal -------------------------------------------------------------------------

bool signal::add(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // False means that fn was neither kept nor called, so the caller must act on the raised signal
  // itself. Testing the flag under the lock that raise takes leaves no gap in which fn could be
  // lost.
  if (raised_) return false;
  wake_.push_back(std::move(fn));
  return true;
}

// A second call returns early, so each callback runs at most once.
void signal::raise() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    if (raised_) return;
    raised_ = true;
    wake.swap(wake_);
  }
  // Called after the lock is released: a callback that asks this same signal for raised() or add()
  // would otherwise block on mu_.
  for (auto& fn : wake) fn();
}

bool signal::raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

bool signal::wait(const core::Context& ctx) {
  // The child context ends with the caller's ctx or when raise runs the stored cancel, so one wait
  // covers both.
  auto [c, cancel] = core::WithCancel(ctx);
  // If add refuses, the signal is already up, nobody would call cancel, and waiting could last
  // until ctx ends.
  if (add(cancel)) c.Wait();
  cancel();
  // The answer comes from the flag and not from what ended the wait, so a raise that arrives
  // together with a cancelled ctx still counts.
  return raised();
}

// Like wait, but bounded by d on the given clock. False covers both a wait that ran out and a ctx
// that ended; a caller who must tell them apart has to ask ctx.
bool signal::waitFor(const core::Context& ctx, const core::Clock& clock, core::Duration d) {
  auto [c, cancel] = core::WithCancel(ctx);
  if (add(cancel)) clock.Sleep(c, d);
  cancel();
  return raised();
}

}  // namespace detail

// --- Rates --------------------------------------------------------------------------

bool Service::window::allow(core::WallTime now, int limit) {
  // The window slides. With a limit of 2 and writes at 0 ms and 500 ms, a third at 900 ms is
  // refused, and one at 1000 ms passes because the first is then exactly 1 s old and dropped. A
  // refused try adds no time.
  const core::WallTime cut = now - std::chrono::seconds(1);
  std::erase_if(times, [&](core::WallTime t) { return t <= cut; });
  if (static_cast<int64_t>(times.size()) >= limit) return false;
  times.push_back(now);
  return true;
}

kel::Err Service::rate(int64_t userID, int64_t tagID, bool stop) {
  std::lock_guard lk(mu_);
  const core::WallTime now = clock_.Now();
  window& user = userRate_[userID];
  // Stop writes have their own window per tag, but they still take a slot of the user's window.
  window& tag = (stop ? stopRate_ : tagRate_)[tagID];
  // Tried on copies first, so a refusal counts in neither window.
  window u = user, t = tag;
  if (!u.allow(now, cfg_.MaxPerUserPerSec) || !t.allow(now, cfg_.MaxPerTagPerSec))
    return detail::Refuse(detail::Msg::RateLimited);
  // Same instant, same limits and still under the lock, so these calls must succeed as they did on
  // the copies, and their results need no test.
  user.allow(now, cfg_.MaxPerUserPerSec);
  tag.allow(now, cfg_.MaxPerTagPerSec);
  return {};
}

// Limits the audit entries for rate refusals to one per user and second. The time moves only when
// the answer is true, so a steady stream of refusals still leaves an entry each second.
bool Service::shouldAuditRate(int64_t userID) {
  std::lock_guard lk(mu_);
  const core::WallTime now = clock_.Now();
  auto it = lastRateAu_.find(userID);
  if (it != lastRateAu_.end() && now - it->second < std::chrono::seconds(1)) return false;
  lastRateAu_[userID] = now;
  return true;
}

// --- Audit --------------------------------------------------------------------------

kel::Err Service::auditErr(const core::Context& ctx, std::string_view action,
                           std::string_view entity, std::string_view entityID, const User& u,
                           Details details) const {
  // A missing store is an error and not a silent success, which is what makes recordSignature
  // refuse when auditing is not set up.
  if (!d_.Audit) return kel::Err::New("audit: no audit store");
  // The entry outlives a caller who gives up, but not by more than 5 s.
  auto [actx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(5));
  store::AuditEvent ev{u.ID,
                       u.Username,
                       std::string(action),
                       std::string(entity),
                       std::string(entityID),
                       std::move(details)};
  kel::Err err = d_.Audit(actx, ev);
  cancel();
  return err;
}

void Service::audit(const core::Context& ctx, std::string_view action, std::string_view entity,
                    std::string_view entityID, const User& u, Details details) const {
  // The line is all that is left of an entry nothing could keep: it says what was done.
  auto field = [&details](std::string_view k) {
    auto it = details.find(k);
    std::string v = it == details.end() ? std::string() : it->second;
    // A JSON text without escapes reads better without its quotes.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"' && v.find('\\') == std::string::npos)
      v = v.substr(1, v.size() - 2);
    return v;
  };
  // Copied out before details is moved into auditErr; afterwards the map can no longer be relied
  // on for the log line.
  const std::string tag = field("tag"), value = field("value");
  if (kel::Err err = auditErr(ctx, action, entity, entityID, u, std::move(details)))
    log_.ErrorCtx(ctx, "audit failed",
                  {{"action", action},
                   {"user", u.Username},
                   {"entityId", entityID},
                   {"tag", tag},
                   {"value", value},
                   {"err", err}});
}

// Unlike audit, a failure here goes back to the caller. execute calls this before the write, so a
// signed write without a stored signature is not sent.
kel::Err Service::recordSignature(const core::Context& ctx, std::string_view entity,
                                  std::string_view entityID, Details details, const User& u) const {
  std::string signedBy;
  core::JsonWriter(signedBy).String(u.Username);
  details["signedBy"] = std::move(signedBy);
  kel::Err err = auditErr(ctx, detail::Of(detail::Action::Signature).name, entity, entityID, u,
                          std::move(details));
  if (!err) return {};
  log_.ErrorCtx(ctx, "signature not recorded; signed write refused", {{"err", err}});
  // The store's own error stays in the log; the operator gets the SignatureLost sentence.
  return detail::Refuse(detail::Msg::SignatureLost);
}

}  // namespace kel::writesvc
