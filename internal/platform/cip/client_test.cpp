// The client's lifecycle through real loopback sockets against the scripted controller.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/testing/clientpeer.hpp"
#include "internal/platform/cip/testing/controller.hpp"

namespace kel::platform::cip {
namespace {

using testing::Action;
using testing::ReadU32;
using testing::Request;
using testing::ScriptedController;
using B = std::vector<uint8_t>;

// Records every log line as "LEVEL message".
class Recorder final : public LoggerInterfaceWith {
 public:
  // Attributes are dropped, so a test compares the level and message text alone.
  void Debug(std::string_view m, std::vector<core::Attr>) override { add("DEBUG", m); }
  void Info(std::string_view m, std::vector<core::Attr>) override { add("INFO", m); }
  void Warn(std::string_view m, std::vector<core::Attr>) override { add("WARN", m); }
  void Error(std::string_view m, std::vector<core::Attr>) override { add("ERROR", m); }
  // Hands back this same recorder rather than a derived logger, so lines logged after With land in
  // the same list. The count lets a test tell how often the client asked for one.
  std::shared_ptr<LoggerInterface> With(std::vector<core::Attr>) override {
    ++withs;
    return shared_from();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // Weak, because a shared pointer to itself would keep the recorder alive for good. It is set in
  // recorder(); without that, With would return null.
  std::weak_ptr<LoggerInterface> self;
  int withs = 0;

 private:
  std::shared_ptr<LoggerInterface> shared_from() { return self.lock(); }
  void add(const char* l, std::string_view m) {
    std::lock_guard lk(mu);
    lines.push_back(std::string(l) + " " + std::string(m));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The self pointer can be filled only once a shared_ptr owns the object, hence a factory instead
// of a constructor.
std::shared_ptr<Recorder> recorder() {
  auto r = std::make_shared<Recorder>();
  r->self = r;
  return r;
}

// A client of plc with a time-out of 2 s and what set changes of its options.
std::unique_ptr<Client> clientFor(const ScriptedController& plc,
                                  const std::function<void(ClientOptions&)>& set = {}) {
  ClientOptions o;
  o.SocketTimeout = 2s;
  // Runs after the time-out is assigned, so a test can override that too.
  if (set) set(o);
  return NewClient(plc.Addr(), std::move(o));
}

TEST(CIPClient, LargeForwardOpenRefusedFallsBackToStandard) {
  ScriptedController plc;
  plc.Script([](const Request& r) {
    Action a;
    // Refuses 0x5B, the Large Forward Open, and leaves 0x54, the standard form, to the default
    // action.
    if (r.service == 0x5B) a.generalStatus = 0x01;
    return a;
  });
  auto rec = recorder();
  auto c = clientFor(plc, [&](ClientOptions& o) { o.Logger = rec; });
  // An Err converts to true on failure, so ASSERT_FALSE here means the connection succeeded.
  ASSERT_FALSE(c->Connect());
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(c->Options().ConnectionSize, 511);
  EXPECT_EQ(rec->withs, 1);

  auto large = plc.Requests(0x5B);
  auto standard = plc.Requests(0x54);
  ASSERT_EQ(large.size(), 1u);
  ASSERT_EQ(standard.size(), 1u);
  // The large form with the defaults: RPI and parameters twice, the route and path.
  const B& l = large[0].cip;
  // Four bytes longer than the standard form's 48: the two connection parameter fields take 32
  // bits here and 16 there.
  ASSERT_EQ(l.size(), 52u);
  // Little-endian: A0 25 26 00 is 2,500,000 microseconds, the 2500 ms RPI, and the low half of the
  // parameters, A0 0F, is 4000, the default ConnectionSize.
  EXPECT_EQ(B(l.begin() + 28, l.begin() + 44), (B{0xA0, 0x25, 0x26, 0x00, 0xA0, 0x0F, 0x00, 0x42,
                                                  0xA0, 0x25, 0x26, 0x00, 0xA0, 0x0F, 0x00, 0x42}));
  EXPECT_EQ(l[24], 3);
  // After the transport byte comes a path length of 3 words: 01 00 is the route 1,0, and 20 02 24
  // 01 addresses class 2, instance 1.
  EXPECT_EQ(B(l.begin() + 44, l.end()), (B{0xA3, 0x03, 0x01, 0x00, 0x20, 0x02, 0x24, 0x01}));
  // Serial, O->T and T->O are consecutive counter values.
  const uint32_t serial = l[16] | l[17] << 8, ot = ReadU32(l, 8), to = ReadU32(l, 12);
  // The serial has 16 bits and the connection ID 32, so both sides are masked; a serial of 0xFFFF
  // is rightly followed by an ID ending in 0x0000.
  EXPECT_EQ(ot & 0xFFFF, (serial + 1) & 0xFFFF);
  EXPECT_EQ(to, ot + 1);
  // The standard form: FF 43 twice, multiplier 0.
  const B& s = standard[0].cip;
  ASSERT_EQ(s.size(), 48u);
  EXPECT_EQ(s[0], 0x54);
  EXPECT_EQ(s[24], 0);
  // 0x43FF carries the size in its low nine bits: 0x1FF is 511, the lowered ConnectionSize.
  EXPECT_EQ(B(s.begin() + 32, s.begin() + 34), (B{0xFF, 0x43}));
  EXPECT_EQ(B(s.begin() + 38, s.begin() + 40), (B{0xFF, 0x43}));
  auto lines = rec->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN Large forward open failed. Not all devices support this.  Falling "
                      "back to standard forward open"),
            lines.end());

  EXPECT_EQ(c->Connect().Text(), "already connected");
  ASSERT_FALSE(c->Disconnect());
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(plc.Requests(0x4E).size(), 1u);
  // Clears the record so that the counts below belong to the second connection alone.
  plc.ClearRequests();
  ASSERT_FALSE(c->Connect());
  // The lowered ConnectionSize outlives the disconnect, so reconnecting goes straight to the
  // standard form.
  EXPECT_TRUE(plc.Requests(0x5B).empty());
  auto again = plc.Requests(0x54);
  ASSERT_EQ(again.size(), 1u);
  // A new connection takes fresh IDs in both directions instead of reusing those of the closed
  // one.
  EXPECT_NE(ReadU32(again[0].cip, 8), ReadU32(s, 8));
  EXPECT_NE(ReadU32(again[0].cip, 12), ReadU32(s, 12));
  EXPECT_EQ(rec->withs, 1);
  EXPECT_FALSE(c->Disconnect());
}

TEST(CIPClient, ForwardOpenRefusals) {
  struct Case {
    Action a;
    std::string text;
  };
  // The same refusal at two layers: a status inside the CIP reply, and one in the encapsulation
  // header, which the error prints in decimal (0x65 is 101).
  Action general;
  general.generalStatus = 0x01;
  Action encap;
  encap.encapStatus = 0x65;
  const Case cases[] = {
      {general,
       "bad status on response status: Connection failure - A connection related service failed "
       "along the connection path."},
      {encap, "forward open failed. status: 101"},
  };
  for (const auto& k : cases) {
    ScriptedController plc;
    plc.Script(
        [&](const Request& r) { return r.service == 0x5B || r.service == 0x54 ? k.a : Action{}; });
    auto c = clientFor(plc);
    Err e = c->Connect();
    EXPECT_EQ(e.Text(), k.text);
    EXPECT_EQ(KindOf(e), Kind::ForwardOpenRefused);
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(ClientTestPeer::ConnectionID(*c), 0u);
    // The standard form was still tried after the large one failed, whichever layer carried the
    // refusal.
    EXPECT_EQ(plc.Requests(0x54).size(), 1u);
  }
}

TEST(CIPClient, AddressesAndDialSeam) {
  struct Case {
    std::string addr, host;
    std::vector<std::string> logs;
  };
  // Whatever the port text, the client ends up with 44818. 70000 does not fit in 16 bits and warns
  // like a non-number, while an empty port after the colon logs nothing.
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", {"INFO failed to extract port. Using default port (44818)"}},
      {"plc:70000", "plc", {"WARN failed to parse port"}},
      {"plc:x", "plc", {"WARN failed to parse port"}},
      {"plc:", "plc", {}},
      {"[fe80::1]:44818", "fe80::1", {}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> lines;
    std::mutex mu;
    auto handler = core::NewJSONHandler(
        [&](core::Level l, std::string_view line) {
          std::lock_guard lk(mu);
          auto at = line.find("\"msg\":\"");
          // The marker is 7 characters long, so at + 7 is where the message text starts; it ends
          // at the next quote.
          auto end = line.find('"', at + 7);
          lines.push_back(std::string(core::LevelName(l)) + " " +
                          std::string(line.substr(at + 7, end - at - 7)));
        },
        core::Level::Debug);
    const core::Logger old = core::DefaultLogger();
    // No Logger is given in the options, so the client uses the process's log. The swap must be
    // undone before the iteration ends, because the handler refers to the local lines and mu.
    core::SetDefaultLogger(core::Logger(handler));
    auto c = NewClient(k.addr);
    core::SetDefaultLogger(old);
    EXPECT_EQ(c->Options().Controller.IpAddress, k.host) << k.addr;
    EXPECT_EQ(c->Options().Controller.Port, 44818) << k.addr;
    EXPECT_EQ(lines, k.logs) << k.addr;
  }

  ScriptedController plc;
  std::string dialled;
  ClientOptions o;
  // Notes the address the client asked for, then dials the scripted controller instead. The host
  // is stored without brackets, so this also shows that they are put back for dialling.
  o.Dial = [&](const core::Context& ctx, const std::string& addr, core::Duration limit) {
    dialled = addr;
    return platform::netx::DialTCP(ctx, plc.Addr(), limit);
  };
  auto c = NewClient("[fe80::1]:44818", std::move(o));
  ASSERT_FALSE(c->Connect());
  EXPECT_EQ(dialled, "[fe80::1]:44818");
  EXPECT_TRUE(c->Connected());
}

TEST(CIPClient, StateRefusalsSendNothing) {
  ScriptedController plc;
  // With AutoConnect on, the attribute request below could open a connection by itself instead of
  // being refused.
  auto c = clientFor(plc, [](ClientOptions& o) { o.AutoConnect = false; });
  EXPECT_EQ(c->Disconnect().Text(), "client is already disconnected");
  Err e = ClientTestPeer::CheckConnection(*c);
  EXPECT_EQ(e.Text(), "not connected and AutoConnect not enabled");
  EXPECT_EQ(KindOf(e), Kind::Local);
  auto r = c->GetAttrSingle(1, 1, 4);
  EXPECT_EQ(r.err().Text(),
            "could not start single read: not connected and AutoConnect not enabled");
  EXPECT_EQ(plc.Connections(), 0);
  EXPECT_TRUE(plc.Requests().empty());
}

TEST(CIPClient, SilentControllerForcesDisconnect) {
  ScriptedController plc;
  std::atomic<bool> silent{false};
  plc.Script([&](const Request&) {
    Action a;
    if (silent) a.what = Action::Silent;
    return a;
  });
  auto c = clientFor(plc, [](ClientOptions& o) { o.SocketTimeout = 200ms; });
  ASSERT_FALSE(c->Connect());
  // Set after Connect, so that the session and Forward Open are answered and the attribute request
  // is the first to time out.
  silent = true;
  auto r = c->GetAttrSingle(1, 1, 4);
  ASSERT_FALSE(r);
  const std::string prefix = "error receiving data resulting in forced disconnect: ";
  EXPECT_EQ(r.err().Text().substr(0, prefix.size()), prefix) << r.err().Text();
  // The cause stays reachable beneath the added prefix, so callers can still recognise a time-out.
  EXPECT_TRUE(Is(r.err(), platform::netx::ErrIOTimeout()));
  EXPECT_EQ(platform::netx::NetFaultOf(r.err()), platform::netx::NetFault::Timeout);
  EXPECT_EQ(KindOf(r.err()), Kind::Transport);
  EXPECT_FALSE(c->Connected());
  // The forced disconnect still sends its Forward Close, although the controller has stopped
  // answering.
  EXPECT_EQ(plc.Requests(0x4E).size(), 1u);
}

TEST(CIPClient, FirmwareAndAttributeReplies) {
  ScriptedController plc;
  plc.SetRevision(33);
  auto c = clientFor(plc);
  ASSERT_FALSE(c->Connect());
  EXPECT_EQ(ClientTestPeer::Firmware(*c), 33);
  // The second call must come from the kept value: one request is counted below for the two calls.
  EXPECT_EQ(ClientTestPeer::Firmware(*c), 33);
  auto sent = plc.Requests(0x0E);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cip, (B{0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x04}));
  EXPECT_EQ(sent[0].connectionID, ClientTestPeer::ConnectionID(*c));

