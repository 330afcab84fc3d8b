#include "internal/core/core.hpp"

#include <array>

namespace kel::core {

std::string Error::Text() const {
  std::string s = Code + ": " + Message;
  if (Cause) s += ": " + Cause.Text();
  return s;
}

std::string CodeOf(const kel::Err& err) {
  const Error* e = As<Error>(err);
  return e ? e->Code : std::string();
}

namespace {
struct CodeStatus {
  std::string_view code;
  int status;
};

// The API's status table. VALIDATION_FAILED is 400 here; the HTTP error writer
// answers it with 422 itself.
constexpr std::array<CodeStatus, 48> kStatus{{
    {"BAD_REQUEST", 400},
    {"OUT_OF_RANGE", 400},
    {"VALIDATION_FAILED", 400},
    {"CSRF_HEADER_MISSING", 400},
    {"UNAUTHENTICATED", 401},
    {"FORBIDDEN", 403},
    {"WRITES_DISABLED", 403},
    {"TAG_NOT_WRITABLE", 403},
    {"ACCOUNT_DISABLED", 403},
    {"WRITE_NOT_ALLOWED", 403},
    {"PASSWORD_CHANGE_REQUIRED", 403},
    {"NOT_FOUND", 404},
    {"LOCK_HELD", 409},
    {"NAME_TAKEN", 409},
    {"TAG_IN_USE", 409},
    {"HOLD_ACTIVE", 409},
    {"SERVICE_BUSY", 409},
    {"PUBLISH_BLOCKED", 409},
    {"MACHINE_RUNNING", 409},
    {"VERSION_CONFLICT", 409},
    {"WRITE_UNVERIFIED", 409},
    {"REFERENCES_EXIST", 409},
    {"APPROVAL_REQUIRED", 409},
    {"WRITE_OVERWRITTEN", 409},
    {"TAG_IN_USE_BY_PAGES", 409},
    {"CONFIRMATION_REQUIRED", 409},
    {"PAYLOAD_TOO_LARGE", 413},
    {"UNSUPPORTED_MEDIA_TYPE", 415},
    {"ACCOUNT_LOCKED", 423},
    {"PRECONDITION_REQUIRED", 428},
    {"RATE_LIMITED", 429},
    {"TOO_MANY_ATTEMPTS", 429},
    {"NOT_SUPPORTED", 501},
    {"TIMEOUT", 502},
    // The machine took the write and then went quiet: a gateway outcome, not a fault here.
    {"WRITE_OUTCOME_UNKNOWN", 502},
    {"UNKNOWN", 502},
    {"DEVICE_BUSY", 502},
    {"DEVICE_FAILURE", 502},
    {"ILLEGAL_FUNCTION", 502},
    {"HOST_UNREACHABLE", 502},
    {"EXTERNAL_DB_ERROR", 502},
    {"CONNECTION_REFUSED", 502},
    {"ILLEGAL_DATA_VALUE", 502},
    {"ILLEGAL_DATA_ADDRESS", 502},
    {"QUEUE_FULL", 503},
    {"MACHINE_OFFLINE", 503},
    {"SERVICE_STARTING", 503},
    {"DATABASE_UNAVAILABLE", 503},
}};
}  // namespace

int HTTPStatus(std::string_view code) {
  for (const auto& cs : kStatus)
    if (cs.code == code) return cs.status;
  return 500;
}

}  // namespace kel::core
