// The OPC UA server through the stack's own client on loopback: the tag namespace, the
// refusals, the certificate files, the untrusted-client folder, and the change loop.
#include "internal/uaserver/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/catalog/testing.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/live/testing.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/platform/opcua/ns0.hpp"
#include "internal/platform/opcua/session.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::uaserver {
namespace {

namespace fs = std::filesystem;
namespace ua = kel::platform::opcua;
using namespace std::chrono_literals;
namespace st = ua::status;

using FakeLive = live::testing::TableReader;
using catalog::testing::TestTag;

// Makes four tags on two machines; the disabled "boiler" counts too, so Info() reports 4. The
// machines go in as {b, a}, and Browse is expected to list boiler before Press. speedName renames
// tag 11 but keeps its ID, so a live value stored under 11 is still found after the rename.
std::shared_ptr<const catalog::Snapshot> plant(std::string speedName = "speed") {
  catalog::Machine a, b;
  a.ID = 1;
  a.Name = "Press";
  b.ID = 2;
  b.Name = "boiler";
  b.Enabled = false;
  return catalog::Snapshot::Build(
      {b, a}, {TestTag(11, 1, speedName, "INT32"), TestTag(12, 1, "alarm", "BOOL"),
               TestTag(13, 1, "Batch", "WSTRING"), TestTag(5, 2, "level", "REAL")});
}

// Reserved until the test ends, so the server binding 0.0.0.0 there shares it with no
// other program.
int freePort() { return kel::testing::FreePort(); }

// Member order matters: srv comes last, so it is destroyed first, while the snapshot, mutex and
// live table that it reads are still there. The callback captures this, so a Plant must stay where
// it was built; the mutex already rules out copies and moves.
struct Plant {
  std::shared_ptr<const catalog::Snapshot> snap = plant();
  std::mutex mu;
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  std::unique_ptr<Server> srv;

  explicit Plant(Config cfg) {
    srv = Server::New(
        std::move(cfg),
        [this] {
          // The callback may run on another thread than the test. The lock covers only the copy of
          // the pointer; the returned shared_ptr then keeps that snapshot alive for as long as the
          // caller uses it.
          std::lock_guard lk(mu);
          return snap;
        },
        core::Logger(), live, nullptr);
  }
  // Replaces the whole snapshot instead of editing it, so a request that already holds the
  // previous one finishes on an unchanged catalogue.
  void SetSnapshot(std::shared_ptr<const catalog::Snapshot> s) {
    std::lock_guard lk(mu);
    snap = std::move(s);
  }
};

// Opens the three layers in turn: TCP, secure channel, session. The first failure is returned
// unchanged, so statusOf can still find an OPC UA status in it. The channel settings passed in
// keep everything but their EndpointUrl.
Result<std::unique_ptr<ua::Session>> connect(const std::string& url, ua::ChannelConfig cc = {}) {
  auto ctx = core::Context::Background();
  auto conn = platform::netx::DialTCP(ctx, url.substr(10), 2s);
  if (!conn) return conn.err();
  cc.EndpointUrl = url;
  auto ch = ua::Channel::Open(ctx, std::move(*conn), std::move(cc));
  if (!ch) return ch.err();
  ua::SessionConfig sc;
  sc.EndpointUrl = url;
  return ua::Session::Create(ctx, std::move(*ch), sc);
}

// Gives 0 when the error carries no OPC UA status. 0 is also the code for Good, so compare the
// result with a particular bad status and not just with "not good".
uint32_t statusOf(const kel::Err& e) {
  const auto* s = As<ua::StatusError>(e);
  return s ? s->Status : 0;
}

ua::ReadValueId rv(ua::NodeId id, uint32_t a = ua::attr::Value) {
  ua::ReadValueId r;
  r.NodeId = std::move(id);
  r.AttributeId = a;
  return r;
}

// With type filter 33 the type definition reference stays out of the result; tests that want it
// clear ReferenceTypeId afterwards. Direction 0 is forward and mask 0 lets every node class
// through.
ua::BrowseDescription bd(ua::NodeId id, uint32_t dir = 0, uint32_t mask = 0) {
  ua::BrowseDescription d;
  d.NodeId = std::move(id);
  d.BrowseDirection = dir;
  d.ReferenceTypeId = ua::Numeric(33);
  d.NodeClassMask = mask;
  return d;
}

// Takes only the text part of each id, so a node with a numeric id shows up as an empty string,
// like the first entry under Objects.
std::vector<std::string> names(const ua::BrowseResult& r) {
  std::vector<std::string> out;
  for (const auto& ref : r.References) out.push_back(ref.NodeId.Id.Text);
  return out;
}

TEST(UAServer, DefaultsEndpointAndSecurityText) {
  // The catalogue function is empty and the live reader null, so New, Endpoint and Info have to
  // work without either. Port 0 becomes 4840 and an empty security setting becomes "encrypted".
  auto s = Server::New({}, {}, {}, nullptr, nullptr);
  EXPECT_EQ(s->Endpoint(), "opc.tcp://127.0.0.1:4840");
  EXPECT_EQ(s->Info().security, "encrypted");
  EXPECT_FALSE(s->Info().running);
  EXPECT_EQ(Server::New({"::1", 0, "none", ""}, {}, {}, nullptr, nullptr)->Endpoint(),
            "opc.tcp://[::1]:4840");
  // New accepts the wrong setting and Start reports it. The comparison is exact, so a capital E is
  // enough to be refused.
  auto bad = Server::New({"127.0.0.1", 0, "Encrypted", ""}, {}, {}, nullptr, nullptr);
  kel::Err e = bad->Start(core::Context::Background());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "opcuaServer.security must be encrypted or none");
}

