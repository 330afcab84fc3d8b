// Service records round trip through the one encoder and decoder; the built-in types'
// limits; the channel's crypto (key derivation, symmetric and asymmetric chunks) under
// every policy; status texts and node-id text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

#include "internal/platform/opcua/certs.hpp"
#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/secpolicy.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/types.hpp"

namespace kel::platform::opcua {
namespace {

template <class T>
std::function<void()> roundTrip(T rec) {
  return [rec] {
    std::string body = EncodeMessage(rec);
    Reader r(body);
    ASSERT_EQ(MessageType(r), T::kId);
    T back;
    Decode(r, back);
    ASSERT_FALSE(r.Err()) << r.Err().Text();
    EXPECT_EQ(r.Left(), 0u);
    // Encoding the decoded record gives the same bytes.
    EXPECT_EQ(EncodeMessage(back), body);
  };
}

DataValue fullValue() {
  DataValue d;
  d.HasValue = d.HasStatus = d.HasSourceTimestamp = d.HasServerTimestamp = true;
  d.HasSourcePicoseconds = d.HasServerPicoseconds = true;
  d.Value = Variant::Of(VariantType::Double, 42.5);
  d.Status = status::UncertainLastUsableValue;
  d.SourceTimestamp = TicksOfUnixMs(1700000000000);
  d.ServerTimestamp = TicksOfUnixMs(1700000000001);
  d.SourcePicoseconds = 7;
  d.ServerPicoseconds = 9;
  return d;
}

TEST(Records, RoundTripEveryService) {
  RequestHeader h{StringId(1, "tok"), NowTicks(), 7, 0, "audit", 2000, {}};
  ResponseHeader rh{NowTicks(), 7, status::BadNodeIdUnknown, {}, {"a", "b"}, {}};
  EndpointDescription ep{"opc.tcp://h:4840",
                         {"urn:a", "urn:p", {"en", "A"}, 0, "", "", {"opc.tcp://h:4840"}},
                         "CERT",
                         3,
                         "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                         {{"anon", 0, "", "", ""}, {"user", 1, "", "", "http://x#None"}},
                         "profile",
                         5};
  MonitoringParameters mp{4, 0, {}, 10, true};
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"open", roundTrip(OpenSecureChannelRequest{h, 0, 1, 3, "nonce", 4000})},
      {"open response", roundTrip(OpenSecureChannelResponse{rh, 0, {1, 2, 3, 4000}, "n"})},
      {"close", roundTrip(CloseSecureChannelRequest{h})},
      {"endpoints", roundTrip(GetEndpointsRequest{h, "opc.tcp://h", {"en"}, {}})},
      {"endpoints response", roundTrip(GetEndpointsResponse{rh, {ep, ep}})},
      {"find servers", roundTrip(FindServersResponse{rh, {ep.Server}})},
      {"create session",
       roundTrip(CreateSessionRequest{h, ep.Server, "", "u", "s", "n", "c", 600000, 1 << 24})},
      {"create session response",
       roundTrip(CreateSessionResponse{
           rh, Numeric(9, 1), Numeric(10, 1), 60000, "n", "c", {ep}, {}, {"alg", "sig"}, 0})},
      {"activate",
       roundTrip(ActivateSessionRequest{h,
                                        {"a", "s"},
                                        {},
                                        {"en"},
                                        EncodeBody(UserNameIdentityToken{"p", "u", "pw", "alg"}),
                                        {}})},
      {"close session", roundTrip(CloseSessionRequest{h, true})},
      {"read",
       roundTrip(ReadRequest{
           h, 0, 3, {{StringId(2, "Line1.Speed"), 13, "", {}}, {Numeric(2259), 13, "", {}}}})},
      {"read response", roundTrip(ReadResponse{rh, {fullValue(), DataValue{}}, {}})},
      {"write", roundTrip(WriteRequest{h, {{Numeric(5, 3), 13, "", fullValue()}}})},
      {"write response", roundTrip(WriteResponse{rh, {0, status::BadNotWritable}, {}})},
      {"browse",
       roundTrip(BrowseRequest{h, {}, 1000, {{Numeric(85), 0, Numeric(33), true, 3, 0x3F}}})},
      {"browse response", roundTrip(BrowseResponse{rh,
                                                   {{0,
                                                     "cp",
                                                     {{Numeric(35),
                                                       true,
                                                       {StringId(1, "x"), "", 0},
                                                       {1, "x"},
                                                       {"en", "X"},
                                                       2,
                                                       {Numeric(63), "", 0}}}}},
                                                   {}})},
      {"browse next", roundTrip(BrowseNextRequest{h, true, {"cp"}})},
      {"translate", roundTrip(TranslateBrowsePathsRequest{
                        h, {{Numeric(85), {{{Numeric(33), false, true, {1, "K"}}}}}}})},
      {"translate response",
       roundTrip(TranslateBrowsePathsResponse{rh, {{0, {{{Numeric(1), "", 0}, 0xFFFFFFFF}}}}, {}})},
      {"create subscription",
       roundTrip(CreateSubscriptionRequest{h, 500, 10000, 3000, 10000, true, 0})},
      {"create subscription response",
       roundTrip(CreateSubscriptionResponse{rh, 3, 500, 10000, 3000})},
      {"modify subscription", roundTrip(ModifySubscriptionRequest{h, 3, 250, 100, 10, 0, 1})},
      {"publishing mode", roundTrip(SetPublishingModeRequest{h, false, {3, 4}})},
      {"delete subscriptions", roundTrip(DeleteSubscriptionsRequest{h, {3}})},
      {"delete subscriptions response", roundTrip(DeleteSubscriptionsResponse{rh, {0}, {}})},
      {"create items",
       roundTrip(CreateMonitoredItemsRequest{h, 3, 3, {{{Numeric(2259), 13, "", {}}, 2, mp}}})},
      {"create items response",
       roundTrip(CreateMonitoredItemsResponse{rh, {{0, 1, 100, 10, {}}}, {}})},
      {"modify items", roundTrip(ModifyMonitoredItemsRequest{h, 3, 3, {{1, mp}}})},
      {"monitoring mode", roundTrip(SetMonitoringModeRequest{h, 3, 1, {1, 2}})},
      {"delete items", roundTrip(DeleteMonitoredItemsRequest{h, 3, {1}})},
      {"publish", roundTrip(PublishRequest{h, {{3, 17}}})},
      {"publish response",
       roundTrip(PublishResponse{rh,
                                 3,
                                 {17, 18},
                                 false,
                                 {18,
                                  NowTicks(),
                                  {EncodeBody(DataChangeNotification{{{4, fullValue()}}, {}}),
                                   EncodeBody(StatusChangeNotification{status::BadTimeout, {}})}},
                                 {0},
                                 {}})},
      {"republish", roundTrip(RepublishRequest{h, 3, 17})},
      {"history read",
       roundTrip(HistoryReadRequest{h,
                                    EncodeBody(ReadRawModifiedDetails{false, 1, 0, 1000, false}),
                                    0,
                                    false,
                                    {{StringId(1, "m.t"), "", {}, "cp"}}})},
      {"history read response",
       roundTrip(HistoryReadResponse{rh, {{0, "cp", EncodeBody(HistoryData{{fullValue()}})}}, {}})},
      {"service fault", roundTrip(ServiceFault{rh})},
      {"add nodes (kept as bytes)", roundTrip(AddNodesRequest{h, "\x01\x02\x03"})},
      {"history update (kept as bytes)", roundTrip(HistoryUpdateRequest{h, "xyz"})},
  };
  for (const auto& [what, check] : cases) {
    SCOPED_TRACE(what);
    check();
  }
  // Known bodies decode into their records, others stay bytes.
  PublishResponse p;
  p.NotificationMessage.NotificationData.push_back(
      EncodeBody(DataChangeNotification{{{4, fullValue()}}, {}}));
  DataChangeNotification dc;
  ASSERT_TRUE(DecodeBody(p.NotificationMessage.NotificationData[0], dc));
  EXPECT_EQ(dc.MonitoredItems[0].Value, fullValue());
  StatusChangeNotification sc;
  EXPECT_FALSE(DecodeBody(p.NotificationMessage.NotificationData[0], sc));
}

