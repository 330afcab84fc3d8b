// What every kind of write shares: the operator's code and sentence for any error, the
// rate windows, the audit trail and the signature entry.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/random.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace detail {

namespace {

constexpr bool tableInOrder() {
  for (size_t i = 0; i < std::size(kCodes); ++i)
    if (static_cast<size_t>(kCodes[i].id) != i) return false;
  for (size_t i = 0; i < std::size(kActions); ++i)
    if (static_cast<size_t>(kActions[i].id) != i) return false;
  return true;
}
static_assert(tableInOrder(), "kCodes and kActions follow the order of their enums");

}  // namespace

kel::Err RefuseField(Msg m, std::string field, std::string message, std::string details) {
  return kel::Err::Of(core::Error(std::string(Of(m).code), std::move(message), std::move(field),
                                  std::move(details)));
}

std::pair<std::string, std::string> codeMessage(const kel::Err& err) {
  if (const core::Error* e = kel::As<core::Error>(err)) return {e->Code, e->Message};
  if (const driver::Error* e = kel::As<driver::Error>(err); e && e->Code != driver::kCodeUnknown)
    return {e->Code, deviceMessage(err)};
  if (kel::Is(err, core::Canceled()) || kel::Is(err, core::DeadlineExceeded()))
    return {std::string(Of(Msg::Timeout).code), Text(Msg::Timeout)};
  return {std::string(Of(Msg::Internal).code), Text(Msg::Internal)};
}

std::string deviceMessage(const kel::Err& err) {
  if (const driver::Error* e = kel::As<driver::Error>(err)) return e->Message;
  return err.Text();
}

std::string randomID() {
  unsigned char b[16];
  // A token must never be guessable: without a secure source there is no token.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  return core::HexEncode(b, sizeof b);
}

std::string_view failedAction(std::string_view code) {
  if (code == "WRITE_OUTCOME_UNKNOWN") return Of(Action::WriteUnknown).name;
  if (code == Of(Msg::Overwritten).code) return Of(Action::WriteOverwritten).name;
  return Of(Action::WriteRejected).name;
}

std::string_view orOK(std::string_view code) { return code.empty() ? "OK" : code; }

}  // namespace detail

// --- Rates --------------------------------------------------------------------------

bool Service::window::allow(core::WallTime now, int limit) {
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
  window& tag = (stop ? stopRate_ : tagRate_)[tagID];
  // Tried on copies first, so a refusal counts in neither window.
  window u = user, t = tag;
  if (!u.allow(now, cfg_.MaxPerUserPerSec) || !t.allow(now, cfg_.MaxPerTagPerSec))
    return detail::Refuse(detail::Msg::RateLimited);
  user.allow(now, cfg_.MaxPerUserPerSec);
  tag.allow(now, cfg_.MaxPerTagPerSec);
  return {};
}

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
  if (kel::Err err = auditErr(ctx, action, entity, entityID, u, std::move(details)))
    log_.ErrorCtx(ctx, "audit failed", {{"action", action}, {"err", err}});
}

kel::Err Service::recordSignature(const core::Context& ctx, std::string_view entity,
                                  std::string_view entityID, Details details, const User& u) const {
  std::string signedBy;
  core::JsonWriter(signedBy).String(u.Username);
  details["signedBy"] = std::move(signedBy);
  kel::Err err = auditErr(ctx, detail::Of(detail::Action::Signature).name, entity, entityID, u,
                          std::move(details));
  if (!err) return {};
  log_.ErrorCtx(ctx, "signature not recorded; signed write refused", {{"err", err}});
  return detail::Refuse(detail::Msg::SignatureLost);
}

}  // namespace kel::writesvc
