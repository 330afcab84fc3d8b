// The binary codec on hand-made bytes, the chunk header limits, and GetEndpoints against
// loopback responders: a small scripted server, an ERR answer, hostile lengths and
// silence.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/core/testing/hex.hpp"
#include "internal/platform/opcua/binary.hpp"
#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/client.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::platform::opcua {
namespace {

using namespace std::chrono_literals;
using kel::testing::Unhex;

// The first byte selects the layout, and numbers are little-endian: in 01 03 AC 01 the namespace
// is one byte (3) and the id two bytes, 0x01AC = 428. Form 02 widens them to two and four bytes.
// C1 is form 01 with the bits 0x80 and 0x40 added, which announce the namespace URI and the server
// index.
TEST(Binary, NodeIdsInEveryEncoding) {
  using K = NodeId::Kind;
  struct Case {
    std::string bytes;
    NodeId want;
    std::string uri;
    uint32_t server;
  } cases[] = {
      {Unhex("00 2A"), {.Numeric = 42}, "", 0},
      {Unhex("01 03 AC 01"), {.Namespace = 3, .Numeric = 428}, "", 0},
      {Unhex("02 05 00 78 56 34 12"), {.Namespace = 5, .Numeric = 0x12345678}, "", 0},
      {Unhex("03 02 00 03 00 00 00") + "Tmp",
       {.Namespace = 2, .IdKind = K::String, .Text = "Tmp"},
       "",
       0},
      {Unhex("04 01 00") + std::string(16, 'g'),
       {.Namespace = 1, .IdKind = K::Guid, .Text = std::string(16, 'g')},
       "",
       0},
      {Unhex("05 04 00 02 00 00 00 AB CD"),
       {.Namespace = 4, .IdKind = K::Opaque, .Text = Unhex("AB CD")},
       "",
       0},
      // Expanded: namespace URI and server index after the id.
      {Unhex("C1 00 10 00 03 00 00 00") + "urn" + Unhex("07 00 00 00"), {.Numeric = 16}, "urn", 7},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    // Plain ids can go through the expanded reader too: with both flag bits clear it takes nothing
    // extra and leaves the URI empty and the server index 0.
    ExpandedNodeId e = r.ExpandedNodeId();
    ASSERT_FALSE(r.Err()) << r.Err().Text();
    EXPECT_EQ(e.Id, c.want);
    EXPECT_EQ(e.NamespaceUri, c.uri);
    EXPECT_EQ(e.ServerIndex, c.server);
    EXPECT_EQ(r.Left(), 0u);
    // This also fixes the choice of layout: 42 in namespace 0 must come out in two bytes and 428
    // in namespace 3 in four, although the wider forms could hold them as well. The expanded case
    // is left out because want holds no URI or server index.
    if (c.uri.empty()) {  // plain ids write back to the same bytes
      Writer w;
      w.NodeId(c.want);
      EXPECT_EQ(w.Bytes(), c.bytes);
    }
  }
}

// Each input announces more than it holds, or something malformed. A string length of -1 means
// null, so -2 is the nearest negative that must be refused. In the nested case each 0x40 byte says
// that another diagnostic follows, and the input ends before the innermost one is complete.
TEST(Binary, LengthsThatDoNotFitFailWithoutAllocating) {
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(Reader&)> read;
  } cases[] = {
      {"string 2^31-1", Unhex("FF FF FF 7F 41"), [](Reader& r) { r.String(); }},
      {"string -2", Unhex("FE FF FF FF"), [](Reader& r) { r.String(); }},
      {"array 2^31-1", Unhex("FF FF FF 7F"), [](Reader& r) { r.StringArray(); }},
      {"short uint32", Unhex("01 02 03"), [](Reader& r) { r.UInt32(); }},
      {"extension body", Unhex("00 00 01 FF FF FF 7F"), [](Reader& r) { r.SkipExtensionObject(); }},
      {"nested diagnostics", std::string(20, '\x40'), [](Reader& r) { r.SkipDiagnosticInfo(); }},
      {"bad node id", Unhex("07 00"), [](Reader& r) { r.NodeId(); }},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    c.read(r);
    EXPECT_TRUE(r.Err()) << c.what;
    // The error sticks and later reads give zero, which is what lets callers read several fields
    // in a row and check once at the end.
    EXPECT_EQ(r.UInt32(), 0u) << c.what;  // stays failed
  }
  // What fits reads: a null string, localized text with both parts, a skipped
  // diagnostic info with every field and one inner level.
  const std::string fits = Unhex("FF FF FF FF 03 02 00 00 00") + "en" + Unhex("01 00 00 00") + "x" +
                           Unhex("7F 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00") +
                           "i" + Unhex("05 00 00 00 01 09 00 00 00");
  // The reads below must follow the layout of the bytes. The diagnostic info alone takes 31 of
  // them: mask 7F, four 32-bit numbers, a string of one character with its length, a status, and
  // an inner level of mask 01 with one number.
  Reader r(fits);
  EXPECT_EQ(r.String(), "");
  EXPECT_EQ(r.LocalizedText(), (LocalizedText{"en", "x"}));
  r.SkipDiagnosticInfo();
  EXPECT_FALSE(r.Err()) << r.Err().Text();
  EXPECT_EQ(r.Left(), 0u);
}

