// nodebench as a new user meets it: started on a free loopback port, browsed, read and
// written through the stack's client and the OPC UA driver, stopped with SIGTERM; and
// the plant's tick on its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "cmd/nodebench/plant.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/opcua/opcua.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/platform/opcua/session.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::nodebench {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;
using VT = ua::VariantType;

// HasValue has to be set along with the value: Plant::SetAttribute answers BadTypeMismatch to a
// DataValue without it.
ua::DataValue valueOf(ua::Variant v) {
  ua::DataValue d;
  d.HasValue = true;
  d.Value = std::move(v);
  return d;
}

// Drives a Plant with no server around it. Tick number and elapsed time are separate arguments, so
// each call picks the pair it needs: the number decides about parts, the time sets Speed and
// Temperature.
TEST(NodebenchPlant, TickMovesTheValuesAndRunningGatesTheParts) {
  Plant p;
  // The ids built below lie in namespace 1, and the plant only knows ids of its own namespace, so
  // the index must be set before the first SetAttribute.
  p.SetID(1);
  const auto id = [](const char* n) { return ua::StringId(1, std::string("Line1.") + n); };
  // 0 is a multiple of ten and Running starts true, so the first part falls here. Speed is 50 *
  // 0.5 = 25.
  p.Tick(0, 500ms);
  EXPECT_EQ(p.Value("PartCount"), ua::Variant::Of(VT::UInt32, uint32_t(1)));
  EXPECT_EQ(p.Value("Speed"), ua::Variant::Of(VT::Double, 25.0));
  // Just below the wrap: 50 * 29.9 = 1495. The tolerance is there because 29.9 has no exact binary
  // form.
  p.Tick(1, 29900ms);
  EXPECT_NEAR(std::get<double>(p.Value("Speed").Value()), 1495.0, 1e-6);
  // 50 * 30 = 1500 is exactly the modulus, so Speed is back at 0 and can be compared without
  // tolerance.
  p.Tick(2, 30s);
  EXPECT_EQ(p.Value("Speed"), ua::Variant::Of(VT::Double, 0.0));
  EXPECT_EQ(p.Value("Temperature").Type, VT::Float);

  EXPECT_EQ(
      p.SetAttribute(id("Running"), ua::attr::Value, valueOf(ua::Variant::Of(VT::Boolean, false))),
      ua::status::Good);
  // Tick 10 would add a part if Running were still true.
  p.Tick(10, 5s);
  EXPECT_EQ(p.Value("PartCount"), ua::Variant::Of(VT::UInt32, uint32_t(1)));
  // Not a Boolean: parts stay stopped.
  EXPECT_EQ(p.SetAttribute(id("Running"), ua::attr::Value,
                           valueOf(ua::Variant::Of(VT::Int32, int32_t(1)))),
            ua::status::Good);
  p.Tick(20, 10s);
  EXPECT_EQ(p.Value("PartCount"), ua::Variant::Of(VT::UInt32, uint32_t(1)));
  // Setting Running back to true adds nothing by itself: tick 21 is not a multiple of ten, so the
  // count stays at 1 until tick 30.
  p.SetAttribute(id("Running"), ua::attr::Value, valueOf(ua::Variant::Of(VT::Boolean, true)));
  p.Tick(21, 10500ms);
  EXPECT_EQ(p.Value("PartCount"), ua::Variant::Of(VT::UInt32, uint32_t(1)));
  p.Tick(30, 15s);
  EXPECT_EQ(p.Value("PartCount"), ua::Variant::Of(VT::UInt32, uint32_t(2)));

  // A Double is Speed's own type but not that of the other two. All three still give
  // BadNotWritable, because the writable flag is tested before the value is looked at.
  for (const char* ro : {"Speed", "Temperature", "PartCount"})
    EXPECT_EQ(p.SetAttribute(id(ro), ua::attr::Value, valueOf(ua::Variant::Of(VT::Double, 1.0))),
              ua::status::BadNotWritable)
        << ro;
  // A name missing from the table fails earlier, at the id lookup, and so gets a different status
  // from a read-only variable.
  EXPECT_EQ(p.SetAttribute(id("Nope"), ua::attr::Value, valueOf(ua::Variant::Of(VT::Double, 1.0))),
            ua::status::BadNodeIdUnknown);
}

