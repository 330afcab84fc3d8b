// Control through the remote-access relay: off unless a plant administrator allowed it,
// and then only with two-step sign-in unless password-only control is allowed too.
#include <boost/json/value.hpp>

#include "internal/api/remoterules.hpp"
#include "internal/api/writes/writes.hpp"
#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"
#include "internal/writesvc/detail.hpp"

namespace kel::api {

namespace {

using writesvc::detail::Msg;
using writesvc::detail::Refuse;

}  // namespace

std::function<kel::Err(const core::Context&, const writesvc::User&)> RemoteWriteGate(
    store::Q& q, const store::TOTPBox& box) {
  return [&q, &box](const core::Context& ctx, const writesvc::User& u) -> kel::Err {
    std::string mode = remoteControlMode(ctx, q);
    if (mode == "off") return Refuse(Msg::RemoteOff);
    if (mode == "supervisors" && !u.Admin && u.Role != "admin" && u.Role != "supervisor")
      return Refuse(Msg::RemoteSupervisors);
    if (passwordOnlyOutside(ctx, q)) return {};
    kel::Result<store::TOTPState> totp = store::GetTOTP(ctx, q, box, u.ID);
    if (!totp || !totp->Enabled) return Refuse(Msg::RemoteTwoStep);
    return {};
  };
}

}  // namespace kel::api