TEST(Binary, VariantsOfEveryBuiltInType) {
  using VT = VariantType;
  auto dv = std::make_shared<DataValue>(fullValue());
  auto inner = std::make_shared<Variant>(Variant::Of(VT::Int32, int32_t(-5)));
  auto di = std::make_shared<DiagnosticInfo>(DiagnosticInfo{0x3F, 1, 2, 3, 4, "info", 5, nullptr});
  Guid g;
  g.Bytes[0] = 0xAB;
  const Variant cases[] = {
      Variant{},
      Variant::Of(VT::Boolean, true),
      Variant::Of(VT::SByte, int8_t(-3)),
      Variant::Of(VT::Byte, uint8_t(200)),
      Variant::Of(VT::Int16, int16_t(-300)),
      Variant::Of(VT::UInt16, uint16_t(60000)),
      Variant::Of(VT::Int32, int32_t(-70000)),
      Variant::Of(VT::UInt32, uint32_t(4000000000u)),
      Variant::Of(VT::Int64, int64_t(-1) << 40),
      Variant::Of(VT::UInt64, ~uint64_t(0)),
      Variant::Of(VT::Float, std::nanf("")),
      Variant::Of(VT::Double, 1e300),
      Variant::Of(VT::String, std::string("Linie 1 \xC3\xA4")),
      Variant::Of(VT::DateTime, NowTicks()),
      Variant::Of(VT::Guid, g),
      Variant::Of(VT::ByteString, std::string("\x00\x01", 2)),
      Variant::Of(VT::XmlElement, std::string("<a/>")),
      Variant::Of(VT::NodeId, StringId(2, "Line1.Speed")),
      Variant::Of(VT::ExpandedNodeId, ExpandedNodeId{Numeric(5), "urn:x", 2}),
      Variant::Of(VT::StatusCode, status::BadTimeout),
      Variant::Of(VT::QualifiedName, QualifiedName{1, "Speed"}),
      Variant::Of(VT::LocalizedText, LocalizedText{"en", "Speed"}),
      Variant::Of(VT::ExtensionObject, EncodeBody(ReadRawModifiedDetails{})),
      Variant::Of(VT::DataValue, dv),
      Variant::Of(VT::Variant, inner),
      Variant::Of(VT::DiagnosticInfo, di),
      Variant{VT::Int32, true, {int32_t(1), int32_t(2), int32_t(3), int32_t(4)}, {}},
      Variant{VT::Double, true, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, {2, 3}},  // a matrix
      Variant{VT::String, true, {}, {}},
  };
  for (const Variant& v : cases) {
    SCOPED_TRACE(TypeName(v.Type));
    Writer w;
    w.Variant(v);
    Reader r(w.Bytes());
    Variant back = r.Variant();
    ASSERT_FALSE(r.Err()) << r.Err().Text();
    EXPECT_EQ(r.Left(), 0u);
    EXPECT_EQ(back, v);
  }
}

