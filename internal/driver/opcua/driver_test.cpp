// The driver without a server: the address check, the factory, the failure tables, the
// value conversions, and the connection against scripted servers on loopback (endpoint
// choice, the certificate pin and the refusals that come before any session).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "internal/core/testing/ports.hpp"
#include "internal/driver/opcua/opcua.hpp"
#include "internal/platform/opcua/client.hpp"
#include "internal/platform/opcua/secpolicy.hpp"
#include "internal/platform/opcua/server.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::driver::opcua {
namespace {

using namespace std::chrono_literals;
namespace st = ua::status;

std::string code(const kel::Err& e) { return CodeOf(e); }
std::string message(const kel::Err& e) {
  const auto* d = As<Error>(e);
  return d ? d->Message : e.Text();
}

TEST(Address, NodeIds) {
  for (const char* ok : {"ns=2;s=Line1.Speed", "ns=3;i=1001", " i=2259 ",
                         "ns=1;b=AAE=", "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a"})
    EXPECT_TRUE(parseNode(ok)) << ok;
  for (const char* bad : {"nsu=urn:a;s=x", "Line1.Speed", "ns=2;x=5", "", "ns=2;"}) {
    auto r = parseNode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.err().Text(), "\"" + std::string(bad) +
                                  "\" is not an OPC UA node ID: use e.g. ns=2;s=Line1.Speed or "
                                  "ns=3;i=1001");
  }
}

TEST(Factory, EndpointAndRefusedOperations) {
  MachineConfig cfg{.Protocol = "opcua"};
  for (const char* e : {"", "opc.tcp://", "nothing"}) {
    cfg.Settings["endpoint"] = e;
    auto d = New(cfg, nullptr);
    ASSERT_FALSE(d) << e;
    EXPECT_EQ(d.err().Text(), "no OPC UA endpoint set");
  }
  cfg.Settings["endpoint"] = "http://h:4840";
  auto d = New(cfg, nullptr);
  ASSERT_TRUE(d);
  auto* drv = dynamic_cast<Driver*>(d->get());
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(drv->Timeout(), 2s);
  auto rr = drv->ReadRange(core::Context(), {});
  ASSERT_FALSE(rr);
  EXPECT_TRUE(Is(rr.err(), ErrNotSupported()));
  EXPECT_FALSE(drv->Close());
  // The wrong scheme fails at connect, counted.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 5s);
  kel::Err e = drv->Connect(ctx);
  cancel();
  ASSERT_TRUE(e);
  EXPECT_EQ(code(e), "UNKNOWN");
  EXPECT_EQ(drv->Health().ErrorCount, 1);
  EXPECT_FALSE(drv->Health().Connected);
}

TEST(Errors, MapErrorTable) {
  struct Case {
    kel::Err in;
    const char* code;
    const char* msg;
  } cases[] = {
      {ua::NewStatusError(st::BadCertificateUntrusted, ""), "NOT_SUPPORTED",
       "The server does not trust Kelvanor's certificate yet. Trust it in the server's "
       "certificate settings, then test again."},
      {ua::NewStatusError(st::BadSecurityChecksFailed, ""), "NOT_SUPPORTED", nullptr},
      {ua::NewStatusError(st::BadUserAccessDenied, ""), "NOT_SUPPORTED",
       "The server refused the user name or password."},
      {ua::NewStatusError(st::BadIdentityTokenRejected, ""), "NOT_SUPPORTED", nullptr},
      {ua::NewStatusError(st::BadTimeout, ""), "TIMEOUT", "The server did not answer in time."},
      {ua::NewStatusError(st::BadTooManySessions, ""), "DEVICE_BUSY",
       "The server is busy (too many sessions or requests)."},
      {Err::Wrap(core::DeadlineExceeded(), "opcua: x"), "TIMEOUT",
       "No reply from the OPC UA server. Check the endpoint address and port."},
      {platform::netx::NewNetError(platform::netx::NetFault::Refused,
                                   "dial tcp 127.0.0.1:1: Connection refused"),
       "CONNECTION_REFUSED",
       "The server refused the connection. Check the endpoint's port and that the OPC UA server "
       "is running."},
      {platform::netx::NewNetError(platform::netx::NetFault::Unreachable,
                                   "dial tcp h:1: No route to host"),
       "HOST_UNREACHABLE", "The OPC UA server cannot be reached on the network."},
      {Err::New("odd"), "UNKNOWN", "OPC UA error: odd"},
      {ItemError("DEVICE_BUSY", "kept"), "DEVICE_BUSY", "kept"},
  };
  for (const Case& c : cases) {
    kel::Err e = mapError(c.in);
    EXPECT_EQ(code(e), c.code) << c.in.Text();
    if (c.msg) {
      EXPECT_EQ(message(e), c.msg) << c.in.Text();
    }
  }
}

