// The MQTT driver against the embedded broker in-process and against Debian's mosquitto
// with a password file and a TLS listener, mosquitto_pub/mosquitto_sub as other clients.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/broker/broker.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/mqtt/inner.hpp"
#include "internal/driver/mqtt/mqtt.hpp"
#include "internal/sparkplug/payload.hpp"

namespace kel::driver::mqtt {
namespace {

using namespace std::chrono_literals;
namespace sp = sparkplug;

// The one context passed to the driver calls here. No test cancels it; how long a call may take is
// set through MachineConfig::Timeout instead.
const core::Context bg;

// Port 0 lets the system pick a free port, so tests must take the real one from Addr(). The
// publish list names the topics the driver itself writes to in a test; messages sent with
// b->Publish go out on other topics too. A failed start records a failure and gives null, hence
// the ASSERT_TRUE(b) in the callers.
std::unique_ptr<broker::Broker> startBroker(std::vector<std::string> publish = {"plant/x"}) {
  auto b = broker::Start("127.0.0.1:0", "u", "p", std::move(publish), core::Logger());
  EXPECT_TRUE(b) << b.err().Text();
  return b ? std::move(*b) : nullptr;
}

// Owns the driver and reaches its optional interfaces by dynamic_cast. Both accessors give null
// when d is null or lacks the interface, and the tests use the result directly, so d must hold a
// working driver first.
struct Drv {
  std::unique_ptr<Driver> d;
  ItemDriver* items() { return dynamic_cast<ItemDriver*>(d.get()); }
  Browser* browser() { return dynamic_cast<Browser*>(d.get()); }
};

// Settings in extra win over the default user name and password, but the endpoint argument
// replaces one given in extra. So {{"password", "nope"}} still logs in as "u", with the wrong
// password. If New fails, the failure is recorded and d is null.
Drv makeDriver(const std::string& endpoint, std::map<std::string, std::string> extra = {},
               std::string caFile = {}) {
  MachineConfig cfg;
  cfg.Protocol = "mqtt";
  cfg.Timeout = 2s;
  cfg.Settings = std::move(extra);
  cfg.Settings["endpoint"] = endpoint;
  if (!cfg.Settings.contains("username")) cfg.Settings["username"] = "u";
  if (!cfg.Settings.contains("password")) cfg.Settings["password"] = "p";
  auto d = New(cfg, std::move(caFile));
  EXPECT_TRUE(d) << d.err().Text();
  return {d ? std::move(*d) : nullptr};
}

// Reads one item; "CODE: message" for an item error, else the value as text.
std::string readOne(Drv& d, const std::string& addr, const std::string& type = "FLOAT32",
                    int64_t len = 0) {
  Item it{addr, type, len};
  auto r = d.items()->ReadItems(bg, std::span(&it, 1));
  // The prefix keeps a failure of the whole call, such as a refused connection, apart from an
  // error on the one item. A test expecting DEVICE_BUSY therefore cannot pass on a dead
  // connection.
  if (!r) return "read failed: " + r.err().Text();
  if ((*r)[0].Err) return (*r)[0].Err.Text();
  // The words carry no type of their own, so they are decoded with the same item that asked for
  // them.
  auto v = FromWords(it, (*r)[0].Words);
  if (!v) return v.err().Text();
  if (v->IsFloat()) return core::FormatFloatV(v->Float(), type == "FLOAT32" ? 32 : 64);
  if (v->IsInt()) return std::to_string(v->Int());
  if (v->IsUint()) return std::to_string(v->Uint());
  if (v->IsBool()) return v->Bool() ? "true" : "false";
  return v->String();
}

// Reads until the answer is want or about five seconds have passed (messages arrive on
// the client's delivery thread).
std::string readUntil(Drv& d, const std::string& addr, const std::string& want,
                      const std::string& type = "FLOAT32") {
  std::string got;
  for (int i = 0; i < 500; ++i) {
    got = readOne(d, addr, type);
    if (got == want) break;
    std::this_thread::sleep_for(10ms);
  }
  // After the last try this is simply the latest answer, not an error. Callers have to compare it,
  // and a mismatch then shows what the driver really said.
  return got;
}

// Returns the driver's error, which is false on success. The value must convert to the given type,
// because the words are used even after EXPECT_TRUE has recorded a failed conversion.
kel::Err writeOne(Drv& d, const std::string& addr, decode::Value v, const std::string& type) {
  Item it{addr, type, 0};
  auto w = ToWords(it, v);
  EXPECT_TRUE(w);
  return d.items()->WriteItem(bg, it, *w);
}

TEST(Plain, ReadsWritesAndPaths) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  auto d = makeDriver("mqtt://" + b->Addr());
  // This read also makes the driver subscribe to the topic. The message that follows is not
  // retained, so publishing it before the first read would lose it.
  EXPECT_EQ(readOne(d, "plant/line1/temp"), "DEVICE_BUSY: No message on plant/line1/temp yet.");
  ASSERT_FALSE(b->Publish("plant/line1/temp", "21.5", false));
  EXPECT_EQ(readUntil(d, "plant/line1/temp", "21.5"), "21.5");
  EXPECT_EQ(readOne(d, "plant/line1/temp"), "21.5");  // kept until another message