// Matches the whole start line, so a change to its wording in main fails here. A line that does
// not match records a failure and gives an empty string, which callers must check before using it
// as a port.
std::string portOf(Program& p) {
  auto line = p.ReadLine();
  if (!line) return "";
  std::smatch m;
  static const std::regex re(
      R"(^OPC UA server on opc\.tcp://127\.0\.0\.1:(\d+) \(security None\)\. Tags under ns=1;s=Line1\.\*$)");
  if (!std::regex_match(*line, m, re)) {
    ADD_FAILURE() << *line;
    return "";
  }
  // The match only points into line; the conversion to std::string copies the digits before line
  // is destroyed.
  return m[1];
}

// The steps build on each other: Setpoint goes from 1200 to 1300 through the session and from 1300
// to 1400 through the driver, so their order matters.
TEST(NodebenchProgram, ServesLine1ToBothClients) {
  Program p({KEL_NODEBENCH, "-port", "0"});
  const std::string port = portOf(p);
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");
  const std::string url = "opc.tcp://127.0.0.1:" + port;
  auto ctx = core::Context::Background();

  // Ownership moves upward from here: the connection goes into the channel and the channel into
  // the session, and only the session is used afterwards.
  auto conn = platform::netx::DialTCP(ctx, "127.0.0.1:" + port, 2s);
  ASSERT_TRUE(conn);
  ua::ChannelConfig cc;
  cc.EndpointUrl = url;
  auto ch = ua::Channel::Open(ctx, std::move(*conn), cc);
  ASSERT_TRUE(ch) << ch.err().Text();
  ua::SessionConfig sc;
  sc.EndpointUrl = url;
  auto se = ua::Session::Create(ctx, std::move(*ch), sc);
  ASSERT_TRUE(se) << se.err().Text();

  ua::BrowseRequest br;
  br.NodesToBrowse.resize(2);
  br.NodesToBrowse[0].NodeId = ua::Numeric(85);
  br.NodesToBrowse[1].NodeId = ua::StringId(1, "Line1");
  // The reference type filter keeps Line1's type definition out of the answer. Plant::Browse would
  // otherwise append it to the six variables and the count below would be seven.
  for (auto& d : br.NodesToBrowse) d.ReferenceTypeId = ua::Numeric(33);
  auto b = (*se)->Send<ua::BrowseResponse>(ctx, br);
  ASSERT_TRUE(b) << b.err().Text();
  bool line1 = false;
  for (const auto& r : b->Results[0].References) line1 |= r.BrowseName.Name == "Line1";
  EXPECT_TRUE(line1);
  EXPECT_EQ(b->Results[1].References.size(), 6u);

  ua::ReadRequest rr;
  rr.NodesToRead.resize(1);
  rr.NodesToRead[0].NodeId = ua::StringId(1, "Line1.Setpoint");
  auto r = (*se)->Send<ua::ReadResponse>(ctx, rr);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Results.at(0).Value, ua::Variant::Of(VT::Int32, int32_t(1200)));

  ua::WriteRequest wr;
  // One request carries a refused and an accepted write. Results come back in request order, and
  // the refusal of Speed must not keep Setpoint from being written.
  wr.NodesToWrite.resize(2);
  wr.NodesToWrite[0].NodeId = ua::StringId(1, "Line1.Speed");
  wr.NodesToWrite[0].Value = valueOf(ua::Variant::Of(VT::Double, 1.0));
  wr.NodesToWrite[1].NodeId = ua::StringId(1, "Line1.Setpoint");
  wr.NodesToWrite[1].Value = valueOf(ua::Variant::Of(VT::Int32, int32_t(1300)));
  auto w = (*se)->Send<ua::WriteResponse>(ctx, wr);
  ASSERT_TRUE(w) << w.err().Text();
  EXPECT_EQ(w->Results, (std::vector<uint32_t>{ua::status::BadNotWritable, ua::status::Good}));
  r = (*se)->Send<ua::ReadResponse>(ctx, rr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Results.at(0).Value, ua::Variant::Of(VT::Int32, int32_t(1300)));
  EXPECT_FALSE((*se)->Close(ctx));

  // The OPC UA driver reads the written value and writes its own.
  driver::MachineConfig mc{.Protocol = "opcua", .Timeout = 5s};
  mc.Settings["endpoint"] = url;
  mc.Settings["security"] = "none";
  driver::opcua::Driver d(mc, nullptr);
  const driver::Item item{"ns=1;s=Line1.Setpoint", "INT32", 0};
  auto v = d.ReadItems(ctx, std::span(&item, 1));
  ASSERT_TRUE(v) << v.err().Text();
  ASSERT_FALSE(v->at(0).Err) << v->at(0).Err.Text();
  // An INT32 item travels as two words, high word first: 1300 fits in the low one, so the high one
  // is 0.
  EXPECT_EQ(v->at(0).Words, (std::vector<uint16_t>{0, 1300}));
  const uint16_t words[] = {0, 1400};
  ASSERT_FALSE(d.WriteItem(ctx, item, words));
  v = d.ReadItems(ctx, std::span(&item, 1));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at(0).Words, (std::vector<uint16_t>{0, 1400}));
  auto nodes = d.Browse(ctx, "ns=1;s=Line1");
  ASSERT_TRUE(nodes) << nodes.err().Text();
  EXPECT_EQ(nodes->size(), 6u);
  d.Close();

  // A second copy on the same port.
  Program second({KEL_NODEBENCH, "-port", port});
  EXPECT_EQ(second.Stderr().rfind("error: ", 0), 0u);
  EXPECT_EQ(second.Wait(), 1);

  // The first copy has to live until here, because the second one fails only while the port is
  // taken.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The driver in subscription mode: a read while the server is stopped times out and
