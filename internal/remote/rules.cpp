// The change of the outside-access settings rows with their audit entries.
#include "internal/remote/rules.hpp"

#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::remote {
namespace {

std::string jsonBool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Both checks run before the transaction opens, so a refusal writes nothing. Inside it each given
// member stores its row first and its audit entry next, and the first error ends the lambda.
kel::Err SetRules(const core::Context& ctx, store::Q& db, const Actor& by, const RulesChange& c,
                  const core::Clock& clock) {
  // These test presence, not value: On = false is a change to make, not a missing one.
  if (!c.On && !c.AdminTwoStep && !c.Mode) return model::Invalid("on", "Nothing to change");
  if (c.Mode && *c.Mode != "off" && *c.Mode != "supervisors" && *c.Mode != "all")
    return model::Invalid("remoteControl", "Choose off, supervisors or all");
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // One event serves all three blocks, so each must set Action, EntityID and Details anew, or it
    // would log what the block before it left there.
    store::AuditEvent ev{by.ID, by.Username, "", "settings", "", {}};
    if (c.On) {
      // The row holds the inverse of the member: On = false stores true.
      if (kel::Err e = store::PutSetting(ctx, tx, "remote_access_off", jsonBool(!*c.On))) return e;
      ev.Action = *c.On ? "remote_access_on" : "remote_access_off";
      ev.EntityID = "remote_access_off";
      ev.Details.reset();
      if (kel::Err e = store::AppendAudit(ctx, tx, ev, clock)) return e;
    }
    if (c.Mode) {
      std::string value;
      // The writer turns the mode into quoted JSON text, which the row and the audit detail both
      // take.
      core::JsonWriter(value).String(*c.Mode);
      if (kel::Err e = store::PutSetting(ctx, tx, "remote_control", value)) return e;
      ev.Action = "remote_control";
      ev.EntityID = "remote_control";
      ev.Details = store::AuditDetails{{"mode", value}};
      if (kel::Err e = store::AppendAudit(ctx, tx, ev, clock)) return e;
    }
    if (c.AdminTwoStep) {
      if (kel::Err e =
              store::PutSetting(ctx, tx, "remote_admin_password_only", jsonBool(!*c.AdminTwoStep)))
        return e;
      ev.Action = "remote_admin_two_step";
      ev.EntityID = "remote_admin_password_only";
      // The entry tells the rule as the person gave it, while the row is inverted: AdminTwoStep =
      // false stores true and logs required false.
      ev.Details = store::AuditDetails{{"required", jsonBool(*c.AdminTwoStep)}};
      if (kel::Err e = store::AppendAudit(ctx, tx, ev, clock)) return e;
    }
    return {};
  });
}

}  // namespace kel::remote
