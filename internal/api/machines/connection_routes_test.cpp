// The connection test, read preview and browse: against the Modbus simulator with the
// real driver, against loopback ports that refuse or never answer, and against the
// fake driver for decoding, items, busy devices and browsing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include <boost/json.hpp>
#include <thread>

#include "internal/api/machines/connection.hpp"
#include "internal/api/router.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/driver/fake/fake.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/registry.hpp"
#include "internal/sim/server.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Drives the connection test, the read preview and the browse by posting JSON bodies to a router
// in memory and checking the parsed answers. A Site registers an S7 item parser and the Modbus
// driver, mounts the handlers under their names, and hands requests to them through call. With an
// empty newDriver the registry makes the driver; the tests that set one share a fake device with
// it, script its answers before a request and inspect its recorded calls afterwards. The registry
// is borrowed by the handlers through a pointer, so a Site has to stay in place while it is used.
struct Site {
  driver::Registry reg;
  ConnectionDeps deps;
  Handler h;

  explicit Site(ConnectionDeps d = {}) : deps(std::move(d)) {
    // s7 tags start "DB"; the rest is refused with the parser's text.
    EXPECT_FALSE(reg.RegisterItems(
        {.ID = "s7"},
        [](const driver::MachineConfig&) -> Result<std::unique_ptr<driver::Driver>> {
          // The s7 entry exists for its address parser; a test that reaches this factory has
          // forgotten to set newDriver.
          return Err::New("not in this test");
        },
        [](std::string_view a) -> Err {
          if (a.substr(0, 2) == "DB") return {};
          return Err::Newf("{} is not an S7 address", a);
        }));
    EXPECT_FALSE(driver::modbustcp::Register(reg));
    // Overwrites whatever the caller put in drivers. reg is declared before deps and h, so it is
    // destroyed after them and the pointer stays good for the handlers' whole life.
    deps.drivers = &reg;
    Router r;
    // The name becomes the route, so call("preview", ...) posts to /preview. The names are string
    // views, hence the copy into a std::string before joining.
    for (auto& [name, fn] : ConnectionHandlers(deps)) r.Post("/" + std::string(name), fn);
    h = r.Build();
  }
  // The parse throws when a body is not JSON, so refusals have to be JSON as well as successes.
  // status may be left null when a test checks just the body.
  json::value call(std::string_view route, const json::object& body, int* status = nullptr) {
    Response w = testing::Serve(
        h, testing::RequestSpec("POST", "/" + std::string(route), {}, json::serialize(body)));
    if (status) *status = w.Status();
    return json::parse(w.Body());
  }
};

// A request body for loopback with a 300 ms timeout in place of the default 1000, which keeps the
// time-out case short. Entries of more are written last and win: conn({{"timeoutMs", 50}}) sends
// 50.
json::object conn(json::object more, std::string protocol = "modbus_tcp", int64_t port = 502) {
  json::object o{{"protocol", protocol}, {"ip", "127.0.0.1"}, {"port", port}, {"timeoutMs", 300}};
  for (auto& [k, v] : more) o[k] = v;
  return o;
}

// The calls of one kind a device saw, in order.
std::vector<driver::fake::CallRecord> callsOf(const driver::fake::Device& d, driver::fake::Call k) {
  std::vector<driver::fake::CallRecord> out;
  for (auto& c : d.Calls())
    if (c.Kind == k) out.push_back(c);
  return out;
}

// A missing key and a value that is not a string both give an empty text, so a check against a
// wanted message fails cleanly instead of throwing. v itself must be an object.
std::string text(const json::value& v, std::string_view key) {
  const json::value* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->get_string()) : std::string();
}

