// The changes of the runtime record, the writes switch and the generic rows.
#include "internal/settings/settings.hpp"

#include <boost/json.hpp>

#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::settings {
namespace {

// Turns settings changes into JSON texts keyed by row name and stores them with an audit entry in
// one transaction. Where input is checked, the check comes before the transaction opens, so a
// refused value returns without a write. The runtime record and the writes switch record
// themselves through auditSettings, while a generic row calls store::Audit directly with the user
// id put into the context. rowDefaults serves both as the list of accepted generic keys and as the
// value read while a row is absent.
std::string jsonText(const std::function<void(core::JsonWriter&)>& fn) {
  std::string out;
  core::JsonWriter w(out);
  fn(w);
  return out;
}

// The generic rows and their texts while nothing is stored.
struct rowDefault {
  std::string_view key, json;
};
// SaveRow checks "shifts" by name and treats every other key found here as pins, so a further row
// also needs its own branch there.
constexpr std::array<rowDefault, 2> rowDefaults = {{
    {"shifts",
     R"([{"name":"A","start":"06:00"},{"name":"B","start":"14:00"},{"name":"C","start":"22:00"}])"},
    {"dashboard_pins", "{}"},
}};

// The pointer leads into the constant table, so it stays valid after the caller's key is gone;
// null means the key is not a generic row.
const rowDefault* findDefault(std::string_view key) {
  for (const rowDefault& d : rowDefaults)
    if (d.key == key) return &d;
  return nullptr;
}

// The value as a list of {name, start}; false when it is not one.
bool decodeShifts(const boost::json::value& v, std::vector<aggregate::ShiftDef>& out) {
  // On false, out may already hold the entries before the bad one, so the caller must not use it.
  if (!v.is_array()) return false;
  for (const boost::json::value& e : v.as_array()) {
    if (!e.is_object()) return false;
    aggregate::ShiftDef d;
    for (const auto& kv : e.as_object()) {
      std::string* dst = kv.key() == "name" ? &d.name : kv.key() == "start" ? &d.start : nullptr;
      // Unknown members and nulls are skipped, so {"name":"A","start":null} yields an empty start
      // and is left for ValidateShifts to judge.
      if (!dst || kv.value().is_null()) continue;
      if (!kv.value().is_string()) return false;
      *dst = std::string(kv.value().as_string());
    }
    out.push_back(std::move(d));
  }
  return true;
}

// An object from machine id to lists of 64-bit integers.
bool validPins(const boost::json::value& v) {
  if (!v.is_object()) return false;
  for (const auto& kv : v.as_object()) {
    // A null in place of a list is accepted, and the machine keys themselves are not examined.
    if (kv.value().is_null()) continue;
    if (!kv.value().is_array()) return false;
    // Integers above the signed range parse as uint64, so both kinds count; 1.0 parses as a double
    // and is refused.
    for (const boost::json::value& e : kv.value().as_array())
      if (!e.is_int64() && !e.is_uint64()) return false;
  }
  return true;
}

// The header and sidebar screens the record names exist with their kinds.
kel::Err checkScreens(const core::Context& ctx, store::Q& db, const RuntimeSettings& in) {
  struct screenRule {
    const std::string& id;
    std::string_view kind, field;
  };
  const screenRule screens[] = {{in.header.page, "header", "header.page"},
                                {in.header.sidebarPage, "sidebar", "header.sidebarPage"}};
  for (const screenRule& sr : screens) {
    // An empty id means no screen is chosen, which needs no lookup.
    if (sr.id.empty()) continue;
    std::string kind;
    kel::Err e =
        db.QueryRow(ctx, "SELECT kind FROM pages WHERE public_id = $1", {sr.id}).Scan(kind);
    // Only a real database failure leaves here; a missing page falls through to the same field
    // refusal as a page of the wrong kind.
    if (e && !kel::Is(e, store::NoRows())) return e;
    if (e || kind != sr.kind)
      return model::Invalid(
          std::string(sr.field),
          "Choose a screen of kind " + std::string(sr.kind) + " (Screens > New screen).");
  }
  return {};
}

// Callers pass their open transaction as q, so the entry is written in the same transaction as the
// rows it describes.
kel::Err auditSettings(const core::Context& ctx, store::Q& q, const Actor& by,
                       store::AuditDetails details, const core::Clock& clock) {
  store::AuditEvent ev;
  ev.UserID = by.ID;
  ev.Username = by.Username;
  ev.Action = "update";
  ev.Entity = "settings";
  ev.Details = std::move(details);
  return store::AppendAudit(ctx, q, ev, clock);
}

}  // namespace

