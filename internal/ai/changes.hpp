// The assistant's settings row "ai" and the assistant's changes, each one function: the
// settings change checks, writes and audits in one transaction; the others are the audit
// entries of what the assistant did for a person (the changes themselves are made, and
// audited, by the services it called).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::secretbox {
class Box;
}

namespace kel::store {
class Q;
}

namespace kel::ai {

// Who acts: the audit entry names them.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// ---- settings ----

// Who may use the assistant, what it may do and how it reaches a model.
struct Settings {
  std::vector<std::string> Roles = {"admin", "supervisor"};
  bool AllowBuild = true;
  bool AllowWrites = true;
  bool ImageSearch = true;
  std::string OwnKey{};  // sealed
  std::string Model{};
};

// The stored settings; the defaults for the row when it is missing or unreadable, and
// for each member the row lacks or holds in another type.
Settings LoadSettings(const core::Context& ctx, store::Q& q);

// The settings as an administrator sends them, already trimmed. OwnKey in the clear:
// none keeps the stored key, empty removes it.
struct SettingsChange {
  std::vector<std::string> Roles{};
  bool AllowBuild = false;
  bool AllowWrites = false;
  bool ImageSearch = false;
  std::string Model{};
  std::optional<std::string> OwnKey{};
};

// Checks the roles and the key (model::Errors on "roles" or "ownKey"), seals the key
// with keyBox and stores the settings with an "update" "ai_settings" entry that says
// only whether the key was replaced or removed; the stored settings.
kel::Result<Settings> ChangeSettings(const core::Context& ctx, store::Q& db, const Actor& by,
                                     const SettingsChange& in, const secretbox::Box& keyBox,
                                     const core::Clock& clock);

// ---- what the assistant did ----

// A question of chars bytes asked in conversation id.
kel::Err AuditQuestion(const core::Context& ctx, store::Q& q, const Actor& by,
                       std::string_view conversationID, size_t chars, const core::Clock& clock);

// A call of the API made for the person: method, path (without its query) and the
// status it answered; autoApproved when it ran without asking.
kel::Err AuditAction(const core::Context& ctx, store::Q& q, const Actor& by,
                     std::string_view method, std::string_view path, int status, bool autoApproved,
                     const core::Clock& clock);
// A call of the API the person declined.
kel::Err AuditActionDeclined(const core::Context& ctx, store::Q& q, const Actor& by,
                             std::string_view method, std::string_view path,
                             const core::Clock& clock);

// A write of valueJSON to tag tagID (at tagPath) the person declined.
kel::Err AuditWriteDeclined(const core::Context& ctx, store::Q& q, const Actor& by, int64_t tagID,
                            std::string_view tagPath, std::string_view valueJSON,
                            const core::Clock& clock);

// Where a picture the assistant stored came from.
struct PictureOrigin {
  std::string URL;
  // A found picture's site, licence and title; none for a picture taken from an address.
  struct Found {
    std::string Source, Licence, Title;
  };
  std::optional<Found> Hit;
  std::optional<std::string> For;  // the item it was chosen for
};
// The picture stored as image asset assetID.
kel::Err AuditImage(const core::Context& ctx, store::Q& q, const Actor& by, int64_t assetID,
                    const PictureOrigin& from, const core::Clock& clock);

}  // namespace kel::ai