TEST(Binary, HostileInputFailsWithoutAllocating) {
  auto hexs = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(char(x));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(Reader&)> read;
  } cases[] = {
      // 2^31-1 Int32 elements announced in 10 bytes.
      {"variant array 2^31-1", hexs({0x86, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0}),
       [](Reader& r) { r.Variant(); }},
      {"variant array over the cap",
       hexs({0x81, 0xA1, 0x86, 0x01, 0x00}) + std::string(100001, '\1'),
       [](Reader& r) { r.Variant(); }},
      {"unknown variant type", hexs({0x3F}), [](Reader& r) { r.Variant(); }},
      {"variants nested 9 deep", std::string(9, char(0x18)) + hexs({0x06, 1, 0, 0, 0}),
       [](Reader& r) { r.Variant(); }},
      {"diagnostics nested 9 deep", std::string(9, char(0x40)) + hexs({0}),
       [](Reader& r) { r.DiagnosticInfo(); }},
      {"array of records past the bytes", hexs({0xFF, 0xFF, 0x00, 0x00}),
       [](Reader& r) {
         std::vector<ReadValueId> v;
         Decoder d{r};
         d(v);
       }},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    c.read(r);
    EXPECT_TRUE(r.Err()) << c.what;
  }
  // Eight levels are allowed.
  std::string eight = std::string(7, char(0x18)) + hexs({0x06, 1, 0, 0, 0});
  Reader ok(eight);
  ok.Variant();
  EXPECT_FALSE(ok.Err()) << ok.Err().Text();
}