TEST(UAServer, BrowseReadAndRefusals) {
  fs::path dir = fs::path(::testing::TempDir()) / "uaserver-none";
  fs::remove_all(dir);
  Plant p({"127.0.0.1", freePort(), "none", dir.string()});
  p.live->Set(11, "Press", "speed", decode::Value(int64_t(42)), "good", 1767225600000);
  // Tag 13, "Batch", is left without a value on purpose: its read below must answer that the first
  // value is still awaited.
  p.live->Set(12, "Press", "alarm", decode::Value(true), "stale", 1767225601000);
  ASSERT_FALSE(p.srv->Start(core::Context::Background()));
  EXPECT_FALSE(fs::exists(dir));  // security none reads and writes no file
  auto info = p.srv->Info();
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.tags, 4);
  auto se = connect(p.srv->Endpoint());
  ASSERT_TRUE(se) << se.err().Text();
  auto ctx = core::Context::Background();

  ua::BrowseRequest br;
  // Results are checked by position. Entry 2 finds "Press" in lower case, while entry 5 fails
  // because the root's name is compared exactly. Entry 3 asks for variables only, which the root
  // does not hold, and entry 4 asks for the inverse direction; both are Good and empty, not
  // errors.
  br.NodesToBrowse = {bd(ua::Numeric(85)),
                      bd(ua::StringId(1, "Kelvanor")),
                      bd(ua::StringId(1, "press")),
                      bd(ua::StringId(1, "Kelvanor"), 0, 2),
                      bd(ua::StringId(1, "Kelvanor"), 1),
                      bd(ua::StringId(1, "KELVANOR"))};
  // Without a type filter each node also names its type.
  for (const char* id : {"Kelvanor", "Press", "Press.speed"}) {
    br.NodesToBrowse.push_back(bd(ua::StringId(1, id)));
    br.NodesToBrowse.back().ReferenceTypeId = {};
  }
  auto b = (*se)->Send<ua::BrowseResponse>(ctx, br);
  ASSERT_TRUE(b) << b.err().Text();
  EXPECT_EQ(names(b->Results[0]), (std::vector<std::string>{"", "Kelvanor"}));
  EXPECT_EQ(names(b->Results[1]), (std::vector<std::string>{"boiler", "Press"}));
  // The order is by byte value, so the capital B of "Batch" comes before "alarm".
  EXPECT_EQ(names(b->Results[2]),
            (std::vector<std::string>{"Press.Batch", "Press.alarm", "Press.speed"}));
  EXPECT_EQ(b->Results[2].References[0].ReferenceTypeId, ua::Numeric(47));
  EXPECT_EQ(b->Results[2].References[0].TypeDefinition.Id, ua::Numeric(63));
  EXPECT_EQ(b->Results[3].StatusCode, st::Good);
  EXPECT_TRUE(b->Results[3].References.empty());
  EXPECT_EQ(b->Results[4].StatusCode, st::Good);
  EXPECT_TRUE(b->Results[4].References.empty());
  EXPECT_EQ(b->Results[5].StatusCode, st::BadNodeIdUnknown);
  // The root's two machines, the machine's three tags, no other reference of a tag.
  const std::pair<size_t, uint32_t> typed[] = {
      {3, ua::ns0::FolderType}, {4, ua::ns0::FolderType}, {1, ua::ns0::BaseDataVariableType}};
  // These are results 6 to 8. Browse adds the type definition after the children, so it is the
  // last reference and each size is the children plus one: 2 + 1, 3 + 1 and 0 + 1.
  for (size_t i = 0; i < 3; ++i) {
    const auto& refs = b->Results[6 + i].References;
    ASSERT_EQ(refs.size(), typed[i].first) << i;
    EXPECT_EQ(refs.back().ReferenceTypeId, ua::Numeric(ua::ns0::HasTypeDefinition)) << i;
    EXPECT_EQ(refs.back().NodeId.Id, ua::Numeric(typed[i].second)) << i;
  }

  ua::ReadRequest rr;
  // The answers are checked by index in this order. Numeric id 11 in namespace 1 is refused
  // although a tag has ID 11, because nodes are known by text only. Attribute 9 has no case in
  // TagSpace::Attribute.
  rr.NodesToRead = {rv(ua::StringId(1, "Press.speed")),
                    rv(ua::StringId(1, "PRESS.SPEED")),
                    rv(ua::StringId(1, "Press.alarm")),
                    rv(ua::StringId(1, "Press.Batch")),
                    rv(ua::StringId(1, "KELVANOR")),
                    rv(ua::StringId(1, "Press.$status")),
                    rv(ua::Numeric(11, 1)),
                    rv(ua::StringId(1, "Press.alarm"), ua::attr::DataType),
                    rv(ua::StringId(1, "Press.Batch"), ua::attr::DataType),
                    rv(ua::StringId(1, "Press.speed"), ua::attr::AccessLevel),
                    rv(ua::StringId(1, "Press.speed"), ua::attr::NodeClass),
                    rv(ua::StringId(1, "Press.speed"), 9)};
  auto r = (*se)->Send<ua::ReadResponse>(ctx, rr);
  ASSERT_TRUE(r) << r.err().Text();
  const auto& v = r->Results;
  // The value went in as an integer and comes out as a Double, the type that all numeric tags
  // declare.
  EXPECT_EQ(v[0].Value, ua::Variant::Of(ua::VariantType::Double, 42.0));
  EXPECT_EQ(v[0].SourceTimestamp, ua::TicksOfUnixMs(1767225600000));
  EXPECT_EQ(v[1].Value, v[0].Value);
  // A stale reading still delivers its last value; only the status tells the client that it may be
  // out of date.
  EXPECT_EQ(v[2].Status, st::UncertainLastUsableValue);
  EXPECT_EQ(v[2].Value, ua::Variant::Of(ua::VariantType::Boolean, true));
  EXPECT_EQ(v[3].Status, st::BadWaitingForInitialData);
  EXPECT_FALSE(v[3].HasValue);
  EXPECT_EQ(v[4].Status, st::BadNodeIdUnknown);
  EXPECT_EQ(v[5].Status, st::BadNodeIdUnknown);  // system tags are not served
  EXPECT_EQ(v[6].Status, st::BadNodeIdUnknown);
  EXPECT_EQ(v[7].Value, ua::Variant::Of(ua::VariantType::NodeId, ua::Numeric(1)));
  EXPECT_EQ(v[8].Value, ua::Variant::Of(ua::VariantType::NodeId, ua::Numeric(12)));
  EXPECT_EQ(v[9].Value, ua::Variant::Of(ua::VariantType::Byte, uint8_t(5)));
  EXPECT_EQ(v[10].Value, ua::Variant::Of(ua::VariantType::Int32, int32_t(2)));
  EXPECT_EQ(v[11].Status, st::BadAttributeIdInvalid);

  ua::WriteRequest wr;
  // Three writes to one node must give three results, since the client matches them by position.
  wr.NodesToWrite.resize(3);
  for (auto& w : wr.NodesToWrite) w.NodeId = ua::StringId(1, "Press.speed");
  auto w = (*se)->Send<ua::WriteResponse>(ctx, wr);
  ASSERT_TRUE(w) << w.err().Text();
  EXPECT_EQ(w->Results, std::vector<uint32_t>(3, st::BadNotWritable));
  ua::AddNodesRequest add;
  // Only the error matters here. The response type merely fills in the template argument, as the
  // server answers the request with a fault.
  EXPECT_EQ(statusOf((*se)->Send<ua::WriteResponse>(ctx, add).err()), st::BadUserAccessDenied);

  // Catalogue changes show at the next request.
  p.SetSnapshot(plant("rate"));
  rr.NodesToRead = {rv(ua::StringId(1, "Press.speed")), rv(ua::StringId(1, "press.rate"))};
  r = (*se)->Send<ua::ReadResponse>(ctx, rr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Results[0].Status, st::BadNodeIdUnknown);
  EXPECT_EQ(r->Results[1].Value, ua::Variant::Of(ua::VariantType::Double, 42.0));

  p.srv->Close();
  EXPECT_FALSE(p.srv->Info().running);
  // Closing a server that is already stopped must do no harm.
  p.srv->Close();
}