// closes the session; the next read after it resumes opens a new one.
TEST(NodebenchProgram, SubscribedReadThatTimesOutStartsAfresh) {
  Program p({KEL_NODEBENCH, "-port", "0"});
  const std::string port = portOf(p);
  ASSERT_FALSE(port.empty());
  auto ctx = core::Context::Background();
  driver::MachineConfig mc{.Protocol = "opcua", .Timeout = 1s};
  mc.Settings["endpoint"] = "opc.tcp://127.0.0.1:" + port;
  mc.Settings["security"] = "none";
  mc.Settings["subscribe"] = "true";
  driver::opcua::Driver d(mc, nullptr);
  const driver::Item item{"ns=1;s=Line1.Setpoint", "INT32", 0};
  auto v = d.ReadItems(ctx, std::span(&item, 1));
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_EQ(v->at(0).Words, (std::vector<uint16_t>{0, 1200}));

  // The stopped process keeps its socket open, so the read is not refused but waits out the 1 s
  // timeout.
  ASSERT_TRUE(p.Stop());
  v = d.ReadItems(ctx, std::span(&item, 1));
  EXPECT_FALSE(v);
  EXPECT_FALSE(d.Health().Connected);
  p.Signal(SIGCONT);

  // Same driver object, with no call to reconnect it: the read itself has to open the new session.
  // Setpoint is still 1200 because the process was paused, not restarted.
  v = d.ReadItems(ctx, std::span(&item, 1));
  ASSERT_TRUE(v) << v.err().Text();
  ASSERT_FALSE(v->at(0).Err) << v->at(0).Err.Text();
  EXPECT_EQ(v->at(0).Words, (std::vector<uint16_t>{0, 1200}));
  EXPECT_TRUE(d.Health().Connected);
  // Only the timed-out read counts as an error; the recovery adds none.
  EXPECT_EQ(d.Health().ErrorCount, 1);
  d.Close();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace kel::nodebench