kel::Err SaveRuntime(const core::Context& ctx, store::Q& db, const Actor& by,
                     const RuntimeSettings& in, bool writesOn, const RuntimeSettings& before,
                     const core::Clock& clock) {
  if (auto [field, message] = checkRuntimeSettings(in); !field.empty())
    return model::Invalid(field, message);
  if (kel::Err e = checkScreens(ctx, db, in)) return e;
  const std::string siteName(core::TrimSpace(in.siteName));
  // This one list feeds both the stored rows and the "after" part of the audit entry, so a row
  // added here reaches both and they cannot disagree.
  const std::vector<std::pair<std::string_view, std::string>> rows = {
      {"runtime_header", jsonText([&](core::JsonWriter& j) { WriteJSON(j, in.header); })},
      {"runtime_appearance", jsonText([&](core::JsonWriter& j) { j.String(in.appearance); })},
      {"runtime_animations", jsonText([&](core::JsonWriter& j) { j.Bool(in.animations); })},
      {"session_idle_minutes", jsonText([&](core::JsonWriter& j) { j.Int(in.idleMinutes); })},
      {"session_idle_enabled", jsonText([&](core::JsonWriter& j) { j.Bool(in.idleEnabled); })},
      {"site_name", jsonText([&](core::JsonWriter& j) { j.String(siteName); })},
      // Stored trimmed: what is checked is what is kept.
      {"allowed_urls", jsonText([&](core::JsonWriter& j) {
         j.BeginArray();
         for (const std::string& u : in.allowedUrls) j.String(core::TrimSpace(u));
         j.EndArray();
       })},
      {"color_tokens", jsonText([&](core::JsonWriter& j) { WriteJSON(j, in.colorTokens); })},
      {"writes_enabled", jsonText([&](core::JsonWriter& j) { j.Bool(writesOn); })},
  };
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    for (const auto& [key, value] : rows)
      if (kel::Err err = store::PutSetting(ctx, tx, key, value)) return err;
    // The values are already JSON, hence Raw; writing them as strings would quote them a second
    // time.
    std::string after = jsonText([&](core::JsonWriter& j) {
      j.BeginObject();
      for (const auto& [key, value] : rows) j.Key(key).Raw(value);
      j.EndObject();
    });
    // "before" is the whole record as RuntimeJSON writes it, while "after" is keyed by row name,
    // so the two need not have the same members.
    return auditSettings(ctx, tx, by, {{"before", RuntimeJSON(before)}, {"after", after}}, clock);
  });
}

kel::Err SaveWritesEnabled(const core::Context& ctx, store::Q& db, const Actor& by, bool on,
                           const core::Clock& clock) {
  // The text is itself valid JSON, so it can be stored as it is and also joined into the audit
  // object, giving {"writes_enabled":true} for on.
  const std::string value = on ? "true" : "false";
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(ctx, tx, "writes_enabled", value)) return err;
    return auditSettings(ctx, tx, by, {{"after", "{\"writes_enabled\":" + value + "}"}}, clock);
  });
}

kel::Err CheckRowKey(std::string_view key) {
  if (findDefault(key)) return {};
  return core::E("NOT_FOUND", "Unknown setting");
}

Result<std::string> GetRow(const core::Context& ctx, store::Q& db, std::string_view key) {
  const rowDefault* d = findDefault(key);
  // The lookup has just failed, so CheckRowKey is certain to return its error here, never an empty
  // one.
  if (!d) return CheckRowKey(key);
  Result<std::optional<std::string>> v = store::GetSetting(ctx, db, d->key);
  if (!v) return v.err();
  // The outer result carries a failed read and the inner optional a row that is not stored; only
  // the latter falls back to the default.
  return *v ? **v : std::string(d->json);
}

Result<std::string> SaveRow(const core::Context& ctx, store::Q& db, const Actor& by,
                            std::string_view key, const boost::json::value& value,
                            const core::Clock& clock) {
  const rowDefault* d = findDefault(key);
  if (!d) return CheckRowKey(key);
  if (d->key == "shifts") {
    std::vector<aggregate::ShiftDef> shifts;
    if (!decodeShifts(value, shifts))
      return model::Invalid("value", "shifts must be a list of {name, start}");
    if (kel::Err e = aggregate::ValidateShifts(shifts)) return model::Invalid("value", e.Text());
  } else if (!validPins(value)) {
    return model::Invalid("value", "dashboard_pins must map machine IDs to lists of tag IDs");
  }
  // The value is stored as it was given, not rebuilt from the decoded shifts, so skipped members
  // and nulls remain in the row.
  std::string text = core::ToJSON(value);
  const std::string after =
      jsonText([&](core::JsonWriter& j) { j.BeginObject().Key(d->key).Raw(text).EndObject(); });
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(ctx, tx, d->key, text)) return err;
    return store::Audit(store::WithAuditUser(ctx, by.ID), tx, by.Username, "update", "settings", 0,
                        std::nullopt, after, clock);
  });
  if (e) return e;
  // This is the text handed to the store, not a value read back, so its spacing can differ from
  // what GetRow returns later.
  return text;
}

}  // namespace kel::settings
