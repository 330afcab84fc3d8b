/*
 * Pins the exact JSON, status codes and log lines that the response helpers give, and how request
 * bodies and numeric ids are read or refused. The error tests hand a Response to an error writer
 * or to fail and compare the whole body as text, so a change of key order or escaping breaks them.
 * The reading tests pass a Request to readJSONLimit, readJSON or idParam and check both the result
 * and the answer written on refusal. Table rows each get a new Response and Request, so no row
 * depends on another.
 */
#include "internal/api/respond.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/api/testing/fakes.hpp"
#include "internal/core/core.hpp"
#include "internal/core/testing/logcapture.hpp"
#include "internal/driver/driver.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {
namespace {

using testing::MakeRequest;
using testing::RequestSpec;

using CapturedLog = kel::testing::LogCapture;

// The error writers take the correlation id from this response header, not from an argument, so it
// has to be set before they are called.
Response withCorrelation(std::string id = "1a2b3c4d") {
  Response w;
  w.Header().Set("X-Correlation-Id", id);
  return w;
}

// Only the SQLSTATE varies; the Fail table expects 08006 and 57P01 to become 503 but 23505 to
// become 500.
kel::Err pgError(std::string code) {
  store::PgError e;
  e.Severity = "ERROR";
  e.Code = std::move(code);
  e.Message = "boom";
  return kel::Err::Of(std::move(e));
}

TEST(Envelope, ExactBytes) {
  Response w = withCorrelation();
  writeError(w, "NOT_FOUND", "Not found");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"Not found\","
            "\"correlationId\":\"1a2b3c4d\"}}\n");

  Response esc;
  writeErrorDetails(esc, "NAME_TAKEN", "<b>&</b>", "name", "{\"n\":1}");
  EXPECT_EQ(esc.Body(),
            "{\"error\":{\"code\":\"NAME_TAKEN\",\"message\":\"\\u003cb\\u003e\\u0026\\u003c/"
            "b\\u003e\",\"field\":\"name\",\"details\":{\"n\":1}}}\n");

  Response v = withCorrelation("00ff00ff");
  // The one field error appears twice: as the top-level message and field, and as the sole element
  // of the details list.
  validationError(v, "port", "Port must be 1-65535");
  EXPECT_EQ(v.Status(), 422);
  EXPECT_EQ(v.Body(),
            "{\"error\":{\"code\":\"VALIDATION_FAILED\",\"message\":\"Port must be 1-65535\","
            "\"field\":\"port\",\"details\":[{\"field\":\"port\",\"message\":\"Port must be "
            "1-65535\"}],\"correlationId\":\"00ff00ff\"}}\n");
}

