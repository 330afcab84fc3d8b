// The JSON of tag values, machine states and health, byte for byte.
#include "internal/broker/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::broker {
namespace {

// Serializes tables of payloads with ToJSON and compares whole strings, so a change in key order,
// escaping or number format fails a case. Tag values run through each kind, from the integer
// limits to text that needs escapes, and a value that is absent must come out as null. An empty
// unit drops its key, while an empty errorCode or tcpListen stays as an empty string. The
// non-finite test also drives WriteJSON on a buffer that already holds text, because a refused
// value must leave that text as it was.
TEST(Payload, TagPayload) {
  struct Case {
    const char* name;
    TagPayload p;
    std::string_view want;
  } cases[] = {
      {"float with unit",
       {1700000000123, 21.5, "good", "°C"},
       R"({"ts":1700000000123,"v":21.5,"q":"good","u":"°C"})"},
      {"no unit leaves the key out",
       {1, int64_t{-42}, "good", ""},
       R"({"ts":1,"v":-42,"q":"good"})"},
      {"uint64 stays exact",
       {2, std::numeric_limits<uint64_t>::max(), "good", ""},
       R"({"ts":2,"v":18446744073709551615,"q":"good"})"},
      {"int64 minimum",
       {2, std::numeric_limits<int64_t>::min(), "good", ""},
       R"({"ts":2,"v":-9223372036854775808,"q":"good"})"},
      {"bool", {3, true, "good", ""}, R"({"ts":3,"v":true,"q":"good"})"},
      {"bad has null",
       {4, decode::Value(), "bad", "bar"},
       R"({"ts":4,"v":null,"q":"bad","u":"bar"})"},
      {"stale has null", {5, decode::Value(), "stale", ""}, R"({"ts":5,"v":null,"q":"stale"})"},
      {"shortest float", {6, 0.1, "good", ""}, R"({"ts":6,"v":0.1,"q":"good"})"},
      {"whole float", {6, 3.0, "good", ""}, R"({"ts":6,"v":3,"q":"good"})"},
      {"large float", {7, 1e21, "good", ""}, R"({"ts":7,"v":1e+21,"q":"good"})"},
      {"small float", {7, 1e-7, "good", ""}, R"({"ts":7,"v":1e-7,"q":"good"})"},
      {"text escapes",
       {8, "<a&b> \"q\"\\\n\u2028", "good", ""},
       R"({"ts":8,"v":"\u003ca\u0026b\u003e \"q\"\\\n\u2028","q":"good"})"},
      {"invalid utf-8 text",
       {9, std::string("a\xff"), "good", ""},
       R"({"ts":9,"v":"a\ufffd","q":"good"})"},
      {"empty text", {10, "", "good", "x<y"}, R"({"ts":10,"v":"","q":"good","u":"x\u003cy"})"},
  };
  for (const auto& c : cases) {
    // The assertion on ok() has to come before *got is read; it ends the whole test at the first
    // payload that fails to serialize.
    auto got = ToJSON(c.p);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// JSON has no number form for NaN or the infinities, so these values must give an error, with a
// message that tells the three apart.
TEST(Payload, NonFiniteFailsAndWritesNothing) {
  struct Case {
    double v;
    std::string_view err;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // A reused buffer keeps what it held: the message before must survive.
    std::string buf = "[";
    core::JsonWriter w(buf);
    Err e = WriteJSON(w, TagPayload{1, c.v, "good", "u"});
    EXPECT_EQ(e.Text(), c.err);
    // The timestamp comes before the value in the object, so a partial write would show here as
    // text after the bracket, such as an opened object with its "ts" key.
    EXPECT_EQ(buf, "[");
    EXPECT_FALSE(ToJSON(TagPayload{1, c.v, "good", ""}).ok());
  }
}

// Zero and empty fields are still written, so a reader finds the same four keys in each state.
TEST(Payload, StatusPayload) {
  struct Case {
    StatusPayload p;
    std::string_view want;
  } cases[] = {
      {{1700000000000, "online", 12, ""},
       R"({"ts":1700000000000,"status":"online","latencyMs":12,"errorCode":""})"},
      {{5, "offline", 3, "TIMEOUT"},
       R"({"ts":5,"status":"offline","latencyMs":3,"errorCode":"TIMEOUT"})"},
      {{6, "disabled", 0, ""}, R"({"ts":6,"status":"disabled","latencyMs":0,"errorCode":""})"},
      {{0, "unknown", 0, ""}, R"({"ts":0,"status":"unknown","latencyMs":0,"errorCode":""})"},
  };
  for (const auto& c : cases) {
    auto got = ToJSON(c.p);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.p.Status;
  }
}

TEST(Payload, Health) {
  EXPECT_EQ(*ToJSON(Health{true, "127.0.0.1:1883", 2}),
            R"({"running":true,"tcpListen":"127.0.0.1:1883","clients":2})");
  EXPECT_EQ(*ToJSON(Health{true, "", 0}), R"({"running":true,"tcpListen":"","clients":0})");
}

}  // namespace
}  // namespace kel::broker
