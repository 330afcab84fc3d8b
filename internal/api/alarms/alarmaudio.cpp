// The alarm audio settings (how each priority sounds on operator screens) and the
// uploaded alarm sounds, kept in the database and served by id.
#include <boost/json.hpp>

#include <charconv>

#include "internal/alarms/defs.hpp"
#include "internal/api/alarms/alarms.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

constexpr std::string_view kSettingKey = "alarm_audio";
constexpr int64_t kSoundBodyLimit = 1402197;  // 1 MiB in Base64 and the JSON around it
constexpr size_t kMaxSound = 1048576;
constexpr size_t kMaxSoundName = 80;

struct soundRow {
  int64_t id = 0;
  std::string name, mime;
  int64_t size = 0;
  std::string createdBy;
  core::WallTime createdAt{};
};

void writeSound(core::JsonWriter& j, const soundRow& s) {
  j.BeginObject()
      .Field("id", s.id)
      .Field("name", s.name)
      .Field("mime", s.mime)
      .Field("size", s.size)
      .Field("createdBy", s.createdBy)
      .Field("createdAt", core::FormatTime(s.createdAt))
      .EndObject();
}

std::string audioJSON(const AlarmAudio& a) {
  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, a);
  return out;
}

}  // namespace

std::string_view soundMime(std::string_view b) {
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return "audio/wav";
  if (b.starts_with("ID3")) return "audio/mpeg";
  if (b.size() < 2) return {};
  if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0)
    return "audio/mpeg";
  if (b.size() >= 4 && b.substr(0, 4) == "OggS") return "audio/ogg";
  return {};
}

// --- The settings in force --------------------------------------------------------

kel::Err AlarmRoutes::LoadAlarmAudio(const core::Context& ctx) {
  auto stored = store::GetSetting(ctx, *d_.db, kSettingKey);
  if (!stored) return stored.err();
  AlarmAudio a = DefaultAlarmAudio();
  if (*stored) {
    // A value that does not decode is ignored: the defaults stay.
    if (auto v = core::ParseJSON(**stored); v && v->is_object()) {
      AlarmAudio over = a;
      JsonIn in(&*v);
      ReadAlarmAudio(in, over);
      if (!in.Failed()) a = std::move(over);
    }
  }
  a.normalise();
  audio_.store(std::make_shared<const AlarmAudio>(std::move(a)));
  return {};
}

AlarmAudio AlarmRoutes::alarmAudio() const { return *audio_.load(); }

void AlarmRoutes::reloadSettings(const core::Context& ctx, const AlarmAudio& saved) {
  if (kel::Err e = LoadAlarmAudio(ctx)) {
    // The save stands: the saved value is what is in force now, not the one before it.
    srv_.log().Warn("reload settings", {{"err", e}});
    audio_.store(std::make_shared<const AlarmAudio>(saved));
  }
  if (d_.hub) d_.hub->SettingsChanged();
}

// --- Routes -----------------------------------------------------------------------

void AlarmRoutes::getAlarmAudio(Response& w, Request&) {
  writeJSON(w, 200, audioJSON(alarmAudio()));
}

void AlarmRoutes::putAlarmAudio(Response& w, Request& r) {
  AlarmAudio a;  // the body alone: what it leaves out is zero
  if (!readJSONLimit(
          w, r, [&a](JsonIn& in) { ReadAlarmAudio(in, a); }, kMaxJSONBody))
    return;
  a.normalise();
  if (auto [field, message] = a.validate(r.ctx, *d_.db); !field.empty()) {
    validationError(w, field, message);
    return;
  }
  const AlarmAudio before = alarmAudio();
  const User& u = currentUser(r);
  const std::string after = audioJSON(a);
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(r.ctx, tx, kSettingKey, after)) return err;
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "update";
    ev.Entity = "alarm_audio";
    ev.Details = store::AuditDetails{{"before", audioJSON(before)}, {"after", after}};
    return store::AppendAudit(r.ctx, tx, ev, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  reloadSettings(r.ctx, a);
  // The runtime settings carry the audio to the operator screens.
  if (kel::Err le = srv_.LoadSettings(r.ctx)) srv_.log().Warn("reload settings", {{"err", le}});
  writeJSON(w, 200, audioJSON(alarmAudio()));
}

