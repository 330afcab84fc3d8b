// The MTConnect driver against a loopback agent serving recorded documents.
#include "internal/driver/mtconnect/mtconnect.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/core/gofmt.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"

namespace kel::driver::mtconnect {
namespace {

using namespace std::chrono_literals;
// Tests the id and endpoint rules, the index of parsed values, and the whole driver against a
// script that serves documents on a loopback port. Each Agent test starts its own script, learns
// the port from its first line of output and picks a behaviour through the endpoint's path. Error
// sentences are compared word for word, apart from the XML parser's own detail, so rewording one
// in the driver means changing it here. An Err is true when it holds an error, while a Result is
// true when it holds a value, which is why success is EXPECT_FALSE for one and EXPECT_TRUE for the
// other.
const core::Context bg;

TEST(Settings, AddressesAndEndpoints) {
  EXPECT_FALSE(Parse("Xpos"));
  EXPECT_FALSE(Parse(" spindle_speed "));
  // A blank inside the id, XML's special characters and an empty id are refused, and the message
  // quotes the address as given.
  for (std::string bad : {"x pos", "a<b", "a&b", "a\"b", ""})
    EXPECT_EQ(Parse(bad).Text(), core::Quote(bad) +
                                     " is not a data item ID: use the id from the agent's probe, "
                                     "e.g. Xpos");
  // A foreign scheme, a URL without a host and an empty setting all end in the same sentence.
  for (std::string bad : {"ftp://10.0.0.1", "http://", ""}) {
    MachineConfig c;
    c.Settings["endpoint"] = bad;
    auto d = New(c);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.err().Text(), "no MTConnect agent address set: use e.g. http://192.168.1.40:5000");
    // The error must keep its type, because that is what names the setting at fault.
    ASSERT_TRUE(As<SettingError>(d.err()));
    EXPECT_EQ(As<SettingError>(d.err())->Setting, "endpoint");
  }
}

TEST(ParseCurrent, ManyValuesRepeatsAndAttributeForms) {
  // Enough values for the index to grow many times; a repeated id keeps its last value;
  // the id read however the attribute is written.
  std::string doc = R"(<MTConnectStreams xmlns="urn:mtconnect.org:MTConnectStreams:1.3"><Streams>)";
  // The index starts at 1024 slots and doubles before it would be more than half full, so 5000 ids
  // take it to 16384. The padding runs from 0 to 39 spaces, which covers both the eight-byte steps
  // and the single-byte rest of the trimming.
  for (int i = 0; i < 5000; ++i)
    doc += "<Position dataItemId=\"p" + std::to_string(i) + "\">" + std::to_string(i) +
           std::string(static_cast<size_t>(i % 40), ' ') + "</Position>";
  doc += R"(<Position dataItemId="p7"> again </Position>)"
         R"(<Program dataItemId="x&amp;y">amp</Program>)"
         R"(<Program xmlns:q="urn:q" q:dataItemId="q1">prefixed</Program>)"
         R"(<Program dataItemId="first" dataItemId2="no" xmlns:dataItemId="ns">decl</Program>)"
         R"(<Warning dataItemId="w" other=""/>)"
         R"(<Program dataItemId="">none</Program>)"
         R"(</Streams></MTConnectStreams>)";
  Result<valueMap> m = ParseCurrent(doc);
  ASSERT_TRUE(m) << m.err().Text();
  // These ids avoid p7, which is overwritten above; p4999 carries the longest padding, 39 spaces.
  for (int i : {0, 1, 63, 64, 4095, 4999}) {
    const std::string* v = m->find("p" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, std::to_string(i));
  }
  ASSERT_TRUE(m->find("p7"));
  EXPECT_EQ(*m->find("p7"), "again");
  ASSERT_TRUE(m->find("x&y"));
  EXPECT_EQ(*m->find("x&y"), "amp");
  ASSERT_TRUE(m->find("q1"));
  EXPECT_EQ(*m->find("q1"), "prefixed");
  ASSERT_TRUE(m->find("w"));
  // A condition element gives its own name as the value, even when it is empty.
  EXPECT_EQ(*m->find("w"), "Warning");
  EXPECT_FALSE(m->find("p5000"));
  EXPECT_FALSE(m->find(""));
  // A namespace declared under that name is no attribute; the attribute after it counts.
  EXPECT_TRUE(m->find("first"));
  EXPECT_FALSE(m->find("ns"));
  // The four extra ids are x&y, q1, first and w. The repeated p7 replaces its entry and the empty
  // id is skipped, so neither adds one.
  EXPECT_EQ(m->size(), 5000u + 4u);
}

// GoogleTest builds a new fixture for each test, so no agent process or port is shared between
// tests.
class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<kel::testing::Program>(
        std::vector<std::string>{"node", KEL_MTC_TESTDATA "/agent.js", KEL_MTC_TESTDATA});
    // The script prints "port" and a number. Waiting for that line gives the port before a request
    // is made.
    auto line = agent_->ReadLine(20s);
    ASSERT_TRUE(line);
    std::istringstream in(*line);
    std::string w;
    in >> w >> port_;
    ASSERT_EQ(w, "port");
  }
  std::unique_ptr<Driver> make(const std::string& endpoint) {
    MachineConfig c;
    c.Protocol = "mtconnect";
    // Short, so that the "slow" case reaches its timeout quickly.
    c.Timeout = 1s;
    c.Settings["endpoint"] = endpoint;
    auto d = New(c);
    EXPECT_TRUE(d) << d.err().Text();
    return d ? std::move(*d) : nullptr;
  }
  // The mode becomes the first path segment, so a read in mode "ok" asks for /ok/current.
  std::string base(const std::string& mode) {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode;
  }
  // Flattens a read into strings: one "read failed" entry when the whole read fails, otherwise a
  // value or an error per item, so a single comparison covers all of it.
  static std::vector<std::string> read(Driver& d, std::vector<Item> items) {
    auto r = dynamic_cast<ItemDriver&>(d).ReadItems(bg, items);
    if (!r) return {"read failed: " + r.err().Text()};
    std::vector<std::string> out;
    for (size_t i = 0; i < items.size(); ++i) {
      if ((*r)[i].Err) {
        out.push_back((*r)[i].Err.Text());
        continue;
      }
      auto v = FromWords(items[i], (*r)[i].Words);
      if (v->IsBool())
        out.push_back(v->Bool() ? "true" : "false");
      else if (v->IsFloat())
        out.push_back(core::FormatFloatV(v->Float(), items[i].DataType == "FLOAT32" ? 32 : 64));
      else
        out.push_back(v->String());
    }
    return out;
  }
  std::unique_ptr<kel::testing::Program> agent_;
  int port_ = 0;
};