  EXPECT_EQ(readOne(d, "plant/status#values.temp"), "DEVICE_BUSY: No message on plant/status yet.");
  ASSERT_FALSE(b->Publish("plant/status", R"({"values":{"temp":21.5}})", false));
  EXPECT_EQ(readUntil(d, "plant/status#values.temp", "21.5"), "21.5");
  // A leading "$." is optional: both spellings reach the same value in the stored message.
  EXPECT_EQ(readOne(d, "plant/status#$.values.temp"), "21.5");
  EXPECT_EQ(readOne(d, "plant/status"),
            "ILLEGAL_DATA_VALUE: The message is JSON: add the path to the value, e.g. "
            "topic#values.temp");
  EXPECT_EQ(readOne(d, "plant/+/x"),
            "ILLEGAL_DATA_ADDRESS: \"plant/+/x\": a tag reads one topic, without wildcards");

  // A write publishes at QoS 1, not retained, and returns once the echo is back.
  std::mutex mu;
  // Filled by the handler while the test thread is busy in writeOne, hence the mutex. The handler
  // holds references to seen and mu, which are destroyed before the broker, so the subscription is
  // ended at the bottom of the test.
  std::vector<std::string> seen;
  auto unsub = b->Subscribe("plant/#", [&](std::string_view t, std::string_view p) {
    std::lock_guard lk(mu);
    seen.push_back(std::string(t) + "=" + std::string(p));
  });
  ASSERT_TRUE(unsub);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writeOne(d, "plant/x", 21.5, "FLOAT32"));
  // The limit equals the driver's own timeout, so a write that came back only by waiting that out
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Read once, without polling: since the write waits for its echo, the new value must already be
  // stored when it returns.
  EXPECT_EQ(readOne(d, "plant/x"), "21.5");
  EXPECT_EQ(writeOne(d, "plant/status#values.temp", 1.0, "FLOAT32").Text(),
            "NOT_SUPPORTED: A value inside a JSON message cannot be written: use a tag on its "
            "own topic.");
  {
    std::lock_guard lk(mu);
    // The filter plant/# also covers plant/status, so a single entry shows that the refused write
    // inside the JSON message published nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"plant/x=21.5"}));
  }
  (*unsub)();
  EXPECT_TRUE(d.d->Health().Connected);
  // Item answers such as DEVICE_BUSY, a bad address or a refused write do not count as errors in
  // Health. A failed connection does, as the next test shows.
  EXPECT_EQ(d.d->Health().ErrorCount, 0);
}

TEST(Plain, StoppedBrokerAndBadEndpoint) {
  auto d = makeDriver("mqtt://127.0.0.1:" + std::to_string(kel::testing::FreePort()));
  Item it{"plant/x", "FLOAT32", 0};
  auto r = d.items()->ReadItems(bg, std::span(&it, 1));
  // Without a connection the call fails as a whole, rather than giving an error on the item.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(),
            "CONNECTION_REFUSED: The MQTT broker refused the connection. Check the port and that "
            "the broker is running.");
  EXPECT_FALSE(d.d->Health().Connected);
  EXPECT_EQ(d.d->Health().ErrorCount, 1);

  MachineConfig cfg;
  cfg.Settings["endpoint"] = "ws://10.0.0.1";
  // The scheme is checked when the driver is made, so a bad endpoint fails here before a
  // connection is tried.
  auto bad = New(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().Text(), "\"ws://10.0.0.1\": use mqtt:// or mqtts://");
  ASSERT_TRUE(As<SettingError>(bad.err()));
  // The typed error carries the key of the offending setting, so a caller can point to it without
  // parsing the text.
  EXPECT_EQ(As<SettingError>(bad.err())->Setting, "endpoint");
}

