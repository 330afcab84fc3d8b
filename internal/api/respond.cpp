/*
 * Turns handler results and failures into JSON HTTP answers, and turns request bodies and path ids
 * into checked values. Error answers all end in writeErrorAs, which builds the envelope through
 * the callback form of writeJSON; the other writers only choose the status, code or details. The
 * reading helpers answer a failure themselves, so a handler that gets false or nullopt must return
 * without writing again. fail does the same for an error value by testing its kind in a fixed
 * order. The correlation id is read from the response's own headers, so it must be set there
 * before an error is written.
 */
#include "internal/api/respond.hpp"

#include <fmt/format.h>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <chrono>

#include "internal/core/core.hpp"
#include "internal/driver/driver.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {

namespace {

// Deep enough for any document the browser sends (HMI pages nest groups in groups);
// deeper input is refused as malformed before it can cost stack.
constexpr size_t kMaxBodyDepth = 512;

// fail joins these two around the correlation id, so the client can quote a reference while the
// error text itself goes only to the log.
constexpr std::string_view kInternalPrefix = "Something failed on the server (ref ";
constexpr std::string_view kInternalSuffix = "). The details are in the log.";

void writeFieldErrors(core::JsonWriter& j, const model::Errors& errs) {
  j.BeginArray();
  for (const auto& fe : errs) {
    j.BeginObject();
    j.Field("field", fe.Field);
    j.Field("message", fe.Message);
    j.EndObject();
  }
  j.EndArray();
}

// Gives the list as JSON text because the error writers take details as text; one entry becomes
// [{"field":"name","message":"Required"}], and an empty list [].
std::string fieldErrorsJSON(const model::Errors& errs) {
  std::string out;
  core::JsonWriter j(out);
  writeFieldErrors(j, errs);
  return out;
}

}  // namespace

void writeJSON(Response& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string& b = w.MutableBody();
  b.append(json);
  b.push_back('\n');
}

// The header and status are set before fn runs, so fn can no longer choose them; it must write
// exactly one complete value.
void writeJSON(Response& w, int status, const std::function<void(core::JsonWriter&)>& fn) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string& b = w.MutableBody();
  core::JsonWriter j(b);
  fn(j);
  b.push_back('\n');
}

int StatusOf(std::string_view code) {
  return code == "VALIDATION_FAILED" ? 422 : core::HTTPStatus(code);
}

void writeErrorAs(Response& w, int status, std::string_view code, std::string_view message,
                  std::string_view field, std::string_view details) {
  std::string cid(w.Header().Get("X-Correlation-Id"));  // a copy: writeJSON changes headers
  writeJSON(w, status, [&](core::JsonWriter& j) {
    j.BeginObject().Key("error").BeginObject();
    j.Field("code", code);
    j.Field("message", message);
    if (!field.empty()) j.Field("field", field);
    // Raw puts the text in unescaped, so details that are not valid JSON would spoil the whole
    // answer.
    if (!details.empty()) j.Key("details").Raw(details);
    if (!cid.empty()) j.Field("correlationId", cid);
    j.EndObject().EndObject();
  });
}

void writeErrorDetails(Response& w, std::string_view code, std::string_view message,
                       std::string_view field, std::string_view details) {
  writeErrorAs(w, StatusOf(code), code, message, field, details);
}

void writeError(Response& w, std::string_view code, std::string_view message,
                std::string_view field) {
  writeErrorAs(w, StatusOf(code), code, message, field, {});
}

// Wraps the single failure in a list so that details has the same shape as when fail answers a
// model::Errors.
void validationError(Response& w, std::string_view field, std::string_view message) {
  model::Errors one({{std::string(field), std::string(message)}});
  writeErrorDetails(w, "VALIDATION_FAILED", message, field, fieldErrorsJSON(one));
}

void tooManyAttempts(Response& w, core::Duration wait) {
  using std::chrono::seconds;
  // Adding a second less one tick before the truncating cast rounds up: 61.2 s gives 62, while
  // exactly 61 s stays 61.
  int64_t secs = std::chrono::duration_cast<seconds>(wait + seconds(1) - core::Duration(1)).count();
  // A zero or negative wait still tells the client to hold off for one second.
  if (secs < 1) secs = 1;
  w.Header().Set("Retry-After", std::to_string(secs));
  writeErrorDetails(
      w, "ACCOUNT_LOCKED",
      fmt::format("Too many failed attempts. Try again in {} minutes.", (secs + 59) / 60), "",
      fmt::format("{{\"retryAfterSeconds\":{}}}", secs));
}

kel::Err Refuse(std::string code, std::string message, std::string field, std::string details) {
  return kel::Err::Of(
      core::Error(std::move(code), std::move(message), std::move(field), std::move(details)));
}