// The rows also fix which error of a chain decides. A not-found wins over the core error around it
// (MACHINE_GONE becomes a 404 NOT_FOUND), a core error wins over the device error it wraps
// (MACHINE_OFFLINE with 503, not TIMEOUT with 502), and a device error wins over the cancellation
// or deadline inside it. With no device error around them, a cancellation writes nothing and a
// deadline counts as an unreachable database.
TEST(Fail, MapsEveryKindOfError) {
  // The first entry supplies the top-level message and field; details lists both in this order.
  model::Errors two({{"name", "Enter a name"}, {"port", "Bad port"}});
  struct Case {
    const char* name;
    kel::Err err;
    int status;          // 0: nothing written
    // The text stops before the object's closing brace, because the comparison below appends the
    // correlation id and both braces. INTERNAL and DATABASE_UNAVAILABLE are shorthand for longer
    // texts filled in there.
    std::string body;    // the "error" object without correlationId, or "" for none
    std::string logged;  // "" (no log line), "request failed" or "database unavailable"
  } cases[] = {
      {"refusal with details",
       Refuse("ACCOUNT_LOCKED", "Too many attempts.", "", "{\"retryAfterSeconds\":60}"), 429,
       R"({"code":"ACCOUNT_LOCKED","message":"Too many attempts.","details":{"retryAfterSeconds":60})",
       ""},
      {"refusal, status from the table", Refuse("METHOD_NOT_ALLOWED", "Method not allowed"), 405,
       R"({"code":"METHOD_NOT_ALLOWED","message":"Method not allowed")", ""},
      {"wrapped refusal",
       kel::Err::Wrap(Refuse("LAST_ADMIN", "Keep one administrator.", "role"), "update user"), 409,
       R"({"code":"LAST_ADMIN","message":"Keep one administrator.","field":"role")", ""},
      {"not found", kel::Err::Wrap(store::NotFound(), "get machine 3"), 404,
       R"({"code":"NOT_FOUND","message":"Not found")", ""},
      {"core error around not found", core::EWrap(store::NotFound(), "MACHINE_GONE", "Gone"), 404,
       R"({"code":"NOT_FOUND","message":"Not found")", ""},
      {"core error", kel::Err::Wrap(core::Ef("NAME_TAKEN", "Name {} is taken", "m1"), "save"), 409,
       R"({"code":"NAME_TAKEN","message":"Name m1 is taken")", ""},
      {"validation failed is 422",
       kel::Err::Of(core::Error("VALIDATION_FAILED", "Bad", "a.b", "[1]")), 422,
       R"({"code":"VALIDATION_FAILED","message":"Bad","field":"a.b","details":[1])", ""},
      {"device time-out: 502 without a log", core::E("TIMEOUT", "The device did not answer"), 502,
       R"({"code":"TIMEOUT","message":"The device did not answer")", ""},
      {"unknown code: 500 with a log", core::E("ODD_CODE", "Odd"), 500,
       R"({"code":"ODD_CODE","message":"Odd")", "request failed"},
      {"field errors", model::AsError(two), 422,
       R"({"code":"VALIDATION_FAILED","message":"Enter a name","field":"name","details":[{"field":"name","message":"Enter a name"},{"field":"port","message":"Bad port"}])",
       ""},
      {"empty field errors", kel::Err::Of(model::Errors()), 500, "INTERNAL", "request failed"},
      {"conflict", store::NewConflict("NAME_TAKEN", "username", "This username is already taken"),
       409, R"({"code":"NAME_TAKEN","message":"This username is already taken","field":"username")",
       ""},
      {"conflict as validation", store::NewConflict("VALIDATION_FAILED", "x", "No"), 422,
       R"({"code":"VALIDATION_FAILED","message":"No","field":"x")", ""},
      {"device time-out",
       kel::Err::Wrap(driver::NewError("TIMEOUT", "The PLC did not answer. Check its cable.",
                                       core::DeadlineExceeded()),
                      "read machine 3"),
       502, R"({"code":"TIMEOUT","message":"The PLC did not answer. Check its cable.")", ""},
      {"device without the function", driver::NewError("NOT_SUPPORTED", "Not offered."), 501,
       R"({"code":"NOT_SUPPORTED","message":"Not offered.")", ""},
      {"device refusal", driver::NewError("ILLEGAL_DATA_ADDRESS", "No register 40001."), 502,
       R"({"code":"ILLEGAL_DATA_ADDRESS","message":"No register 40001.")", ""},
      {"core error around a device error",
       core::EWrap(driver::NewError("TIMEOUT", "late"), "MACHINE_OFFLINE",
                   "Machine m1 is offline."),
       503, R"({"code":"MACHINE_OFFLINE","message":"Machine m1 is offline.")", ""},
      {"device error around a cancellation",
       driver::NewError("TIMEOUT", "Cancelled.", core::Canceled()), 502,
       R"({"code":"TIMEOUT","message":"Cancelled.")", ""},
      {"cancelled by the client", kel::Err::Wrap(core::Canceled(), "query"), 0, "", ""},
      {"connection lost", kel::Err::Of(store::ConnError("connection refused")), 503,
       "DATABASE_UNAVAILABLE", "database unavailable"},
      {"sqlstate class 08", kel::Err::Wrap(pgError("08006"), "list"), 503, "DATABASE_UNAVAILABLE",
       "database unavailable"},
      {"server shutting down", pgError("57P01"), 503, "DATABASE_UNAVAILABLE",
       "database unavailable"},
      {"deadline", kel::Err::Wrap(core::DeadlineExceeded(), "query"), 503, "DATABASE_UNAVAILABLE",
       "database unavailable"},
      {"unique violation left unmapped", pgError("23505"), 500, "INTERNAL", "request failed"},
      {"plain error", kel::Err::New("disk on fire"), 500, "INTERNAL", "request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Response w = withCorrelation();
    Request r = MakeRequest({"PUT", "/api/v1/admin/machines/3"});
    fail(log.logger(), w, r, c.err);
    if (c.status == 0) {
      EXPECT_FALSE(w.Started());
      EXPECT_EQ(w.Body(), "");
    } else {
      EXPECT_EQ(w.Status(), c.status);
      // A copy, because the rows are const and the shorthand words get replaced. Both full texts
      // are fixed, so a cause such as "disk on fire" must not reach the client; the ref in the
      // INTERNAL message is the id set by withCorrelation.
      std::string body = c.body;
      if (body == "INTERNAL")
        body =
            R"({"code":"INTERNAL","message":"Something failed on the server (ref 1a2b3c4d). The details are in the log.")";
      else if (body == "DATABASE_UNAVAILABLE")
        body =
            R"({"code":"DATABASE_UNAVAILABLE","message":"The database is not reachable, so changes cannot be saved now. Live values and control keep working. Try again in a minute.")";
      EXPECT_EQ(w.Body(), "{\"error\":" + body + ",\"correlationId\":\"1a2b3c4d\"}}\n");
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    } else {
      // ASSERT, since lines[0] is read next; a failure here ends the whole test, including the
      // rows still to come.
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_NE(log.lines[0].find("\"msg\":\"" + c.logged + "\""), std::string::npos)
          << log.lines[0];
      EXPECT_NE(log.lines[0].find("\"method\":\"PUT\""), std::string::npos);
      EXPECT_NE(log.lines[0].find("\"path\":\"/api/v1/admin/machines/3\""), std::string::npos);
      EXPECT_NE(log.lines[0].find("\"err\":"), std::string::npos);
    }
  }
}

// scale, enabled and note start with values other than zero, false and empty, so a test can tell a
// field that was kept from one that was cleared.
struct Target {
  std::string name;
  int64_t port = 0;
  double scale = 1;
  bool enabled = true;
  std::optional<std::string> note = "keep";
  std::string city;
  std::vector<std::string> tags;
  std::vector<int64_t> items;
  std::string raw;

  // The returned function holds this, so the Target must outlive the read. A key it does not ask
  // for, such as "unknown" below, is ignored, and nesting yields the dotted names in messages, as
  // in address.city.
  std::function<void(JsonIn&)> reader() {
    return [this](JsonIn& in) {
      in.Str("name", name).Int("port", port).Float("scale", scale).Bool("enabled", enabled);
      in.Str("note", note).StrList("tags", tags).Raw("raw", raw);
      in.Object("address", [this](JsonIn& a) { a.Str("city", city); });
      in.Array("items", [this](JsonIn& el) {
        // Starts at 0 for each element, so an element without "n" adds 0 rather than its
        // predecessor's value.
        int64_t n = 0;
        el.Int("n", n);
        items.push_back(n);
      });
    };
  }
};

TEST(ReadJSON, BodiesAndTheirAnswers) {
  // 8 << 20 is 8388608 bytes: an object full of blanks that just fits kMaxJSONBody. The next row
  // adds one blank and gets 413.
  std::string big(8 << 20, ' ');
  big.front() = '{';
  big.back() = '}';
  // 100000 open brackets: the reader has to come back with an ordinary 400 rather than run out of
  // stack.
  std::string deep(100000, '[');
  // Some answers are less obvious. Only the first JSON value is read, so text after it is
  // accepted; a wrong type for the whole body has no field name, so its message ends in "for ";
  // and an empty body under a zero limit is reported as empty, not as too large.
  struct Case {
    const char* name;
    std::string body;
    int64_t limit;
    int status;  // 0: decoded
    std::string message, field;
  } cases[] = {
      {"exactly the limit", big, kMaxJSONBody, 0, "", ""},
      {"one byte over", big + " ", kMaxJSONBody, 413, "The request body is too large", ""},
      {"negative limit", "{}", -5, 413, "The request body is too large", ""},
      {"empty", "", kMaxJSONBody, 400, "The request body is empty", ""},
      {"only blanks", " \r\n\t", kMaxJSONBody, 400, "The request body is empty", ""},
      {"empty within a zero limit", "", 0, 400, "The request body is empty", ""},
      {"text for a number", R"({"port":"502"})", kMaxJSONBody, 400, "Wrong type for port", "port"},
      {"fraction for an integer", R"({"port":5.5})", kMaxJSONBody, 400, "Wrong type for port",
       "port"},
      {"integer past int64", R"({"port":9223372036854775808})", kMaxJSONBody, 400,
       "Wrong type for port", "port"},
      {"number for a boolean", R"({"enabled":1})", kMaxJSONBody, 400, "Wrong type for enabled",
       "enabled"},
      {"nested key", R"({"address":{"city":7}})", kMaxJSONBody, 400, "Wrong type for address.city",
       "address.city"},
      {"scalar for an object", R"({"address":"Main St"})", kMaxJSONBody, 400,
       "Wrong type for address", "address"},
      {"inside a list", R"({"items":[{"n":1},{"n":"two"}]})", kMaxJSONBody, 400,
       "Wrong type for items.n", "items.n"},
      {"list element", R"({"tags":["a",2]})", kMaxJSONBody, 400, "Wrong type for tags", "tags"},
      {"first wrong type wins", R"({"name":1,"port":"x"})", kMaxJSONBody, 400,
       "Wrong type for name", "name"},
      {"list for the whole record", "[1,2]", kMaxJSONBody, 400, "Wrong type for ", ""},
      {"malformed", R"({"name":)", kMaxJSONBody, 400, "The request body is not valid JSON", ""},
      {"not JSON at all", "name=x", kMaxJSONBody, 400, "The request body is not valid JSON", ""},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", kMaxJSONBody, 400,
       "The request body is not valid JSON", ""},
      {"deep nesting", deep, kMaxJSONBody, 400, "The request body is not valid JSON", ""},
      {"stray text after the value", R"({"name":"m1"} trailing {)", kMaxJSONBody, 0, "", ""},
      {"a number at the very end", "7", kMaxJSONBody, 400, "Wrong type for ", ""},
      {"null keeps everything", "null", kMaxJSONBody, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w;
    Request r = MakeRequest({"POST", "/x", {}, c.body});
    Target t;
    bool ok = readJSONLimit(w, r, t.reader(), c.limit);
    if (c.status == 0) {
      EXPECT_TRUE(ok);
      // On success the response stays unstarted, which leaves the answer to the caller.
      EXPECT_FALSE(w.Started());
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(w.Status(), c.status);
    // This Response has no correlation id, so the body ends after message or field. The "text for
    // a number" row expects {"error":{"code":"BAD_REQUEST","message":"Wrong type for
    // port","field":"port"}}.
    std::string want = "{\"error\":{\"code\":\"" +
                       std::string(c.status == 413 ? "PAYLOAD_TOO_LARGE" : "BAD_REQUEST") +
                       "\",\"message\":\"" + c.message + "\"" +
                       (c.field.empty() ? "" : ",\"field\":\"" + c.field + "\"") + "}}\n";
    EXPECT_EQ(w.Body(), want);
  }
}

TEST(ReadJSON, DecodesFieldsKeepingAbsentOnes) {
  Response w;
  Request r = MakeRequest({"POST",
                           "/x",
                           {},
                           R"({"name":"m1","port":502,"scale":2,"note":null,"unknown":{"a":1},)"
                           R"("tags":["a","b"],"items":[{"n":4}],"raw":{"k":[1,"<"]},)"
                           R"("address":{"city":"Graz"},"enabled":null})"});
  Target t;
  t.tags = {"old"};
  ASSERT_TRUE(readJSON(w, r, t.reader()));
  EXPECT_EQ(t.name, "m1");
  EXPECT_EQ(t.port, 502);
  EXPECT_EQ(t.scale, 2.0);
  EXPECT_TRUE(t.enabled);                                   // null keeps the value
  EXPECT_EQ(t.note, std::nullopt);                          // null resets an optional
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));  // a list replaces
  // Target's reader adds to items with one push_back per element, so unlike tags it would keep
  // entries that were already there.
  EXPECT_EQ(t.items, std::vector<int64_t>{4});
  EXPECT_EQ(t.raw, R"({"k":[1,"\u003c"]})");
  EXPECT_EQ(t.city, "Graz");
}