TEST(Errors, StatusErrorTable) {
  const std::pair<uint32_t, const char*> cases[] = {
      {st::BadNodeIdUnknown, "ILLEGAL_DATA_ADDRESS"},
      {st::BadAttributeIdInvalid, "ILLEGAL_DATA_ADDRESS"},
      {st::BadNotWritable, "NOT_SUPPORTED"},
      {st::BadNotReadable, "NOT_SUPPORTED"},
      {st::BadTypeMismatch, "ILLEGAL_DATA_VALUE"},
      {st::BadOutOfRange, "ILLEGAL_DATA_VALUE"},
      {st::UncertainLastUsableValue, "DEVICE_FAILURE"},
      {0x81230000, "DEVICE_FAILURE"},
  };
  for (auto [s, c] : cases) EXPECT_EQ(code(statusError(s)), c) << s;
  EXPECT_EQ(
      message(statusError(st::BadNodeIdUnknown)),
      "The server has no such node (The node id refers to a node that does not exist in the "
      "server address space. BadNodeIdUnknown (0x80340000)). Check the node ID and namespace.");
  EXPECT_EQ(message(statusError(0x81230000)), "The server answered: 0x81230000");
  EXPECT_EQ(message(statusError(st::BadNotWritable)),
            "The server does not allow this (The access level does not allow writing to the Node. "
            "BadNotWritable (0x803B0000)).");
}

ua::DataValue value(ua::Variant v) {
  ua::DataValue d;
  d.HasValue = true;
  d.Value = std::move(v);
  return d;
}

TEST(Values, ToWordsAndVariant) {
  using VT = ua::VariantType;
  struct Case {
    const char* type;
    int64_t len;
    ua::DataValue in;
    std::vector<uint16_t> words;
    const char* err;
  } cases[] = {
      {"INT16", 0, value(ua::Variant::Of(VT::Boolean, true)), {1}, nullptr},
      {"BOOL", 0, value(ua::Variant::Of(VT::Int32, int32_t(5))), {1}, nullptr},
      {"BOOL", 0, value(ua::Variant::Of(VT::Double, 0.0)), {0}, nullptr},
      {"FLOAT32", 0, value(ua::Variant::Of(VT::Float, std::nanf(""))), {}, "not a valid number"},
      {"STRING", 20, value(ua::Variant::Of(VT::String, std::string(40, 'a'))),
       std::vector<uint16_t>(10, 0x6161), nullptr},
      {"STRING", 2, value(ua::Variant::Of(VT::Boolean, true)), {0x3100}, nullptr},
      {"INT32", 0, ua::DataValue{}, {}, "the node has no value"},
      {"INT32",
       0,
       value(ua::Variant::Of(VT::Guid, ua::Guid{})),
       {},
       "values of type Guid are not supported"},
      {"UINT16", 0, value(ua::Variant::Of(VT::UInt16, uint16_t(300))), {300}, nullptr},
  };
  for (const Case& c : cases) {
    Item it{.Address = "i=1", .DataType = c.type, .StringLength = c.len};
    auto w = toWords(it, c.in);
    if (c.err) {
      ASSERT_FALSE(w) << c.type;
      EXPECT_EQ(w.err().Text(), c.err);
    } else {
      ASSERT_TRUE(w) << c.type << ": " << w.err().Text();
      EXPECT_EQ(*w, c.words) << c.type;
    }
  }
  struct Out {
    const char* type;
    decode::Value in;
    VT want;
    const char* err;
  } outs[] = {
      {"UINT16", decode::Value(uint64_t(300)), VT::UInt16, nullptr},
      {"BOOL", decode::Value(true), VT::Boolean, nullptr},
      {"INT32", decode::Value(2.5), VT::Int32, nullptr},
      {"FLOAT64", decode::Value(1.5), VT::Double, nullptr},
      {"BCD16", decode::Value(int64_t(1)), VT::Null,
       "data type BCD16 cannot be written over OPC UA"},
      {"INT16", decode::Value("x"), VT::Null, "not a number: x"},
  };
  for (const Out& o : outs) {
    auto v = variantOf(Item{.DataType = o.type}, o.in);
    if (o.err) {
      ASSERT_FALSE(v) << o.type;
      EXPECT_EQ(v.err().Text(), o.err);
      continue;
    }
    ASSERT_TRUE(v) << o.type;
    EXPECT_EQ(v->Type, o.want);
  }
  EXPECT_EQ(std::get<int32_t>(variantOf(Item{.DataType = "INT32"}, decode::Value(-2.5))->Value()),
            -3);
  EXPECT_EQ(std::get<uint16_t>(
                variantOf(Item{.DataType = "UINT16"}, decode::Value(uint64_t(300)))->Value()),
            300);
}