// The size field is little-endian and counts the 8-byte header itself, so 7 is impossible and 1C
// stands for 28. The limit is inclusive: 65,535 passes with a buffer of that size and 65,536 does
// not.
TEST(UATCP, HeaderLimits) {
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {"ACKF" + Unhex("1C 00 00 00"), true},  {"MSGC" + Unhex("FF FF 00 00"), true},
      {"MSGF" + Unhex("00 00 01 00"), false},  // 65,536: over the receive buffer
      {"MSGF" + Unhex("FF FF FF 7F"), false},  // 2^31-1
      {"MSGF" + Unhex("07 00 00 00"), false},  // shorter than the header
      {"HTTP" + Unhex("10 00 00 00"), false}, {"MSGX" + Unhex("10 00 00 00"), false},
  };
  for (const Case& c : cases) {
    Chunk ch;
    EXPECT_EQ(bool(ParseHeader(c.header, 65535, ch)), c.ok) << c.header.substr(0, 4);
  }
  // The error body is a 32-bit status followed by a string: 05 00 01 80 reads as 0x80010005, then
  // a length of 2 and "no".
  EXPECT_EQ(ErrorOf(Unhex("05 00 01 80 02 00 00 00") + "no").Text(),
            "opcua: BadUnexpectedError (0x80010005): no");
}

// One loopback connection served by a script on its own thread.
class Responder {
 public:
  // The listener exists before the thread starts and before the constructor returns, so URL() is
  // valid at once and a client may connect before Accept is reached. Port 0 lets the system pick a
  // free one. The 5 s deadline on the connection keeps a script whose peer has gone quiet from
  // blocking the join in the destructor. The thread holds this, so the object has to stay where it
  // is.
  explicit Responder(std::function<void(platform::netx::Conn&)> script) {
    auto l = platform::netx::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    t_ = std::thread([this, script = std::move(script)] {
      auto c = l_->Accept();
      if (!c) return;
      (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 5s);
      script(**c);
      (*c)->Close();
    });
  }
  ~Responder() {
    // Closing comes before the join: if no client ever connected, the thread is still in Accept
    // and needs the failure to return.
    l_->Close();
    t_.join();
  }
  std::string URL() const { return "opc.tcp://" + l_->Addr() + "/server"; }

 private:
  std::unique_ptr<platform::netx::Listener> l_;
  std::thread t_;
};