TEST(TestConnection, ModbusSimulatorAndLoopbackPorts) {
  sim::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Unit = 1;
  cfg.Blank = true;
  auto s = sim::Start(cfg);
  ASSERT_TRUE(s) << s.err().Text();
  const std::string addr = (*s)->Addrs().at(0);
  const int64_t simPort = std::stoll(addr.substr(addr.rfind(':') + 1));
  Site site;

  int status = 0;
  json::value v =
      site.call("testConnection", conn({{"address", 20000}}, "modbus_tcp", simPort), &status);
  ASSERT_EQ(status, 200) << v;
  // ok tells whether the device was reached and answered, not whether the read succeeded. A
  // refused address therefore gives ok true together with an errorCode.
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("errorCode"), "ILLEGAL_DATA_ADDRESS");
  EXPECT_THAT(text(v, "message"),
              ::testing::AllOf(::testing::StartsWith("Connected "),
                               ::testing::HasSubstr("ms. The device answered, but reading Holding "
                                                    "registers (FC3) 20000 gave: ")));

  // No address is sent, so the read falls on the address base, 0 here. On success the errorCode
  // key is absent rather than null.
  v = site.call("testConnection", conn({{"registerType", "coil"}}, "modbus_tcp", simPort));
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_FALSE(v.as_object().contains("errorCode"));
  // MatchesRegex has to match the whole text, so this also proves that nothing follows the connect
  // time when the read went well.
  EXPECT_THAT(text(v, "message"), ::testing::MatchesRegex("Connected [0-9]+ ms"));
  // The value read comes with the answer: a bit for a coil, a word for a register.
  EXPECT_TRUE(v.at("value").is_bool()) << v;
  // Without a registerType the test reads holding registers, as the message of the first request
  // shows, so the value is a word.
  v = site.call("testConnection", conn({{"address", 0}}, "modbus_tcp", simPort));
  EXPECT_EQ(v.at("ok"), true) << v;
  EXPECT_TRUE(v.at("value").is_int64()) << v;
  (*s)->Close();

  // Nothing listens on this port, so the connect is refused at once. The request itself is still
  // answered with 200; the failure is in the body.
  const int closed = ::kel::testing::FreePort();
  v = site.call("testConnection", conn({}, "modbus_tcp", closed), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v.at("ok"), false);
  EXPECT_EQ(v.at("errorCode"), "CONNECTION_REFUSED");

  // Accepted by the kernel, never answered: a time-out inside the budget.
  ::kel::testing::HeldPort silent;
  const auto t0 = std::chrono::steady_clock::now();
  v = site.call("testConnection", conn({}, "modbus_tcp", silent.Port()));
  // The budget is timeout x (reads + 1) + 2 s, so with one read it is 300 ms x 2 + 2 s = 2.6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms * 2 + 2s);
  EXPECT_EQ(v.at("ok"), false);
  EXPECT_EQ(v.at("errorCode"), "TIMEOUT");
}

TEST(TestConnection, Refusals) {
  auto dev = std::make_shared<driver::fake::Device>();
  Site site({.newDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Registers)});
  // The accepted addresses move with the base: 0 is valid with base 0 but refused with base 1, and
  // 65536 is refused with base 0 though it would be the last address with base 1.
  struct Case {
    json::object body;
    // An empty message means that just the field is compared and the wording is left open.
    std::string field, message;
  } cases[] = {
      {conn({{"registerType", "register"}}), "registerType", "Choose a register type"},
      {conn({{"addressBase", 1}, {"address", 0}}), "address", "Address must be 1–65536"},
      {conn({{"address", 65536}}), "address", "Address must be 0–65535"},
      // Addresses far outside the range are refused, not wrapped by the arithmetic.
      {conn({{"addressBase", 1}, {"address", INT64_MIN}}), "address", "Address must be 1–65536"},
      {conn({{"address", INT64_MAX}}), "address", "Address must be 0–65535"},
      {conn({{"ip", ""}}), "ip", ""},
      {conn({{"timeoutMs", 50}}), "timeoutMs", ""},
  };
  for (const Case& c : cases) {
    int status = 0;
    json::value v = site.call("testConnection", c.body, &status);
    EXPECT_EQ(status, 422) << v;
    EXPECT_EQ(text(v.at("error"), "field"), c.field) << v;
    if (!c.message.empty()) {
      EXPECT_EQ(text(v.at("error"), "message"), c.message);
    }
  }
  // The field checks come before the factory, so a refused body makes no driver and opens no
  // connection.
  EXPECT_EQ(dev->DriversMade(), 0u);

  // A factory refusal is answered on protocol; the address base is read when no address
  // is sent.
  Site bad(
      {.newDriver = [](const driver::MachineConfig&) -> Result<std::unique_ptr<driver::Driver>> {
        return Err::New("bad rack");
      }});
  int status = 0;
  // The body passes the field checks, so the 422 can come from nothing but the factory.
  json::value v = bad.call("testConnection", conn({}), &status);
  EXPECT_EQ(status, 422);
  EXPECT_EQ(text(v.at("error"), "field"), "protocol");
  EXPECT_EQ(text(v.at("error"), "message"), "bad rack");
  // A refusal that names its setting is answered on that setting.
  Site badPath(
      {.newDriver = [](const driver::MachineConfig&) -> Result<std::unique_ptr<driver::Driver>> {
        return driver::NewSettingError("path", "path \"None\": use the route to the CPU");
      }});
  v = badPath.call("testConnection", conn({}), &status);
  EXPECT_EQ(status, 422);
  // The setting's name gets the prefix "settings.", so the error lands on that input and not on
  // protocol.
  EXPECT_EQ(text(v.at("error"), "field"), "settings.path");
  EXPECT_EQ(text(v.at("error"), "message"), "path \"None\": use the route to the CPU");

  // With base 1 and no address the test reads address 1, which is 0 in stored form; the range seen
  // by the driver below is therefore 0 to 0.
  v = site.call("testConnection", conn({{"addressBase", 1}, {"registerType", "input_register"}}));
  EXPECT_EQ(v.at("ok"), true);
  // Exactly one read: the refused bodies above made no driver, and the two refusing sites do not
  // use this device.
  ASSERT_EQ(dev->CallCount(driver::fake::Call::ReadRange), 1u);
  EXPECT_EQ(callsOf(*dev, driver::fake::Call::ReadRange).back().Read,
            (driver::Range{"input_register", 0, 0}));
  EXPECT_EQ(dev->CallCount(driver::fake::Call::Close), 1u);  // closed on the way out
}

