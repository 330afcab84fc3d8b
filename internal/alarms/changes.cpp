// Alarm definitions, the alarm audio settings and the uploaded sounds: checked, written
// and audited in one transaction each.
#include "internal/alarms/changes.hpp"

#include "internal/catalog/catalog.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::alarms {

namespace {

// Refuses bad input before a transaction opens, then runs the row change and its audit entry
// inside one store::InTx lambda, where an error from either step undoes both. Definition changes
// go through the functions of defs.hpp and log the definition's JSON through store::Audit. Audio
// and sound changes use the local audit() helper, which takes the acting user and the clock from
// its arguments. Results are kept in a local outside the lambda and returned once InTx has
// reported no error.
constexpr size_t kMaxSound = 1048576;
constexpr size_t kMaxSoundName = 80;

// Wraps one field and its message as a model::Errors value, so a refusal reads the same whether it
// comes from Validate, the catalogue or the sound checks, for example "tagId: The tag does not
// exist".
kel::Err refuse(std::string field, std::string message) {
  model::Errors errs;
  errs.add(std::move(field), std::move(message));
  return model::AsError(std::move(errs));
}

// Runs before the create and update transactions. Validate comes first, so the lookups below work
// with a positive id and a known condition.
kel::Err checkDef(const Def& d, const SnapshotFunc& catalog) {
  if (auto [field, message] = d.Validate(); !field.empty()) return refuse(field, message);
  // Both a missing catalogue function and a null snapshot end the check here with success; an
  // unknown tag is then left for the table to refuse. The shared_ptr keeps the snapshot alive
  // during the lookup.
  std::shared_ptr<const catalog::Snapshot> snap = catalog ? catalog() : nullptr;
  if (!snap) return {};
  if (d.Condition == "comm") {
    if (!snap->Machine(d.MachineID)) return refuse("machineId", "The machine does not exist");
  } else if (!snap->Tag(d.TagID)) {
    return refuse("tagId", "The tag does not exist");
  }
  return {};
}

// Returns s as a quoted and escaped JSON string. The audit details take JSON text as values, so
// strings pass through here while a number such as a size goes in as plain digits.
std::string jsonString(std::string_view s) {
  std::string out;
  core::JsonWriter(out).String(s);
  return out;
}

// Must be called with the transaction of the change it records, so that the entry and the change
// stand or fall together. An ID of 0 and an empty entityID end up as null columns in audit_log.
kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& by, std::string_view action,
               std::string_view entity, std::string entityID, store::AuditDetails details,
               const core::Clock& clock) {
  store::AuditEvent ev;
  ev.UserID = by.ID;
  ev.Username = by.Username;
  ev.Action = std::string(action);
  ev.Entity = std::string(entity);
  ev.EntityID = std::move(entityID);
  ev.Details = std::move(details);
  return store::AppendAudit(ctx, q, ev, clock);
}

}  // namespace

// ---- definitions ----

Result<Def> CreateDefinition(const core::Context& ctx, store::Q& db, const Actor& by,
                             const SnapshotFunc& catalog, const Def& d) {
  // A refusal returns here, before any transaction has begun.
  if (kel::Err e = checkDef(d, catalog)) return e;
  Def out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto id = CreateDef(ctx, tx, d);
    if (!id) return id.err();
    // Read back rather than copied from d: the insert trims the name and turns an empty category
    // into "alarm", and the read fills Tag and Unit. The audit entry and the caller both get this
    // stored form.
    auto got = GetDef(ctx, tx, *id);
    if (!got) return got.err();
    out = std::move(*got);
    return store::Audit(ctx, tx, by.Username, "create", "alarm", out.ID, std::nullopt, ToJSON(out));
  });
  if (e) return e;
  return out;
}