// A failed write is not reported here; it shows on the client's side as a missing answer.
void put(platform::netx::Conn& c, const std::string& s) {
  (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// In wire order: time, request handle, result 0 for success, diagnostics, string table, additional
// header. It comes to 24 bytes.
std::string responseHeader() {
  Writer w;
  w.DateTime(0);
  w.UInt32(1);
  w.UInt32(0);
  w.Byte(0);    // no diagnostics
  w.Int32(-1);  // no string table
  w.EmptyExtensionObject();
  return w.Bytes();
}

// A server that answers hello, open and GetEndpoints with two endpoints named name.
void miniServer(platform::netx::Conn& c, const std::string& name, std::vector<std::string>* seen) {
  // Each answer waits for the client's chunk before it, so the script follows the protocol step by
  // step. When a read fails the function returns early, and the shorter list in seen then fails
  // the comparison in the test.
  auto hel = ReadChunk(c, 65535);
  if (!hel) return;
  seen->push_back(hel->Type);
  Writer ack;
  // Protocol version, receive and send buffer sizes, then maximum message size and chunk count,
  // where 0 means no limit.
  for (uint32_t v : {0u, 65535u, 65535u, 0u, 0u}) ack.UInt32(v);
  put(c, EncodeChunk("ACK", 'F', ack.Bytes()));
  auto opn = ReadChunk(c, 65535);
  if (!opn) return;
  seen->push_back(opn->Type);
  Writer o;
  // An OPN chunk starts with the channel id, the policy and two null strings for certificate and
  // thumbprint, which policy None does not use. Then come sequence number 1 and request id 1, so
  // the next chunk from this side has to carry sequence number 2.
  o.UInt32(9);
  o.String(kSecurityPolicyNone);
  o.NullString();
  o.NullString();
  o.UInt32(1);
  o.UInt32(1);
  o.NodeId({.Numeric = 449});
  o.Raw(responseHeader());
  o.UInt32(0);
  o.UInt32(9);  // channel
  o.UInt32(4);  // token
  o.DateTime(0);
  o.UInt32(60000);
  o.NullString();
  put(c, EncodeChunk("OPN", 'F', o.Bytes()));
  auto msg = ReadChunk(c, 65535);
  if (!msg) return;
  seen->push_back(msg->Type);
  // A MSG body begins with the channel and token ids. Noting them shows whether the client took
  // over the 9 and 4 issued above.
  Reader mr(msg->Body);
  const uint32_t channel = mr.UInt32();
  const uint32_t token = mr.UInt32();
  seen->push_back(std::to_string(channel) + "/" + std::to_string(token));
  Writer body;
  body.NodeId({.Numeric = 431});
  body.Raw(responseHeader());
  body.Int32(2);
  // Fields have no names on the wire, so this order has to match decodeEndpoints exactly; one
  // field left out would shift all those after it.
  for (int i = 0; i < 2; ++i) {
    body.String("opc.tcp://x:4840");
    body.String("urn:x");
    body.String("urn:product");
    body.LocalizedText({"en", i == 0 ? name : "second"});
    body.UInt32(0);
    body.NullString();
    body.NullString();
    body.Int32(1);
    body.String("opc.tcp://x:4840");
    body.NullString();  // certificate
    body.UInt32(1);
    body.String(kSecurityPolicyNone);
    body.Int32(1);
    body.String("anonymous");
    body.UInt32(0);
    body.NullString();
    body.NullString();
    body.NullString();
    body.String("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    body.Byte(0);
  }
  // Split over two chunks to exercise the reassembly.
  const std::string& b = body.Bytes();
  // Both chunks share request id 2, while the sequence numbers run on as 2 and 3. The cut at byte
  // 30 falls inside the endpoint count: the type id takes 4 bytes and the header 24, so the count
  // occupies bytes 28 to 31. A client that decoded chunk by chunk would fail here.
  for (int part = 0; part < 2; ++part) {
    Writer m;
    m.UInt32(9);
    m.UInt32(4);
    m.UInt32(2 + part);
    m.UInt32(2);
    m.Raw(part == 0 ? b.substr(0, 30) : b.substr(30));
    put(c, EncodeChunk("MSG", part == 0 ? 'C' : 'F', m.Bytes()));
  }
  auto clo = ReadChunk(c, 65535);
  if (clo) seen->push_back(clo->Type);
}

TEST(Client, GetEndpoints) {
  std::vector<std::string> seen;
  // Declared outside the block and preset to an error, because the result is inspected after the
  // server is gone.
  Result<std::vector<EndpointDescription>> eps = Err::New("unset");
  {
    // The inner block ends with the responder's destructor, which joins its thread. After that
    // nothing writes to seen, so it can be read without a lock and already holds the CLO entry.
    Responder srv([&](platform::netx::Conn& c) { miniServer(c, "Line 4 press", &seen); });
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 3s);
    eps = GetEndpoints(ctx, srv.URL(), 1s);
    cancel();
  }
  ASSERT_TRUE(eps) << eps.err().Text();
  ASSERT_EQ(eps->size(), 2u);
  EXPECT_EQ((*eps)[0].Server.ApplicationName.Text, "Line 4 press");
  EXPECT_EQ((*eps)[0].Server.DiscoveryUrls, std::vector<std::string>{"opc.tcp://x:4840"});
  EXPECT_EQ((*eps)[0].SecurityMode, 1u);
  ASSERT_EQ((*eps)[0].UserIdentityTokens.size(), 1u);
  EXPECT_EQ((*eps)[0].UserIdentityTokens[0].PolicyId, "anonymous");
  EXPECT_EQ((*eps)[1].Server.ApplicationName.Text, "second");
  // The request went on the channel and token the server issued, then the channel
  // was closed.
  EXPECT_EQ(seen, (std::vector<std::string>{"HEL", "OPN", "MSG", "9/4", "CLO"}));
}

// The expected text is a prefix; the silent peer's is empty, so there any error will do.
TEST(Client, RefusalsAndHostilePeers) {
  struct Case {
    const char* what;
    std::function<void(platform::netx::Conn&)> script;
    std::string text;  // start of the error text
  } cases[] = {
      {"ERR after hello",
       [](platform::netx::Conn& c) {
         (void)ReadChunk(c, 65535);
         Writer w;
         w.UInt32(0x80040000);
         w.String("too many");
         put(c, EncodeChunk("ERR", 'F', w.Bytes()));
       },
       "opcua: BadResourceUnavailable (0x80040000): too many"},
      {"hostile chunk size",
       [](platform::netx::Conn& c) {
         (void)ReadChunk(c, 65535);
         // Announces 2^31-1 bytes and sends 64. The client has to refuse on the header alone,
         // before waiting for a body that does not come.
         put(c, "ACKF" + Unhex("FF FF FF 7F") + std::string(64, 'x'));
       },
       "opcua: chunk of 2147483647 bytes"},
      {"hostile string in ERR",
       [](platform::netx::Conn& c) {
         (void)ReadChunk(c, 65535);
         put(c, EncodeChunk("ERR", 'F', Unhex("00 00 01 80 FF FF FF 7F") + "x"));
       },
       "opcua: broken error message"},
      {"silent", [](platform::netx::Conn& c) { (void)ReadChunk(c, 65535); }, ""},
  };
  for (const Case& c : cases) {
    Responder srv(c.script);
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 800ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto eps = GetEndpoints(ctx, srv.URL(), 400ms);
    cancel();
    // Allows some slack over the 800 ms context, yet stays well under the 5 s for which a
    // responder would hold a connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.what;
    ASSERT_FALSE(eps) << c.what;
    EXPECT_EQ(eps.err().Text().substr(0, c.text.size()), c.text) << c.what;
    // For a refusal sent by the server the error type counts as well: callers get the numeric
    // status from a StatusError, without parsing the text.
    if (std::string_view(c.what) == "ERR after hello") {
      const auto* s = kel::As<StatusError>(eps.err());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Status, 0x80040000u);
    }
  }
  // The default port is added, a given one kept, the path dropped and another scheme refused.
  EXPECT_EQ(*HostPort("opc.tcp://10.0.0.5"), "10.0.0.5:4840");
  EXPECT_EQ(*HostPort("opc.tcp://10.0.0.5:4841/a/b"), "10.0.0.5:4841");
  EXPECT_FALSE(HostPort("http://10.0.0.5"));
}

// HEL/ACK and an unsecured OPN answered; then after(c) runs.
void openThen(platform::netx::Conn& c, const std::function<void(platform::netx::Conn&)>& after) {
  // Does the handshake of miniServer, but takes the OPN answer from the record encoder. It issues
  // channel 9 and token 4, which msg() relies on.
  if (!ReadChunk(c, 65535)) return;
  Writer ack;
  for (uint32_t v : {0u, 65535u, 65535u, 0u, 0u}) ack.UInt32(v);
  put(c, EncodeChunk("ACK", 'F', ack.Bytes()));
  if (!ReadChunk(c, 65535)) return;
  Writer o;
  o.UInt32(9);
  o.String(kSecurityPolicyNone);
  o.NullString();
  o.NullString();
  o.UInt32(1);
  o.UInt32(1);
  o.Raw(EncodeMessage(OpenSecureChannelResponse{{0, 1, 0, {}, {}, {}}, 0, {9, 4, 0, 60000}, ""}));
  put(c, EncodeChunk("OPN", 'F', o.Bytes()));
  after(c);
}

// One MSG chunk of the channel above.
std::string msg(char flag, uint32_t seq, uint32_t requestId, std::string_view body) {
  // The caller supplies the sequence number: OPN used 1, so the first chunk after it has to be 2
  // and the following ones go up by one.
  Writer m;
  m.UInt32(9);
  m.UInt32(4);
  m.UInt32(seq);
  m.UInt32(requestId);
  m.Raw(body);
  return EncodeChunk("MSG", flag, m.Bytes());
}

// The connection moves into the channel, which owns it from then on. The context bounds the
// opening only: it is cancelled before the channel is returned, and the tests go on to make calls
// on it.
Result<std::unique_ptr<Channel>> openChannel(const Responder& srv) {
  const std::string url = srv.URL();
  auto addr = HostPort(url);
  auto c = platform::netx::DialTCP(core::Context(), *addr, 2s);
  if (!c) return c.err();
  ChannelConfig cfg;
  cfg.EndpointUrl = url;
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 3s);
  auto ch = Channel::Open(ctx, std::move(*c), std::move(cfg));
  cancel();
  return ch;
}