TEST(TestConnection, ItemProtocols) {
  auto dev = std::make_shared<driver::fake::Device>();
  Site site({.newDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Items)});
  json::object base = conn({}, "s7", 102);

  int status = 0;
  // The parser registered in Site refuses what does not start with "DB", and its text reaches the
  // operator unchanged. This is a 422 on the input, not a failed test.
  json::value v = site.call("testConnection", conn({{"item", "M0.0"}}, "s7", 102), &status);
  EXPECT_EQ(status, 422);
  EXPECT_EQ(text(v.at("error"), "field"), "item");
  EXPECT_EQ(text(v.at("error"), "message"), "M0.0 is not an S7 address");

  v = site.call("testConnection", base);  // empty item: connect only
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(dev->CallCount(driver::fake::Call::ReadItems), 0u);

  // An error on one item is an answer from the device, so ok stays true, as for a refused register
  // address.
  dev->SetItemError("DB1.DBW0", driver::ItemError("ILLEGAL_DATA_ADDRESS", "no such block"));
  v = site.call("testConnection", conn({{"item", "DB1.DBW0"}}, "s7", 102));
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("errorCode"), "ILLEGAL_DATA_ADDRESS");
  EXPECT_THAT(text(v, "message"),
              ::testing::MatchesRegex(
                  "Connected [0-9]+ ms. The device answered, but reading DB1.DBW0 gave: no such "
                  "block"));
  // No dataType was sent, so the item is read as a UINT16.
  EXPECT_EQ(callsOf(*dev, driver::fake::Call::ReadItems).back().Items.at(0).DataType,
            decode::DataType("UINT16"));

  // A scripted answer goes before the item error set above. Zero values for one item cannot be
  // matched to the request, so the whole test fails with UNKNOWN instead of reading past the list.
  dev->Push(driver::fake::Call::ReadItems, std::vector<driver::ItemValue>{});
  v = site.call("testConnection", conn({{"item", "DB1.DBW0"}}, "s7", 102));
  EXPECT_EQ(v.at("ok"), false);
  EXPECT_EQ(v.at("errorCode"), "UNKNOWN");
  EXPECT_EQ(v.at("message"), "driver returned 0 values for 1 items");

  // A failed connect sets ok to false, unlike a failed item. The driver error's own code and
  // sentence are passed on as they are.
  dev->PushError(driver::fake::Call::Connect,
                 driver::NewError("HOST_UNREACHABLE", "Check the cable."));
  v = site.call("testConnection", base);
  EXPECT_EQ(v.at("ok"), false);
  EXPECT_EQ(v.at("errorCode"), "HOST_UNREACHABLE");
  EXPECT_EQ(v.at("message"), "Check the cable.");
}