TEST(UAServer, CertificateFilesKeptAndRemade) {
  fs::path dir = fs::path(::testing::TempDir()) / "uaserver-cert";
  fs::remove_all(dir);
  auto first = certificate(dir.string(), "127.0.0.1");
  ASSERT_TRUE(first) << first.err().Text();
  struct stat sc {
  }, sk{};
  ASSERT_EQ(::stat((dir / "opcua-server.crt").c_str(), &sc), 0);
  ASSERT_EQ(::stat((dir / "opcua-server.key").c_str(), &sk), 0);
  // The mask drops the file type bits and leaves the permissions: the certificate may be read by
  // everyone, the key by its owner alone.
  EXPECT_EQ(sc.st_mode & 0777, 0644u);
  EXPECT_EQ(sk.st_mode & 0777, 0600u);
  auto parsed = ua::ParseCertificate(first->Der);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ApplicationUri, "urn:tolvane:server");
  auto again = certificate(dir.string(), "127.0.0.1");
  ASSERT_TRUE(again);
  // Equal bytes show that the second call loaded the stored pair and did not make another.
  EXPECT_EQ(again->Der, first->Der);
  // A certificate is of no use without its private key, so losing the key alone must replace both
  // files.
  fs::remove(dir / "opcua-server.key");
  auto remade = certificate(dir.string(), "127.0.0.1");
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->Der, first->Der);
  EXPECT_TRUE(fs::exists(dir / "opcua-server.key"));
  // An empty folder keeps the pair in memory: a new one each time.
  auto a = certificate("", "h"), b = certificate("", "h");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Der, b->Der);
}

