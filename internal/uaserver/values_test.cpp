// Tag values as OPC UA data values.
#include <gtest/gtest.h>

#include "internal/platform/opcua/status.hpp"
#include "internal/uaserver/history.hpp"

namespace kel::uaserver {
namespace {

namespace st = ua::status;
using VT = ua::VariantType;

// now lies five seconds after ts, so a mix-up of the two times shows in the result. The type Null
// marks the rows where no value is expected.
TEST(Values, DataValueTable) {
  const core::WallTime ts{std::chrono::milliseconds(1700000000123)};
  const core::WallTime now = ts + std::chrono::seconds(5);
  struct Case {
    decode::Value v;
    const char* quality;
    uint32_t status;
    VT type;
  } cases[] = {
      {decode::Value(int64_t(42)), "good", st::Good, VT::Double},
      {decode::Value(uint64_t(18446744073709551615u)), "good", st::Good, VT::Double},
      {decode::Value(true), "good", st::Good, VT::Boolean},
      {decode::Value("text"), "good", st::Good, VT::String},
      {decode::Value(1.5), "stale", st::UncertainLastUsableValue, VT::Double},
      {decode::Value(1.5), "bad", st::BadNoCommunication, VT::Null},
      {decode::Value(), "good", st::BadNoCommunication, VT::Null},
  };
  // The last row has good quality but no value and must end like the bad one: a missing value
  // outweighs the quality.
  for (const Case& c : cases) {
    ua::DataValue d = dataValue(c.v, c.quality, ts, now);
    EXPECT_EQ(d.Status, c.status) << c.quality;
    EXPECT_EQ(d.Value.Type, c.type) << c.quality;
    EXPECT_EQ(d.HasSourceTimestamp, c.type != VT::Null);
    // Rows with a value carry now, 1700000000123 + 5000; the others carry ts. The 123 also shows
    // that milliseconds survive the conversion to ticks.
    EXPECT_EQ(ua::UnixMsOfTicks(d.ServerTimestamp),
              c.type == VT::Null ? 1700000000123 : 1700000005123);
  }
  // The table compares only types, so the number itself is checked here.
  EXPECT_EQ(std::get<double>(dataValue(decode::Value(int64_t(42)), "good", ts, now).Value.Value()),
            42.0);
  ua::RequestHeader req;
  req.RequestHandle = 7;
  EXPECT_EQ(header(req, st::Good, now).RequestHandle, 7u);
}

}  // namespace
}  // namespace kel::uaserver
