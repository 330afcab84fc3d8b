// JSON answers and the error envelope: every API area answers success with writeJSON
// and failure with the error writers or fail, reads bodies with readJSON and path ids
// with idParam. The envelope is {"error":{"code","message","field"?,"details"?,
// "correlationId"?}}, one JSON value and a line feed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/core/log.hpp"

namespace kel::api {

// The default body limit of readJSON: 8 MiB.
inline constexpr int64_t kMaxJSONBody = 8 << 20;

// Sets Content-Type: application/json, writes the status, then json and a line feed.
void writeJSON(Response& w, int status, std::string_view json);
// The same with the value written by fn (keys in the order written; <, > and & escaped).
void writeJSON(Response& w, int status, const std::function<void(core::JsonWriter&)>& fn);

// The status an answer with this code carries: the code's entry in core's table, and
// 422 for VALIDATION_FAILED.
int StatusOf(std::string_view code);

// The envelope, with the status of its code; details is JSON text, empty for none. The
// correlation id is taken from the response's X-Correlation-Id header.
void writeErrorDetails(Response& w, std::string_view code, std::string_view message,
                       std::string_view field, std::string_view details);
void writeError(Response& w, std::string_view code, std::string_view message,
                std::string_view field = {});
// The envelope with a status set apart from the code's, for the few answers whose route
// gives its code another status (a record's unconfirmed warnings 422, a dashboard mail
// that failed 502).
void writeErrorAs(Response& w, int status, std::string_view code, std::string_view message,
                  std::string_view field = {}, std::string_view details = {});
// 422 VALIDATION_FAILED with details [{field, message}].
void validationError(Response& w, std::string_view field, std::string_view message);
// 429 ACCOUNT_LOCKED with Retry-After (whole seconds, rounded up), "Too many failed
// attempts. Try again in N minutes." and the details {retryAfterSeconds}.
void tooManyAttempts(Response& w, core::Duration wait);

// A refusal as an error value, for a handler whose refusal travels out of a
// transaction (say) and reaches fail, which answers it with the status of its code.
kel::Err Refuse(std::string code, std::string message, std::string field = {},
                std::string details = {});

// Maps any error to its answer and logs what needs a look; writes at most one answer.
// First match wins: the store's not-found error (404 "Not found"); a core::Error
// (StatusOf its code; logged when
// 500 or above other than 501-503); a non-empty model::Errors (422 with the list); a
// store Conflict (409, or 422 for VALIDATION_FAILED); a driver Error (the status of its
// code, with its code and message); the request's cancellation
// (nothing written: the client has gone); an unreachable database (503); anything
// else 500 INTERNAL with the correlation id in the message.
void fail(const core::Logger& log, Response& w, const Request& r, const kel::Err& err);

// Whether err means the database cannot be reached (a lost or refused connection,
// SQLSTATE class 08, 57P01-57P03) or a time-out ran out.
bool dbUnavailable(const kel::Err& err);

// Reads one JSON value from the body (at most maxBytes; a negative limit counts as 0)
// and hands it to decode. Text after the first value is ignored. On failure it has
// answered: 413 PAYLOAD_TOO_LARGE, 400 BAD_REQUEST "Wrong type for <path>" (field set),
// "The request body is empty" or "The request body is not valid JSON"; false then,
// and the handler must return.
bool readJSONLimit(Response& w, const Request& r, const std::function<void(JsonIn&)>& decode,
                   int64_t maxBytes);
bool readJSON(Response& w, const Request& r, const std::function<void(JsonIn&)>& decode);

// The named path parameter as a positive decimal 64-bit id; otherwise answers 404
// NOT_FOUND "Not found" and gives nothing.
std::optional<int64_t> idParam(Response& w, const Request& r, std::string_view name);

}  // namespace kel::api
