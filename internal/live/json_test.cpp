/*
 * Pins the exact JSON text of the live records, so a changed key order, number form or left-out
 * key fails a test. Values, statuses, snapshots and filters go through ToJSON and are compared as
 * whole strings, and values and statuses are also wrapped in a Message to check the leading type
 * key. Unsupported floats must leave the writer's output as it was. Filters are also read from
 * text and written back, which ties the reader and the writer together.
 */
#include "internal/live/json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "internal/core/core.hpp"
#include "internal/live/jsonread.hpp"
#include "internal/live/testutil.hpp"

namespace kel::live {
namespace {

using namespace testutil;

// Fixes the id, time, machine and tag, so cases differ only in value, quality and unit. The head
// string in the Values test repeats these constants and must change with them.
Value named(decode::Value v, std::string_view q = kGood, std::string u = "") {
  Value out = Val(12, std::move(v), q, 1767225600123);
  out.Machine = "Press 4";
  out.Tag = "oil_temp";
  out.U = std::move(u);
  return out;
}

TEST(LiveJSON, Values) {
  const std::string head =
      R"({"tagId":12,"machine":"Press 4","tag":"oil_temp","ts":1767225600123,)";
  struct Case {
    const char* name;
    Value v;
    std::string want;  // after head
  };
  const std::vector<Case> cases = {
      {"float with unit", named(71.25, kGood, "°C"), R"("v":71.25,"q":"good","u":"°C"})"},
      {"no value", named({}, kBad), R"("v":null,"q":"bad"})"},
      {"boolean", named(true), R"("v":true,"q":"good"})"},
      {"signed", named(int64_t{-5}), R"("v":-5,"q":"good"})"},
      {"unsigned past int64", named(std::numeric_limits<uint64_t>::max()),
       R"("v":18446744073709551615,"q":"good"})"},
      {"large float", named(1e21), R"("v":1e+21,"q":"good"})"},
      {"small float", named(1e-7, kStale), R"("v":1e-7,"q":"stale"})"},
      {"whole float", named(3.0), R"("v":3,"q":"good"})"},
      {"text with escapes", named("a<b>&\"c\"\n"),
       R"("v":"a\u003cb\u003e\u0026\"c\"\n","q":"good"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = ToJSON(k.v);
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(*got, head + k.want);
    auto msg = ToJSON(Message(k.v));
    ASSERT_TRUE(msg);
    // Dropping the first character of head removes its opening brace, so the type key comes first
    // and the value's own keys follow unchanged.
    EXPECT_EQ(*msg, R"({"type":"value",)" + head.substr(1) + k.want);
  }
}

TEST(LiveJSON, Statuses) {
  // Leaves the optional members at their defaults, which shows lineId as null while errorMessage
  // and retryAt are absent.
  Status bare;
  bare.MachineID = 3;
  bare.Machine = "Press 3";
  bare.TS = 1000;
  bare.Status = "unknown";
  Status full = bare;
  full.LineID = 2;
  full.Status = "offline";
  full.LastSeen = 900;
  full.LatencyMs = 15;
  full.ErrorCode = "TIMEOUT";
  full.ErrorMessage = "The device did not answer in time.";
  full.Overruns = 1;
  full.ErrorCount = 4;
  full.RetryAt = 3000;
  struct Case {
    const char* name;
    Status s;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare", bare,
       R"({"machineId":3,"machine":"Press 3","lineId":null,"ts":1000,"status":"unknown",)"
       R"("lastSeen":0,"latencyMs":0,"errorCode":"","overruns":0,"errorCount":0})"},
      {"full", full,
       R"({"machineId":3,"machine":"Press 3","lineId":2,"ts":1000,"status":"offline",)"
       R"("lastSeen":900,"latencyMs":15,"errorCode":"TIMEOUT",)"
       R"("errorMessage":"The device did not answer in time.","overruns":1,"errorCount":4,)"
       R"("retryAt":3000})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(*ToJSON(k.s), k.want);
    EXPECT_EQ(*ToJSON(Message(k.s)), R"({"type":"status",)" + k.want.substr(1));
  }
}

TEST(LiveJSON, NumbersJSONCannotCarryFailAndWriteNothing) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    const Value v = named(bad);
    // Starts with one character, so the final comparison catches both stray output and a writer
    // that clears the string.
    std::string out = "[";
    core::JsonWriter w(out);
    // An Err converts to true when it holds a failure, so EXPECT_TRUE here expects the write to be
    // refused.
    EXPECT_TRUE(WriteJSON(w, v));
    EXPECT_TRUE(WriteJSON(w, Message(v)));
    Snapshot snap;
    // The good value comes first on purpose: a writer that checked each value just before writing
    // it would already have put out the machines list and the first value.
    snap.Values = {named(1.0), v};
    EXPECT_TRUE(WriteJSON(w, snap));
    EXPECT_EQ(out, "[");
    auto r = ToJSON(v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.err().Text().find("unsupported value"), std::string::npos);
  }
}

TEST(LiveJSON, SnapshotsAndFilters) {
  EXPECT_EQ(*ToJSON(Snapshot{}), R"({"machines":[],"values":[]})");
  core::ManualClock clock;
  Cache c(clock);
  // The machine has tag 10 but gets no update, so the snapshot lists it with status "unknown" and
  // holds no values.
  c.SetMachine(Mach(1, "M", {10}));
  const Snapshot snap = c.Snapshot({});
  EXPECT_EQ(*ToJSON(snap), R"({"machines":[{"machineId":1,"machine":"M","lineId":null,"ts":0,)"
                           R"("status":"unknown","lastSeen":0,"latencyMs":0,"errorCode":"",)"
                           R"("overruns":0,"errorCount":0}],"values":[]})");

  EXPECT_EQ(*ToJSON(Filter{}), R"({"machines":[],"lines":[],"tags":[]})");
  EXPECT_EQ(*ToJSON(Filter{{"Press 1"}, {2}, {-1, 30}}),
            R"({"machines":["Press 1"],"lines":[2],"tags":[-1,30]})");
}

TEST(LiveJSON, ReadFilters) {
  struct Case {
    const char* name;
    std::string text;
    // An empty want marks a case that must be refused; field is compared only then.
    std::string want;   // the filter written back, when accepted
    std::string field;  // the refused field, when refused
  };
  // Ids may be written as floats if they are whole: 5.0 reads as 5 and -2e1 as -20, while 1.5 is
  // refused. The int64 maximum is accepted and one more is refused. Positions in field names count
  // from zero, so the second tag is tags[1]; a document of the wrong kind gives an empty field.
  const std::vector<Case> cases = {
      {"all lists", R"({"machines":["Press 1","press 1"],"lines":[2],"tags":[-1,30]})",
       R"({"machines":["Press 1","press 1"],"lines":[2],"tags":[-1,30]})", ""},
      {"empty object", "{}", R"({"machines":[],"lines":[],"tags":[]})", ""},
      {"null document", "null", R"({"machines":[],"lines":[],"tags":[]})", ""},
      {"null lists and other keys", R"({"machines":null,"tags":null,"type":"subscribe"})",
       R"({"machines":[],"lines":[],"tags":[]})", ""},
      {"whole numbers written as floats", R"({"tags":[5.0,-2e1]})",
       R"({"machines":[],"lines":[],"tags":[5,-20]})", ""},
      {"largest id", R"({"tags":[9223372036854775807]})",
       R"({"machines":[],"lines":[],"tags":[9223372036854775807]})", ""},
      {"fraction", R"({"tags":[1,1.5]})", "", "tags[1]"},
      {"too large", R"({"lines":[9223372036854775808]})", "", "lines[0]"},
      {"text id", R"({"tags":["5"]})", "", "tags[0]"},
      {"number as name", R"({"machines":[1]})", "", "machines[0]"},
      {"list as text", R"({"machines":"Press 1"})", "", "machines"},
      {"not an object", "[1]", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto f = FilterFromJSONText(k.text);
    if (!k.want.empty()) {
      ASSERT_TRUE(f) << f.err().Text();
      EXPECT_EQ(*ToJSON(*f), k.want);
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(core::CodeOf(f.err()), "VALIDATION_FAILED");
    const auto* e = As<core::Error>(f.err());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Field, k.field);
  }
  // Text that breaks off in the middle of a list must be refused too; only the failure is checked,
  // not its code or field.
  EXPECT_FALSE(FilterFromJSONText("{\"tags\":["));
}

}  // namespace
}  // namespace kel::live
