// An independent Modbus client (npm modbus-serial) reads regbench's demo map.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "internal/core/jsonvalue.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/decode/decode.hpp"

namespace kel::regbench {
namespace {

using kel::testing::Program;

// Takes n registers from index from of a JSON array. The result is shorter than n when the array
// ends early, so callers that index it must know the array's size.
std::vector<uint16_t> words(const boost::json::value& v, size_t from, size_t n) {
  std::vector<uint16_t> out;
  const auto& a = v.as_array();
  for (size_t i = from; i < from + n && i < a.size(); ++i)
    out.push_back(static_cast<uint16_t>(a[i].to_number<int64_t>()));
  return out;
}

// The defaults suit a number with its high word first; a string also needs its length in
// characters.
decode::Spec specOf(const char* type, const char* order = "ABCD", int64_t len = 0) {
  decode::Spec s;
  s.DataType = decode::DataType(type);
  s.ByteOrder = decode::ByteOrder(order);
  s.StringLength = len;
  return s;
}

TEST(RegbenchPeerTest, ModbusSerialReadsTheDemoMap) {
  const std::filesystem::path dir = KEL_MODBUS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "modbus-serial"))
      << "run scripts/setup (npm install in test/peers/modbus)";
  // Port 0 has the system choose, and unit 3 differs from the default 1, so the unit given on the
  // command line has to reach the machine.
  Program sim({KEL_REGBENCH, "-port", "0", "-unit", "3"});
  auto line = sim.ReadLine();
  ASSERT_TRUE(line);
  const auto at = line->find("addr=127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << *line;
  const std::string port = line->substr(at + 15, line->find(' ', at) - at - 15);

  Program node({"node", (dir / "read_demo_map.js").string(), "127.0.0.1", port, "3"});
  ASSERT_TRUE(node.Started()) << "node not found on PATH";
  auto out = node.ReadLine();
  // Read before the checks so that their messages can show why the script failed.
  const std::string err = node.Stderr();
  ASSERT_TRUE(out) << err;
  EXPECT_EQ(node.Wait(), 0) << err;
  auto doc = core::ParseJSON(*out);
  ASSERT_TRUE(doc) << *out;
  const auto& o = doc->as_object();

  const auto& h = o.at("holding");
  // An assertion, since the checks below index this array directly. It starts at register 0, so an
  // index is also the register address.
  ASSERT_EQ(h.as_array().size(), 42u);
  // Eight registers hold 16 characters. The name fills only 8 of them, so the comparison also
  // shows that the padding is dropped.
  EXPECT_EQ(*decode::Words(words(h, 12, 8), specOf("STRING", "ABCD", 16), nullptr),
            decode::Value("PRG-0001"));
  // 1500.0 is 0x44BB8000 as a 32-bit float, so with order ABCD register 30 holds 0x44BB and
  // register 31 holds 0x8000.
  EXPECT_EQ(*decode::Words(words(h, 30, 2), specOf("FLOAT32"), nullptr), decode::Value(1500.0));
  EXPECT_EQ(words(h, 32, 1)[0], 1) << "mode";
  EXPECT_EQ(words(h, 40, 2), (std::vector<uint16_t>{50, 0})) << "tank level, valve travel";
  // The temperature moves with time, so only its range can be checked.
  const double temp = decode::Words(words(h, 2, 2), specOf("FLOAT32"), nullptr)->Float();
  EXPECT_GE(temp, 20);
  EXPECT_LE(temp, 80);
  // This pair is kept with its low word first, unlike the other floats here, hence CDAB.
  EXPECT_EQ(*decode::Words(words(h, 4, 2), specOf("FLOAT32", "CDAB"), nullptr), decode::Value(0.0))
      << "not running: no speed";
  const double volt =
      decode::Words(words(o.at("input"), 0, 2), specOf("FLOAT32"), nullptr)->Float();
  // The voltage varies around 230, so it is compared with a tolerance.
  EXPECT_NEAR(volt, 230, 1.8);
  EXPECT_EQ(o.at("coils").as_array().size(), 5u);
  EXPECT_EQ(o.at("discrete").as_array().size(), 4u);

  EXPECT_EQ(*decode::Words(words(o.at("setpointBack"), 0, 2), specOf("FLOAT32"), nullptr),
            decode::Value(3000.0))
      << "5000 written, limited to 3000";
  EXPECT_TRUE(o.at("startCmd").as_bool());
  EXPECT_EQ(o.at("last2").as_array().size(), 2u) << "registers 9998 and 9999 can be read";
  // For these two requests the script reports the Modbus exception code in place of data.
  EXPECT_EQ(o.at("pastEnd").to_number<int64_t>(), 2) << "illegal data address";
  EXPECT_EQ(o.at("otherUnit").to_number<int64_t>(), 11) << "gateway target failed to respond";
  // The script has ended by now, so the simulator stops with its work done and must still return
  // status 0.
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::regbench