// A publish whose PUBACK is late (the broker busy passing it on) may already have
// reached the machine; one that found no broker never left.
TEST(Plain, FailedWritesSayWhetherThePublishLeft) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto unsub = b->Subscribe("plant/x", [&](std::string_view, std::string_view) {
    std::unique_lock lk(mu);
    // Holding this handler holds back the broker's PUBACK. The predicate covers a release that
    // comes before the wait starts, and the five-second cap lets the broker go on even if release
    // is never set.
    cv.wait_for(lk, 5s, [&] { return release; });
  });
  ASSERT_TRUE(unsub);
  // Built by hand because makeDriver fixes the timeout at 2 s. 300 ms is far below the handler's
  // five-second hold, so the write is sure to time out first.
  MachineConfig cfg{.Protocol = "mqtt", .Timeout = 300ms};
  cfg.Settings = {{"endpoint", "mqtt://" + b->Addr()}, {"username", "u"}, {"password", "p"}};
  auto made = New(cfg);
  ASSERT_TRUE(made) << made.err().Text();
  Drv d{std::move(*made)};
  kel::Err e = writeOne(d, "plant/x", 1.5, "FLOAT32");
  {
    std::lock_guard lk(mu);
    // Released before the checks and the unsubscribe, so nothing further down has to sit out the
    // rest of the handler's wait.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(CodeOf(e), "TIMEOUT");
  // True means the value may have arrived although the write reported an error, so a caller must
  // not treat the write as undone.
  EXPECT_TRUE(RequestSent(e));
  (*unsub)();

  auto gone = makeDriver("mqtt://127.0.0.1:" + std::to_string(kel::testing::FreePort()));
  e = writeOne(gone, "plant/x", 1.5, "FLOAT32");
  EXPECT_EQ(CodeOf(e), "CONNECTION_REFUSED");
  // The connection was refused before a publish could go out, so this failure is certain to have
  // changed nothing.
  EXPECT_FALSE(RequestSent(e));
}

