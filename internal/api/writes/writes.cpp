// The administrators' test write: a thin route over the write service.
#include "internal/api/writes/writes.hpp"

#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"

namespace kel::api {

namespace {
constexpr int64_t kTestWriteBodyLimit = 8 << 20;
}

writesvc::User WriteUser(const WritePrincipal& p) {
  return writesvc::User{p.ID, p.Username, p.Admin, p.Role, p.System, p.Remote};
}

void WriteRoutes::testWrite(Response& w, Request& r) {
  int64_t tagID = 0;
  std::string value;
  bool confirm = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) { in.Int("tagId", tagID).Raw("value", value).Bool("confirm", confirm); },
          kTestWriteBodyLimit))
    return;
  if (!confirm) {
    writeError(w, "CONFIRMATION_REQUIRED", "Confirm the test write: it changes the machine.",
               "confirm");
    return;
  }
  if (!writes_) {
    writeError(w, "SERVICE_STARTING", "Control is not available yet.");
    return;
  }
  // A missing value is none; the body was read as JSON already, so it parses.
  writesvc::Any v;
  if (!value.empty()) {
    kel::Result<writesvc::Any> parsed = writesvc::ValueFromJSON(value);
    if (!parsed) {
      writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
      return;
    }
    v = std::move(*parsed);
  }
  writesvc::Result res = writes_->TestWrite(r.ctx, tagID, v, WriteUser(writer(r)));
  // A refused value is 422, as fail answers VALIDATION_FAILED everywhere else.
  const int status = res.OK                            ? 200
                     : res.Code == "VALIDATION_FAILED" ? 422
                                                       : core::HTTPStatus(res.Code);
  writeJSON(w, status, [&](core::JsonWriter& j) { writesvc::WriteJSON(j, res); });
}

void WriteRoutes::Register(RouteSet& s) {
  s.Handle("testWrite", [this](Response& w, Request& r) { testWrite(w, r); });
}

}  // namespace kel::api
