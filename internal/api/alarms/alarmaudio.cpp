// The alarm audio settings (how each priority sounds on operator screens) and the
// uploaded alarm sounds, kept in the database and served by id.
#include <boost/json.hpp>

#include <charconv>

#include "internal/api/alarms/alarms.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

// 1,048,576 bytes make 349,526 Base64 groups of 4 characters, 1,398,104 in all, which leaves 4,093
// bytes for the name and the JSON.
constexpr int64_t kSoundBodyLimit = 1402197;  // 1 MiB in Base64 and the JSON around it

// Describes a sound without its bytes; alarmSoundFile serves those.
void writeSound(core::JsonWriter& j, const alarms::Sound& s) {
  j.BeginObject()
      .Field("id", s.ID)
      .Field("name", s.Name)
      .Field("mime", s.Mime)
      .Field("size", s.Size)
      .Field("createdBy", s.CreatedBy)
      .Field("createdAt", core::FormatTime(s.CreatedAt))
      .EndObject();
}

std::string audioJSON(const AlarmAudio& a) {
  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, a);
  return out;
}

}  // namespace

// --- The settings in force --------------------------------------------------------

kel::Err AlarmRoutes::LoadAlarmAudio(const core::Context& ctx) {
  auto stored = store::GetSetting(ctx, *d_.db, alarms::kAudioSetting);
  if (!stored) return stored.err();
  AlarmAudio a = DefaultAlarmAudio();
  if (*stored) {
    // A value that does not decode is ignored: the defaults stay.
    if (auto v = core::ParseJSON(**stored); v && v->is_object()) {
      // Read into a copy, so a value that fails halfway cannot leave a mix of stored and default
      // fields.
      AlarmAudio over = a;
      JsonIn in(&*v);
      ReadAlarmAudio(in, over);
      if (!in.Failed()) a = std::move(over);
    }
  }
  a.normalise();
  // The settings are replaced as one immutable object, so a concurrent reader gets the old set or
  // the new one, never a part of each.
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
  // Comes after audio_ is replaced, so whoever reads the settings on this signal finds the new
  // ones.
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
  // Done before validate and the save, so that what is checked is also what is stored.
  a.normalise();
  if (auto [field, message] = a.validate(r.ctx, *d_.db); !field.empty()) {
    validationError(w, field, message);
    return;
  }
  // The settings still in force go along as the earlier state, so this must run before
  // reloadSettings replaces them.
  if (kel::Err e = alarms::SaveAudio(r.ctx, *d_.db, actor(r), audioJSON(alarmAudio()), audioJSON(a),
                                     srv_.clock()))
    return srv_.fail(w, r, e);
  reloadSettings(r.ctx, a);
  // The runtime settings carry the audio to the operator screens.
  if (kel::Err le = srv_.LoadSettings(r.ctx)) srv_.log().Warn("reload settings", {{"err", le}});
  // Answers with the settings now in force, not with the request's body.
  writeJSON(w, 200, audioJSON(alarmAudio()));
}

void AlarmRoutes::listAlarmSounds(Response& w, Request& r) {
  auto list = alarms::ListSounds(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const alarms::Sound& s : *list) writeSound(j, s);
    j.EndArray();
  });
}

void AlarmRoutes::uploadAlarmSound(Response& w, Request& r) {
  std::string name, data;
  // Uses the larger limit, since the sound travels as Base64 inside the JSON.
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("name", name).Str("data", data); }, kSoundBodyLimit))
    return;
  auto s = alarms::AddSound(r.ctx, *d_.db, actor(r), name, data, srv_.clock());
  if (!s) return srv_.fail(w, r, s.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeSound(j, *s); });
}

void AlarmRoutes::deleteAlarmSound(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::vector<std::string> inUse;
  // Collects the sound of every priority in force, so DeleteSound knows which ones are needed.
  for (const auto& [k, p] : alarmAudio().priorities) inUse.push_back(p.sound);
  if (kel::Err e = alarms::DeleteSound(r.ctx, *d_.db, actor(r), *id, inUse, srv_.clock()))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void AlarmRoutes::alarmSoundFile(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::string mime;
  store::Bytes data;
  store::RowResult row =
      d_.db->QueryRow(r.ctx, "SELECT mime, data FROM alarm_sounds WHERE id = $1", {*id});
  // A failed query and a missing row are kept apart: the first goes to fail, the second answers
  // NOT_FOUND.
  if (kel::Err e = row.Error()) return srv_.fail(w, r, e);
  if (!row.Found()) {
    writeError(w, "NOT_FOUND", "No such sound");
    return;
  }
  if (kel::Err e = row.Scan(mime, data)) return srv_.fail(w, r, e);
  w.Header().Set("Content-Type", mime);
  // Browsers may reuse the sound for 86,400 seconds, one day, without asking again. This relies on
  // the bytes behind an id not changing; a new sound needs a new id.
  w.Header().Set("Cache-Control", "private, max-age=86400, immutable");
  w.WriteHeader(200);
  // The size is passed explicitly because the data may contain zero bytes.
  w.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace kel::api