TEST(Plain, FirstReadsStayQuickUnderAFlood) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  auto d = makeDriver("mqtt://" + b->Addr());
  // Reading the ten topics first subscribes the driver to them. Otherwise the flood below would
  // stop at the broker and put no load on the driver.
  for (int i = 0; i < 10; ++i) readOne(d, "flood/" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::thread pub([&] {
    for (int n = 0; !stop; ++n) {
      (void)b->Publish("flood/" + std::to_string(n % 10), std::to_string(n), false);
      if (n % 20 == 19) std::this_thread::sleep_for(10ms);  // about 2,000 a second
    }
  });
  // Each pass reads a topic not seen before, so each needs a new subscription while the flood is
  // arriving. The loop uses EXPECT and not ASSERT: an early return would skip the join and destroy
  // a running thread, which ends the program.
  for (int i = 0; i < 100; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string got = readOne(d, "fresh/" + std::to_string(i));
    EXPECT_EQ(got, "DEVICE_BUSY: No message on fresh/" + std::to_string(i) + " yet.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  stop = true;
  pub.join();
}

TEST(Plain, BrowseListsAndThenStopsTakingEverything) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  // Retained, so the broker still has these messages to hand over when the driver connects later
  // and browses.
  ASSERT_FALSE(b->Publish("plant/a", "1", true));
  ASSERT_FALSE(b->Publish("plant/b", R"({"t":{"x":true},"l":[5,"s"]})", true));
  ASSERT_FALSE(b->Publish("plant/n", "null", true));
  auto d = makeDriver("mqtt://" + b->Addr());
  auto nodes = d.browser()->Browse(bg, "");
  ASSERT_TRUE(nodes) << nodes.err().Text();
  EXPECT_EQ(d.d->Health().ErrorCount, 0) << d.d->Health().LastError;
  std::vector<std::string> plant;
  for (auto& n : *nodes)
    if (n.Address.starts_with("plant/"))
      plant.push_back(n.Address + " " + n.DataType + (n.Writable ? " w" : ""));
  // A bare number is one writable FLOAT64 node. JSON is split into its leaves, with list elements
  // by index: "l":[5,"s"] gives l[0] as FLOAT64 and l[1] as STRING. These are not writable, since
  // a write cannot change part of a message. The topic holding null has no value to type and is
  // left out.
  EXPECT_EQ(plant, (std::vector<std::string>{"plant/a FLOAT64 w", "plant/b#l[0] FLOAT64",
                                             "plant/b#l[1] STRING", "plant/b#t.x BOOL"}));
  EXPECT_EQ(readOne(d, "plant/a"), "1");
  // The retained copy that the new subscription brings may overtake a message sent at
  // once, so this one is sent until it reads back.
  std::string got;
  for (int i = 0; i < 500 && got != "2"; ++i) {
    ASSERT_FALSE(b->Publish("plant/a", "2", false));
    got = readUntil(d, "plant/a", "2");
  }
  EXPECT_EQ(got, "2");
  // After the browse "#" is gone: a topic never read is not taken in.
  ASSERT_FALSE(b->Publish("late/x", "5", false));
  // Sent after late/x as a marker. Once "3" reads back, late/x would have arrived too if it were
  // still subscribed, so the busy answer below does not just come from asking too early.
  ASSERT_FALSE(b->Publish("plant/a", "3", false));
  EXPECT_EQ(readUntil(d, "plant/a", "3"), "3");
  EXPECT_EQ(readOne(d, "late/x"), "DEVICE_BUSY: No message on late/x yet.");
}

TEST(Intake, KeepsAtMostTenThousandTopics) {
  // Inner is fed directly, with no broker or connection, so the session number and haveMaps are
  // set by hand. The first argument of onMessage must match session for a message to be stored.
  auto in = std::make_shared<Inner>();
  in->session = 1;
  in->haveMaps = true;
  for (int i = 0; i < 10050; ++i) in->onMessage(1, "t/" + std::to_string(i), "1");
  EXPECT_EQ(in->payload.size(), kMaxTopics);
  // When full, the store turns new topics away instead of evicting old ones: of the 10050 sent,
  // the last 50, t/10000 to t/10049, are dropped.
  EXPECT_FALSE(in->payload.contains("t/10049"));
  // The limit applies to new topics only. One already held is still updated when the store is
  // full.
  in->onMessage(1, "t/0", "22");
  EXPECT_EQ(in->payload["t/0"], "22");
  // A message from another session, here 2 against 1, is ignored, so a late delivery from an
  // earlier connection cannot overwrite a current value.
  in->onMessage(2, "t/1", "stale session");
  EXPECT_EQ(in->payload["t/1"], "1");
  // Bytes are bounded too: a new topic that would pass 64 MiB is not stored.
  auto big = std::make_shared<Inner>();
  big->session = 1;
  big->haveMaps = true;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 70; ++i) big->onMessage(1, "b/" + std::to_string(i), mib);
  // 64 payloads of 1 MiB land exactly on the limit and are kept; the remaining six are dropped.
  EXPECT_EQ(big->payload.size(), 64u);
}

// --- Sparkplug -----------------------------------------------------------------------

std::string payload(std::vector<sp::Metric> ms) {
  sp::Payload p;
  p.Metrics = std::move(ms);
  // The result is used without a check, so the metrics must be encodable: each value has to suit
  // its data type.
  return *sp::Encode(p);
}

// An alias of 0 means none, so this helper cannot build a metric whose alias is 0. An empty value
// ({}) makes a null metric.
sp::Metric metric(std::string name, uint32_t type, decode::Value v, uint64_t alias = 0) {
  sp::Metric m;
  m.Name = std::move(name);
  m.Datatype = type;
  m.Value = std::move(v);
  if (alias) {
    m.HasAlias = true;
    m.Alias = alias;
  }
  return m;
}