// REAL takes two words, which makes it one of the wide types that also get allByteOrders.
json::object floatTag(std::string name, int64_t address, std::string order) {
  return {{"name", name}, {"address", address}, {"dataType", "REAL"}, {"byteOrder", order}};
}

TEST(Preview, DecodesRawWordsAndTagsPerGroup) {
  auto dev = std::make_shared<driver::fake::Device>();
  Site site({.newDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Registers)});
  // The fake is filled in stored addresses, one below those of the request because its base is 1:
  // words 10 to 13 are addresses 11 to 14. The first two words are 0x7FC00000 in ABCD order, a
  // NaN.
  dev->SetWords("holding_register", 10, {0x7FC0, 0x0000, 0x00FF, 0x1234});
  dev->SetBits("coil", 0, {true, false, true});
  json::object body = conn({{"addressBase", 1}});
  body["groups"] = json::array{
      json::object{
          {"registerType", "holding_register"},
          {"startAddress", 11},
          {"endAddress", 14},
          {"tags",
           json::array{floatTag("nan", 11, "ABCD"),
                       json::object{{"name", "w"}, {"address", 13}, {"dataType", "UINT16"}},
                       json::object{{"name", "clash"}, {"address", 13}, {"dataType", "UINT16"}},
                       json::object{{"name", "out"}, {"address", 20}, {"dataType", "UINT16"}}}}},
      json::object{
          {"key", "bits"},
          {"registerType", "coil"},
          {"startAddress", 1},
          {"endAddress", 3},
          {"tags", json::array{json::object{{"name", "b"}, {"address", 3}, {"dataType", "BOOL"}}}}},
      json::object{{"registerType", "input_register"}, {"startAddress", 1}, {"endAddress", 1}},
  };
  // Scripted answers are used up in order. The two empty errors let the first two groups be
  // answered from the device's memory, so that the refusal falls on the third.
  dev->Push(driver::fake::Call::ReadRange, Err());  // first group from memory
  dev->Push(driver::fake::Call::ReadRange, Err());
  dev->Push(driver::fake::Call::ReadRange,
            driver::NewError("ILLEGAL_FUNCTION", "The device has no input registers."));
  int status = 0;
  json::value v = site.call("preview", body, &status);
  ASSERT_EQ(status, 200) << v;
  // One failed group makes the whole preview not ok, yet the status is 200 and the other groups
  // keep their data.
  EXPECT_EQ(v.at("ok"), false);
  const json::array& groups = v.at("groups").as_array();
  ASSERT_EQ(groups.size(), 3u);

  const json::value& g1 = groups[0];
  // A group sent without a key is named by its position, counted from 1. The third group is g3
  // even though the second brought its own key.
  EXPECT_EQ(g1.at("groupKey"), "g1");
  EXPECT_EQ(g1.at("ok"), true);
  EXPECT_TRUE(g1.at("error").is_null());
  // Raw addresses are given back in the request's base: stored 10 + 1 = 11. The word 0x7FC0 is
  // 32704.
  EXPECT_EQ(json::serialize(g1.at("raw").as_array()[0]),
            R"({"address":11,"dec":32704,"hex":"0x7FC0"})");
  EXPECT_EQ(json::serialize(g1.at("raw").as_array()[3]),
            R"({"address":14,"dec":4660,"hex":"0x1234"})");
  const json::array& tags = g1.at("tags").as_array();
  ASSERT_EQ(tags.size(), 4u);
  // JSON has no NaN, so the value is null and the error carries the advice.
  EXPECT_TRUE(tags[0].at("value").is_null());
  EXPECT_EQ(tags[0].at("error"), "Not a valid number in this byte order. Try another byte order.");
  const json::object& orders = tags[0].at("allByteOrders").as_object();
  // The keys are compared as a list because their order is part of the answer; a boost::json
  // object keeps the order of insertion.
  std::vector<std::string> keys;
  for (const auto& kv : orders) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ABCD", "CDAB", "BADC", "DCBA"}));
  EXPECT_TRUE(orders.at("ABCD").is_null());
  // Swapping the words gives 0x00007FC0, a tiny but finite float, so this order has a number where
  // ABCD has null.
  EXPECT_TRUE(orders.at("CDAB").is_number());
  // Two tags on one address: the model's message on the second, the first decoded;
  // a tag outside the group is refused, not read past the words.
  EXPECT_EQ(tags[1].at("value"), 255);
  EXPECT_FALSE(tags[1].as_object().contains("allByteOrders"));
  EXPECT_TRUE(tags[2].at("value").is_null());
  EXPECT_TRUE(tags[2].at("error").is_string());
  EXPECT_TRUE(tags[3].at("value").is_null());
  EXPECT_TRUE(tags[3].at("error").is_string());

  const json::value& g2 = groups[1];
  EXPECT_EQ(g2.at("groupKey"), "bits");
  // Bits carry no hex key, and dec is 0 or 1.
  EXPECT_EQ(json::serialize(g2.at("raw")),
            R"([{"address":1,"dec":1},{"address":2,"dec":0},{"address":3,"dec":1}])");
  EXPECT_EQ(g2.at("tags").as_array()[0].at("value"), true);

  const json::value& g3 = groups[2];
  EXPECT_EQ(g3.at("groupKey"), "g3");
  EXPECT_EQ(g3.at("ok"), false);
  EXPECT_EQ(g3.at("errorCode"), "ILLEGAL_FUNCTION");
  EXPECT_EQ(g3.at("error"), "The device has no input registers.");
  // A failed group still has both lists, empty, so a reader need not check for null.
  EXPECT_EQ(json::serialize(g3.at("raw")), "[]");
  EXPECT_EQ(json::serialize(g3.at("tags")), "[]");

  const auto reads = callsOf(*dev, driver::fake::Call::ReadRange);
  ASSERT_EQ(reads.size(), 3u);
  // Both ends are inclusive and reduced by the base: 11 to 14 is read as 10 to 13.
  EXPECT_EQ(reads[0].Read, (driver::Range{"holding_register", 10, 13}));
}