// --- Scripted servers ------------------------------------------------------------------

void put(platform::netx::Conn& c, const std::string& s) {
  (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Serves HEL/ACK, an unsecured OPN and a GetEndpoints answer of eps on every connection;
// any later MSG is recorded and left unanswered.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<ua::EndpointDescription> eps) : eps_(std::move(eps)) {
    auto l = platform::netx::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 5s);
        serve(**c);
        (*c)->Close();
      }
    });
  }
  ~ScriptedServer() {
    l_->Close();
    t_.join();
  }
  std::string Addr() const { return l_->Addr(); }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  void serve(platform::netx::Conn& c) {
    auto hel = ua::ReadChunk(c, 65535);
    if (!hel) return;
    ua::Reader hr(hel->Body);
    for (int i = 0; i < 5; ++i) hr.UInt32();
    note("HEL " + hr.String());
    ua::Writer ack;
    for (uint32_t v : {0u, 65535u, 65535u, 0u, 0u}) ack.UInt32(v);
    put(c, ua::EncodeChunk("ACK", 'F', ack.Bytes()));
    auto opn = ua::ReadChunk(c, 65535);
    if (!opn) return;
    ua::Writer o;
    o.UInt32(9);
    o.String(ua::kSecurityPolicyNone);
    o.NullString();
    o.NullString();
    o.UInt32(1);
    o.UInt32(1);
    o.Raw(ua::EncodeMessage(
        ua::OpenSecureChannelResponse{{0, 1, 0, {}, {}, {}}, 0, {9, 4, 0, 60000}, ""}));
    put(c, ua::EncodeChunk("OPN", 'F', o.Bytes()));
    uint32_t seq = 2;
    for (;;) {
      auto msg = ua::ReadChunk(c, 65535);
      if (!msg || msg->Type == "CLO") return;
      ua::Reader mr(msg->Body);
      for (int i = 0; i < 4; ++i) mr.UInt32();
      const uint32_t type = ua::MessageType(mr);
      note("MSG " + std::to_string(type));
      if (type != ua::id::GetEndpointsRequest) continue;  // no answer
      ua::Writer m;
      m.UInt32(9);
      m.UInt32(4);
      m.UInt32(seq++);
      m.UInt32(2);
      ua::GetEndpointsResponse resp;
      resp.Endpoints = eps_;
      m.Raw(ua::EncodeMessage(resp));
      put(c, ua::EncodeChunk("MSG", 'F', m.Bytes()));
    }
  }

  std::vector<ua::EndpointDescription> eps_;
  std::unique_ptr<platform::netx::Listener> l_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

constexpr std::string_view kUri = "http://opcfoundation.org/UA/SecurityPolicy#";

ua::EndpointDescription endpoint(std::string url, std::string policy, uint32_t mode,
                                 std::vector<ua::UserTokenPolicy> tokens, std::string cert = {}) {
  ua::EndpointDescription e;
  e.EndpointUrl = std::move(url);
  e.SecurityPolicyUri = std::string(kUri) + policy;
  e.SecurityMode = mode;
  e.UserIdentityTokens = std::move(tokens);
  e.ServerCertificate = std::move(cert);
  return e;
}

const ua::CertPair& serverPair() {
  static const ua::CertPair p =
      *ua::MakeSelfSigned({"peer", "Tolvane", "urn:peer", {"localhost"}, {}});
  return p;
}

struct Run {
  kel::Err err;
  std::vector<std::string> seen;
  std::vector<std::string> dialled;
};