TEST_F(Agent, ReadsAsANewUserWould) {
  // The extra slashes check that New strips them before paths are appended.
  auto d = make(base("ok") + "///");
  EXPECT_FALSE(d->Connect(bg));
  // The same id is read as three types, to show that the item's type decides the conversion and
  // that one bad item leaves its neighbours intact.
  EXPECT_EQ(read(*d, {{"exec", "BOOL", 0},
                      {"exec", "STRING", 20},
                      {"exec", "FLOAT64", 0},
                      {"system", "STRING", 20},
                      {"logic", "STRING", 20},
                      {" Xpos ", "FLOAT32", 0},
                      {"Ypos", "FLOAT64", 0},
                      {"prog", "STRING", 20},
                      {"nothere", "FLOAT64", 0}}),
            (std::vector<std::string>{
                "true", "ACTIVE",
                "ILLEGAL_DATA_VALUE: the value \"ACTIVE\" is not a number; choose data type STRING",
                "Warning", "DEVICE_BUSY: The agent says logic is UNAVAILABLE.", "12.5",
                "DEVICE_BUSY: The agent says Ypos is UNAVAILABLE.", "O1001",
                "ILLEGAL_DATA_ADDRESS: The agent has no data item nothere. Check the ID in its "
                "probe."}));
  // Four of the items above failed, yet the document was read, so the driver still counts as
  // connected.
  EXPECT_TRUE(d->Health().Connected);
  auto nodes = dynamic_cast<Browser&>(*d).Browse(bg, "anything");
  ASSERT_TRUE(nodes);
  std::vector<std::string> got;
  for (auto& n : *nodes) got.push_back(n.Address + "|" + n.Name + "|" + n.DataType);
  // Sorted by address whatever the order in the document; an item without a type is still listed,
  // with empty parentheses.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Xpos|Xabs (position)|FLOAT64", "avail|avail (availability)|STRING",
                     "exec|exec (execution)|STRING", "noType|noType ()|FLOAT64",
                     "system|system (system)|STRING"}));
  EXPECT_EQ(dynamic_cast<ItemDriver&>(*d).WriteItem(bg, {"exec", "STRING", 4}, {}).Text(),
            "NOT_SUPPORTED: MTConnect is read-only: values cannot be written to the machine "
            "through it.");
}

TEST_F(Agent, Failures) {
  struct Case {
    std::string endpoint, want;
  } cases[] = {
      {base("missing"), "read failed: UNKNOWN: MTConnect: the agent answered HTTP 404"},
      {base("html"), "read failed: UNKNOWN: MTConnect: this is not an MTConnect agent (html)"},
      {base("error"), "read failed: UNKNOWN: MTConnect: the agent answered with an error document"},
      {"http://127.0.0.1:" + std::to_string(kel::testing::FreePort()),
       "read failed: CONNECTION_REFUSED: The MTConnect agent refused the connection. Check the "
       "port and that the agent is running."},
      {base("slow"),
       "read failed: TIMEOUT: No reply from the MTConnect agent. Check its address and port."},
  };
  for (const auto& c : cases) {
    // A new driver for each case, so that the error count below is exactly one.
    auto d = make(c.endpoint);
    EXPECT_EQ(read(*d, {{"exec", "STRING", 8}}), (std::vector<std::string>{c.want}));
    EXPECT_FALSE(d->Health().Connected);
    EXPECT_EQ(d->Health().ErrorCount, 1);
  }
  // A web server that answers the probe passes the connection test.
  EXPECT_FALSE(make(base("html"))->Connect(bg));
  // A declared entity is refused, and its text reaches no value.
  auto d = make(base("doctype"));
  // Read as STRING, so that expanded entity text would show up as the value.
  auto got = read(*d, {{"Xpos", "STRING", 40}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(
      got[0].starts_with("read failed: UNKNOWN: MTConnect: the agent's document could not "
                         "be read: "))
      << got[0];
  EXPECT_EQ(got[0].find("SECRET-ENTITY-TEXT"), std::string::npos);
}

}  // namespace
}  // namespace kel::driver::mtconnect
