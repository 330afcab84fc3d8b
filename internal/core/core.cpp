/*
 * Turns refusals into text and maps their codes to HTTP statuses. An Error renders itself together
 * with its cause, CodeOf digs the code out of a wrapped error, and HTTPStatus looks that code up
 * in one constant table. An error without a code gives an empty string, which is not in the table
 * and so ends as 500.
 */
#include "internal/core/core.hpp"

namespace kel::core {

// The cause adds its whole text, so an Error as cause shows its own code too: code A, message x
// and a cause with code B, message y give "A: x: B: y".
std::string Error::Text() const {
  std::string s = Code + ": " + Message;
  if (Cause) s += ": " + Cause.Text();
  return s;
}

// Returns a copy of the code, so the result does not depend on how long err lives.
std::string CodeOf(const kel::Err& err) {
  const Error* e = As<Error>(err);
  return e ? e->Code : std::string();
}

namespace {
// One row of the table. The view refers to a string literal, so the table needs no memory of its
// own at run time for the text.
struct CodeStatus {
  std::string_view code;
  int status;
};

// The API's status table: every code an answer carries has its status here, so a
// handler names only the code. VALIDATION_FAILED is 400 here; the HTTP error writer
// answers it with 422 itself.
constexpr CodeStatus kStatus[] = {
    {"BAD_REQUEST", 400},
    {"OUT_OF_RANGE", 400},
    {"VALIDATION_FAILED", 400},
    {"UNAUTHENTICATED", 401},
    {"ACCESS_ENDED", 401},
    {"ONE_TIME_EXPIRED", 401},
    {"INVALID_CREDENTIALS", 401},
    {"TWO_FACTOR_REQUIRED", 401},
    {"TWO_FACTOR_INVALID", 401},
    {"FORBIDDEN", 403},
    {"WRITES_DISABLED", 403},
    {"TAG_NOT_WRITABLE", 403},
    {"ACCOUNT_DISABLED", 403},
    {"WRITE_NOT_ALLOWED", 403},
    {"CSRF_HEADER_MISSING", 403},
    {"DIRECTORY_NO_ACCESS", 403},
    {"PASSWORD_CHANGE_REQUIRED", 403},
    {"TWO_STEP_REQUIRED_REMOTE", 403},
    {"NOT_FOUND", 404},
    {"NOT_STORED", 404},
    {"METHOD_NOT_ALLOWED", 405},
    {"AI_BUSY", 409},
    {"LOCK_HELD", 409},
    {"NAME_TAKEN", 409},
    {"ALARM_OPEN", 409},
    {"LAST_ADMIN", 409},
    {"LIVE_PLANT", 409},
    {"TAG_IN_USE", 409},
    {"DEMO_EXISTS", 409},
    {"HOLD_ACTIVE", 409},
    {"UPDATE_GONE", 409},
    {"UPDATE_PAIR", 409},
    {"SERVICE_BUSY", 409},
    {"NOT_REDUNDANT", 409},
    {"REPORT_SIGNED", 409},
    {"UPDATE_FAILED", 409},
    {"BACKUP_RUNNING", 409},
    {"UPDATE_RUNNING", 409},
    {"PUBLISH_BLOCKED", 409},
    {"MACHINE_RUNNING", 409},
    {"SNAPSHOT_REFUSED", 409},
    {"VERSION_CONFLICT", 409},
    {"WRITE_UNVERIFIED", 409},
    {"REFERENCES_EXIST", 409},
    {"APPROVAL_REQUIRED", 409},
    {"WRITE_OVERWRITTEN", 409},
    {"CANNOT_CHANGE_SELF", 409},
    {"CANNOT_DELETE_SELF", 409},
    {"SWITCHOVER_REFUSED", 409},
    {"TAG_IN_USE_BY_PAGES", 409},
    {"CONFIRMATION_REQUIRED", 409},
    {"UPDATE_BACKUP_FAILED", 409},
    {"LINK_INVALID", 410},
    {"PAYLOAD_TOO_LARGE", 413},
    {"UNSUPPORTED_MEDIA_TYPE", 415},
    {"UPGRADE_REQUIRED", 426},
    {"PRECONDITION_REQUIRED", 428},
    // Every throttled sign-in or re-check answers 429, with Retry-After.
    {"ACCOUNT_LOCKED", 429},
    {"RATE_LIMITED", 429},
    {"TOO_MANY_ATTEMPTS", 429},
    {"NOT_SUPPORTED", 501},
    {"NOT_IMPLEMENTED", 501},
    {"TIMEOUT", 502},
    // The machine took the write and then went quiet: a gateway outcome, not a fault here.
    {"WRITE_OUTCOME_UNKNOWN", 502},
    {"UNKNOWN", 502},
    {"DEVICE_BUSY", 502},
    {"DEVICE_FAILURE", 502},
    {"EMAIL_NOT_SENT", 502},
    {"ILLEGAL_FUNCTION", 502},
    {"HOST_UNREACHABLE", 502},
    {"EXTERNAL_DB_ERROR", 502},
    {"CONNECTION_REFUSED", 502},
    {"ILLEGAL_DATA_VALUE", 502},
    {"ILLEGAL_DATA_ADDRESS", 502},
    {"UNAVAILABLE", 503},
    {"QUEUE_FULL", 503},
    {"UPDATES_OFF", 503},
    {"AI_UNAVAILABLE", 503},
    {"MACHINE_OFFLINE", 503},
    {"SERVICE_STARTING", 503},
    {"DATABASE_UNAVAILABLE", 503},
    {"DIRECTORY_UNAVAILABLE", 503},
};
}  // namespace

// Scans the table from the top and returns the first match, so a code listed twice would take the
// status of its upper row. Case and spaces count: "NOT_FOUND" gives 404, "not_found" gives 500.
int HTTPStatus(std::string_view code) {
  for (const auto& cs : kStatus)
    if (cs.code == code) return cs.status;
  // A new code without a row lands here and is answered as a server fault, so add the row along
  // with the code.
  return 500;
}

}  // namespace kel::core
