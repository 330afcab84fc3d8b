// Addresses, broker addresses, message values and their words.
#include <gtest/gtest.h>

#include "internal/driver/mqtt/inner.hpp"
#include "internal/driver/mqtt/mqtt.hpp"

namespace kel::driver::mqtt {
namespace {

// An empty err means the address must be accepted. The last row shows that an address in the
// Sparkplug form is just an ordinary topic to this check.
TEST(Parse, Addresses) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "enter a topic, e.g. plant/line1/temp"},
      {"plant/+/temp", "\"plant/+/temp\": a tag reads one topic, without wildcards"},
      {"#values", "\"#values\": a tag reads one topic, without wildcards"},
      {"plant/x#",
       "\"plant/x#\": after # give the path in the JSON message, e.g. values.temp or items[0].v"},
      {"plant/x#a..b",
       "\"plant/x#a..b\": after # give the path in the JSON message, e.g. values.temp or "
       "items[0].v"},
      {"plant/x#items[0].v", ""},
      {"plant/x#$.values.temp", ""},
      {" plant/line1/temp ", ""},
      {"Plant/Edge1/Press4:Speed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in).Text(), c.err) << c.in;
}

// Covers the default ports, 1883 plain and 8883 for TLS, schemes in any case, and the dropping of
// blanks, path and query. An address without a scheme gets the same error as an empty one.
TEST(BrokerURL, Schemes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"mqtt://192.168.1.50", "tcp://192.168.1.50:1883"},
      {"MQTTS://broker.local", "ssl://broker.local:8883"},
      {"tls://10.0.0.2:9000", "ssl://10.0.0.2:9000"},
      {" tcp://10.0.0.2:1884/path?x=1 ", "tcp://10.0.0.2:1884"},
      {"ws://10.0.0.1", "\"ws://10.0.0.1\": use mqtt:// or mqtts://"},
      {"192.168.1.50:1883", "no MQTT broker address set: use e.g. mqtt://192.168.1.50:1883"},
      {"", "no MQTT broker address set: use e.g. mqtt://192.168.1.50:1883"},
  };
  for (const auto& c : cases) {
    auto r = BrokerURL(c.in);
    // The URL or the error text is compared with the same column, so one table holds both
    // outcomes.
    EXPECT_EQ(r ? *r : r.err().Text(), c.want) << c.in;
  }
}

// Turns a value or an error into one comparable string. The "text:" mark tells the string "true"
// from the boolean, and floats print with six decimals, so 21.5 becomes "21.500000". An integer
// kind would show as "?", which would reveal a JSON number not converted to double.
std::string show(const Result<decode::Value>& v) {
  if (!v) return v.err().Text();
  if (v->IsFloat()) return std::to_string(v->Float());
  if (v->IsString()) return "text:" + v->String();
  if (v->IsBool()) return v->Bool() ? "true" : "false";
  return "?";
}

// The expected errors include their code, so the table also fixes which failures count as a bad
// address and which as a bad value.
TEST(PayloadValue, Paths) {
  const std::string status = R"({"values":{"temp":21.5},"items":[{"v":1},{"v":2}],"n":null})";
  struct Case {
    std::string msg, path, want;
  } cases[] = {
      {status, "values.temp", "21.500000"},
      {status, "$.values.temp", "21.500000"},
      {status, "",
       "ILLEGAL_DATA_VALUE: The message is JSON: add the path to the value, e.g. "
       "topic#values.temp"},
      {status, "values.rpm", "ILLEGAL_DATA_ADDRESS: The message has nothing at values.rpm."},
      {status, "items[1].v", "2.000000"},
      {status, "items[2].v", "ILLEGAL_DATA_ADDRESS: The message has nothing at items[2].v."},
      {status, "items", "ILLEGAL_DATA_VALUE: items is not a single value."},
      {status, "n", "ILLEGAL_DATA_VALUE: The value at n is null."},
      {"null", "", "ILLEGAL_DATA_VALUE: The message has no value (null)."},
      {"hello", "", "text:hello"},
      {"hello", "a", "ILLEGAL_DATA_VALUE: The message is not JSON, so it has no path a."},
      {"true", "", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(payloadValue(c.msg, c.path)), c.want) << c.path;
}

// Converts to words and back with FromWords, so the checks rest on what a tag would read and not
// on the word layout. An error from either direction is returned as the text to compare.
TEST(ToWords, Conversions) {
  auto words = [](std::string type, decode::Value v, int64_t len = 0) {
    Item it{"t", type, len};
    auto w = toWords(it, v);
    if (!w) return w.err().Text();
    auto back = FromWords(it, *w);
    if (!back) return back.err().Text();
    if (back->IsBool()) return std::string(back->Bool() ? "true" : "false");
    if (back->IsString()) return back->String();
    if (back->IsFloat()) return std::to_string(back->Float());
    if (back->IsInt()) return std::to_string(back->Int());
    return std::to_string(back->Uint());
  };
  EXPECT_EQ(words("BOOL", "on"), "true");
  EXPECT_EQ(words("BOOL", "OFF"), "false");
  // Blanks around a boolean word are ignored.
  EXPECT_EQ(words("BOOL", " true "), "true");
  EXPECT_EQ(words("BOOL", "1"), "true");
  EXPECT_EQ(words("BOOL", 2.0), "true");
  EXPECT_EQ(words("BOOL", "yes"), "the message \"yes\" is not on or off");
  // The third argument is the string length; with its default of 0, toWords cuts nothing.
  EXPECT_EQ(words("STRING", "hello", 3), "hel");
  EXPECT_EQ(words("STRING", 12.5, 10), "12.5");
  // Large floats must come out in plain digits, not as "1e+06".
  EXPECT_EQ(words("STRING", 1e6, 10), "1000000");
  EXPECT_EQ(words("INT16", "hello"), "the message \"hello\" is not a number");
  EXPECT_EQ(words("FLOAT32", " 21.5 "), "21.500000");
  EXPECT_EQ(words("INT32", true), "1");
  // A negative number has to keep its sign through the 16-bit words.
  EXPECT_EQ(words("INT32", int64_t{-1}), "-1");
  // The text does parse as a float, so this reaches the finite check and not the "is not a number"
  // error.
  EXPECT_EQ(words("FLOAT64", "inf"), "not a valid number");
}

// The four calls share one list, which shows that nodes are appended in call order. plant/c is
// missing from the result because its message is null, and t comes before l because members keep
// the order of the message.
TEST(TopicNodes, Walk) {
  std::vector<BrowseNode> out;
  topicNodes("plant/a", "1", out);
  topicNodes("plant/b", R"({"t":{"x":true},"l":[5,"s"]})", out);
  topicNodes("plant/c", "null", out);
  topicNodes("plant/d", "hello", out);
  std::vector<std::string> got;
  // The trailing " w" marks writable nodes: just the topics whose whole message is one value.
  for (auto& n : out) got.push_back(n.Address + " " + n.DataType + (n.Writable ? " w" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"plant/a FLOAT64 w", "plant/b#t.x BOOL",
                                           "plant/b#l[0] FLOAT64", "plant/b#l[1] STRING",
                                           "plant/d STRING w"}));
}

}  // namespace
}  // namespace kel::driver::mqtt