TEST(Sparkplug, BirthsDataDeathsAndRebirths) {
  auto b = startBroker({"spBv1.0/Plant/NCMD/Edge1", "spBv1.0/Plant/DCMD/Edge1/Press4"});
  ASSERT_TRUE(b);
  // Counts only commands that decode to exactly one metric, "Node Control/Rebirth" set to true.
  // Atomic because the handler does not run on the test thread.
  std::atomic<int> ncmd{0};
  auto unsub = b->Subscribe("spBv1.0/Plant/NCMD/Edge1", [&](std::string_view, std::string_view p) {
    auto d = sp::Decode(p);
    if (d && d->Metrics.size() == 1 && d->Metrics[0].Name == "Node Control/Rebirth" &&
        d->Metrics[0].Value == decode::Value(true))
      ++ncmd;
  });
  ASSERT_TRUE(unsub);
  auto d = makeDriver("mqtt://" + b->Addr(), {{"sparkplug", "true"}});
  const std::string speed = "Plant/Edge1/Press4:Speed";
  EXPECT_EQ(readOne(d, speed, "INT32"),
            "DEVICE_BUSY: No birth message from Plant/Edge1/Press4 yet.");
  // Data from a device whose birth was not seen makes the driver ask its node for a rebirth. Three
  // such messages in a row must lead to one request, not three.
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(b->Publish("spBv1.0/Plant/DDATA/Edge1/Press4",
                            payload({metric("Speed", sp::kInt32, int64_t{1})}), false));
  ASSERT_FALSE(b->Publish("spBv1.0/Plant/NBIRTH/Edge1",
                          payload({metric("bdSeq", sp::kUInt64, uint64_t{1}),
                                   metric("Node Control/Rebirth", sp::kBoolean, false),
                                   metric("Mode", sp::kInt16, int64_t{2})}),
                          false));
  // Sent after the three data messages, so once Mode reads back the driver has handled those as
  // well.
  EXPECT_EQ(readUntil(d, "Plant/Edge1:Mode", "2", "INT16"), "2");
  // The rebirth request travels through the broker on its own: wait for it, then the
  // final count shows it went out once.
  for (int i = 0; i < 500 && ncmd.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ncmd.load(), 1);

  // The birth sets each metric's name, type and alias for the messages that follow. Here alias 7
  // stands for Speed, and Null is declared with a type but no value.
  ASSERT_FALSE(b->Publish(
      "spBv1.0/Plant/DBIRTH/Edge1/Press4",
      payload({metric("Speed", sp::kInt32, int64_t{1200}, 7),
               metric("Started", sp::kDateTime, int64_t{5}), metric("Null", sp::kDouble, {})}),
      false));
  EXPECT_EQ(readUntil(d, speed, "1200", "INT32"), "1200");
  // A metric that was born null and one that was never declared give different errors: the first
  // may still get a value, the second is a wrong address.
  EXPECT_EQ(readOne(d, "Plant/Edge1/Press4:Null", "FLOAT64"),
            "ILLEGAL_DATA_VALUE: Null has no value yet (null).");
  EXPECT_EQ(readOne(d, "Plant/Edge1/Press4:Other", "FLOAT64"),
            "ILLEGAL_DATA_ADDRESS: Plant/Edge1/Press4 has no metric Other.");
  EXPECT_EQ(readOne(d, "Plant//Press4:Speed", "INT32"),
            "ILLEGAL_DATA_ADDRESS: \"Plant//Press4:Speed\": use group/node/device:metric or "
            "group/node:metric.");
  // An empty device part after the slash counts as the node itself, so this is the same tag as
  // Plant/Edge1:Mode. An empty node part, as above, is refused.
  EXPECT_EQ(readOne(d, "Plant/Edge1/:Mode", "INT16"), "2");

  // No name, only the alias: the driver finds Speed through the alias 7 given in the birth.
  sp::Metric byAlias = metric("", sp::kInt32, int64_t{1250}, 7);
  ASSERT_FALSE(b->Publish("spBv1.0/Plant/DDATA/Edge1/Press4", payload({byAlias}), false));
  EXPECT_EQ(readUntil(d, speed, "1250", "INT32"), "1250");
  // Data type 0: the birth's Int32 decides, so the raw 4294967295 is -1.
  // (Our encoder refuses a value under code 0, so the bytes are written out here.)
  const std::string untyped("\x08\x00\x12\x0c\x10\x07\x18\x00\x20\x00\x50\xff\xff\xff\xff\x0f", 16);
  ASSERT_FALSE(b->Publish("spBv1.0/Plant/DDATA/Edge1/Press4", untyped, false));
  EXPECT_EQ(readUntil(d, speed, "-1", "INT32"), "-1");

  // A write goes to DCMD with the birth's data type and the metric's name.
  std::mutex mu;
  std::vector<sp::Metric> cmds;
  auto dcmd = b->Subscribe("spBv1.0/Plant/DCMD/Edge1/Press4", [&](auto, std::string_view p) {
    std::lock_guard lk(mu);
    if (auto x = sp::Decode(p)) cmds.insert(cmds.end(), x->Metrics.begin(), x->Metrics.end());
  });
  ASSERT_TRUE(dcmd);
  // The tag says INT16, yet the command must go out as Int32, the type in the birth. The tag's
  // type only decides how the value is turned into words.
  EXPECT_FALSE(writeOne(d, "Plant/Edge1/Press4:Speed", int64_t{1300}, "INT16"));
  EXPECT_EQ(writeOne(d, "Plant/Edge1/Press4:Speed", true, "BOOL").Text(),
            "ILLEGAL_DATA_VALUE: metric Speed: bool is not a number");
  {
    std::lock_guard lk(mu);
    // Checked without polling, because the broker acknowledges a publish only after passing it to
    // its subscribers. One entry also shows that the refused BOOL write sent nothing.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Name, "Speed");
    EXPECT_EQ(cmds[0].Datatype, sp::kInt32);
    EXPECT_EQ(cmds[0].Value, decode::Value(int64_t{1300}));
  }

  auto nodes = d.browser()->Browse(bg, "");
  ASSERT_TRUE(nodes);
  std::vector<std::string> got;
  for (auto& n : *nodes)
    got.push_back(n.Address + "|" + n.Name + "|" + n.DataType + (n.Writable ? "|w" : ""));
  // Sorted by address, and "/" sorts before ":", so the device's metrics come ahead of the node's
  // own Mode. Null is listed because the birth gives its type. Started, bdSeq and Node
  // Control/Rebirth are left out.
  EXPECT_EQ(got,
            (std::vector<std::string>{"Plant/Edge1/Press4:Null|Plant/Edge1/Press4 Null|FLOAT64|w",
                                      "Plant/Edge1/Press4:Speed|Plant/Edge1/Press4 Speed|INT32|w",
                                      "Plant/Edge1:Mode|Plant/Edge1 Mode|INT16|w"}));

  ASSERT_FALSE(b->Publish("spBv1.0/Plant/DDEATH/Edge1/Press4", "", false));
  EXPECT_EQ(readUntil(d, speed, "DEVICE_FAILURE: Plant/Edge1/Press4 is offline (death message).",
                      "INT32"),
            "DEVICE_FAILURE: Plant/Edge1/Press4 is offline (death message).");
  // A device's death leaves its node and the node's own metrics readable.
  EXPECT_EQ(readOne(d, "Plant/Edge1:Mode", "INT16"), "2");
  EXPECT_EQ(writeOne(d, speed, int64_t{1}, "INT32").Text(),
            "DEVICE_FAILURE: Plant/Edge1/Press4 is offline.");
  ASSERT_FALSE(b->Publish("spBv1.0/Plant/NDEATH/Edge1", "", false));
  EXPECT_EQ(readUntil(d, "Plant/Edge1:Mode",
                      "DEVICE_FAILURE: Plant/Edge1 is offline (death message).", "INT16"),
            "DEVICE_FAILURE: Plant/Edge1 is offline (death message).");
  // Still one: neither the births, the alias data nor the deaths since then caused another rebirth
  // request.
  EXPECT_EQ(ncmd.load(), 1);
  (*unsub)();
  (*dcmd)();
}

