// Meter, tariff and settings changes with their audit entries: each reads the row before
// inside its transaction, so the write and the entry agree.
#include "internal/energy/changes.hpp"

#include <string_view>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/energy/utility.hpp"
#include "internal/model/errors.hpp"
#include "internal/platform/smtp/mail.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::energy {

namespace {

// Counts the entries as sent, so blank ones that are dropped later count too.
constexpr size_t kMaxAddresses = 50;

// An update of a setting kept under a name (a tariff's utility) or none.
kel::Err auditUpdate(const core::Context& ctx, store::Q& q, const Actor& by,
                     std::string_view entity, std::string entityID, std::string before,
                     std::string after, const core::Clock& clock) {
  // Builds the event by hand because the entity is named by text, or by an empty text for the
  // settings. The entry is appended through the caller's q, so it is kept or rolled back with the
  // write.
  store::AuditEvent ev;
  ev.UserID = by.ID;
  ev.Username = by.Username;
  ev.Action = "update";
  ev.Entity = std::string(entity);
  ev.EntityID = std::move(entityID);
  ev.Details = store::AuditDetails{{"before", std::move(before)}, {"after", std::move(after)}};
  return store::AppendAudit(ctx, q, ev, clock);
}

}  // namespace

Result<Meter> SaveMeter(const core::Context& ctx, store::Q& db, const Actor& by, Meter m,
                        const core::Clock& clock) {
  // Must come before Validate: it fills in the default unit and factor, without which an omitted
  // value would be refused.
  m.Normalize();
  if (auto [f, msg] = m.Validate(); !f.empty()) return model::Invalid(f, msg);
  // 0 means create; any other value means update. The choice is made once and used for the read,
  // the write and the audit action.
  const int64_t id = m.ID;
  Meter after;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Stays empty for a new meter, so a create is audited without a before text.
    std::optional<std::string> before;
    if (id != 0) {
      // Also ends the update with the not-found error when the meter is gone, before anything is
      // written.
      auto old = GetMeter(ctx, tx, id);
      if (!old) return old.err();
      before = core::JSONText(*old);
    }
    auto saved = id != 0 ? UpdateMeter(ctx, tx, m) : CreateMeter(ctx, tx, m);
    if (!saved) return saved.err();
    // The saved row, not m, goes into the audit entry and to the caller, because only it has the
    // new id and the joined tag, machine and line names.
    after = std::move(*saved);
    return store::Audit(store::WithAuditUser(ctx, by.ID), tx, by.Username,
                        id != 0 ? "update" : "create", "energy_meter", after.ID, before,
                        core::JSONText(after), clock);
  });
  if (e) return e;
  return after;
}

kel::Err RemoveMeter(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                     const core::Clock& clock) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Read before the delete, since the entry needs the full old meter and the row is gone
    // afterwards.
    auto old = GetMeter(ctx, tx, id);
    if (!old) return old.err();
    if (kel::Err err = DeleteMeter(ctx, tx, id)) return err;
    return store::Audit(store::WithAuditUser(ctx, by.ID), tx, by.Username, "delete", "energy_meter",
                        id, core::JSONText(*old), std::nullopt, clock);
  });
}

Result<Tariff> SaveTariff(const core::Context& ctx, store::Q& db, const Actor& by, Tariff t,
                          const core::Clock& clock) {
  // Checked ahead of Validate, which would report the same case as an error of the utility field
  // instead of NOT_FOUND.
  if (!ValidUtility(t.Utility)) return core::E("NOT_FOUND", "No such utility");
  // Trimmed here because Validate measures the trimmed name but does not change it, and PutTariff
  // stores the name as it stands.
  for (Band& b : t.Bands) b.Name = std::string(core::TrimSpace(b.Name));
  if (auto [f, msg] = t.Validate(); !f.empty()) return model::Invalid(f, msg);
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto all = Tariffs(ctx, tx);
    if (!all) return all.err();
    // A utility without a stored tariff gives a default one, so the entry has a before text even
    // for the first save.
    const Tariff before = TariffOf(*all, t.Utility);
    if (kel::Err err = PutTariff(ctx, tx, t)) return err;
    return auditUpdate(ctx, tx, by, "energy_tariff", t.Utility, core::JSONText(before),
                       core::JSONText(t), clock);
  });
  if (e) return e;
  // Read again because t does not have the time that the database set in the write.
  auto all = Tariffs(ctx, db);
  if (!all) return all.err();
  return TariffOf(*all, t.Utility);
}

Result<Settings> ChangeSettings(const core::Context& ctx, store::Q& db, const Actor& by,
                                const SettingsChange& in, const core::Clock& clock) {
  if (in.AlertEmails.size() > kMaxAddresses)
    return model::Invalid("alertEmails", "At most 50 addresses");
  // Three cases: none when the request leaves the currency out, an empty text when it sends a
  // blank one, which clears the stored currency, and a code otherwise, so "eur" gives EUR.
  std::optional<std::string> code;
  if (in.Currency) {
    code = CurrencyCode(*in.Currency);
    if (!code)
      return model::Invalid("currency",
                            "Give the currency as its three-letter code, such as EUR, USD or INR");
  }
  // Starts from defaults and not from the stored settings: the addresses and the rules switch are
  // replaced as a whole, and only the currency can carry over.
  Settings s;
  s.SystemRules = in.SystemRules;
  for (const std::string& raw : in.AlertEmails) {
    std::string a(core::TrimSpace(raw));
    if (a.empty()) continue;
    if (!platform::smtp::ParseAddress(a))
      return model::Invalid("alertEmails", core::Quote(a) + " is not an email address");
    s.AlertEmails.push_back(std::move(a));
  }
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Serves both as the audit's before text and as the source of a currency the request left out.
    auto before = LoadSettings(ctx, tx);
    if (!before) return before.err();
    // A request that does not name the currency keeps it.
    s.Currency = code ? *code : before->Currency;
    if (kel::Err err = SaveSettings(ctx, tx, s)) return err;
    return auditUpdate(ctx, tx, by, "energy_settings", "", core::JSONText(*before),
                       core::JSONText(s), clock);
  });
  if (e) return e;
  return s;
}

}  // namespace kel::energy