Result<Def> UpdateDefinition(const core::Context& ctx, store::Q& db, const Actor& by,
                             const SnapshotFunc& catalog, const Def& d) {
  // The catalogue check precedes the lookup of d.ID, so a bad tag on a definition that does not
  // exist is reported as the bad tag.
  if (kel::Err e = checkDef(d, catalog)) return e;
  Def out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Must be read before the write, as it supplies the "before" half of the entry. It also ends
    // the update with not found when d.ID has no row.
    auto before = GetDef(ctx, tx, d.ID);
    if (!before) return before.err();
    if (kel::Err err = UpdateDef(ctx, tx, d)) return err;
    auto after = GetDef(ctx, tx, d.ID);
    if (!after) return after.err();
    out = std::move(*after);
    return store::Audit(ctx, tx, by.Username, "update", "alarm", d.ID, ToJSON(*before),
                        ToJSON(out));
  });
  if (e) return e;
  return out;
}

// Works in two stages: the live state decides whether to refuse or acknowledge first, then a
// transaction deletes the definition and logs it.
kel::Err DeleteDefinition(const core::Context& ctx, store::Q& db, const Actor& by, Engine* engine,
                          int64_t id, bool force) {
  const std::string key = "def:" + std::to_string(id);
  bool active = false, acked = false;
  bool open = false;
  // With no state row the alarm counts as closed. With one, it is closed only when it is both
  // inactive and acknowledged: active=false, acked=false is still open, and so is active=true,
  // acked=true.
  if (store::RowResult row =
          db.QueryRow(ctx, "SELECT active, acked FROM alarm_state WHERE key = $1", {key});
      row.Found() && !row.Scan(active, acked))
    open = active || !acked;
  if (open) {
    if (!force) {
      // The two flags travel as JSON details, so the caller can tell an active alarm from one that
      // merely waits for acknowledgement.
      std::string details;
      core::JsonWriter j(details);
      j.BeginObject().Field("active", active).Field("acked", acked).EndObject();
      return kel::Err::Of(core::Error(
          "ALARM_OPEN",
          "This alarm is active or not acknowledged yet. Deleting it acknowledges it in your "
          "name and removes it from the live alarm list.",
          "", details));
    }
    // The acknowledgement goes through the engine before the definition is removed.
    // ErrAlarmNotFound is let through, since there is then nothing left to acknowledge; another
    // error stops the deletion. Without an engine the deletion goes straight on.
    if (engine) {
      kel::Err e =
          engine->Ack(ctx, key, by.Username, "acknowledged when the alarm definition was deleted");
      if (e && !kel::Is(e, ErrAlarmNotFound())) return e;
    }
  }
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Read while the row still exists, because the audit entry needs its content after the delete.
    auto before = GetDef(ctx, tx, id);
    if (!before) return before.err();
    if (kel::Err err = DeleteDef(ctx, tx, id)) return err;
    return store::Audit(ctx, tx, by.Username, "delete", "alarm", id, ToJSON(*before), std::nullopt);
  });
}

// ---- alarm audio and uploaded sounds ----

kel::Err SaveAudio(const core::Context& ctx, store::Q& db, const Actor& by,
                   std::string_view beforeJSON, std::string_view afterJSON,
                   const core::Clock& clock) {
  // beforeJSON is logged as the caller passes it; the stored setting is not read here. Both texts
  // enter the entry as JSON, not as quoted strings.
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(ctx, tx, kAudioSetting, afterJSON)) return err;
    return audit(
        ctx, tx, by, "update", "alarm_audio", "",
        store::AuditDetails{{"before", std::string(beforeJSON)}, {"after", std::string(afterJSON)}},
        clock);
  });
}

// Looks at signatures alone and does not parse the audio. The length tests guard the indexing and
// slicing that follow them.
std::string_view SoundMime(std::string_view b) {
  // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file and is skipped. RIFF
  // alone is not enough, since other formats use the same container.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return "audio/wav";
  if (b.starts_with("ID3")) return "audio/mpeg";
  if (b.size() < 2) return {};
  // An MP3 without an ID3 tag starts with a frame sync of eleven set bits: FF FB and FF E0 pass,
  // FF DF does not. The casts matter where char is signed, as 0xFF would otherwise compare as -1.
  if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0)
    return "audio/mpeg";
  if (b.size() >= 4 && b.substr(0, 4) == "OggS") return "audio/ogg";
  return {};
}