// The server answers nothing until the second request arrives, so the first call is bound to run
// into its 100 ms limit. Request ids start at 2 because opening the channel took 1.
TEST(Channel, RequestTimeoutLeavesTheChannelOpen) {
  Responder srv([&](platform::netx::Conn& c) {
    openThen(c, [&](platform::netx::Conn& c) {
      (void)ReadChunk(c, 65535);       // request 2: never answered
      (void)ReadChunk(c, 65535);       // request 3
      // The late answer carries sequence number 2 and the wanted one 3. The client may drop the
      // first but still has to count it, or the second would look like a gap.
      put(c, msg('F', 2, 2, "late"));  // a late answer is dropped
      put(c, msg('F', 3, 3, "answer"));
      (void)ReadChunk(c, 65535);
    });
  });
  auto ch = openChannel(srv);
  ASSERT_TRUE(ch) << ch.err().Text();
  auto first = (*ch)->Call(core::Context(), "first", 100ms);
  ASSERT_FALSE(first);
  const auto* st = As<StatusError>(first.err());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Status, status::BadTimeout);
  auto second = (*ch)->Call(core::Context(), "second", 2s);
  ASSERT_TRUE(second) << second.err().Text();
  EXPECT_EQ(*second, "answer");
  // A timed-out request must not mark the channel as broken, since the connection itself is still
  // in order.
  EXPECT_FALSE((*ch)->Broken());
  (*ch)->Close();
}