TEST(Binary, NodeIdText) {
  const std::pair<const char*, const char*> good[] = {
      {"i=85", "i=85"},
      {"ns=2;s=Line1.Speed", "ns=2;s=Line1.Speed"},
      {"ns=3;i=1001", "ns=3;i=1001"},
      {"ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a",
       "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a"},
      {"ns=1;b=M/RbKBsRVkePCePcx24oRA==", "ns=1;b=M/RbKBsRVkePCePcx24oRA=="},
  };
  for (auto [in, out] : good) {
    auto id = ParseNodeId(in);
    ASSERT_TRUE(id) << in;
    EXPECT_EQ(id->ToString(), out);
  }
  for (const char* bad : {"nsu=urn:a;s=x", "Line1.Speed", "ns=2;x=5", "ns=;i=1", "i=abc",
                          "i=99999999999", "ns=70000;i=1", "g=1234", "b=***"})
    EXPECT_FALSE(ParseNodeId(bad)) << bad;
}

TEST(Status, TextsFromTheTable) {
  EXPECT_EQ(StatusName(status::BadNodeIdUnknown), "BadNodeIdUnknown");
  EXPECT_EQ(StatusText(status::BadNodeIdUnknown),
            "The node id refers to a node that does not exist in the server address space. "
            "BadNodeIdUnknown (0x80340000)");
  EXPECT_EQ(StatusText(0x40900000),
            "Whatever was updating this value has stopped doing so. "
            "UncertainLastUsableValue (0x40900000)");
  EXPECT_EQ(StatusText(0x81230000), "0x81230000");
}

// Keys made once: RSA generation is slow.
struct Pairs {
  CertPair client, server;
  Pairs() {
    CertSpec s{"Kelvanor", "Tolvane", "urn:tolvane:connect", {"localhost"}, {}};
    client = *MakeSelfSigned(s);
    s.CommonName = "peer";
    s.Uri = "urn:peer";
    s.Bits = 3072;  // above 2,048 bits: the extra padding byte
    server = *MakeSelfSigned(s);
  }
};
const Pairs& pairs() {
  static const Pairs p;
  return p;
}