// Takes the size from octet_length, so the sound data itself is not transferred for a listing.
Result<std::vector<Sound>> ListSounds(const core::Context& ctx, store::Q& db) {
  auto rows = db.Query(ctx,
                       "SELECT id, name, mime, octet_length(data), created_by, created_at "
                       "FROM alarm_sounds ORDER BY name, id");
  if (!rows) return rows.err();
  std::vector<Sound> list;
  while (rows->Next()) {
    Sound s;
    if (kel::Err e = rows->Scan(s.ID, s.Name, s.Mime, s.Size, s.CreatedBy, s.CreatedAt)) return e;
    list.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return e;
  return list;
}

Result<Sound> AddSound(const core::Context& ctx, store::Q& db, const Actor& by,
                       std::string_view name, std::string_view base64, const core::Clock& clock) {
  // The limit applies to the trimmed name and counts code points, not bytes: 80 two-byte letters
  // pass although they take 160 bytes.
  const std::string trimmed(core::TrimSpace(name));
  if (trimmed.empty() || CodePoints(trimmed) > kMaxSoundName)
    return refuse("name", "Name the sound (1 to 80 characters)");
  // Padding is optional, so Base64 text with or without trailing equals signs decodes.
  std::optional<std::string> bytes =
      core::Base64Decode(base64, core::B64::Std, core::B64Pad::Optional);
  if (!bytes || bytes->empty()) return refuse("data", "The file could not be read");
  // Measured on the decoded bytes: 1048576 pass, 1048577 are refused.
  if (bytes->size() > kMaxSound) return refuse("data", "A sound file can be at most 1 MB");
  std::string_view mime = SoundMime(*bytes);
  if (mime.empty()) return refuse("data", "Upload a .wav, .mp3 or .ogg sound file");
  Sound s;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    store::Bytes file(bytes->begin(), bytes->end());
    // RETURNING fills s from the inserted row, so the id, size and creation time are those stored
    // and need no second query.
    kel::Err err = tx.QueryRow(ctx,
                               "INSERT INTO alarm_sounds (name, mime, data, created_by) VALUES "
                               "($1, $2, $3, $4) RETURNING id, name, mime, octet_length(data), "
                               "created_by, created_at",
                               {trimmed, mime, file, by.Username})
                       .Scan(s.ID, s.Name, s.Mime, s.Size, s.CreatedBy, s.CreatedAt);
    if (err) return err;
    return audit(ctx, tx, by, "create", "alarm_sound", std::to_string(s.ID),
                 store::AuditDetails{{"name", jsonString(s.Name)},
                                     {"mime", jsonString(s.Mime)},
                                     {"size", std::to_string(s.Size)}},
                 clock);
  });
  if (e) return e;
  return s;
}

kel::Err DeleteSound(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                     const std::vector<std::string>& inUse, const core::Clock& clock) {
  // Compared as a whole string, so with id 5 a setting of "custom:15" does not block the deletion.
  const std::string ref = "custom:" + std::to_string(id);
  for (const std::string& s : inUse)
    if (s == ref)
      return kel::Err::Of(
          core::Error("REFERENCES_EXIST",
                      "This sound is in use. Choose another sound for that priority first."));
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The delete hands back the name, which the audit entry needs once the row is gone. No
    // returned row means the id did not exist, and nothing is logged.
    store::RowResult row =
        tx.QueryRow(ctx, "DELETE FROM alarm_sounds WHERE id = $1 RETURNING name", {id});
    if (kel::Err err = row.Error()) return err;
    if (!row.Found()) return kel::Err::Of(core::Error("NOT_FOUND", "No such sound"));
    std::string name;
    if (kel::Err err = row.Scan(name)) return err;
    return audit(ctx, tx, by, "delete", "alarm_sound", std::to_string(id),
                 store::AuditDetails{{"name", jsonString(name)}}, clock);
  });
}

}  // namespace kel::alarms