TEST(Preview, ShortAnswersLimitsAndGroupChecks) {
  auto dev = std::make_shared<driver::fake::Device>();
  Site site({.newDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Registers)});

  // A driver that returns fewer words than asked is never read past.
  json::object body = conn({});
  body["groups"] = json::array{json::object{
      {"registerType", "holding_register"},
      {"startAddress", 0},
      {"endAddress", 3},
      {"tags", json::array{json::object{{"name", "a"}, {"address", 0}, {"dataType", "UINT16"}},
                           json::object{{"name", "d"}, {"address", 2}, {"dataType", "DINT"}}}}}};
  // Two words arrive for the four asked. Tag a takes the first; the DINT at address 2 needs two
  // words from offset 2, where none are left, hence "got 0" in its error.
  dev->Push(driver::fake::Call::ReadRange, driver::RawRange{.Words = {7, 8}});
  json::value v = site.call("preview", body);
  const json::array& tags = v.at("groups").as_array()[0].at("tags").as_array();
  EXPECT_EQ(tags[0].at("value"), 7);
  EXPECT_TRUE(tags[1].at("value").is_null());
  EXPECT_THAT(text(tags[1], "error"), ::testing::HasSubstr("got 0"));
  // Raw entries follow the words received, not the range requested.
  EXPECT_EQ(v.at("groups").as_array()[0].at("raw").as_array().size(), 2u);

  auto range = [](int64_t start, int64_t end, std::string type = "holding_register") {
    return json::object{{"registerType", type}, {"startAddress", start}, {"endAddress", end}};
  };
  dev->ClearCalls();
  // The preview above has already made a driver, so the later checks compare with this count
  // instead of zero.
  const uint64_t made = dev->DriversMade();
  int status = 0;
  // 5000 + 5000 + 1 = 10001 addresses over three groups, one more than allowed. The limit is on
  // the sum, so no single group is to blame and the field is plain "groups".
  body["groups"] = json::array{range(0, 4999), range(5000, 9999), range(0, 0, "coil")};
  v = site.call("preview", body, &status);
  EXPECT_EQ(status, 422);
  EXPECT_EQ(text(v.at("error"), "field"), "groups");
  EXPECT_EQ(text(v.at("error"), "message"), "Preview reads at most 10000 addresses at a time");
  EXPECT_EQ(dev->DriversMade(), made);

  // Exactly 10000 addresses still pass.
  body["groups"] = json::array{range(0, 4999), range(5000, 9999)};
  v = site.call("preview", body, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v.at("ok"), true);

  // Hostile addresses: refused by the group check, whatever their sum would be.
  for (const json::array& groups :
       {json::array{range(0, 9), range(INT64_MIN, INT64_MAX)},
        json::array{range(INT64_MIN, 0), range(0, INT64_MAX, "coil")}}) {
    json::object hostile = conn({{"addressBase", 1}});
    hostile["groups"] = groups;
    v = site.call("preview", hostile, &status);
    EXPECT_EQ(status, 422) << v;
    // The index in the field shows that the check of the single group answered, not the limit on
    // the sum, whose field has no index.
    EXPECT_THAT(text(v.at("error"), "field"), ::testing::StartsWith("groups[")) << v;
  }
  // Of the requests since the count was taken, just the one with 10000 addresses got as far as
  // making a driver.
  EXPECT_EQ(dev->DriversMade(), made + 1);

  // The second group ends before it starts. Fields count groups from 0, so it is groups[1], while
  // default group keys count from 1.
  body["groups"] = json::array{range(0, 9), range(5, 2, "coil")};
  v = site.call("preview", body, &status);
  EXPECT_EQ(status, 422);
  EXPECT_THAT(text(v.at("error"), "field"), ::testing::StartsWith("groups[1]"));
}

