// GET /app/help: whom to call and the facts a support person asks for first. Never
// fails; what cannot be read is an empty text.
#include <unistd.h>

#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/json.hpp"

namespace kel::api {
namespace {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace

void SystemRoutes::help(Response& w, Request& r) {
  const SupportContact& c = srv_.support();
  const User& u = currentUser(r);
  const std::string computer = d_.hostname ? d_.hostname() : hostName();
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    // Keys in sorted order.
    j.BeginObject().Field("built", srv_.build().buildDate).Field("computer", computer);
    j.Key("contact")
        .BeginObject()
        .Field("name", c.name)
        .Field("phone", c.phone)
        .Field("whatsapp", c.whatsapp)
        .Field("email", c.email)
        .Field("hours", c.hours)
        .Field("website", c.website)
        .Field("address", c.address)
        .EndObject();
    j.Field("role", u.Role)
        .Field("site", srv_.runtimeSiteName())
        .Field("user", u.Username)
        .Field("version", srv_.build().version)
        .EndObject();
  });
}

}  // namespace kel::api