// An accepted id is a decimal from 1 to INT64_MAX, with an optional plus sign. The refused rows,
// among them 9223372036854775808, one past the range, get the 404 body of a missing record rather
// than a 400.
TEST(IdParam, PositiveDecimalIds) {
  struct Case {
    std::string value;
    std::optional<int64_t> id;
  } cases[] = {
      {"42", 42}, {"+7", 7},    {"9223372036854775807", INT64_MAX},
      {"0", {}},  {"-3", {}},   {"abc", {}},
      {"", {}},   {"4x", {}},   {"9223372036854775808", {}},
      {" 1", {}}, {"0x10", {}},
  };
  for (const auto& c : cases) {
    Response w;
    Request r = MakeRequest({"GET", "/m"});
    // Filled by hand, in place of the router that would take it from the path.
    r.params = {{"id", c.value}};
    std::optional<int64_t> got = idParam(w, r, "id");
    EXPECT_EQ(got, c.id) << c.value;
    // idParam has already written the answer when it returns nothing, so its caller has none left
    // to send.
    if (!c.id) {
      EXPECT_EQ(w.Status(), 404) << c.value;
      EXPECT_EQ(w.Body(), "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"Not found\"}}\n");
    } else {
      EXPECT_FALSE(w.Started());
    }
  }
}

}  // namespace
}  // namespace kel::api