bool dbUnavailable(const kel::Err& err) {
  return store::IsUnavailable(err) || kel::Is(err, core::DeadlineExceeded());
}

void fail(const core::Logger& log, Response& w, const Request& r, const kel::Err& err) {
  auto logAt = [&](core::Level level, std::string_view msg) {
    log.Log(r.ctx, level, msg, {{"method", r.method}, {"path", r.path}, {"err", err}});
  };
  if (kel::Is(err, store::NotFound())) {
    writeError(w, "NOT_FOUND", "Not found");
    return;
  }
  if (const core::Error* e = kel::As<core::Error>(err)) {
    const int status = StatusOf(e->Code);
    // Leaves 500, 504 and above to be logged.
    if (status >= 500 && status != 501 && status != 502 && status != 503)
      logAt(core::Level::Error, "request failed");
    writeErrorDetails(w, e->Code, e->Message, e->Field, e->Details);
    return;
  }
  // An empty list falls through to the later tests, which also keeps the [0] below in range. The
  // first entry supplies the top-level message and field, and details carries them all.
  if (const model::Errors* list = kel::As<model::Errors>(err); list && !list->empty()) {
    writeErrorDetails(w, "VALIDATION_FAILED", (*list)[0].Message, (*list)[0].Field,
                      fieldErrorsJSON(*list));
    return;
  }
  if (const store::Conflict* c = kel::As<store::Conflict>(err)) {
    // A conflict's code may be outside the table; it is a conflict all the same.
    const int status = c->Code == "VALIDATION_FAILED" ? 422 : 409;
    writeErrorAs(w, status, c->Code, c->Message, c->Field, c->Details);
    return;
  }
  // A device's failure, not the server's: no log line (the shared codes answer 501 or
  // 502).
  if (const driver::Error* d = kel::As<driver::Error>(err)) {
    writeError(w, d->Code, d->Message);
    return;
  }
  if (kel::Is(err, core::Canceled())) return;
  if (dbUnavailable(err)) {
    logAt(core::Level::Warn, "database unavailable");
    writeError(w, "DATABASE_UNAVAILABLE",
               "The database is not reachable, so changes cannot be saved now. Live values and "
               "control keep working. Try again in a minute.");
    return;
  }
  logAt(core::Level::Error, "request failed");
  std::string msg(kInternalPrefix);
  msg += w.Header().Get("X-Correlation-Id");
  msg += kInternalSuffix;
  writeError(w, "INTERNAL", msg);
}

bool readJSONLimit(Response& w, const Request& r, const std::function<void(JsonIn&)>& decode,
                   int64_t maxBytes) {
  // Must come before the cast below, where a negative limit would turn into a huge unsigned one
  // and let any size pass.
  if (maxBytes < 0) maxBytes = 0;
  const std::string& body = r.body;
  if (r.bodyTooLarge || static_cast<uint64_t>(body.size()) > static_cast<uint64_t>(maxBytes)) {
    writeError(w, "PAYLOAD_TOO_LARGE", "The request body is too large");
    return false;
  }
  size_t start = body.find_first_not_of(" \t\r\n");
  // Covers both a zero-length body and one of white space alone.
  if (start == std::string::npos) {
    writeError(w, "BAD_REQUEST", "The request body is empty");
    return false;
  }
  boost::json::parse_options opts;
  opts.max_depth = kMaxBodyDepth;
  boost::json::stream_parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  // write_some stops after the first complete value; what follows is not read.
  p.write_some(body.data() + start, body.size() - start, ec);
  // A bare number such as 12 could still go on, so the parser is not done until finish marks the
  // end of input; for a cut-off body like {"a": finish sets ec instead.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) {
    writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
    return false;
  }
  boost::json::value v = p.release();
  // The reader points into v, so decode must not keep it after returning.
  JsonIn in(&v);
  decode(in);
  // Checked only after decode has run, so its targets may be partly filled when this returns
  // false.
  if (in.Failed()) {
    writeError(w, "BAD_REQUEST", "Wrong type for " + in.ErrorPath(), in.ErrorPath());
    return false;
  }
  return true;
}

bool readJSON(Response& w, const Request& r, const std::function<void(JsonIn&)>& decode) {
  return readJSONLimit(w, r, decode, kMaxJSONBody);
}

std::optional<int64_t> idParam(Response& w, const Request& r, std::string_view name) {
  std::string_view s = r.Param(name);
  // from_chars does not accept a leading plus, so one is dropped here: "+7" reads as 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), id, 10);
  // The ptr test refuses trailing text such as "12a", ec catches non-numbers and values beyond 64
  // bits, and the last test refuses zero and negatives.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || id <= 0) {
    writeError(w, "NOT_FOUND", "Not found");
    return std::nullopt;
  }
  return id;
}

}  // namespace kel::api