  // Instance 300 widens the path; a reply of one item fails without reading past it.
  plc.SetHandler([](const Request& r) -> std::optional<B> {
    if (r.service == 0x0E) return ScriptedController::Status(0x0E, 0, {1, 2});
    return std::nullopt;
  });
  ASSERT_TRUE(c->GetAttrSingle(1, 300, 4));
  // 300 is 0x012C and does not fit the 8-bit instance segment 24, so the 16-bit form 25 00 2C 01
  // is used and the path grows from 3 words to 4.
  EXPECT_EQ(plc.Requests(0x0E).back().cip,
            (B{0x0E, 0x04, 0x20, 0x01, 0x25, 0x00, 0x2C, 0x01, 0x30, 0x04}));

  CIPItem oneItem;
  // Six bytes of interface handle and time-out, an item count of 1, then one A1 item with 4 bytes
  // of data: 16 bytes in all.
  oneItem.Data = {0, 0, 0, 0, 0, 0, 1, 0, 0xA1, 0, 4, 0, 1, 0, 0, 0};
  EXPECT_EQ(ClientTestPeer::ReadAttrSingleReply(*c, oneItem).err().Text(),
            "reply has 1 items, expected 2");
  // The single item was consumed to its end, with the position stopping exactly at the data's
  // size.
  EXPECT_EQ(oneItem.Pos, oneItem.Data.size());
}

TEST(CIPClient, FirmwareFailureIsNotKept) {
  ScriptedController plc;
  auto c = clientFor(plc, [](ClientOptions& o) { o.AutoConnect = false; });
  // Without a connection the revision is unknown and comes back as 0. Were that 0 kept, the call
  // after Connect could not return 20.
  EXPECT_EQ(ClientTestPeer::Firmware(*c), 0);
  ASSERT_FALSE(c->Connect());
  EXPECT_EQ(ClientTestPeer::Firmware(*c), 20);
}

}  // namespace
}  // namespace kel::platform::cip