TEST(Preview, ItemsWithBusyRetriesOnTheClock) {
  core::ManualClock clock;
  // The device gets the same clock, so the times in its call records are manual time and the
  // pauses can be compared exactly.
  auto dev = std::make_shared<driver::fake::Device>(clock);
  Site site(
      {.newDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Items), .clock = &clock});
  json::object body = conn({}, "s7", 102);
  body["groups"] = json::array{json::object{
      {"registerType", "items"},
      {"tags",
       json::array{json::object{{"name", "x"}, {"item", "DB1.DBD0"}, {"dataType", "REAL"}},
                   json::object{{"name", "y"}, {"item", "DB1.DBW4"}, {"dataType", "INT"}}}}}};
  dev->SetItemError("DB1.DBD0", driver::ItemError("DEVICE_BUSY", "busy"));
  dev->SetItemError("DB1.DBW4", driver::ItemError("DEVICE_BUSY", "busy"));
  json::value v;
  // The handler sleeps on the manual clock until this test advances it, so the request needs its
  // own thread. v is not read before the join.
  std::thread t([&] { v = site.call("preview", body); });
  for (auto pause : {200ms, 400ms, 600ms}) {
    // The clock may move only once the handler is asleep. Advanced earlier, the pause would start
    // from the later time and nothing would end it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(pause);
  }
  t.join();
  std::vector<core::WallTime> at;
  for (const auto& c : dev->Calls())
    if (c.Kind == driver::fake::Call::ReadItems) at.push_back(c.At);
  // One read and three repeats; after the third pause the busy answer is accepted as it is.
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[1] - at[0], 200ms);
  EXPECT_EQ(at[2] - at[1], 400ms);
  EXPECT_EQ(at[3] - at[2], 600ms);
  const json::value& g = v.at("groups").as_array()[0];
  // The group was read, so it is ok; being busy is reported on the tag.
  EXPECT_EQ(g.at("ok"), true);
  EXPECT_EQ(g.at("tags").as_array()[0].at("error"), "busy");

  // The deadline passing during a pause ends the repeats with the last answer.
  auto d = driver::fake::NewItemDriver(dev, {.Timeout = 1s});
  dev->ClearCalls();
  const driver::Item item{"DB1.DBD0", decode::DataType("FLOAT32"), 0};
  // The manual clock is moved by 200 ms alone, which ends the first pause. The second, of 400 ms,
  // can end just through this context.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 300ms);
  // Starts as an error, so the check for success below proves that previewRead returned an answer.
  Result<std::vector<driver::ItemValue>> res = Err::New("unset");
  std::thread t2([&] { res = previewRead(ctx, clock, *d, std::span(&item, 1)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(200ms);
  t2.join();
  cancel();
  ASSERT_TRUE(res);
  // The first read and the one after the 200 ms pause. The deadline falls in the next pause, and
  // the second answer is returned as a success.
  EXPECT_EQ(dev->CallCount(driver::fake::Call::ReadItems), 2u);

  // Values decode in ABCD whatever the tag says; a wrong count fails the group.
  dev->SetItem("DB1.DBD0", {0x3FC0, 0x0000});
  dev->SetItem("DB1.DBW4", {0xFFFF});
  v = site.call("preview", body);
  const json::array& tags = v.at("groups").as_array()[0].at("tags").as_array();
  EXPECT_EQ(tags[0].at("value"), 1.5);
  EXPECT_EQ(tags[1].at("value"), -1);
  // One value for two items could belong to either, so the group fails instead of guessing which
  // tag it is.
  dev->Push(driver::fake::Call::ReadItems, std::vector<driver::ItemValue>(1));
  v = site.call("preview", body);
  EXPECT_EQ(v.at("groups").as_array()[0].at("error"), "driver returned 1 values for 2 items");
  EXPECT_EQ(v.at("ok"), false);

  int status = 0;
  body["groups"].as_array()[0].at("tags").as_array()[1].as_object()["item"] = "MW4";
  v = site.call("preview", body, &status);
  EXPECT_EQ(status, 422);
  // The field names both the group and the tag, counted from 0, so the message can be shown beside
  // the right input.
  EXPECT_EQ(text(v.at("error"), "field"), "groups[0].tags[1].item");

  Site regs({.newDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Registers)});
  // The address is made valid again; otherwise the parser would refuse the body before the
  // driver's missing item support came to light.
  body["groups"].as_array()[0].at("tags").as_array()[1].as_object()["item"] = "DB1.DBW4";
  v = regs.call("preview", body, &status);
  EXPECT_EQ(status, 422);
  EXPECT_EQ(text(v.at("error"), "message"), "The driver does not read tags by address");
}

TEST(Browse, NotSupportedConnectFailuresAndNodes) {
  auto regDev = std::make_shared<driver::fake::Device>();
  Site regs({.newDriver = driver::fake::FactoryOf(regDev, driver::fake::Kind::Registers)});
  int status = 0;
  json::value v = regs.call("browse", conn({}), &status);
  EXPECT_EQ(status, 501);
  EXPECT_EQ(text(v.at("error"), "code"), "NOT_SUPPORTED");
  EXPECT_EQ(text(v.at("error"), "message"),
            "This protocol cannot list the device's tags; type the addresses.");
  // Whether a driver can browse is decided before connecting, so the 501 comes without touching
  // the device.
  EXPECT_EQ(regDev->CallCount(driver::fake::Call::Connect), 0u);

  auto dev = std::make_shared<driver::fake::Device>();
  Site items({.newDriver = driver::fake::FactoryOf(dev, driver::fake::Kind::Items)});
  dev->PushError(driver::fake::Call::Connect,
                 driver::NewError("HOST_UNREACHABLE", "The PLC cannot be reached."));
  v = items.call("browse", conn({}, "s7", 102), &status);
  // A failed connect is a 502 here, unlike in the connection test, where it is a 200 with ok
  // false.
  EXPECT_EQ(status, 502);
  EXPECT_EQ(text(v.at("error"), "code"), "HOST_UNREACHABLE");
  EXPECT_EQ(text(v.at("error"), "message"), "The PLC cannot be reached.");

  // A plain error has no driver code, so it is answered as UNKNOWN. The scripted connect error was
  // used up by the previous request, and this one gets as far as the browse.
  dev->PushError(driver::fake::Call::Browse, Err::New("boom"));
  v = items.call("browse", conn({}, "s7", 102), &status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(text(v.at("error"), "code"), "UNKNOWN");

  dev->SetBrowse("DB1", {{.Address = "DB1.DBW0", .Name = "speed", .DataType = "INT"}});
  // The path in the body picks the branch to list, here the one the device was given nodes for.
  json::object body = conn({{"path", "DB1"}}, "s7", 102);
  v = items.call("browse", body, &status);
  ASSERT_EQ(status, 200) << v;
  ASSERT_EQ(v.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(v.at("nodes").as_array()[0].at("name"), "speed");
}

}  // namespace
}  // namespace kel::api