Run connect(std::vector<ua::EndpointDescription> eps, std::map<std::string, std::string> settings,
            const std::string& dir = {}) {
  ScriptedServer srv(std::move(eps));
  MachineConfig cfg{.Protocol = "opcua", .Timeout = 500ms};
  cfg.Settings = std::move(settings);
  cfg.Settings["endpoint"] = "opc.tcp://configured:4840";
  Driver d(cfg, std::make_shared<CertStore>(dir, "testhost"));
  Run run;
  d.SetDial([&](const core::Context& ctx, const std::string& addr, core::Duration limit) {
    run.dialled.push_back(addr);
    return platform::netx::DialTCP(ctx, srv.Addr(), limit);
  });
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
  run.err = d.Connect(ctx);
  cancel();
  EXPECT_EQ(d.Health().ErrorCount, run.err ? 1 : 0);
  run.seen = srv.Seen();
  return run;
}

TEST(Connect, EndpointChoiceAndRefusals) {
  const ua::UserTokenPolicy anon{"anon", 0, "", "", ""};
  const ua::UserTokenPolicy userClear{"user", 1, "", "", std::string(kUri) + "None"};
  const std::string cert = serverPair().Der;
  const std::string thumb = ua::HexThumbprint(ua::Sha1(cert));

  // The first match in the server's order; the mode in any case; the announced host is
  // not used: the session goes to the configured endpoint.
  {
    auto r = connect({endpoint("opc.tcp://elsewhere:1/", "None", 1, {anon}),
                      endpoint("opc.tcp://elsewhere:2/", "None", 1, {anon})},
                     {{"securityMode", "none"}});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(code(r.err), "TIMEOUT");  // the script never answers CreateSession
    EXPECT_EQ(message(r.err), "The server did not answer in time.");
    EXPECT_EQ(r.dialled, (std::vector<std::string>{"configured:4840", "configured:4840"}));
    ASSERT_GE(r.seen.size(), 4u);
    EXPECT_EQ(r.seen[2], "HEL opc.tcp://configured:4840");
    EXPECT_EQ(r.seen[3], "MSG " + std::to_string(ua::id::CreateSessionRequest));
  }
  struct Case {
    const char* what;
    std::vector<ua::EndpointDescription> eps;
    std::map<std::string, std::string> settings;
    std::string msg;
  } cases[] = {
      {"policy in another case",
       {endpoint("u", "Basic256Sha256", 3, {anon}, cert)},
       {{"securityPolicy", "basic256sha256"}, {"securityMode", "SignAndEncrypt"}},
       "The server does not offer security basic256sha256 / SignAndEncrypt. Choose another "
       "security policy or mode."},
      {"no such mode",
       {endpoint("u", "None", 1, {anon})},
       {{"securityMode", "Sign"}},
       "The server does not offer security None / Sign. Choose another security policy or mode."},
      {"certificate not pinned",
       {endpoint("u", "Basic256Sha256", 3, {anon}, cert)},
       {{"securityPolicy", "Basic256Sha256"}, {"securityMode", "SignAndEncrypt"}},
       "The server's certificate is not trusted yet (thumbprint " + thumb},
      {"certificate changed",
       {endpoint("u", "Basic256Sha256", 2, {anon}, cert)},
       {{"securityPolicy", "Basic256Sha256"},
        {"securityMode", "Sign"},
        {"serverThumbprint", "AB:CD"}},
       "The server's certificate changed (thumbprint " + thumb +
           "). Check it, then trust it again in the machine's OPC UA settings."},
      {"password in clear",
       {endpoint("u", "None", 1, {anon, userClear})},
       {{"username", "op"}, {"password", "pw"}},
       "The server would receive the password unencrypted. Choose security mode SignAndEncrypt or "
       "an endpoint that encrypts passwords."},
      {"password in clear on Sign",
       {endpoint("u", "Basic256Sha256", 2, {anon, userClear}, cert)},
       {{"securityPolicy", "Basic256Sha256"},
        {"securityMode", "Sign"},
        {"serverThumbprint", thumb},
        {"username", "op"}},
       "The server would receive the password unencrypted."},
      {"no user token",
       {endpoint("u", "None", 1, {anon})},
       {{"username", "op"}},
       "The server does not accept a user name on this endpoint. Clear the user name or choose "
       "another security policy or mode."},
  };
  for (const Case& c : cases) {
    auto r = connect(c.eps, c.settings);
    ASSERT_TRUE(r.err) << c.what;
    EXPECT_EQ(code(r.err), "NOT_SUPPORTED") << c.what;
    EXPECT_EQ(message(r.err).substr(0, c.msg.size()), c.msg) << c.what;
    // Refused before any session: only the endpoint query went out.
    EXPECT_EQ(r.dialled.size(), 1u) << c.what;
    for (const std::string& s : r.seen)
      EXPECT_NE(s, "MSG " + std::to_string(ua::id::CreateSessionRequest)) << c.what;
  }
}

