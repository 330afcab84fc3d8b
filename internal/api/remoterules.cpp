// The tunnel status's JSON form and the outside-access rules.
#include "internal/api/remoterules.hpp"

#include <boost/json/parse.hpp>

#include "internal/core/timefmt.hpp"
#include "internal/store/store.hpp"

namespace kel::api {

void WriteRemoteStatusFields(core::JsonWriter& w, const RemoteStatus& s) {
  w.Field("enabled", s.Enabled).Field("paused", s.Paused).Field("connected", s.Connected);
  if (!s.PublicURL.empty()) w.Field("publicUrl", s.PublicURL);
  if (s.Since) w.Field("since", core::FormatTime(*s.Since));
  if (!s.LastError.empty()) w.Field("lastError", s.LastError);
}

namespace {

// The stored JSON value of key; nullopt for a missing row, an error for a failed read.
Result<std::optional<boost::json::value>> readSetting(const core::Context& ctx, store::Q& q,
                                                      std::string_view key) {
  auto row = store::GetSetting(ctx, q, key);
  if (!row) return row.err();
  // A missing row stays distinct from an undecodable one, because RemoteAccessOff treats them
  // differently: the first leaves access on, the second turns it off.
  if (!*row) return std::optional<boost::json::value>();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(**row, ec);
  if (ec) return std::optional<boost::json::value>(boost::json::value());  // null: undecodable
  return std::optional<boost::json::value>(std::move(v));
}

}  // namespace

// True is the closed side here. A stored false or a missing row gives false, while a failed read
// or a value such as the string "false" gives true.
bool RemoteAccessOff(const core::Context& ctx, store::Q& q) {
  auto v = readSetting(ctx, q, "remote_access_off");
  if (!v) return true;
  if (!*v) return false;
  return (*v)->is_bool() ? (*v)->as_bool() : true;
}

// Only a stored boolean true gives true. A failed read therefore makes remoteAdminTwoStep, its
// negation, ask for the second step.
bool passwordOnlyOutside(const core::Context& ctx, store::Q& q) {
  auto v = readSetting(ctx, q, "remote_admin_password_only");
  return v && *v && (*v)->is_bool() && (*v)->as_bool();
}

bool remoteAdminTwoStep(const core::Context& ctx, store::Q& q) {
  return !passwordOnlyOutside(ctx, q);
}

std::string remoteControlMode(const core::Context& ctx, store::Q& q) {
  auto v = readSetting(ctx, q, "remote_control");
  if (!v || !*v || !(*v)->is_string()) return "off";
  std::string_view m = (*v)->as_string();
  // The match is exact and case-sensitive: "all" passes, "All" becomes "off". Unknown words never
  // reach the caller.
  return m == "supervisors" || m == "all" ? std::string(m) : std::string("off");
}

}  // namespace kel::api
