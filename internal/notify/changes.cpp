// The save of the notification settings.
#include "internal/notify/changes.hpp"

#include "internal/model/errors.hpp"
#include "internal/notify/notify.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::notify {
namespace {

// Fills in the secrets a settings form sends back blank or masked, then checks, seals and stores
// the configuration. SaveConfig returns at the first error, and the setting and its audit entry
// share one transaction, so the notifier changes only after both are written. KeepPassword and
// KeepHeader edit the incoming copy in place.
constexpr std::string_view kSettingsKey = "notifications";

}  // namespace

kel::Err KeepPassword(SMTP& incoming, const SMTP& held) {
  if (!incoming.password.empty() || held.password.empty()) return {};
  // Without this check a changed host would be sent the password that was typed for the old one.
  if (!incoming.SameServer(held))
    return model::Invalid(
        "smtp.password",
        "Enter the password again: the mail server, port, security or user changed");
  incoming.password = held.password;
  return {};
}

kel::Err KeepHeader(Rule& incoming, const std::vector<Rule>& stored, std::string field) {
  if (KeepHiddenHeader(incoming, stored)) return {};
  return model::Invalid(std::move(field),
                        "Type the header value again: the webhook address changed");
}

kel::Result<Config> SaveConfig(const core::Context& ctx, store::Q& db, Notifier& n, const Actor& by,
                               Config c, const core::Clock& clock) {
  const Config live = n.Config();
  if (kel::Err e = KeepPassword(c.smtp, live.smtp)) return e;
  for (size_t i = 0; i < c.rules.size(); ++i)
    if (kel::Err e = KeepHeader(c.rules[i], live.rules, "rules[" + std::to_string(i) + "].header"))
      return e;
  // Runs after the secrets are back in place, so the rules are checked on the complete
  // configuration.
  if (auto [field, msg] = c.Validate(); !field.empty()) return model::Invalid(field, msg);
  auto sealed = c.Sealed();
  if (!sealed) return sealed.err();
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(ctx, tx, kSettingsKey, ToJSON(*sealed))) return err;
    store::AuditEvent ev;
    ev.UserID = by.ID;
    ev.Username = by.Username;
    ev.Action = "update";
    ev.Entity = "notifications";
    ev.Details = store::AuditDetails{{"after", ToJSON(c.Redacted())}};
    return store::AppendAudit(ctx, tx, ev, clock);
  });
  if (e) return e;
  // Takes the plain c, not the sealed copy: the next save reads its held secrets from n.Config().
  n.SetConfig(c);
  return c;
}

}  // namespace kel::notify