TEST(Connect, NetworkFailures) {
  // A closed port.
  auto l = platform::netx::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string closed = (*l)->Addr();
  (*l)->Close();
  l->reset();
  MachineConfig cfg{.Protocol = "opcua", .Timeout = 1s};
  cfg.Settings["endpoint"] = "opc.tcp://" + closed;
  Driver d(cfg, nullptr);
  kel::Err e = d.Connect(core::Context());
  EXPECT_EQ(code(e), "CONNECTION_REFUSED");
  EXPECT_EQ(d.Health().ErrorCount, 1);

  // A listener that never answers: the whole attempt's deadline, 3 x 1 s + 2 s.
  auto silent = platform::netx::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::unique_ptr<platform::netx::Conn> held;
  std::thread acceptor([&] {
    auto c = (*silent)->Accept();
    if (c) held = std::move(*c);
  });
  cfg.Settings["endpoint"] = "opc.tcp://" + (*silent)->Addr();
  Driver quiet(cfg, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  e = quiet.Connect(core::Context());
  const auto took = std::chrono::steady_clock::now() - t0;
  (*silent)->Close();
  acceptor.join();
  EXPECT_EQ(code(e), "TIMEOUT");
  EXPECT_EQ(message(e), "No reply from the OPC UA server. Check the endpoint address and port.");
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(quiet.Health().ErrorCount, 1);
}

TEST(Certificate, MadeOnceKeptAndReplacedWhenDamaged) {
  const std::string dir = ::testing::TempDir() + "kel-opcua-cert-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  CertStore store(dir + "/data", "testhost");
  auto a = store.Client();
  ASSERT_TRUE(a) << a.err().Text();
  struct stat sc {
  }, sk{}, sd{};
  ASSERT_EQ(::stat((dir + "/data/opcua-client.crt").c_str(), &sc), 0);
  ASSERT_EQ(::stat((dir + "/data/opcua-client.key").c_str(), &sk), 0);
  ASSERT_EQ(::stat((dir + "/data").c_str(), &sd), 0);
  EXPECT_EQ(sc.st_mode & 0777, 0644u);
  EXPECT_EQ(sk.st_mode & 0777, 0600u);
  EXPECT_EQ(sd.st_mode & 0777, 0755u);
  auto parsed = ua::ParseCertificate(a->Der);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ApplicationUri, "urn:tolvane:connect");
  EXPECT_GT(parsed->NotAfter - parsed->NotBefore, int64_t(20) * 365 * 86400);
  std::ifstream kf(dir + "/data/opcua-client.key");
  std::string key((std::istreambuf_iterator<char>(kf)), {});
  EXPECT_TRUE(key.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  // A second store (a new process) reuses the pair.
  CertStore again(dir + "/data", "testhost");
  EXPECT_EQ(again.Client()->Der, a->Der);
  // A damaged key gives a new pair.
  { std::ofstream(dir + "/data/opcua-client.key") << "-----BEGIN RSA PRIVATE KEY-----\nxx\n"; }
  CertStore fresh(dir + "/data", "testhost");
  EXPECT_NE(fresh.Client()->Der, a->Der);
  // None/None never asks for a certificate.
  auto r = connect({endpoint("u", "None", 1, {{"anon", 0, "", "", ""}})}, {}, dir + "/none");
  EXPECT_FALSE(std::filesystem::exists(dir + "/none"));
  std::filesystem::remove_all(dir);
}

// One variable "ns=1;s=C" (Int32 5), sampled like any plain server's.
class OneValue final : public ua::Namespace {
 public:
  std::string Name() const override { return "urn:test"; }
  void SetID(uint16_t) override {}
  ua::DataValue Attribute(const ua::NodeId& id, uint32_t a) override {
    ua::DataValue v;
    v.HasStatus = true;
    v.Status = st::BadNodeIdUnknown;
    if (id != ua::StringId(1, "C") || a != ua::attr::Value) return v;
    v.Status = st::Good;
    v.HasValue = true;
    v.Value = ua::Variant::Of(ua::VariantType::Int32, int32_t(5));
    return v;
  }
  ua::BrowseResult Browse(const ua::BrowseDescription&) override { return {}; }
  uint32_t SetAttribute(const ua::NodeId&, uint32_t, const ua::DataValue&) override {
    return st::BadNotWritable;
  }
};

// A node whose writes the server sits on until released, as a busy server would.
class StallingWrites final : public ua::Namespace {
 public:
  std::string Name() const override { return "urn:test"; }
  void SetID(uint16_t) override {}
  ua::DataValue Attribute(const ua::NodeId& id, uint32_t a) override {
    return OneValue().Attribute(id, a);
  }
  ua::BrowseResult Browse(const ua::BrowseDescription&) override { return {}; }
  uint32_t SetAttribute(const ua::NodeId&, uint32_t, const ua::DataValue&) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return released_; });
    return st::Good;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A write the server does not answer in time may have been done; one that found no