// A node's death takes all its devices, also when another node whose id extends this
// one's sorts between them (Edge1-2, Edge1.b and "Edge1 2" all sort before Edge1/...).
TEST(Sparkplug, NodeDeathSparesSiblingNodes) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  auto d = makeDriver("mqtt://" + b->Addr(), {{"sparkplug", "true"}});
  // Connects and subscribes before the births below, which are not retained. This one read is
  // enough for all four nodes, since the driver takes in births beyond the node it was asked for.
  EXPECT_EQ(readOne(d, "Plant/Edge1:Mode", "INT16"),
            "DEVICE_BUSY: No birth message from Plant/Edge1 yet.");
  // Space, "-" and "." all have lower character codes than "/", so these siblings sort between
  // Plant/Edge1 and Plant/Edge1/Press4. Stopping at the first key that is not a device would miss
  // Press4, while matching the bare prefix Plant/Edge1 would take the siblings down too.
  const std::vector<std::string> nodes = {"Edge1", "Edge1-2", "Edge1.b", "Edge1 2"};
  for (const std::string& n : nodes) {
    ASSERT_FALSE(b->Publish("spBv1.0/Plant/NBIRTH/" + n,
                            payload({metric("Mode", sp::kInt16, int64_t{2})}), false));
    ASSERT_FALSE(b->Publish("spBv1.0/Plant/DBIRTH/" + n + "/Press4",
                            payload({metric("Speed", sp::kInt32, int64_t{1200})}), false));
  }
  // The device birth is the last message sent for each node, so waiting for Speed means the node's
  // own birth is in as well.
  for (const std::string& n : nodes)
    ASSERT_EQ(readUntil(d, "Plant/" + n + "/Press4:Speed", "1200", "INT32"), "1200") << n;

  ASSERT_FALSE(b->Publish("spBv1.0/Plant/NDEATH/Edge1", "", false));
  EXPECT_EQ(readUntil(d, "Plant/Edge1:Mode",
                      "DEVICE_FAILURE: Plant/Edge1 is offline (death message).", "INT16"),
            "DEVICE_FAILURE: Plant/Edge1 is offline (death message).");
  // Read once: the node's death marks its devices in the same step, with no death message for
  // Press4 itself.
  EXPECT_EQ(readOne(d, "Plant/Edge1/Press4:Speed", "INT32"),
            "DEVICE_FAILURE: Plant/Edge1/Press4 is offline (death message).");
  for (const char* n : {"Edge1-2", "Edge1.b", "Edge1 2"}) {
    EXPECT_EQ(readOne(d, std::string("Plant/") + n + ":Mode", "INT16"), "2") << n;
    EXPECT_EQ(readOne(d, std::string("Plant/") + n + "/Press4:Speed", "INT32"), "1200") << n;
  }
}

