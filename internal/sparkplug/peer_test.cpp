// Interop with npm sparkplug-payload: our bytes decode there to the same metrics, and
// its bytes decode here to the same metrics, for every data type and for null.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/testing/hex.hpp"
#include "internal/sparkplug/payload.hpp"

namespace kel::sparkplug {
namespace {

using kel::testing::Hex;
using kel::testing::Unhex;

namespace json = boost::json;

// Runs the peer script with input on stdin; its standard output.
std::string peer(const std::string& mode, const std::string& input) {
  // The process id keeps test processes running side by side out of each other's files. Calls
  // within one process share the directory, which each call removes at its end.
  auto dir = std::filesystem::temp_directory_path() / ("kel-sp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "in", out = dir / "out";
  // The temporary stream closes at the end of this statement, so the input is fully on disk before
  // node reads it.
  std::ofstream(in) << input;
  std::string cmd = "timeout 60 node " + std::string(KEL_SPARKPLUG_PEER_DIR) + "/codec.js " + mode +
                    " < " + in.string() + " > " + out.string();
  // The timeout turns a hanging script into a nonzero status, so the test fails instead of
  // blocking.
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  std::filesystem::remove_all(dir);
  return ss.str();
}

// One case seen from both sides: value is what our codec takes and returns, peerValue the same
// thing in the script's JSON. Both tests use the rows, in opposite directions.
struct Row {
  uint32_t code;
  decode::Value value;
  json::value peerValue;  // the value as the peer script writes it
};

// The values sit where a wrong conversion shows. -9007199254740993 is one beyond what a double can
// hold exactly, so it would come back changed if it passed through one. Int32 -1 and UInt32
// 4294967295 share the same 32 bits and differ only by type code. 21.5 is exact as a float, and
// the accented text has more bytes than characters. The last row is the null metric.
std::vector<Row> rows() {
  return {
      {kInt8, int64_t{-5}, -5},
      {kInt16, int64_t{-300}, -300},
      {kInt32, int64_t{-1}, -1},
      {kInt64, int64_t{-9007199254740993}, "-9007199254740993"},
      {kUInt8, int64_t{200}, 200},
      {kUInt16, int64_t{65535}, 65535},
      {kUInt32, int64_t{4294967295}, "4294967295"},
      {kUInt64, uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {kFloat, static_cast<double>(21.5f), 21.5},
      {kDouble, 0.1, 0.1},
      {kBoolean, true, true},
      {kString, "héllo", "héllo"},
      {kDateTime, int64_t{1700000000123}, "1700000000123"},
      {kText, "line\nnext", "line\nnext"},
      {kDouble, {}, nullptr},
  };
}

TEST(Peer, OurBytesDecodeThere) {
  Payload p;
  p.Timestamp = 1700000000000;
  p.HasSeq = true;
  // Zero with HasSeq set must still reach the peer, which is checked below.
  p.Seq = 0;
  uint64_t alias = 1;
  for (const auto& r : rows()) {
    Metric m;
    m.Name = "m" + std::to_string(alias);
    // Names and aliases count from 1, so the metric at index i is expected as alias i + 1.
    m.Alias = alias++;
    m.HasAlias = true;
    m.Timestamp = 1700000000001;
    m.Datatype = r.code;
    m.Value = r.value;
    p.Metrics.push_back(m);
  }
  auto b = Encode(p);
  ASSERT_TRUE(b) << b.err().Text();
  auto got = json::parse(peer("decode", Hex(*b) + "\n")).as_array().at(0).as_object();
  EXPECT_EQ(got.at("timestamp"), json::value("1700000000000"));
  EXPECT_EQ(got.at("seq"), json::value("0"));
  auto& ms = got.at("metrics").as_array();
  auto want = rows();
  // Fatal on purpose: the loop indexes both lists by the same i.
  ASSERT_EQ(ms.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const auto& m = ms[i].as_object();
    EXPECT_EQ(m.at("type"), json::value(DataTypeOf(want[i].code)->Name)) << i;
    EXPECT_EQ(m.at("alias"), json::value(std::to_string(i + 1)));
    EXPECT_EQ(m.at("timestamp"), json::value("1700000000001"));
    const auto& v = m.at("value");
    // If either side is a double, both are compared as doubles with a small tolerance; integers,
    // strings, booleans and null must match exactly.
    if (want[i].peerValue.is_double() || v.is_double())
      EXPECT_DOUBLE_EQ(v.to_number<double>(), want[i].peerValue.to_number<double>()) << i;
    else
      EXPECT_EQ(v, want[i].peerValue) << i << " " << json::serialize(v);
  }
}

// Sends the same rows the other way. The peer's JSON carries the timestamps, aliases and sequence
// number as strings, as it does when decoding.
TEST(Peer, TheirBytesDecodeHere) {
  json::array in;
  json::object p;
  p["timestamp"] = "1700000000000";
  p["seq"] = "255";
  json::array ms;
  uint64_t alias = 1;
  for (const auto& r : rows()) {
    json::object m;
    m["name"] = "m" + std::to_string(alias);
    m["alias"] = std::to_string(alias++);
    m["timestamp"] = "1700000000001";
    m["type"] = DataTypeOf(r.code)->Name;
    m["value"] = r.peerValue;
    ms.push_back(m);
  }
  p["metrics"] = ms;
  in.push_back(p);
  std::string out = peer("encode", json::serialize(in));
  // The hex is the first output line; without a newline the whole output is taken.
  auto got = Decode(Unhex(out.substr(0, out.find('\n'))));
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(got->Timestamp, 1700000000000u);
  EXPECT_TRUE(got->HasSeq);
  EXPECT_EQ(got->Seq, 255u);
  auto want = rows();
  ASSERT_EQ(got->Metrics.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const Metric& m = got->Metrics[i];
    EXPECT_EQ(m.Name, "m" + std::to_string(i + 1));
    EXPECT_TRUE(m.HasAlias);
    EXPECT_EQ(m.Alias, i + 1);
    EXPECT_EQ(m.Timestamp, 1700000000001u);
    // The null row still has to bring its Double type code back although it carries no value.
    EXPECT_EQ(m.Datatype, want[i].code);
    EXPECT_EQ(m.Value, want[i].value) << i;
  }
}

}  // namespace
}  // namespace kel::sparkplug
