// Control through the remote-access relay: off unless a plant administrator allowed it,
// and then only with two-step sign-in unless password-only control is allowed too.
#include <boost/json/value.hpp>

#include "internal/api/writes/writes.hpp"
#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"
#include "internal/writesvc/detail.hpp"

namespace kel::api {

namespace {

using writesvc::detail::Msg;
using writesvc::detail::Refuse;

// The stored JSON value of key; none when missing or unreadable.
std::optional<boost::json::value> setting(const core::Context& ctx, store::Q& q,
                                          std::string_view key) {
  kel::Result<std::optional<std::string>> raw = store::GetSetting(ctx, q, key);
  if (!raw || !*raw) return std::nullopt;
  kel::Result<boost::json::value> v = core::ParseJSON(**raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::function<kel::Err(const core::Context&, const writesvc::User&)> RemoteWriteGate(store::Q& q) {
  return [&q](const core::Context& ctx, const writesvc::User& u) -> kel::Err {
    std::string mode = "off";
    if (auto v = setting(ctx, q, "remote_control"); v && v->is_string()) {
      std::string_view s = v->get_string();
      if (s == "supervisors" || s == "all") mode = s;
    }
    if (mode == "off") return Refuse(Msg::RemoteOff);
    if (mode == "supervisors" && !u.Admin && u.Role != "admin" && u.Role != "supervisor")
      return Refuse(Msg::RemoteSupervisors);
    auto passwordOnly = setting(ctx, q, "remote_admin_password_only");
    if (passwordOnly && passwordOnly->is_bool() && passwordOnly->get_bool()) return {};
    kel::Result<store::User> account = store::GetUser(ctx, q, u.ID);
    if (!account || !account->TwoFactor) return Refuse(Msg::RemoteTwoStep);
    return {};
  };
}

}  // namespace kel::api
