/*
 * Exercises the SNMP driver from its settings check up to the packets on the wire. Settings and
 * address tests call New and Parse without an agent; the others build a driver with config() and
 * New, cast it to ItemDriver or Browser, and talk to one of three peers on loopback UDP: snmpd
 * shared by a whole suite, a node agent started afresh for each test, or Responder, a small BER
 * responder on a thread. Values pass through ToWords before a write and FromWords after a read, so
 * the word form is checked along with the traffic. Error texts are mostly compared whole, so
 * rewording one in the driver means changing it here too.
 */
#include "internal/driver/snmp/snmp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/core/testing/program.hpp"

namespace kel::driver::snmp {
namespace {

using namespace std::chrono_literals;

// Port 0 will do where New is the last step, since New sends nothing. A test that needs another
// timeout changes the returned object before handing it to New.
MachineConfig config(int port, std::map<std::string, std::string> s) {
  MachineConfig c;
  c.Protocol = "snmp";
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Timeout = 1s;
  c.Settings = std::move(s);
  return c;
}

// Each refusal names its setting, so the machine form shows it at that field.
TEST(SnmpSettings, RefusalsNameTheirSetting) {
  // Each row is valid up to the one setting it names, so no earlier check can refuse it. In the
  // last row privacy is set without authentication, and the error belongs to authProtocol, the
  // field still to be filled in, not to privProtocol.
  const std::pair<std::map<std::string, std::string>, std::string> rows[] = {
      {{{"version", "2C"}, {"community", "public"}}, "version"},
      {{{"version", "2c"}}, "community"},
      {{{"version", "3"}}, "username"},
      {{{"version", "3"}, {"username", "u"}, {"authProtocol", "sha1"}}, "authProtocol"},
      {{{"version", "3"}, {"username", "u"}, {"authProtocol", "md5"}, {"privProtocol", "3des"}},
       "privProtocol"},
      {{{"version", "3"}, {"username", "u"}, {"privProtocol", "aes"}}, "authProtocol"},
  };
  for (const auto& [settings, setting] : rows) {
    auto d = New(config(0, settings));
    ASSERT_FALSE(d) << setting;
    const auto* se = As<SettingError>(d.err());
    // The pointer is null when the error carries no SettingError, so this must stop the test
    // before se is dereferenced.
    ASSERT_TRUE(se) << d.err().Text();
    EXPECT_EQ(se->Setting, setting) << d.err().Text();
  }
}

TEST(SnmpSettings, NewChecksSettingsInOrder) {
  // The accepted rows fix the defaults and the leniency: a missing version works with a community
  // alone, and version 3 with authProtocol sha256 passes although no password is given. The
  // version is matched exactly, so "2C" and " 2c" are refused, while protocol names are taken in
  // lower case too: "md5" passes and the check goes on to "3des".
  struct row {
    std::map<std::string, std::string> settings;
    std::string err;  // empty: accepted
  } rows[] = {
      {{{"community", "public"}}, ""},
      {{{"version", "2C"}, {"community", "public"}}, "SNMP version \"2C\": use 1, 2c or 3"},
      {{{"version", " 2c"}, {"community", "public"}}, "SNMP version \" 2c\": use 1, 2c or 3"},
      {{{"version", "2c"}},
       "SNMP v1 and v2c need a community: enter the agent's community, e.g. public"},
      {{{"version", "1"}, {"community", ""}},
       "SNMP v1 and v2c need a community: enter the agent's community, e.g. public"},
      {{{"version", "3"}}, "SNMP v3 needs a user name"},
      {{{"version", "3"}, {"username", "u"}, {"authProtocol", "sha256"}}, ""},
      {{{"version", "3"}, {"username", "u"}, {"authProtocol", "sha1"}},
       "SNMP v3 authentication \"sha1\": use none, MD5, SHA, SHA256 or SHA512"},
      {{{"version", "3"}, {"username", "u"}, {"authProtocol", "md5"}, {"privProtocol", "3des"}},
       "SNMP v3 privacy \"3des\": use none, DES, AES or AES256"},
      {{{"version", "3"}, {"username", "u"}, {"authProtocol", "none"}, {"privProtocol", "aes"}},
       "SNMP v3 privacy needs authentication too"},
      // The version 3 keys are not read for version 2c.
      {{{"community", "c"}, {"authProtocol", "bogus"}}, ""},
  };
  for (const auto& r : rows) {
    auto d = New(config(0, r.settings));
    if (r.err.empty()) {
      EXPECT_TRUE(d) << d.err().Text();
    } else {
      ASSERT_FALSE(d) << r.err;
      EXPECT_EQ(d.err().Text(), r.err);
    }
  }
}

TEST(SnmpSettings, ParseGivesOneLeadingDot) {
  EXPECT_EQ(*Parse("1.3.6.1.2.1.1.3.0"), ".1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(*Parse(" .1.3.6.1.2.1.1.3.0 "), ".1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(*Parse("1.3"), ".1.3");
  // An OID needs at least two numbers, so "1" fails where "1.3" passes. Blanks are trimmed at the
  // ends but refused inside, names such as iso are not resolved, and the message quotes the
  // address as it was given.
  for (std::string bad : {"1", "1..3", "iso.3.6", "", ".", "..1.3", "1.3.", "1.3 .6"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.err().Text(), "\"" + bad + "\" is not an OID: use numbers, e.g. 1.3.6.1.2.1.1.3.0");
  }
  EXPECT_EQ(Record().ID, "snmp");
  EXPECT_EQ(Record().Detail, "Switches, UPS, network devices \u00b7 v1, v2c, v3 \u00b7 port 161");
}

// A loopback UDP port nobody holds now.
int freeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
  // back into this struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Debian's snmpd in the foreground on a free loopback port, with its own folder.
class SnmpAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("kel-snmpd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before snmpd starts and reads it. The user names and pass phrases must match those in
    // securities() and in the wrong-password test. The community public may only read, which the
    // write test relies on, and "hall 3" is the text the per-item test expects back.
    std::ofstream(dir_ / "snmpd.conf") << "rocommunity public 127.0.0.1\n"
                                          "rwcommunity private 127.0.0.1 .1.3.6.1.2.1.1.6\n"
                                          "createUser md5des MD5 md5password DES despassword\n"
                                          "createUser shaaes SHA shapassword AES aespassword\n"
                                          "createUser sha256aes SHA-256 sha256password AES "
                                          "aespassword\n"
                                          "createUser sha512aes SHA-512 sha512password AES-256 "
                                          "aes256password\n"
                                          "rouser md5des priv\nrouser shaaes priv\n"
                                          "rouser sha256aes priv\nrouser sha512aes priv\n"
                                          "createUser shaonly SHA shaonlypassword\n"
                                          "rouser shaonly auth\n"
                                          "sysLocation hall 3\n";
    port_ = freeUDPPort();
    // -f keeps snmpd in the foreground as a direct child, -Lo sends its log to standard output
    // where ReadLine finds it, and -C with -c makes it read this configuration instead of the
    // system's.
    agent_ = new kel::testing::Program(
        {"snmpd", "-f", "-Lo", "-C", "-c", (dir_ / "snmpd.conf").string(),
         "--persistentDir=" + dir_.string(), "udp:127.0.0.1:" + std::to_string(port_)});
    // The version banner in the log is the sign that the agent is up. If no line comes or the
    // banner is not among 5000 lines, ready_ stays false and SetUp fails each test with a clear
    // message instead of a row of timeouts.
    for (int i = 0; i < 5000; ++i) {
      auto line = agent_->ReadLine(20s);
      if (!line) break;
      if (line->starts_with("NET-SNMP version")) {
        ready_ = true;
        break;
      }
    }
  }
  static void TearDownTestSuite() {
    // The agent goes before its folder, which it was given for its persistent state.
    delete agent_;
    agent_ = nullptr;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "snmpd did not start"; }

  // Port 0 stands for the suite's agent. The check is an EXPECT because gtest's ASSERT macros need
  // a function returning void; on failure the caller gets a null pointer.
  static std::unique_ptr<Driver> make(std::map<std::string, std::string> s, int port = 0) {
    auto d = New(config(port ? port : port_, std::move(s)));
    EXPECT_TRUE(d) << d.err().Text();
    return d ? std::move(*d) : nullptr;
  }
  // The cast is to a reference, so a driver lacking the interface throws std::bad_cast instead of
  // yielding null.
  static ItemDriver& items(const std::unique_ptr<Driver>& d) {
    return dynamic_cast<ItemDriver&>(*d);
  }
  static Browser& browser(const std::unique_ptr<Driver>& d) { return dynamic_cast<Browser&>(*d); }

  // Static because SetUpTestSuite runs once, without a fixture object, and the tests of the suite
  // share the one agent.
  static inline std::filesystem::path dir_;
  static inline int port_ = 0;
  static inline kel::testing::Program* agent_ = nullptr;
  static inline bool ready_ = false;
};

const std::map<std::string, std::map<std::string, std::string>>& securities() {
  // The outer key only labels the trace; the login name is the username inside, so "sha512aes256"
  // logs in as sha512aes. The protocols are spelled in mixed case on purpose of coverage: "sha"
  // and "aes" in one row, "SHA256" and "AES" in another. The v2c row gives no version and so also
  // covers the default.
  static const std::map<std::string, std::map<std::string, std::string>> m = {
      {"v2c", {{"community", "public"}}},
      {"md5des",
       {{"version", "3"},
        {"username", "md5des"},
        {"authProtocol", "MD5"},
        {"authPassword", "md5password"},
        {"privProtocol", "DES"},
        {"privPassword", "despassword"}}},
      {"shaaes",
       {{"version", "3"},
        {"username", "shaaes"},
        {"authProtocol", "sha"},
        {"authPassword", "shapassword"},
        {"privProtocol", "aes"},
        {"privPassword", "aespassword"}}},
      {"sha256aes",
       {{"version", "3"},
        {"username", "sha256aes"},
        {"authProtocol", "SHA256"},
        {"authPassword", "sha256password"},
        {"privProtocol", "AES"},
        {"privPassword", "aespassword"}}},
      {"sha512aes256",
       {{"version", "3"},
        {"username", "sha512aes"},
        {"authProtocol", "SHA512"},
        {"authPassword", "sha512password"},
        {"privProtocol", "AES256"},
        {"privPassword", "aes256password"}}},
  };
  return m;
}

TEST_F(SnmpAgent, SysUpTimeReadsAndBrowsesUnderEverySecurity) {
  const auto ctx = core::Context::Background();
  for (const auto& [name, settings] : securities()) {
    SCOPED_TRACE(name);
    auto d = make(settings);
    ASSERT_TRUE(d);
    // One object is asked for three times under different types, once with a leading dot, so a
    // single call shows that each item is converted by its own type and keeps its own place in the
    // result.
    const std::vector<Item> list = {{"1.3.6.1.2.1.1.3.0", "INT32", 0},
                                    {".1.3.6.1.2.1.1.3.0", "STRING", 4},
                                    {"1.3.6.1.2.1.1.3.0", "BOOL", 0}};
    auto r = items(d).ReadItems(ctx, list);
    ASSERT_TRUE(r) << r.err().Text();
    ASSERT_EQ(r->size(), 3u);
    for (const auto& v : *r) ASSERT_FALSE(v.Err) << v.Err.Text();
    auto ticks = FromWords(list[0], (*r)[0].Words);
    ASSERT_TRUE(ticks && ticks->IsInt());
    EXPECT_GT(ticks->Int(), 0);
    auto text = FromWords(list[1], (*r)[1].Words);
    ASSERT_TRUE(text && text->IsString());
    // The item's length cuts the text: an uptime of 1234567 ticks reads as "1234", while 57 ticks
    // would give "57", hence the min.
    EXPECT_EQ(text->String().size(), std::min<size_t>(4, std::to_string(ticks->Int()).size()));
    // Comparing just the first two characters leaves the later digits free to differ between the
    // two values.
    EXPECT_TRUE(std::to_string(ticks->Int()).starts_with(text->String().substr(0, 2)));
    // BOOL takes one word, and an uptime other than zero counts as true.
    EXPECT_EQ((*r)[2].Words, std::vector<uint16_t>{1});
    EXPECT_TRUE(d->Health().Connected);

    auto nodes = browser(d).Browse(ctx, "");
    ASSERT_TRUE(nodes) << nodes.err().Text();
    // The result points into nodes and is null when the address was not listed, so each use first
    // asserts that it was found.
    const auto find = [&](std::string_view a) -> const BrowseNode* {
      for (const auto& n : *nodes)
        if (n.Address == a) return &n;
      return nullptr;
    };
    ASSERT_TRUE(find("1.3.6.1.2.1.1.1.0"));
    EXPECT_EQ(find("1.3.6.1.2.1.1.1.0")->DataType, "STRING");
    ASSERT_TRUE(find("1.3.6.1.2.1.1.3.0"));
    // Browsing proposes the unsigned type for TimeTicks, although the items above may read the
    // same object as INT32, STRING or BOOL.
    EXPECT_EQ(find("1.3.6.1.2.1.1.3.0")->DataType, "UINT32");
    EXPECT_EQ(find("1.3.6.1.2.1.1.3.0")->Name, "1.3.6.1.2.1.1.3.0");
    // Listed addresses have no leading dot, unlike what Parse returns. The dot closing the prefix
    // matters: without it an object under 1.3.6.1.2.1.10 would pass as well.
    for (const auto& n : *nodes) EXPECT_TRUE(n.Address.starts_with("1.3.6.1.2.1.1.")) << n.Address;
  }
}

TEST_F(SnmpAgent, UnknownV3UserFailsEveryOperationAndKeepsNoLink) {
  const auto ctx = core::Context::Background();
  auto d = make({{"version", "3"},
                 {"username", "nobody"},
                 {"authProtocol", "SHA"},
                 {"authPassword", "whatever1"},
                 {"privProtocol", "AES"},
                 {"privPassword", "whatever2"}});
  ASSERT_TRUE(d);
  const std::string msg = "NOT_SUPPORTED: The SNMP agent refused the v3 user or password.";
  EXPECT_EQ(d->Connect(ctx).Text(), msg);
  auto r = items(d).ReadItems(ctx, std::vector<Item>{{"1.3.6.1.2.1.1.3.0", "INT32", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(), msg);
  auto b = browser(d).Browse(ctx, "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.err().Text(), msg);
  // Connect, ReadItems and Browse each failed once, and each failure counts once.
  EXPECT_EQ(d->Health().ErrorCount, 3);
  EXPECT_FALSE(d->Health().Connected);
  // A known user with a wrong pass phrase is refused the same way, also after a
  // session with the right one, and the right one works again afterwards.
  std::map<std::string, std::string> good = {{"version", "3"},
                                             {"username", "shaonly"},
                                             {"authProtocol", "SHA"},
                                             {"authPassword", "shaonlypassword"}};
  // The two logins differ in the pass phrase alone. Anything kept per user name from one session
  // to the next would show here, either by letting the wrong phrase in or by spoiling the right
  // one.
  auto bad = good;
  bad["authPassword"] = "not-the-password";
  // An Err is true when it holds an error, the opposite of Result, so EXPECT_FALSE means that the
  // connection was made.
  EXPECT_FALSE(make(good)->Connect(ctx));
  EXPECT_EQ(make(bad)->Connect(ctx).Text(), msg);
  EXPECT_FALSE(make(good)->Connect(ctx));
}

TEST_F(SnmpAgent, PerItemFailuresLeaveTheOthersRead) {
  const auto ctx = core::Context::Background();
  // The versions report a missing object differently: 2c marks the one object inside a normal
  // response, while version 1 fails the whole GET with an error status. The other items must come
  // through either way.
  for (std::string version : {"2c", "1"}) {
    SCOPED_TRACE(version);
    auto d = make({{"version", version}, {"community", "public"}});
    // The second address can never be put in a request, yet it still takes up a place in the
    // result, so index i of the result belongs to item i.
    const std::vector<Item> list = {{"1.3.6.1.2.1.1.6.0", "STRING", 16},
                                    {"iso.3.6", "INT32", 0},
                                    {"1.3.6.1.2.1.1.99.0", "INT32", 0},
                                    {"1.3.6.1.2.1.1.6.0", "INT32", 0},
                                    {"1.3.6.1.2.1.1.3.0", "UINT32", 0}};
    auto r = items(d).ReadItems(ctx, list);
    ASSERT_TRUE(r) << r.err().Text();
    ASSERT_FALSE((*r)[0].Err) << (*r)[0].Err.Text();
    EXPECT_EQ(FromWords(list[0], (*r)[0].Words)->String(), "hall 3");
    EXPECT_EQ((*r)[1].Err.Text(),
              "ILLEGAL_DATA_ADDRESS: \"iso.3.6\" is not an OID: use numbers, e.g. "
              "1.3.6.1.2.1.1.3.0");
    // The 2c message can name the object; the one for version 1 does not.
    EXPECT_EQ((*r)[2].Err.Text(), version == "1"
                                      ? "ILLEGAL_DATA_ADDRESS: The agent has no such object."
                                      : "ILLEGAL_DATA_ADDRESS: The agent has no object "
                                        "1.3.6.1.2.1.1.99.0.");
    EXPECT_EQ((*r)[3].Err.Text(),
              "ILLEGAL_DATA_VALUE: The object is text; choose data type STRING.");
    EXPECT_FALSE((*r)[4].Err);
    const auto h = d->Health();
    EXPECT_TRUE(h.Connected);
    // Errors of single items leave the link up and are not counted as failures of the connection.
    EXPECT_EQ(h.ErrorCount, 0);
  }
}

TEST_F(SnmpAgent, ManyOidsAreReadInBatches) {
  auto d = make({{"community", "public"}});
  // 101 items are more than two batches of the 40 objects that SnmpBatches shows for a GET. The
  // address repeats, and each repeat must still get a result of its own.
  std::vector<Item> list(101, Item{"1.3.6.1.2.1.1.3.0", "UINT32", 0});
  auto r = items(d).ReadItems(core::Context::Background(), list);
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->size(), 101u);
  for (const auto& v : *r) EXPECT_FALSE(v.Err);
}

TEST_F(SnmpAgent, WritesGoThroughTheAgentsAccessRules) {
  const auto ctx = core::Context::Background();
  const Item contact{"1.3.6.1.2.1.1.4.0", "STRING", 32};
  auto words = ToWords(contact, decode::Value("ops"));
  ASSERT_TRUE(words);
  auto ro = make({{"community", "public"}});
  // The object exists and is text, so the look-up GET before the SET succeeds and the refusal is
  // the agent's answer to the SET itself.
  EXPECT_EQ(items(ro).WriteItem(ctx, contact, *words).Text(),
            "NOT_SUPPORTED: The agent refused this: the object is read-only, or the community or "
            "user has no write access.");
  EXPECT_TRUE(ro->Health().Connected);
  auto missing =
      items(ro).WriteItem(ctx, {"1.3.6.1.2.1.1.99.0", "STRING", 8},
                          *ToWords({"1.3.6.1.2.1.1.99.0", "STRING", 8}, decode::Value("x")));
  // Here the OID appears with the leading dot that Parse adds; the read path's message for the
  // same object shows it without.
  EXPECT_EQ(missing.Text(), "ILLEGAL_DATA_ADDRESS: The agent has no object .1.3.6.1.2.1.1.99.0.");
  auto upTime = Item{"1.3.6.1.2.1.1.3.0", "STRING", 8};
  // The type found by the look-up GET decides this, whatever access the community has.
  EXPECT_EQ(items(ro).WriteItem(ctx, upTime, *ToWords(upTime, decode::Value("x"))).Text(),
            "NOT_SUPPORTED: An object of type TimeTicks cannot be written from this tag's data "
            "type.");
}

TEST_F(SnmpAgent, ClosedPortIsATimeoutAndKeepsNoLink) {
  auto c = config(freeUDPPort(), {{"community", "public"}});
  // Nothing will answer, so a short timeout keeps the test quick.
  c.Timeout = 100ms;
  auto d = New(c);
  ASSERT_TRUE(d);
  auto r = dynamic_cast<ItemDriver&>(**d).ReadItems(
      core::Context::Background(), std::vector<Item>{{"1.3.6.1.2.1.1.3.0", "INT32", 0}});
  ASSERT_FALSE(r);
  // UDP has no handshake, and agents commonly drop requests with a wrong community without a word.
  // These causes all look like silence, which is why the text lists them together.
  EXPECT_EQ(r.err().Text(),
            "TIMEOUT: No reply from the SNMP agent. Check the address, the version, and the "
            "community or user.");
  EXPECT_FALSE((*d)->Health().Connected);
  EXPECT_EQ((*d)->Health().ErrorCode, "TIMEOUT");
}

TEST_F(SnmpAgent, CancelledCallerStopsWaiting) {
  auto c = config(freeUDPPort(), {{"community", "public"}});
  // Long enough that waiting it out would be plain to see. The context is cancelled before the
  // call, so the outcome does not hang on timing, and the error code is the same as for a silent
  // agent.
  c.Timeout = 30s;
  auto d = New(c);
  ASSERT_TRUE(d);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = dynamic_cast<ItemDriver&>(**d).ReadItems(ctx, std::vector<Item>{{"1.3", "INT32", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.err()), "TIMEOUT");
}

// The npm agent with writable objects of every integer kind.
class SnmpWritable : public ::testing::Test {
 protected:
  // A fresh agent for each test keeps the writes of one test from changing the starting values
  // another one reads, such as -5 and the full Counter64. An ASSERT that fails here skips the test
  // body, so the body can rely on d_ being set.
  void SetUp() override {
    port_ = freeUDPPort();
    agent_ = std::make_unique<kel::testing::Program>(
        std::vector<std::string>{"node", KEL_SNMP_AGENT, std::to_string(port_)});
    // A datagram sent before the agent has its socket would be lost, so no driver is made until it
    // reports ready.
    auto line = agent_->ReadLine(20s);
    ASSERT_TRUE(line && *line == "ready") << agent_->Stderr(1s);
    auto d = New(config(port_, {{"community", "private"}}));
    ASSERT_TRUE(d) << d.err().Text();
    d_ = std::move(*d);
  }
  ItemDriver& items() { return dynamic_cast<ItemDriver&>(*d_); }
  // Folds the two levels of failure into one Result: first the error of the whole request, then
  // the error of the item.
  Result<decode::Value> read(const Item& item) {
    auto r = items().ReadItems(core::Context::Background(), std::vector<Item>{item});
    if (!r) return r.err();
    if ((*r)[0].Err) return (*r)[0].Err;
    return FromWords(item, (*r)[0].Words);
  }
  // A value that ToWords cannot hold in the item's type is returned as that error, and nothing is
  // sent.
  kel::Err write(const Item& item, decode::Value v) {
    auto w = ToWords(item, v);
    if (!w) return w.err();
    return items().WriteItem(core::Context::Background(), item, *w);
  }

  int port_ = 0;
  // Members are destroyed in reverse order, so the driver below goes first, while its agent is
  // still there.
  std::unique_ptr<kel::testing::Program> agent_;
  std::unique_ptr<Driver> d_;
};

constexpr const char* kInteger = "1.3.6.1.4.1.53864.1.1.0";
constexpr const char* kGauge = "1.3.6.1.4.1.53864.1.2.0";
constexpr const char* kCounter64 = "1.3.6.1.4.1.53864.1.3.0";
constexpr const char* kText = "1.3.6.1.4.1.53864.1.4.0";
constexpr const char* kAddress = "1.3.6.1.4.1.53864.1.5.0";

TEST_F(SnmpWritable, Counter64KeepsAllSixtyFourBits) {
  auto u = read({kCounter64, "UINT64", 0});
  ASSERT_TRUE(u) << u.err().Text();
  ASSERT_TRUE(u->IsUint());
  // This is 2^64-1. Passing through a signed 64-bit integer would turn it into -1, and a double
  // would round it to 2^64.
  EXPECT_EQ(u->Uint(), 18446744073709551615u);
  auto s = read({kCounter64, "STRING", 32});
  ASSERT_TRUE(s) << s.err().Text();
  EXPECT_EQ(s->String(), "18446744073709551615");
  auto i = read({kCounter64, "INT64", 0});
  ASSERT_FALSE(i) << i->Int();
  // INT64 ends at 9223372036854775807, so the value is refused rather than wrapped to -1.
  EXPECT_EQ(CodeOf(i.err()), "ILLEGAL_DATA_VALUE");
  EXPECT_NE(i.err().Text().find("does not fit INT64"), std::string::npos) << i.err().Text();
  auto ip = read({kAddress, "STRING", 16});
  ASSERT_TRUE(ip) << ip.err().Text();
  EXPECT_EQ(ip->String(), "10.0.0.7");
  auto neg = read({kInteger, "INT32", 0});
  ASSERT_TRUE(neg) << neg.err().Text();
  EXPECT_EQ(neg->Int(), -5);

  auto nodes = dynamic_cast<Browser&>(*d_).Browse(core::Context::Background(), "1.3.6.1.4.1.53864");
  ASSERT_TRUE(nodes) << nodes.err().Text();
  std::vector<std::string> types;
  for (const auto& n : *nodes) types.push_back(n.Address + " " + n.DataType);
  // Comparing the joined strings as one list also fixes the order and rules out extra objects.
  EXPECT_EQ(types, (std::vector<std::string>{
                       "1.3.6.1.4.1.53864.1.1.0 INT32", "1.3.6.1.4.1.53864.1.2.0 UINT32",
                       "1.3.6.1.4.1.53864.1.3.0 UINT64", "1.3.6.1.4.1.53864.1.4.0 STRING",
                       "1.3.6.1.4.1.53864.1.5.0 STRING"}));
  // The root here is itself an object. A GETNEXT on an OID gives the object after it, so a plain
  // walk from this root would miss the very object asked for.
  auto one = dynamic_cast<Browser&>(*d_).Browse(core::Context::Background(), kGauge);
  ASSERT_TRUE(one) << one.err().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Address, kGauge);
}

TEST_F(SnmpWritable, WritesFollowTheObjectsType) {
  const Item f32{kInteger, "FLOAT32", 0};
  const Item i32{kInteger, "INT32", 0};
  // Each value is written as item and read back as readAs, both of the same object. Halves round
  // away from zero: 2.5 gives 3 and -2.5 gives -3, where rounding to even would give 2 and -2.
  // 4000000000 is above 2147483647 and shows that a gauge is handled as unsigned. 2^62 starts with
  // the byte 0x40 and so encodes in exactly eight bytes. The number 42 arrives in the text object
  // as the characters "42".
  struct row {
    Item item;
    decode::Value value;
    Item readAs;
    decode::Value want;
  } rows[] = {
      {f32, decode::Value(2.5), i32, decode::Value(int64_t{3})},
      {f32, decode::Value(-2.5), i32, decode::Value(int64_t{-3})},
      {{kInteger, "BOOL", 0}, decode::Value(true), i32, decode::Value(int64_t{1})},
      {{kGauge, "UINT32", 0},
       decode::Value(uint64_t{4000000000u}),
       {kGauge, "UINT32", 0},
       decode::Value(int64_t{4000000000})},
      // The npm agent takes a Counter64 of eight encoded bytes only.
      {{kCounter64, "UINT64", 0},
       decode::Value(uint64_t{1} << 62),
       {kCounter64, "UINT64", 0},
       decode::Value(uint64_t{1} << 62)},
      {{kText, "INT32", 0}, decode::Value(int64_t{42}), {kText, "STRING", 8}, decode::Value("42")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.item.Address);
    kel::Err werr = write(r.item, r.value);
    ASSERT_FALSE(werr) << werr.Text();
    auto got = read(r.readAs);
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(*got, r.want);
  }
  const std::string gauge =
      "NOT_SUPPORTED: An object of type Gauge32 cannot be written from this tag's data type.";
  // A gauge has no negative values, so -1 is turned down with the same message as an unsuitable
  // type.
  EXPECT_EQ(write({kGauge, "INT32", 0}, decode::Value(int64_t{-1})).Text(), gauge);
  // An unsigned value of 2^63 or more counts as negative.
  EXPECT_EQ(write({kCounter64, "UINT64", 0}, decode::Value(uint64_t{1} << 63)).Text(),
            "NOT_SUPPORTED: An object of type Counter64 cannot be written from this tag's data "
            "type.");
  EXPECT_EQ(write({kAddress, "STRING", 16}, decode::Value("10.0.0.8")).Text(),
            "NOT_SUPPORTED: An object of type IPAddress cannot be written from this tag's data "
            "type.");
  // 2^40 is 1099511627776, beyond the 2147483647 an SNMP Integer can hold; that is an error of the
  // value, not of the type.
  EXPECT_EQ(CodeOf(write({kInteger, "INT64", 0}, decode::Value(int64_t{1} << 40))),
            "ILLEGAL_DATA_VALUE");
  EXPECT_EQ(write({"1..3", "INT32", 0}, decode::Value(int64_t{1})).Text(),
            "ILLEGAL_DATA_ADDRESS: \"1..3\" is not an OID: use numbers, e.g. 1.3.6.1.2.1.1.3.0");
  // None of the refusals above counts as a failure of the connection.
  EXPECT_EQ(d_->Health().ErrorCount, 0);
}

// A scripted v2c responder: answers each GET with Integer 7 for every object, except as
// its script says, and no SET. Records the number of objects of each GET.
class Responder {
 public:
  // TooBigOnce answers the first GET of several objects with an error status, and ShortOnce
  // answers the first GET of exactly three objects with two; both then turn into Plain. ProbeOnly
  // answers the first GET and stays silent from then on.
  enum class Mode { Plain, TooBigOnce, ShortOnce, ProbeOnly };
  explicit Responder(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is bound and port_ is set. A request that arrives before the
    // thread first polls waits in the socket's buffer.
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    // The order matters: the thread uses fd_ until it has ended, so the socket is closed after the
    // join. The loop polls for 10 ms at a time and therefore sees the flag soon.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<size_t> Sizes() {
    // The responder's thread appends to the list while a test may be reading it, so the caller
    // gets a copy made under the lock.
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  using Bytes = std::string;
  // One TLV at p: its tag, and its content as a view; p moves past it.
  static bool tlv(std::string_view& p, uint8_t& tag, std::string_view& body) {
    if (p.size() < 2) return false;
    tag = static_cast<uint8_t>(p[0]);
    size_t len = static_cast<uint8_t>(p[1]), at = 2;
    // With the top bit set, the low seven bits tell how many length bytes follow. For 82 01 2C, n
    // is 2, len becomes 1 << 8 | 0x2C = 300, and the content starts at offset 4. The limit of
    // three bytes keeps len below 2^24.
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      if (n > 3 || p.size() < 2 + n) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(p[2 + i]);
      at = 2 + n;
    }
    // A cut-off element is refused before p moves, and body is a view into the caller's buffer,
    // not a copy.
    if (p.size() < at + len) return false;
    body = p.substr(at, len);
    p.remove_prefix(at + len);
    return true;
  }
  static Bytes wrap(uint8_t tag, const Bytes& body) {
    Bytes out(1, static_cast<char>(tag));
    if (body.size() < 128) {
      out += static_cast<char>(body.size());
    } else {
      // Longer contents get a fixed two-byte length, enough for up to 65535 bytes. 200 bytes
      // become 82 00 C8, which is longer than needed but valid BER.
      out += static_cast<char>(0x82);
      out += static_cast<char>(body.size() >> 8);
      out += static_cast<char>(body.size() & 0xff);
    }
    return out + body;
  }
  // One content byte holds -128 to 127; the callers pass 0, 1 and 7.
  static Bytes integer(int v) { return wrap(0x02, Bytes(1, static_cast<char>(v))); }

  void run() {
    // Every pass counts, with or without a request, so the limit of 3000 passes of up to 10 ms
    // ends the thread even if it is never told to stop.
    for (int idle = 0; !stop_ && idle < 3000; ++idle) {  // at most 30 s
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      char buf[65536];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      Bytes reply = answer(std::string_view(buf, static_cast<size_t>(n)));
      // An empty answer means silence, which the driver sees as a timeout.
      if (!reply.empty())
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  Bytes answer(std::string_view msg) {
    uint8_t tag = 0;
    std::string_view seq, version, community, pdu, reqid, es, ei, binds;
    if (!tlv(msg, tag, seq)) return {};
    // Each call overwrites tag, so after the third it holds the tag of the PDU.
    if (!tlv(seq, tag, version) || !tlv(seq, tag, community) || !tlv(seq, tag, pdu)) return {};
    // 0xA0 is a GetRequest. A SET has another tag and gets no answer, which the test of failed
    // writes depends on.
    if (tag != 0xA0) return {};
    if (!tlv(pdu, tag, reqid) || !tlv(pdu, tag, es) || !tlv(pdu, tag, ei) || !tlv(pdu, tag, binds))
      return {};
    std::vector<Bytes> oids;
    while (!binds.empty()) {
      std::string_view vb, name;
      if (!tlv(binds, tag, vb) || !tlv(vb, tag, name)) return {};
      // The name is encoded again as an OID from its unchanged content bytes, so the reply names
      // exactly the objects asked for. The value in the request is not looked at.
      oids.push_back(wrap(0x06, Bytes(name)));
    }
    int status = 0;
    size_t count = oids.size();
    {
      std::lock_guard lk(mu_);
      // Checked before the size is recorded, so GETs left unanswered do not appear in Sizes().
      if (mode_ == Mode::ProbeOnly && !sizes_.empty()) return {};
      sizes_.push_back(oids.size());
      if (mode_ == Mode::TooBigOnce && oids.size() > 1) {
        // Error status 1 is tooBig, the agent's way of saying that the response would not fit in
        // one message.
        status = 1;
        mode_ = Mode::Plain;
      } else if (mode_ == Mode::ShortOnce && oids.size() == 3) {
        count = 2;
        mode_ = Mode::Plain;
      }
    }
    Bytes vbs;
    // With an error status the objects carry NULL, the bytes 05 00. The length 2 is passed
    // explicitly because the literal contains a zero byte, where a plain string conversion would
    // stop.
    for (size_t i = 0; i < count; ++i)
      vbs += wrap(0x30, oids[i] + (status ? Bytes("\x05\x00", 2) : integer(7)));
    // The request id is copied back byte for byte, since that is how an SNMP manager matches a
    // response to its request.
    Bytes body =
        wrap(0x02, Bytes(reqid)) + integer(status) + integer(status ? 1 : 0) + wrap(0x30, vbs);
    return wrap(0x30, wrap(0x02, Bytes(version)) + wrap(0x04, Bytes(community)) + wrap(0xA2, body));
  }

  // Changed by the responder's thread under mu_ when a one-time fault has been used up.
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<size_t> sizes_;
  std::thread thread_;
};

// The OIDs are all different, so n items mean n objects to fetch.
std::vector<Item> counters(size_t n) {
  std::vector<Item> list;
  for (size_t i = 0; i < n; ++i)
    list.push_back({"1.3.6.1.4.1.53864.9." + std::to_string(i + 1), "INT32", 0});
  return list;
}

TEST(SnmpBatches, FortyObjectsAGetAndSingleReadsAfterAnError) {
  const auto ctx = core::Context::Background();
  for (auto mode : {Responder::Mode::Plain, Responder::Mode::TooBigOnce}) {
    Responder r(mode);
    auto d = New(config(r.Port(), {{"community", "public"}}));
    ASSERT_TRUE(d);
    auto got = dynamic_cast<ItemDriver&>(**d).ReadItems(ctx, counters(45));
    ASSERT_TRUE(got) << got.err().Text();
    for (const auto& v : *got) {
      ASSERT_FALSE(v.Err) << v.Err.Text();
      // INT32 takes two words, the high one first, so 7 is {0, 7}.
      EXPECT_EQ(v.Words, (std::vector<uint16_t>{0, 7}));
    }
    std::vector<size_t> want = {1, 40, 5};  // the probe, then two GETs
    if (mode == Responder::Mode::TooBigOnce) {
      want = {1, 40};
      // The refused batch of 40 is read again one object at a time, while the 5 objects after it
      // still go out as one GET. The fallback thus covers the failed batch alone, making 43 GETs
      // in all with the probe.
      want.insert(want.end(), 40, 1);
      want.push_back(5);
    }
    EXPECT_EQ(r.Sizes(), want);
  }
}

TEST(SnmpBatches, ShortAnswerFailsTheReadAndDropsTheLink) {
  const auto ctx = core::Context::Background();
  Responder r(Responder::Mode::ShortOnce);
  auto d = New(config(r.Port(), {{"community", "public"}}));
  ASSERT_TRUE(d);
  auto& items = dynamic_cast<ItemDriver&>(**d);
  auto got = items.ReadItems(ctx, counters(3));
  // With two values for three items the answer does not match the request, so the read fails as a
  // whole instead of giving results for some items.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.err().Text(),
            "DEVICE_FAILURE: The agent returned a different number of values than asked.");
  EXPECT_FALSE((*d)->Health().Connected);
  ASSERT_TRUE(items.ReadItems(ctx, counters(3)));
  EXPECT_EQ(r.Sizes(), (std::vector<size_t>{1, 3, 1, 3}));  // a new probe before the read
}

// A SET the agent goes quiet on may have been applied; a write whose type look-up
// (the GET before it) goes unanswered never sent its SET.
TEST(SnmpBatches, FailedWritesSayWhetherTheSetLeft) {
  const Item it{"1.3.6.1.4.1.53864.9.1", "INT32", 0};
  // Plain answers the probe and the look-up but no SET, so the write may have taken effect.
  // ProbeOnly goes quiet after the probe, so the look-up fails and no SET is sent. Both end in
  // TIMEOUT, and RequestSent is what tells them apart.
  for (auto [mode, sent] :
       {std::pair{Responder::Mode::Plain, true}, std::pair{Responder::Mode::ProbeOnly, false}}) {
    SCOPED_TRACE(sent ? "the SET" : "the look-up");
    Responder r(mode);
    auto c = config(r.Port(), {{"community", "private"}});
    c.Timeout = 200ms;
    auto d = New(c);
    ASSERT_TRUE(d);
    auto words = ToWords(it, decode::Value(int64_t{5}));
    ASSERT_TRUE(words);
    kel::Err e = dynamic_cast<ItemDriver&>(**d).WriteItem(core::Context::Background(), it, *words);
    EXPECT_EQ(CodeOf(e), "TIMEOUT");
    EXPECT_EQ(RequestSent(e), sent);
  }
}

}  // namespace
}  // namespace kel::driver::snmp
