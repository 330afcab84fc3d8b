// The administrators' alarm changes, each one function: its checks, one transaction
// with the writes and the audit entry. A refusal is an error value (a core::Error,
// model::Errors or the store's errors) that rolls the transaction back. The store
// functions of defs.hpp never signal the engine; neither do these: callers call
// DefsChanged after a definition change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/alarms/defs.hpp"
#include "internal/alarms/engine.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::alarms {

// Who changes. Definition entries take the account id from ctx (store::WithAuditUser),
// the audio and sound entries from here.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// ---- definitions ----

// Checks d (Validate, then its tag or, for comm, its machine in the catalogue when
// there is one) and stores it as a new definition; the stored definition.
Result<Def> CreateDefinition(const core::Context& ctx, store::Q& db, const Actor& by,
                             const SnapshotFunc& catalog, const Def& d);
// Checks d and rewrites definition d.ID; the stored definition.
Result<Def> UpdateDefinition(const core::Context& ctx, store::Q& db, const Actor& by,
                             const SnapshotFunc& catalog, const Def& d);
// Deletes definition id. An alarm of it that is active or not acknowledged refuses
// with ALARM_OPEN (details: active, acked) unless force; with force the engine (when
// there is one) acknowledges it in by's name first.
kel::Err DeleteDefinition(const core::Context& ctx, store::Q& db, const Actor& by, Engine* engine,
                          int64_t id, bool force);

// ---- alarm audio and uploaded sounds ----

// The setting that holds the alarm audio settings.
inline constexpr std::string_view kAudioSetting = "alarm_audio";

// Stores the alarm audio settings (setting kAudioSetting, JSON text already checked)
// with an entry of before and after.
kel::Err SaveAudio(const core::Context& ctx, store::Q& db, const Actor& by,
                   std::string_view beforeJSON, std::string_view afterJSON,
                   const core::Clock& clock);

// An uploaded sound as listed.
struct Sound {
  int64_t ID = 0;
  std::string Name, Mime;
  int64_t Size = 0;
  std::string CreatedBy;
  core::WallTime CreatedAt{};
};

// The content type of a sound file by its first bytes, or empty when it is none of
// WAV, MP3 and Ogg.
std::string_view SoundMime(std::string_view data);

// Every sound by name, then id.
Result<std::vector<Sound>> ListSounds(const core::Context& ctx, store::Q& db);
// Checks (a name of 1 to 80 characters, trimmed; data in Base64 of 1 byte to 1 MiB of
// WAV, MP3 or Ogg) and stores an uploaded sound.
Result<Sound> AddSound(const core::Context& ctx, store::Q& db, const Actor& by,
                       std::string_view name, std::string_view base64, const core::Clock& clock);
// Deletes sound id unless one of inUse (the sounds the audio settings in force name,
// "custom:<id>" for an uploaded one) is it: REFERENCES_EXIST. NOT_FOUND "No such
// sound" when there is none.
kel::Err DeleteSound(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                     const std::vector<std::string>& inUse, const core::Clock& clock);

}  // namespace kel::alarms
