// The remote-access tunnel as the API server sees it (its status and its switch), and
// the rules for people who come in through the relay, read afresh from the settings
// table at every decision and failing closed.
#pragma once

#include <optional>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/json.hpp"

namespace kel::store {
class Q;
}

namespace kel::api {

// The tunnel's state; a copy is handed out, never the live record.
struct RemoteStatus {
  bool Enabled = false;
  bool Paused = false;
  bool Connected = false;
  std::string PublicURL;
  std::optional<core::WallTime> Since;
  std::string LastError;
};

// Its members as JSON fields of an open object: publicUrl, since and lastError are left
// out when empty.
void WriteRemoteStatusFields(core::JsonWriter& w, const RemoteStatus& s);

// The API server's remote-access client; absent when remote access is not configured.
// Safe from any thread.
class RemoteSwitch {
 public:
  virtual ~RemoteSwitch() = default;
  virtual void SetPaused(bool paused) = 0;
  virtual RemoteStatus Status() const = 0;
};

// Settings readers of the outside-access rules; each reads its row afresh and fails
// closed (a missing row, a database error, a value that does not decode).
// remote_access_off: missing → on; error or undecodable → off.
bool RemoteAccessOff(const core::Context& ctx, store::Q& q);
// remote_admin_password_only as stored when it is a boolean; false otherwise.
bool passwordOnlyOutside(const core::Context& ctx, store::Q& q);
// Whether administrators from outside need two-step sign-in: not passwordOnlyOutside.
bool remoteAdminTwoStep(const core::Context& ctx, store::Q& q);
// remote_control: exactly "off", "supervisors" or "all"; "off" in every other case.
std::string remoteControlMode(const core::Context& ctx, store::Q& q);

}  // namespace kel::api