// server never left.
TEST(Write, FailedWritesSayWhetherTheRequestLeft) {
  ua::ServerConfig sc;
  sc.Port = 0;
  auto srv = ua::Server::New(sc);
  ASSERT_TRUE(srv) << srv.err().Text();
  auto ns = std::make_shared<StallingWrites>();
  (*srv)->AddNamespace(ns);
  ASSERT_FALSE((*srv)->Start(core::Context::Background()));
  MachineConfig cfg{.Protocol = "opcua", .Timeout = 300ms};
  cfg.Settings["endpoint"] = (*srv)->EndpointUrl();
  Driver d(cfg, nullptr);
  const Item it{.Address = "ns=1;s=C", .DataType = "INT32"};
  ASSERT_FALSE(d.Connect(core::Context()));
  kel::Err e = d.WriteItem(core::Context(), it, *ToWords(it, decode::Value(int64_t{6})));
  ns->Release();
  ASSERT_TRUE(e);
  EXPECT_EQ(code(e), "TIMEOUT");
  EXPECT_TRUE(RequestSent(e));
  (*srv)->Close();

  cfg.Settings["endpoint"] = "opc.tcp://127.0.0.1:" + std::to_string(kel::testing::FreePort());
  Driver gone(cfg, nullptr);
  e = gone.WriteItem(core::Context(), it, *ToWords(it, decode::Value(int64_t{6})));
  EXPECT_EQ(code(e), "CONNECTION_REFUSED");
  EXPECT_FALSE(RequestSent(e));
}

size_t linesOf(const char* path) {
  std::ifstream in(path);
  return size_t(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}
size_t threads() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

TEST(Subscription, ReconnectsKeepNoThreadsOrStacks) {
  ua::ServerConfig sc;
  sc.Port = 0;
  auto srv = ua::Server::New(sc);
  ASSERT_TRUE(srv) << srv.err().Text();
  (*srv)->AddNamespace(std::make_shared<OneValue>());
  ASSERT_FALSE((*srv)->Start(core::Context::Background()));
  MachineConfig cfg{.Protocol = "opcua", .Timeout = 2s};
  cfg.Settings["endpoint"] = (*srv)->EndpointUrl();
  cfg.Settings["subscribe"] = "true";
  Driver d(cfg, nullptr);
  const std::vector<Item> items = {{.Address = "ns=1;s=C", .DataType = "INT32"}};
  // One subscribed session, then the link drops (as a failed read drops it). The tasks
  // of a closed subscription end soon after, not at once: each cycle waits for them, so
  // that every cycle needs the same threads at the same time.
  size_t tasks = 0;
  auto cycle = [&] {
    auto v = d.ReadItems(core::Context(), items);
    ASSERT_TRUE(v) << v.err().Text();
    ASSERT_TRUE(d.SubscribedForTest());
    EXPECT_FALSE(d.Close());
    for (int i = 0; i < 100 && threads() > tasks; ++i) std::this_thread::sleep_for(10ms);
  };
  cycle();
  cycle();  // the first reconnect joins the first task
  std::this_thread::sleep_for(200ms);
  tasks = threads();
  const size_t maps = linesOf("/proc/self/maps");
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_LE(threads(), tasks);
  // A stack kept per reconnect maps two more areas each time (stack and guard page); the
  // C library may keep a few more for tasks that happened to overlap.
  EXPECT_LT(linesOf("/proc/self/maps"), maps + 10) << "a thread stack per reconnect";
  (*srv)->Close();
}

}  // namespace
}  // namespace kel::driver::opcua