void AlarmRoutes::listAlarmSounds(Response& w, Request& r) {
  auto rows = d_.db->Query(r.ctx,
                           "SELECT id, name, mime, octet_length(data), created_by, created_at "
                           "FROM alarm_sounds ORDER BY name, id");
  if (!rows) return srv_.fail(w, r, rows.err());
  std::vector<soundRow> list;
  while (rows->Next()) {
    soundRow s;
    if (kel::Err e = rows->Scan(s.id, s.name, s.mime, s.size, s.createdBy, s.createdAt))
      return srv_.fail(w, r, e);
    list.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const soundRow& s : list) writeSound(j, s);
    j.EndArray();
  });
}

void AlarmRoutes::uploadAlarmSound(Response& w, Request& r) {
  std::string name, data;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("name", name).Str("data", data); }, kSoundBodyLimit))
    return;
  name = std::string(core::TrimSpace(name));
  if (name.empty() || alarms::CodePoints(name) > kMaxSoundName) {
    validationError(w, "name", "Name the sound (1 to 80 characters)");
    return;
  }
  std::optional<std::string> bytes =
      core::Base64Decode(data, core::B64::Std, core::B64Pad::Optional);
  data.clear();
  if (!bytes || bytes->empty()) {
    validationError(w, "data", "The file could not be read");
    return;
  }
  if (bytes->size() > kMaxSound) {
    validationError(w, "data", "A sound file can be at most 1 MB");
    return;
  }
  std::string_view mime = soundMime(*bytes);
  if (mime.empty()) {
    validationError(w, "data", "Upload a .wav, .mp3 or .ogg sound file");
    return;
  }
  const User& u = currentUser(r);
  soundRow s;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    store::Bytes file(bytes->begin(), bytes->end());
    kel::Err err = tx.QueryRow(r.ctx,
                               "INSERT INTO alarm_sounds (name, mime, data, created_by) VALUES "
                               "($1, $2, $3, $4) RETURNING id, name, mime, octet_length(data), "
                               "created_by, created_at",
                               {name, mime, file, u.Username})
                       .Scan(s.id, s.name, s.mime, s.size, s.createdBy, s.createdAt);
    if (err) return err;
    std::string n, m;
    core::JsonWriter(n).String(s.name);
    core::JsonWriter(m).String(s.mime);
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "create";
    ev.Entity = "alarm_sound";
    ev.EntityID = std::to_string(s.id);
    ev.Details = store::AuditDetails{{"name", n}, {"mime", m}, {"size", std::to_string(s.size)}};
    return store::AppendAudit(r.ctx, tx, ev, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeSound(j, s); });
}

void AlarmRoutes::deleteAlarmSound(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  const std::string ref = "custom:" + std::to_string(*id);
  for (const auto& [k, p] : alarmAudio().priorities) {
    if (p.sound == ref) {
      writeError(w, "REFERENCES_EXIST",
                 "This sound is in use. Choose another sound for that priority first.");
      return;
    }
  }
  const User& u = currentUser(r);
  bool missing = false;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    store::RowResult row =
        tx.QueryRow(r.ctx, "DELETE FROM alarm_sounds WHERE id = $1 RETURNING name", {*id});
    if (kel::Err err = row.Error()) return err;
    if (!row.Found()) {
      missing = true;
      return kel::Err::New("no such sound");
    }
    std::string name;
    if (kel::Err err = row.Scan(name)) return err;
    std::string n;
    core::JsonWriter(n).String(name);
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "delete";
    ev.Entity = "alarm_sound";
    ev.EntityID = std::to_string(*id);
    ev.Details = store::AuditDetails{{"name", n}};
    return store::AppendAudit(r.ctx, tx, ev, srv_.clock());
  });
  if (missing) {
    writeError(w, "NOT_FOUND", "No such sound");
    return;
  }
  if (e) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void AlarmRoutes::alarmSoundFile(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::string mime;
  store::Bytes data;
  store::RowResult row =
      d_.db->QueryRow(r.ctx, "SELECT mime, data FROM alarm_sounds WHERE id = $1", {*id});
  if (kel::Err e = row.Error()) return srv_.fail(w, r, e);
  if (!row.Found()) {
    writeError(w, "NOT_FOUND", "No such sound");
    return;
  }
  if (kel::Err e = row.Scan(mime, data)) return srv_.fail(w, r, e);
  w.Header().Set("Content-Type", mime);
  w.Header().Set("Cache-Control", "private, max-age=86400, immutable");
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace kel::api