// Reads and writes refuse a wildcard address as the save does.
TEST(Sparkplug, WildcardAddressesAreRefused) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  auto d = makeDriver("mqtt://" + b->Addr(), {{"sparkplug", "true"}});
  // One wildcard in the node part and one in the metric part. No birth was sent, so getting this
  // error instead of DEVICE_BUSY shows that the address is checked first.
  for (const std::string a : {"Plant/+/Press4:Speed", "Plant/Edge1:+"}) {
    const std::string want =
        "ILLEGAL_DATA_ADDRESS: " + core::Quote(a) + ": a tag reads one topic, without wildcards";
    EXPECT_EQ(readOne(d, a, "INT32"), want);
    EXPECT_EQ(writeOne(d, a, int64_t{1}, "INT32").Text(), want);
  }
}

// --- mosquitto -------------------------------------------------------------------------

class Mosquitto : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's files. Tests
    // within one process reuse the name, as TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() / ("kel-mosq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Runs a shell command inside dir_ with its output thrown away. The result is 0 only if the
    // command succeeded.
    auto sh = [&](const std::string& cmd) {
      return std::system(("cd " + dir_.string() + " && " + cmd + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
                 "-subj /CN=kel-test-ca"),
              0);
    ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                 "-subj /CN=localhost"),
              0);
    // The certificate is valid for the name localhost only, with no IP address. RefusalsAndTLS
    // depends on this for both its accepted and its refused connection.
    std::ofstream(dir_ / "ext") << "subjectAltName=DNS:localhost\n";
    ASSERT_EQ(sh("openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                 "-out srv.crt -days 2 -extfile ext"),
              0);
    // The same user name and password as the defaults in makeDriver.
    ASSERT_EQ(sh("mosquitto_passwd -c -b passwd u p"), 0);
    // mosquitto drops to its own user when started as root.
    ASSERT_EQ(sh("chmod -R a+rX ."), 0);
    port_ = kel::testing::FreePort();
    tlsPort_ = kel::testing::FreePort();
    // With per_listener_settings false, the password file and the ban on anonymous clients hold
    // for both listeners. The certificate lines belong to the listener named just before them, so
    // only the second port speaks TLS. The temporary stream closes at the end of the statement, so
    // the file is complete before mosquitto reads it.
    std::ofstream(dir_ / "mosquitto.conf")
        << "per_listener_settings false\nallow_anonymous false\npassword_file "
        << (dir_ / "passwd").string() << "\nlistener " << port_ << " 127.0.0.1\nlistener "
        << tlsPort_ << " 127.0.0.1\ncafile " << (dir_ / "ca.crt").string() << "\ncertfile "
        << (dir_ / "srv.crt").string() << "\nkeyfile " << (dir_ / "srv.key").string() << "\n";
    broker_ = std::make_unique<kel::testing::Program>(
        std::vector<std::string>{"mosquitto", "-c", (dir_ / "mosquitto.conf").string()});
    ASSERT_TRUE(broker_->Started());
    // A started process may not be listening yet, so both ports are tried for about five seconds.
    for (int i = 0; i < 500 && !(kel::testing::Accepts(port_) && kel::testing::Accepts(tlsPort_));
         ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(kel::testing::Accepts(port_));
  }
  void TearDown() override {
    if (HasFailure()) {
      broker_->Signal(SIGTERM);
      std::cerr << broker_->Stderr(2s);
    }
    broker_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The text goes through a shell unquoted, so topic and msg must not contain spaces or shell
  // characters. At QoS 1 mosquitto_pub waits for the broker's acknowledgement before it exits with
  // 0.
  std::string pub(const std::string& topic, const std::string& msg) {
    return "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -u u -P p -q 1 -t " +
           topic + " -m " + msg;
  }

  std::filesystem::path dir_;
  int port_ = 0, tlsPort_ = 0;
  std::unique_ptr<kel::testing::Program> broker_;
};

TEST_F(Mosquitto, PlainTopicsAsANewUserWould) {
  auto d = makeDriver("mqtt://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(readOne(d, "plant/line1/temp"), "DEVICE_BUSY: No message on plant/line1/temp yet.");
  ASSERT_EQ(std::system(pub("plant/line1/temp", "21.5").c_str()), 0);
  EXPECT_EQ(readUntil(d, "plant/line1/temp", "21.5"), "21.5");

  // The subscriber ends after one message (-C 1) or ten seconds (-W 10). Its debug output (-d)
  // shows when the subscription stands, and -F prints topic, payload, QoS and retain flag on one
  // line.
  kel::testing::Program sub({"mosquitto_sub",
                             "-h",
                             "127.0.0.1",
                             "-p",
                             std::to_string(port_),
                             "-u",
                             "u",
                             "-P",
                             "p",
                             "-t",
                             "plant/x",
                             "-q",
                             "1",
                             "-C",
                             "1",
                             "-W",
                             "10",
                             "-d",
                             "-F",
                             "%t %p q%q r%r"});
  // Waits for the SUBACK line, because the write is not retained and would be missed by a
  // subscriber that is not ready.
  for (int i = 0; i < 20; ++i) {
    auto l = sub.ReadLine(5s);
    if (!l || l->find("SUBACK") != std::string::npos) break;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writeOne(d, "plant/x", 21.5, "FLOAT32"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::string line;
  for (int i = 0; i < 20; ++i) {
    auto l = sub.ReadLine(5s);
    if (!l) break;
    // Debug lines share the output, so they are skipped until the line that begins with the topic
    // and a space.
    if (l->starts_with("plant/x ")) {
      line = *l;
      break;
    }
  }
  // Seen by an independent client: q1 is QoS 1 and r0 means not retained.
  EXPECT_EQ(line, "plant/x 21.5 q1 r0");
}

TEST_F(Mosquitto, RefusalsAndTLS) {
  auto wrong = makeDriver("mqtt://127.0.0.1:" + std::to_string(port_), {{"password", "nope"}});
  EXPECT_EQ(wrong.d->Connect(bg).Text(),
            "NOT_SUPPORTED: The MQTT broker refused the user name or password.");

  auto tls =
      makeDriver("mqtts://localhost:" + std::to_string(tlsPort_), {}, (dir_ / "ca.crt").string());
  EXPECT_FALSE(tls.d->Connect(bg)) << tls.d->Health().LastError;
  EXPECT_TRUE(tls.d->Health().Connected);

  // Same listener and same CA as above, but reached by address. The certificate names only
  // localhost, so the host check fails although the chain is good.
  auto other =
      makeDriver("mqtts://127.0.0.1:" + std::to_string(tlsPort_), {}, (dir_ / "ca.crt").string());
  kel::Err e = other.d->Connect(bg);
  // Only the driver's own prefix is compared; the detail after it is left open and printed if the
  // check fails.
  EXPECT_TRUE(e.Text().starts_with("UNKNOWN: MQTT error: ")) << e.Text();
  EXPECT_FALSE(other.d->Health().Connected);
}

}  // namespace
}  // namespace kel::driver::mqtt