// Each script runs after a successful handshake, so the failure comes from the call and not from
// opening. Statuses are compared, not texts.
TEST(Channel, ChunkLimits) {
  struct Case {
    const char* what;
    std::function<void(platform::netx::Conn&)> script;
    uint32_t status;
  } cases[] = {
      {"chunk over the negotiated buffer",
       [](platform::netx::Conn& c) {
         (void)ReadChunk(c, 65535);
         // One byte over the 65,535 agreed in the ACK, so it fails on the size in the header; only
         // 16 bytes of body follow.
         put(c, "MSGF" + Unhex("00 00 01 00") + std::string(16, 'x'));  // 65,536 bytes
       },
       status::BadTcpMessageTooLarge},
      {"message over 4,096 chunks",
       [](platform::netx::Conn& c) {
         (void)ReadChunk(c, 65535);
         std::string all;
         // One more intermediate chunk than allowed, with no final one. The bodies are a single
         // byte each and the sequence numbers unbroken (2 to 4098), so the chunk count is the
         // limit that is reached.
         for (uint32_t i = 0; i < 4097; ++i) all += msg('C', 2 + i, 2, "x");
         put(c, all);
         (void)ReadChunk(c, 65535);
       },
       status::BadEncodingLimitsExceeded},
      {"abort chunk",
       [](platform::netx::Conn& c) {
         (void)ReadChunk(c, 65535);
         Writer w;
         w.UInt32(status::BadInternalError);
         w.String("gone");
         // The abort carries its own status and reason in place of data; the part received before
         // it is discarded and the call fails with that status.
         put(c, msg('C', 2, 2, "part") + msg('A', 3, 2, w.Bytes()));
         (void)ReadChunk(c, 65535);
       },
       status::BadInternalError},
      {"sequence number skipped",
       [](platform::netx::Conn& c) {
         (void)ReadChunk(c, 65535);
         // Number 5 arrives where 2 is due. The chunk is otherwise well formed and answers the
         // right request, so the gap alone has to be the cause.
         put(c, msg('F', 5, 2, "x"));
       },
       status::BadSequenceNumberInvalid},
  };
  for (const Case& c : cases) {
    // The script is captured by reference, which holds because the table outlives the responder,
    // whose destructor joins at the end of each round.
    Responder srv([&](platform::netx::Conn& conn) { openThen(conn, c.script); });
    auto ch = openChannel(srv);
    ASSERT_TRUE(ch) << ch.err().Text();
    auto r = (*ch)->Call(core::Context(), "request", 3s);
    ASSERT_FALSE(r) << c.what;
    const auto* st = As<StatusError>(r.err());
    ASSERT_NE(st, nullptr) << c.what << ": " << r.err().Text();
    EXPECT_EQ(st->Status, c.status) << c.what;
    (*ch)->Close();
  }
}

}  // namespace
}  // namespace kel::platform::opcua