TEST(UAServer, UntrustedClientsBeyondLoopbackWaitInTheRejectedFolder) {
  fs::path dir = fs::path(::testing::TempDir()) / "uaserver-trust";
  fs::remove_all(dir);
  Plant p({"0.0.0.0", freePort(), "encrypted", dir.string()});
  ASSERT_FALSE(p.srv->Start(core::Context::Background()));
  // The client needs the server's certificate before it can open an encrypted channel. Start has
  // written it by now, so this has to come after Start.
  auto server = ua::ParseCertificate(*ua::FirstPemBlock([&] {
    std::ifstream in(dir / "opcua-server.crt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }()));
  ASSERT_TRUE(server);
  ua::CertSpec spec;
  spec.CommonName = "client";
  spec.Uri = "urn:test:client";
  auto client = ua::MakeSelfSigned(spec);
  ASSERT_TRUE(client);
  ua::ChannelConfig cc;
  cc.SecurityPolicy = ua::PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  cc.Mode = 3;
  cc.ServerCertificate = server->Der;
  cc.ClientCertificate = client->Der;
  cc.ClientKey = client->PrivateKey;
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(p.srv->stack()->Port());
  auto refused = connect(url, cc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.err()), st::BadSecurityChecksFailed);
  // The file is named after the SHA-1 of the certificate's DER bytes, so the same client
  // certificate leads to the same name in both folders.
  const std::string thumb = ua::HexThumbprint(ua::Sha1(client->Der));
  const fs::path rejected = dir / "opcua-server-rejected" / (thumb + ".der");
  ASSERT_TRUE(fs::exists(rejected));
  fs::create_directories(dir / "opcua-server-trusted");
  // Moving the file is all it takes to accept the client: the next connection succeeds while the
  // server keeps running.
  fs::rename(rejected, dir / "opcua-server-trusted" / (thumb + ".der"));
  auto se = connect(url, cc);
  ASSERT_TRUE(se) << se.err().Text();
  EXPECT_FALSE((*se)->Close(core::Context::Background()));
}

TEST(UAServer, MonitoredItemsGetTheCurrentValueAndEachChange) {
  Plant p({"127.0.0.1", freePort(), "none", ""});
  p.live->Set(11, "Press", "speed", decode::Value(int64_t(42)), "good", 1000);
  ASSERT_FALSE(p.srv->Start(core::Context::Background()));
  core::ManualClock clock;
  auto [runCtx, stop] = core::WithCancel(core::Context::Background());
  // runCtx is a structured binding, which C++17 does not let a lambda capture by name, so it is
  // copied into c. The clock and the plant are captured by reference and must outlive the thread.
  std::thread loop([&, c = runCtx] { p.srv->Run(c, clock); });
  auto se = connect(p.srv->Endpoint());
  ASSERT_TRUE(se) << se.err().Text();
  auto ctx = core::Context::Background();
  ua::CreateSubscriptionRequest cs;
  cs.RequestedPublishingInterval = 50;
  cs.RequestedMaxKeepAliveCount = 4;  // an item that hears nothing ends a Publish soon
  cs.RequestedLifetimeCount = 3000;
  auto sub = (*se)->Send<ua::CreateSubscriptionResponse>(ctx, cs);
  ASSERT_TRUE(sub) << sub.err().Text();
  // The change loop notifies the stored path; lookups ignore letter case, so must items.
  const std::vector<std::string> spellings = {"Press.speed", "PRESS.SPEED", "press.Speed"};
  ua::CreateMonitoredItemsRequest cm;
  cm.SubscriptionId = sub->SubscriptionId;
  for (size_t i = 0; i < spellings.size(); ++i) {
    ua::MonitoredItemCreateRequest m;
    m.ItemToMonitor = rv(ua::StringId(1, spellings[i]));
    // Handles 1 to 3 stand for the three spellings and are how a notification is traced back to
    // its item.
    m.RequestedParameters.ClientHandle = uint32_t(i + 1);
    cm.ItemsToCreate.push_back(m);
  }
  auto items = (*se)->Send<ua::CreateMonitoredItemsResponse>(ctx, cm);
  ASSERT_TRUE(items) << items.err().Text();
  // Each item's latest value by client handle, gathered until every item reported.
  auto next = [&] {
    // One Publish may carry only some of the items, or none when it is a keep-alive, so up to ten
    // are gathered. A later value for the same handle replaces the earlier one.
    std::map<uint32_t, double> got;
    for (int i = 0; i < 10 && got.size() < spellings.size(); ++i) {
      auto r = (*se)->Send<ua::PublishResponse>(ctx, ua::PublishRequest{});
      EXPECT_TRUE(r) << r.err().Text();
      if (!r) break;
      for (const auto& x : r->NotificationMessage.NotificationData) {
        ua::DataChangeNotification dc;
        EXPECT_TRUE(ua::DecodeBody(x, dc));
        for (const auto& m : dc.MonitoredItems) {
          const auto* d = std::get_if<double>(&m.Value.Value.Value());
          // Anything but a Double is stored as NAN, which equals nothing, so a wrong type makes
          // the comparison of the maps fail.
          got[m.ClientHandle] = d && m.Value.Value.Type == ua::VariantType::Double ? *d : NAN;
        }
      }
    }
    return got;
  };
  auto all = [&](double v) {
    std::map<uint32_t, double> want;
    for (size_t i = 0; i < spellings.size(); ++i) want[uint32_t(i + 1)] = v;
    return want;
  };
  EXPECT_EQ(next(), all(42.0));
  // The first tick counted everything; the next changes only what changed.
  for (double v : {43.0, 44.0}) {
    // The loop must be asleep on the manual clock before time is moved. Otherwise the advance
    // could pass before the loop starts to wait, and the change would not be noticed.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    p.live->Set(11, "Press", "speed", decode::Value(int64_t(v)), "good", int64_t(v) * 1000);
    clock.Advance(500ms);
    EXPECT_EQ(next(), all(v));
  }
  // Cancelling the context makes Run return, and the join has to follow before the clock and the
  // plant go out of scope. Run is expected to leave the server stopped without a call to Close.
  stop();
  loop.join();
  EXPECT_FALSE(p.srv->Info().running);
}

TEST(UAServer, ChangeLoopAndTheHeldBackList) {
  // The server is not started here, so port 1 is never bound; Changes() is called directly in
  // place of the loop.
  Plant p({"127.0.0.1", 1, "none", ""});
  p.live->Set(11, "Press", "speed", decode::Value(int64_t(1)), "good", 1);
  p.live->Set(12, "Press", "alarm", decode::Value(true), "good", 1);
  EXPECT_EQ(p.srv->Changes().size(), 2u);  // the first tick counts every value
  EXPECT_TRUE(p.srv->Changes().empty());
  // Both 1s would reach a client as Double 1.0, yet the change of kind counts as a change. For the
  // alarm a new quality with the same value is enough.
  p.live->Set(11, "Press", "speed", decode::Value(uint64_t(1)), "good", 2);  // type differs
  p.live->Set(12, "Press", "alarm", decode::Value(true), "stale", 2);
  EXPECT_EQ(p.srv->Changes(), (std::vector<std::string>{"Press.speed", "Press.alarm"}));

  ChangeQueue q;
  q.Offer({"a", "b"});
  q.Offer({"b", "c"});  // the slot is full: held
  auto first = q.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "b"}));
  // The held {"b", "c"} and the new {"c", "d"} become one batch with "c" in it once. A slow taker
  // therefore gets a longer list but misses no path.
  q.Offer({"c", "d"});  // merged without duplicates
  auto second = q.Take();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<std::string>{"b", "c", "d"}));
  // After an empty offer and Close, Take must return nothing: neither an empty batch nor a wait
  // for a further one.
  q.Offer({});
  q.Close();
  EXPECT_FALSE(q.Take());
}

}  // namespace
}  // namespace kel::uaserver