TEST(Crypto, ChunksUnderEveryPolicy) {
  const Pairs& k = pairs();
  auto cert = ParseCertificate(k.client.Der);
  ASSERT_TRUE(cert) << cert.err().Text();
  EXPECT_EQ(cert->ApplicationUri, "urn:tolvane:connect");
  EXPECT_EQ(HexThumbprint(cert->Thumbprint).size(), 40u);
  auto server = ParseCertificate(k.server.Der);
  ASSERT_TRUE(server);
  for (const char* name : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}) {
    SCOPED_TRACE(name);
    const Policy* p =
        PolicyByUri(std::string("http://opcfoundation.org/UA/SecurityPolicy#") + name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Name(), name);
    // Both directions of an OPN: the client seals with the server's key, the server
    // opens with its own, and back.
    AsymSecurity cli{p, k.client.Der, k.client.PrivateKey, server->Der, server->PublicKey};
    AsymSecurity srv{p, k.server.Der, k.server.PrivateKey, "", nullptr};
    for (size_t len : {0, 1, 100, 2000}) {
      std::string body(len, 'b');
      auto sealed = SealAsymmetric(5, cli, 1, 1, body);
      ASSERT_TRUE(sealed) << sealed.err().Text();
      std::string sender;
      auto opened = OpenAsymmetric(*sealed, srv, &sender, nullptr);
      ASSERT_TRUE(opened) << opened.err().Text();
      EXPECT_EQ(opened->substr(8), body);
      EXPECT_EQ(sender, k.client.Der);
      // One flipped byte anywhere fails the signature or the decryption.
      std::string bad = *sealed;
      bad[bad.size() / 2] ^= 1;
      EXPECT_FALSE(OpenAsymmetric(bad, srv, nullptr, nullptr));
    }
    AsymSecurity back{p, k.server.Der, k.server.PrivateKey, k.client.Der, cert->PublicKey};
    AsymSecurity cli2{p, k.client.Der, k.client.PrivateKey, "", nullptr};
    auto sealed = SealAsymmetric(5, back, 1, 1, "reply");
    ASSERT_TRUE(sealed);
    auto opened = OpenAsymmetric(*sealed, cli2, nullptr, nullptr);
    ASSERT_TRUE(opened) << opened.err().Text();
    EXPECT_EQ(opened->substr(8), "reply");

    const std::string cn = RandomBytes(32), sn = RandomBytes(32);
    for (uint32_t mode : {2u, 3u}) {
      SymSecurity out{p, mode, DeriveKeys(*p, sn, cn)};
      SymSecurity in = out;
      EXPECT_EQ(out.Keys.Encrypting.size(), p->EncryptingKey);
      for (size_t len : {0, 15, 16, 17, 5000}) {
        std::string body(len, 'x');
        auto chunk = SealSymmetric("MSG", 'F', 5, 1, out, 9, 3, body);
        ASSERT_TRUE(chunk);
        EXPECT_LE(body.size(), SymmetricBodyRoom(out, 65535));
        auto plain = OpenSymmetric(*chunk, 16, in);
        ASSERT_TRUE(plain) << plain.err().Text();
        EXPECT_EQ(plain->substr(8), body);
        std::string bad = *chunk;
        bad.back() ^= 1;
        EXPECT_FALSE(OpenSymmetric(bad, 16, in));
      }
      // Cut inside its header: refused, whatever the security.
      const SymSecurity none{&NonePolicy(), 1, {}};
      auto chunk = SealSymmetric("MSG", 'F', 5, 1, out, 9, 3, "body");
      ASSERT_TRUE(chunk);
      for (size_t len : {0, 8, 15})
        for (const SymSecurity* sec : {&std::as_const(in), &none})
          EXPECT_FALSE(OpenSymmetric(chunk->substr(0, len), 16, *sec)) << len;
    }
  }
  // P_SHA256 against RFC 5246-style expansion: A(1) = HMAC(secret, seed).
  EXPECT_EQ(PSha256("k", "s", 70).substr(0, 32), HmacSha256("k", HmacSha256("k", "s") + "s"));
}

TEST(Sequence, RisesByOneAndWraps) {
  EXPECT_TRUE(NextSequenceOk(1, 2));
  EXPECT_FALSE(NextSequenceOk(1, 3));
  EXPECT_FALSE(NextSequenceOk(5, 5));
  EXPECT_TRUE(NextSequenceOk(4294966300u, 1));
  EXPECT_FALSE(NextSequenceOk(4294966300u, 2000));
  EXPECT_FALSE(NextSequenceOk(100, 1));
}

}  // namespace
}  // namespace kel::platform::opcua
