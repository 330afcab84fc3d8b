// The server role against the stack's own client on loopback: discovery, sessions,
// namespace 0, a small namespace, the limits, replaced handlers, and a Basic256Sha256
// SignAndEncrypt channel with a certificate the server refuses until it trusts it.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/platform/netx/netx.hpp"
#include "internal/platform/opcua/certs.hpp"
#include "internal/platform/opcua/client.hpp"
#include "internal/platform/opcua/ns0.hpp"
#include "internal/platform/opcua/server.hpp"
#include "internal/platform/opcua/session.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::platform::opcua {
namespace {

using namespace std::chrono_literals;

// One variable "ns=1;s=V" (Int32 7) under a folder "ns=1;s=F" organised from Objects.
class TestNs final : public Namespace {
 public:
  std::string Name() const override { return "urn:test"; }
  // The fixture adds this namespace first, so id_ becomes 1 and the ids below match the "ns=1" ids
  // the tests send.
  void SetID(uint16_t id) override { id_ = id; }
  DataValue Attribute(const NodeId& id, uint32_t a) override {
    DataValue v;
    v.HasStatus = true;
    // Three outcomes: the Value of V reads 7, another attribute of V gives BadAttributeIdInvalid,
    // and another node gives BadNodeIdUnknown whatever the attribute. The tests use them to tell a
    // wrong attribute from a wrong node.
    if (id != StringId(id_, "V") || a != attr::Value) {
      v.Status =
          id == StringId(id_, "V") ? status::BadAttributeIdInvalid : status::BadNodeIdUnknown;
      return v;
    }
    v.HasValue = true;
    v.Value = Variant::Of(VariantType::Int32, int32_t(7));
    v.HasSourceTimestamp = v.HasServerTimestamp = true;
    v.SourceTimestamp = v.ServerTimestamp = NowTicks();
    return v;
  }
  // Returns all 25 references whatever page size the client asked for, so any paging a test sees
  // was done by the server. Only the folder F can be browsed.
  BrowseResult Browse(const BrowseDescription& d) override {
    BrowseResult r;
    if (d.NodeId != StringId(id_, "F")) {
      r.StatusCode = status::BadNodeIdUnknown;
      return r;
    }
    for (int i = 0; i < 25; ++i) {
      ReferenceDescription ref;
      ref.ReferenceTypeId = Numeric(47);
      ref.NodeId.Id = StringId(id_, "V" + std::to_string(i));
      ref.BrowseName = {id_, "V" + std::to_string(i)};
      ref.NodeClass = 2;
      r.References.push_back(ref);
    }
    return r;
  }
  // Refuses each write with a fixed status, which lets the write test see that the answer of the
  // namespace reaches the client.
  uint32_t SetAttribute(const NodeId&, uint32_t, const DataValue&) override {
    return status::BadNotWritable;
  }
  uint16_t id_ = 0;
};

ReadValueId rv(NodeId id, uint32_t a = attr::Value) {
  ReadValueId r;
  r.NodeId = std::move(id);
  r.AttributeId = a;
  return r;
}

// Owns the server: when the fixture goes out of scope at the end of a test, the destructor closes
// it and joins its threads. Locals that handlers capture by reference must therefore be declared
// before the fixture.
struct Fixture {
  std::unique_ptr<Server> srv;
  std::string url;
};

// Overwrites Host and Port, so a test cannot choose its own here; port 0 lets servers run side by
// side without colliding.
Fixture start(ServerConfig cfg, const std::function<void(Server&)>& before = {}) {
  cfg.Host = "127.0.0.1";
  cfg.Port = 0;
  auto s = Server::New(std::move(cfg));
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a Fixture.
  EXPECT_TRUE(s) << s.err().Text();
  auto ns = std::make_shared<TestNs>();
  (*s)->AddNamespace(ns);
  // Links the folder below Objects by hand: the server knows of a namespace's nodes only through
  // such references. The "F" used here must match the one TestNs::Browse answers for.
  ReferenceDescription ref;
  ref.ReferenceTypeId = Numeric(35);
  ref.NodeId.Id = StringId(1, "F");
  ref.BrowseName = {1, "F"};
  ref.DisplayName = {"", "F"};
  ref.NodeClass = 1;
  ref.TypeDefinition.Id = Numeric(61);
  (*s)->AddReference(Numeric(85), ref);
  // Runs between New and Start, the only time at which handlers may be replaced.
  if (before) before(**s);
  // An Err is true when it holds an error, so EXPECT_FALSE means that the start succeeded.
  EXPECT_FALSE((*s)->Start(core::Context::Background()));
  Fixture f{std::move(*s), ""};
  // The URL is taken after Start, because only then is the port chosen by the system known.
  f.url = f.srv->EndpointUrl();
  return f;
}

// Builds the three layers in order: TCP connection, secure channel, session. Each takes ownership
// of the one below, and the first failure is returned as it is, so tests can look at its status.
Result<std::unique_ptr<Session>> connect(const std::string& url, ChannelConfig cc = {}) {
  auto ctx = core::Context::Background();
  auto conn = platform::netx::DialTCP(ctx, url.substr(std::string("opc.tcp://").size()), 2s);
  if (!conn) return conn.err();
  cc.EndpointUrl = url;
  auto ch = Channel::Open(ctx, std::move(*conn), std::move(cc));
  if (!ch) return ch.err();
  SessionConfig sc;
  sc.EndpointUrl = url;
  return Session::Create(ctx, std::move(*ch), sc);
}

// Gives 0 for an error that carries no service status, such as a failed dial, so a comparison with
// an expected Bad status fails instead of passing by accident.
uint32_t statusOf(const kel::Err& e) {
  const auto* s = As<StatusError>(e);
  return s ? s->Status : 0;
}

// Runs through one session on an unsecured server; later parts rely on the session opened at the
// start.
TEST(Server, DiscoveryReadBrowseAndWrite) {
  Fixture f = start({});
  auto ctx = core::Context::Background();
  auto eps = GetEndpoints(ctx, f.url, 2s);
  ASSERT_TRUE(eps) << eps.err().Text();
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ((*eps)[0].EndpointUrl, f.url);
  EXPECT_EQ((*eps)[0].SecurityMode, 1u);
  // No certificate is configured, so the server falls back to its built-in application URI.
  EXPECT_EQ((*eps)[0].Server.ApplicationUri, "urn:tolvane:server");

  auto se = connect(f.url);
  ASSERT_TRUE(se) << se.err().Text();
  // Session::Create has to activate the session as well, because SessionOf is false for one that
  // was only created.
  EXPECT_TRUE(f.srv->SessionOf((*se)->AuthenticationToken()));

  ReadRequest rr;
  // Good and bad nodes are mixed on purpose: results come back in request order, each with its own
  // status, and one unknown node must not fail the others. Namespace 7 was never added.
  rr.NodesToRead = {rv(Numeric(2259)), rv(StringId(1, "V")), rv(StringId(1, "nope")),
                    rv(Numeric(2255)), rv(StringId(7, "V")), rv(StringId(1, "V"), attr::DataType)};
  auto read = (*se)->Send<ReadResponse>(ctx, rr);
  ASSERT_TRUE(read) << read.err().Text();
  ASSERT_EQ(read->Results.size(), 6u);
  EXPECT_EQ(read->Results[0].Value, Variant::Of(VariantType::Int32, int32_t(0)));
  EXPECT_EQ(read->Results[1].Value, Variant::Of(VariantType::Int32, int32_t(7)));
  EXPECT_EQ(read->Results[2].Status, status::BadNodeIdUnknown);
  // The namespace array holds namespace 0 at index 0 and the added one at index 1, the index
  // AddNamespace returned.
  ASSERT_EQ(read->Results[3].Value.Values.size(), 2u);
  EXPECT_EQ(std::get<std::string>(read->Results[3].Value.Values[1]), "urn:test");
  EXPECT_EQ(read->Results[4].Status, status::BadNodeIdUnknown);
  EXPECT_EQ(read->Results[5].Status, status::BadAttributeIdInvalid);

  // Objects: Server and the folder; Variable-only mask leaves none of them.
  BrowseRequest br;
  // The same node three times: forward, forward with a class mask for variables only, and inverse.
  br.NodesToBrowse = {{Numeric(85), 0, Numeric(33), true, 0, 0x3F},
                      {Numeric(85), 0, Numeric(33), true, 2, 0x3F},
                      {Numeric(85), 1, Numeric(33), true, 0, 0x3F}};
  auto b = (*se)->Send<BrowseResponse>(ctx, br);
  ASSERT_TRUE(b) << b.err().Text();
  ASSERT_EQ(b->Results.size(), 3u);
  std::vector<std::string> names;
  for (const auto& r : b->Results[0].References) names.push_back(r.BrowseName.Name);
  // The order counts: the reference namespace 0 has itself comes first, then the one added with
  // AddReference.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "F"}));
  EXPECT_TRUE(b->Results[1].References.empty());
  ASSERT_EQ(b->Results[2].References.size(), 1u);  // Root organizes Objects
  EXPECT_EQ(b->Results[2].References[0].NodeId.Id, Numeric(84));

  // Continuation points: 25 references in pages of 10.
  BrowseRequest paged;
  paged.RequestedMaxReferencesPerNode = 10;
  paged.NodesToBrowse = {{StringId(1, "F"), 0, Numeric(33), true, 0, 0x3F}};
  auto p1 = (*se)->Send<BrowseResponse>(ctx, paged);
  ASSERT_TRUE(p1) << p1.err().Text();
  ASSERT_EQ(p1->Results[0].References.size(), 10u);
  std::string cp = p1->Results[0].ContinuationPoint;
  ASSERT_FALSE(cp.empty());
  size_t total = 10;
  // The pages hold 10, 10 and 5 references, so two BrowseNext calls are enough; the limit of five
  // rounds keeps a continuation point that never ends from hanging the test.
  for (int i = 0; i < 5 && !cp.empty(); ++i) {
    BrowseNextRequest nx;
    nx.ContinuationPoints = {cp};
    auto n = (*se)->Send<BrowseNextResponse>(ctx, nx);
    ASSERT_TRUE(n) << n.err().Text();
    total += n->Results[0].References.size();
    cp = n->Results[0].ContinuationPoint;
  }
  EXPECT_EQ(total, 25u);
  EXPECT_TRUE(cp.empty());

  WriteRequest wr;
  // One write goes to the test namespace and one to namespace 0; both must be refused, each in its
  // own result.
  wr.NodesToWrite.resize(2);
  wr.NodesToWrite[0].NodeId = StringId(1, "V");
  wr.NodesToWrite[1].NodeId = Numeric(2259);
  auto w = (*se)->Send<WriteResponse>(ctx, wr);
  ASSERT_TRUE(w) << w.err().Text();
  EXPECT_EQ(w->Results, (std::vector<uint32_t>{status::BadNotWritable, status::BadNotWritable}));

  // Limits and refusals.
  ReadRequest many;
  // With 10,001 nodes, one over the limit, the whole service fails with a fault instead of giving
  // a status per node.
  many.NodesToRead.resize(kMaxNodesPerRequest + 1);
  EXPECT_EQ(statusOf((*se)->Send<ReadResponse>(ctx, many).err()), status::BadTooManyOperations);
  // The response type is only there to satisfy the template; a fault is expected, so no
  // ReadResponse is ever decoded.
  AddNodesRequest add;
  EXPECT_EQ(statusOf((*se)->Send<ReadResponse>(ctx, add).err()), status::BadUserAccessDenied);

  EXPECT_FALSE((*se)->Close(ctx));
}

// "HasComponent>2256" for a forward reference, "HasSubtype<26" for an inverse one.
std::vector<std::string> refsOf(const BrowseResult& r) {
  // A reference type that is not in this table is printed as its node id, so an unexpected one
  // shows up in the failure message.
  static const std::map<uint32_t, std::string> names = {
      {ns0::Organizes, "Organizes"},
      {ns0::HasTypeDefinition, "HasTypeDefinition"},
      {ns0::HasSubtype, "HasSubtype"},
      {ns0::HasProperty, "HasProperty"},
      {ns0::HasComponent, "HasComponent"}};
  std::vector<std::string> out;
  for (const auto& ref : r.References) {
    auto it = names.find(ref.ReferenceTypeId.Numeric);
    out.push_back((it == names.end() ? ref.ReferenceTypeId.ToString() : it->second) +
                  (ref.IsForward ? ">" : "<") + ref.NodeId.Id.ToString());
  }
  return out;
}

// Namespace 0 holds what it names: the Server object and its status name their types,
// the types are nodes with their standard attributes, linked from their supertypes.
TEST(Server, Namespace0ObjectsNameTheirTypesAndTheTypesAreNodes) {
  Fixture f = start({});
  auto ctx = core::Context::Background();
  auto se = connect(f.url);
  ASSERT_TRUE(se) << se.err().Text();

  // Direction 0 is forward and 1 inverse; an empty filter lets every reference type through. The
  // wanted strings are compared as a vector, so the order of the references is checked too.
  struct BrowseCase {
    uint32_t node, direction;
    NodeId filter;
    std::vector<std::string> want;
  };
  // The first two cases differ only in the filter: HierarchicalReferences with subtypes keeps the
  // two properties and the component of Server but drops its HasTypeDefinition, which is not
  // hierarchical.
  const std::vector<BrowseCase> browses = {
      {ns0::Server,
       0,
       {},
       {"HasProperty>i=2254", "HasProperty>i=2255", "HasComponent>i=2256",
        "HasTypeDefinition>i=2004"}},
      {ns0::Server,
       0,
       Numeric(ns0::HierarchicalReferences),
       {"HasProperty>i=2254", "HasProperty>i=2255", "HasComponent>i=2256"}},
      {ns0::ServerStatus,
       0,
       {},
       {"HasComponent>i=2257", "HasComponent>i=2258", "HasComponent>i=2259", "HasComponent>i=2260",
        "HasTypeDefinition>i=2138"}},
      {ns0::ServerArray, 0, Numeric(ns0::HasTypeDefinition), {"HasTypeDefinition>i=68"}},
      {ns0::ServerBuildInfo, 0, Numeric(ns0::HasTypeDefinition), {"HasTypeDefinition>i=3051"}},
      {ns0::TypesFolder,
       0,
       Numeric(ns0::Organizes),
       {"Organizes>i=88", "Organizes>i=89", "Organizes>i=90", "Organizes>i=91"}},
      {ns0::BaseDataVariableType, 0, {}, {"HasSubtype>i=2138", "HasSubtype>i=3051"}},
      {ns0::ServerType, 1, {}, {"HasSubtype<i=58", "HasTypeDefinition<i=2253"}},
      {ns0::Double, 1, {}, {"HasSubtype<i=26"}},
      {ns0::ServerState, 1, {}, {"HasSubtype<i=29"}},
      {ns0::ServerStatusDataType, 1, {}, {"HasSubtype<i=22"}},
      {ns0::HasProperty, 1, {}, {"HasSubtype<i=44"}},
  };
  // All cases travel in one request, and result i belongs to case i.
  BrowseRequest br;
  for (const BrowseCase& c : browses)
    br.NodesToBrowse.push_back({Numeric(c.node), c.direction, c.filter, true, 0, 0x3F});
  auto b = (*se)->Send<BrowseResponse>(ctx, br);
  ASSERT_TRUE(b) << b.err().Text();
  ASSERT_EQ(b->Results.size(), browses.size());
  for (size_t i = 0; i < browses.size(); ++i)
    EXPECT_EQ(refsOf(b->Results[i]), browses[i].want) << "node i=" << browses[i].node;
  // A type reference carries what a client shows of it.
  const ReferenceDescription& type = b->Results[0].References.back();
  // Result 0 is the Server object without a filter, whose last reference is its type definition;
  // the check of the whole list above makes back() dependable.
  EXPECT_EQ(type.BrowseName, (QualifiedName{0, "ServerType"}));
  EXPECT_EQ(type.DisplayName.Text, "ServerType");
  EXPECT_EQ(type.NodeClass, nodeclass::ObjectType);

  using VT = VariantType;
  // These helpers fix the variant type in which each attribute is expected, for instance Int32 for
  // a node class.
  auto i32 = [](int32_t v) { return Variant::Of(VT::Int32, v); };
  auto yes = [](bool v) { return Variant::Of(VT::Boolean, v); };
  auto qn = [](std::string n) { return Variant::Of(VT::QualifiedName, QualifiedName{0, n}); };
  auto id = [](uint32_t n) { return Variant::Of(VT::NodeId, Numeric(n)); };
  // A null want means that only the status is compared; a case with a value leaves the status at
  // Good.
  struct ReadCase {
    uint32_t node, attribute;
    Variant want;  // null: the status is wanted
    uint32_t status = status::Good;
  };
  // Covers the kinds of node with the attributes they have (node class 8 is an object type, 16 a
  // variable type, 64 a data type), then attributes a node does not have, and last a node that
  // does not exist.
  const std::vector<ReadCase> reads = {
      {ns0::ServerType, attr::NodeClass, i32(8)},
      {ns0::ServerType, attr::BrowseName, qn("ServerType")},
      {ns0::ServerType, attr::IsAbstract, yes(false)},
      {ns0::PropertyType, attr::NodeClass, i32(16)},
      {ns0::PropertyType, attr::DisplayName,
       Variant::Of(VT::LocalizedText, LocalizedText{"", "PropertyType"})},
      {ns0::PropertyType, attr::DataType, id(ns0::BaseDataType)},
      {ns0::BaseVariableType, attr::IsAbstract, yes(true)},
      {ns0::ServerStatusType, attr::DataType, id(ns0::ServerStatusDataType)},
      {ns0::BuildInfoType, attr::BrowseName, qn("BuildInfoType")},
      {ns0::Double, attr::NodeClass, i32(64)},
      {ns0::Double, attr::BrowseName, qn("Double")},
      {ns0::Double, attr::IsAbstract, yes(false)},
      {ns0::BaseDataType, attr::IsAbstract, yes(true)},
      {ns0::DateTime, attr::BrowseName, qn("DateTime")},
      {ns0::ServerState, attr::BrowseName, qn("ServerState")},
      {ns0::ServerStatusDataType, attr::NodeClass, i32(64)},
      {ns0::BuildInfo, attr::BrowseName, qn("BuildInfo")},
      {ns0::References, attr::Symmetric, yes(true)},
      {ns0::HasComponent, attr::Symmetric, yes(false)},
      {ns0::Aggregates, attr::IsAbstract, yes(true)},
      {ns0::HasComponent, attr::IsAbstract, yes(false)},
      {ns0::ServerStatus, attr::DataType, id(ns0::ServerStatusDataType)},
      {ns0::State, attr::DataType, id(ns0::ServerState)},
      {ns0::CurrentTime, attr::MinimumSamplingInterval, Variant::Of(VT::Double, 0.0)},
      {ns0::CurrentTime, 11, {}, status::BadAttributeIdInvalid},  // ContainsNoLoops: views only
      {ns0::Double, attr::DataType, {}, status::BadAttributeIdInvalid},
      {ns0::Server, attr::IsAbstract, {}, status::BadAttributeIdInvalid},
      {9999, attr::NodeClass, {}, status::BadNodeIdUnknown},
  };
  ReadRequest rr;
  for (const ReadCase& c : reads) rr.NodesToRead.push_back(rv(Numeric(c.node), c.attribute));
  auto r = (*se)->Send<ReadResponse>(ctx, rr);
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->Results.size(), reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    const ReadCase& c = reads[i];
    EXPECT_EQ(r->Results[i].Status, c.status) << "i=" << c.node << " attribute " << c.attribute;
    // The status is compared for every case; the value only where one is expected, since a refused
    // read has none to check.
    if (!c.want.IsNull())
      EXPECT_EQ(r->Results[i].Value, c.want) << "i=" << c.node << " attribute " << c.attribute;
  }
}

// Needs no server: both functions work on the fixed content of namespace 0.
TEST(Server, ReferencesToNamespace0AndTheSubtypeTree) {
  auto folder = Ns0Reference(ns0::HasTypeDefinition, ns0::FolderType);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->ReferenceTypeId, Numeric(ns0::HasTypeDefinition));
  EXPECT_TRUE(folder->IsForward);
  EXPECT_EQ(folder->NodeId.Id, Numeric(ns0::FolderType));
  EXPECT_EQ(folder->BrowseName, (QualifiedName{0, "FolderType"}));
  EXPECT_EQ(folder->NodeClass, nodeclass::ObjectType);
  EXPECT_TRUE(folder->TypeDefinition.Id.IsNull());               // types have none
  EXPECT_FALSE(Ns0Reference(ns0::HasTypeDefinition, 9999));      // no such node
  EXPECT_FALSE(Ns0Reference(ns0::FolderType, ns0::FolderType));  // not a reference type

  struct Case {
    uint32_t type, filter;
    bool subtypes, want;
  };
  // HasProperty lies under Aggregates, so it passes that filter with subtypes and fails without
  // them. HasComponent passes its own filter even without subtypes, because an exact match needs
  // none. Organizes is hierarchical but not below HasChild.
  const Case cases[] = {
      {ns0::HasProperty, ns0::References, true, true},
      {ns0::HasProperty, ns0::HierarchicalReferences, true, true},
      {ns0::HasProperty, ns0::Aggregates, true, true},
      {ns0::HasProperty, ns0::Aggregates, false, false},
      {ns0::HasSubtype, ns0::HasChild, true, true},
      {ns0::Organizes, ns0::HasChild, true, false},
      {ns0::HasTypeDefinition, ns0::HierarchicalReferences, true, false},
      {ns0::HasTypeDefinition, ns0::NonHierarchicalReferences, true, true},
      {ns0::HasComponent, ns0::HasComponent, false, true},
  };
  for (const Case& c : cases) {
    BrowseDescription d;
    d.ReferenceTypeId = Numeric(c.filter);
    d.IncludeSubtypes = c.subtypes;
    EXPECT_EQ(ReferenceTypeMatches(d, Numeric(c.type)), c.want)
        << "i=" << c.type << " under i=" << c.filter;
  }
}

// Checks two things on one server: a replaced handler is used in place of the built-in one, and a
// request on a channel without a session is refused.
TEST(Server, HandlersReplaceTheBuiltInOnesAndSessionsAreChecked) {
  // Atomic because the handler runs on a server thread, and declared before the fixture so that it
  // outlives the server that refers to it.
  std::atomic<int> calls{0};
  Fixture f = start({}, [&](Server& s) {
    s.SetHandler(id::WriteRequest,
                 [&](const RequestInfo& info, std::string_view body) -> Result<std::string> {
                   // The body begins with the type id, and MessageType reads it off; anything
                   // decoded from the same reader would start at the request header.
                   Reader r(body);
                   EXPECT_EQ(MessageType(r), id::WriteRequest);
                   EXPECT_EQ(info.PeerAddress, "127.0.0.1");
                   ++calls;
                   // A StatusError returned by a handler fails the service, and the client gets
                   // the same status back in a fault.
                   return NewStatusError(status::BadUserAccessDenied, "no");
                 });
  });
  EXPECT_TRUE(f.srv->HasHandler(id::WriteRequest));
  auto ctx = core::Context::Background();
  auto se = connect(f.url);
  ASSERT_TRUE(se) << se.err().Text();
  WriteRequest wr;
  wr.NodesToWrite.resize(1);
  EXPECT_EQ(statusOf((*se)->Send<WriteResponse>(ctx, wr).err()), status::BadUserAccessDenied);
  // Exactly one call: the client did not repeat the refused request.
  EXPECT_EQ(calls, 1);

  // A request without a session is refused.
  auto conn = platform::netx::DialTCP(ctx, f.url.substr(10), 2s);
  ASSERT_TRUE(conn);
  // Stops at the open channel and creates no session, so the read below carries no authentication
  // token.
  ChannelConfig cc;
  cc.EndpointUrl = f.url;
  auto ch = Channel::Open(ctx, std::move(*conn), cc);
  ASSERT_TRUE(ch);
  ReadRequest rr;
  rr.NodesToRead = {rv(Numeric(2259))};
  // Call works on raw message bodies, so a fault counts as a successful exchange here and has to
  // be recognised and decoded by hand.
  auto body = (*ch)->Call(ctx, EncodeMessage(rr), 2s);
  ASSERT_TRUE(body);
  Reader r(*body);
  // The type must be read before Decode, which expects the reader to stand just behind the type
  // id.
  ASSERT_EQ(MessageType(r), id::ServiceFault);
  ServiceFault fault;
  Decode(r, fault);
  EXPECT_EQ(fault.Header.ServiceResult, status::BadSessionIdInvalid);
}

// The same client tries three ways in: without security, with a certificate not yet trusted, and
// with the same certificate once it is trusted.
TEST(Server, SecureChannelWithATrustedCertificateOnly) {
  CertSpec spec;
  // One spec serves both certificates; only the name and the URI change between the calls, and
  // each call makes its own key and certificate.
  spec.CommonName = "server";
  spec.Uri = "urn:test:server";
  auto serverCert = MakeSelfSigned(spec);
  ASSERT_TRUE(serverCert);
  spec.CommonName = "client";
  spec.Uri = "urn:test:client";
  auto clientCert = MakeSelfSigned(spec);
  ASSERT_TRUE(clientCert);

  const Policy* p = PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  ServerConfig cfg;
  // The only endpoint uses mode 3, sign and encrypt, so a session over None has no endpoint to
  // match. Leaving out the key or certificate would make Server::New fail.
  cfg.Endpoints = {{p, 3}};
  cfg.Certificate = serverCert->Der;
  cfg.PrivateKey = serverCert->PrivateKey;
  // Written by the test while server threads read it, hence atomic. It stands before the fixture
  // because the callback holds a reference to it.
  std::atomic<bool> trusted{false};
  cfg.TrustClient = [&](const Certificate&) {
    return trusted ? status::Good : status::BadSecurityChecksFailed;
  };
  Fixture f = start(std::move(cfg));
  auto ctx = core::Context::Background();
  // Discovery over None works; a session over None does not.
  auto eps = GetEndpoints(ctx, f.url, 2s);
  ASSERT_TRUE(eps) << eps.err().Text();
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ((*eps)[0].SecurityMode, 3u);
  EXPECT_EQ((*eps)[0].ServerCertificate, serverCert->Der);
  auto plain = connect(f.url);
  ASSERT_FALSE(plain);
  EXPECT_EQ(statusOf(plain.err()), status::BadSecurityPolicyRejected);

  ChannelConfig cc;
  cc.SecurityPolicy = p;
  cc.Mode = 3;
  cc.ServerCertificate = serverCert->Der;
  cc.ClientCertificate = clientCert->Der;
  cc.ClientKey = clientCert->PrivateKey;
  // connect takes the configuration by value, so cc is unchanged and serves again for the second
  // attempt.
  auto refused = connect(f.url, cc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.err()), status::BadSecurityChecksFailed);

  // The server asks TrustClient again for the new channel, so the change takes effect without a
  // restart.
  trusted = true;
  auto se = connect(f.url, cc);
  ASSERT_TRUE(se) << se.err().Text();
  ReadRequest rr;
  rr.NodesToRead = {rv(StringId(1, "V"))};
  // A response over several encrypted chunks.
  for (int i = 0; i < 3000; ++i) rr.NodesToRead.push_back(rv(StringId(1, "V")));
  auto read = (*se)->Send<ReadResponse>(ctx, rr);
  ASSERT_TRUE(read) << read.err().Text();
  // One item plus 3,000 more, well below the limit of 10,000 nodes; checking the last value shows
  // that the chunks were put together completely and in order.
  ASSERT_EQ(read->Results.size(), 3001u);
  EXPECT_EQ(read->Results[3000].Value, Variant::Of(VariantType::Int32, int32_t(7)));
  EXPECT_FALSE((*se)->Close(ctx));
}

// Uses EXPECT because the function returns a value; if decoding fails the test is marked as failed
// and goes on with whatever was decoded.
template <class T>
T decoded(const ExtensionObject& x) {
  T out;
  EXPECT_TRUE(DecodeBody(x, out));
  return out;
}

// Follows one subscription through its life: first value, republish, acknowledgement, keep-alive
// and expiry. The steps depend on each other and on the sequence number of the first notification.
TEST(Server, SubscriptionsPublishChangesKeepAlivesAndExpire) {
  Fixture f = start({});
  auto ctx = core::Context::Background();
  auto se = connect(f.url);
  ASSERT_TRUE(se) << se.err().Text();
  // Without a subscription a Publish must fail at once instead of waiting in the queue for a
  // notification that cannot come.
  EXPECT_EQ(statusOf((*se)->Send<PublishResponse>(ctx, PublishRequest{}).err()),
            status::BadNoSubscription);

  CreateSubscriptionRequest cs;
  // A keep-alive is due after 2 quiet cycles and the subscription ends after 6 without a Publish.
  // OPC UA wants the lifetime to be at least three times the keep-alive count; 6 is exactly that,
  // so it comes back unrevised.
  cs.RequestedPublishingInterval = 50;
  cs.RequestedMaxKeepAliveCount = 2;
  cs.RequestedLifetimeCount = 6;
  auto sub = (*se)->Send<CreateSubscriptionResponse>(ctx, cs);
  ASSERT_TRUE(sub) << sub.err().Text();
  EXPECT_EQ(sub->RevisedLifetimeCount, 6u);
  CreateMonitoredItemsRequest cm;
  cm.SubscriptionId = sub->SubscriptionId;
  cm.TimestampsToReturn = 2;
  // One valid item, one with an attribute the node does not have, one in a namespace that does not
  // exist. The two bad ones fail alone and the first is still created.
  cm.ItemsToCreate.resize(3);
  cm.ItemsToCreate[0].ItemToMonitor = rv(StringId(1, "V"));
  cm.ItemsToCreate[0].RequestedParameters.ClientHandle = 11;
  cm.ItemsToCreate[0].RequestedParameters.QueueSize = 1000;
  cm.ItemsToCreate[1].ItemToMonitor = rv(StringId(1, "V"), attr::DataType);
  cm.ItemsToCreate[2].ItemToMonitor = rv(StringId(9, "V"));
  auto items = (*se)->Send<CreateMonitoredItemsResponse>(ctx, cm);
  ASSERT_TRUE(items) << items.err().Text();
  ASSERT_EQ(items->Results.size(), 3u);
  EXPECT_EQ(items->Results[0].StatusCode, status::Good);
  EXPECT_EQ(items->Results[0].RevisedSamplingInterval, 100.0);  // 0 asks for 100 ms
  // 1,000 were asked for, so the server cuts the queue to 100 and reports it instead of refusing
  // the item.
  EXPECT_EQ(items->Results[0].RevisedQueueSize, 100u);
  EXPECT_EQ(items->Results[1].StatusCode, status::BadAttributeIdInvalid);
  EXPECT_EQ(items->Results[2].StatusCode, status::BadNodeIdUnknown);

  // The current value at once, then only keep-alives: the value does not change.
  auto first = (*se)->Send<PublishResponse>(ctx, PublishRequest{});
  ASSERT_TRUE(first) << first.err().Text();
  ASSERT_EQ(first->NotificationMessage.NotificationData.size(), 1u);
  auto dc = decoded<DataChangeNotification>(first->NotificationMessage.NotificationData[0]);
  // Only the one item that was created can report; the handle ties the value to the client's own
  // number for it.
  ASSERT_EQ(dc.MonitoredItems.size(), 1u);
  EXPECT_EQ(dc.MonitoredItems[0].ClientHandle, 11u);
  EXPECT_EQ(dc.MonitoredItems[0].Value.Value, Variant::Of(VariantType::Int32, int32_t(7)));
  const uint32_t seq = first->NotificationMessage.SequenceNumber;
  // An unacknowledged notification stays available, and that is what makes the Republish below
  // possible.
  EXPECT_EQ(first->AvailableSequenceNumbers, std::vector<uint32_t>{seq});

  RepublishRequest rp;
  rp.SubscriptionId = sub->SubscriptionId;
  rp.RetransmitSequenceNumber = seq;
  auto again = (*se)->Send<RepublishResponse>(ctx, rp);
  ASSERT_TRUE(again) << again.err().Text();
  EXPECT_EQ(again->NotificationMessage.SequenceNumber, seq);

  PublishRequest ack;
  // The first entry acknowledges the real notification, the second a number that was never sent.
  // The results come in the same order, so Good is followed by an error.
  ack.SubscriptionAcknowledgements = {{sub->SubscriptionId, seq}, {sub->SubscriptionId, seq + 50}};
  auto keep = (*se)->Send<PublishResponse>(ctx, ack);
  ASSERT_TRUE(keep) << keep.err().Text();
  EXPECT_TRUE(keep->NotificationMessage.NotificationData.empty());
  // A keep-alive carries the number the next real notification will have.
  EXPECT_EQ(keep->NotificationMessage.SequenceNumber, seq + 1);
  EXPECT_EQ(keep->Results, (std::vector<uint32_t>{status::Good, 0x807A0000}));
  EXPECT_TRUE(keep->AvailableSequenceNumbers.empty());
  // The acknowledgement released the stored message, so the Republish that worked before now
  // fails.
  EXPECT_EQ(statusOf((*se)->Send<RepublishResponse>(ctx, rp).err()),
            status::BadMessageNotAvailable);

  // Nothing asks for six cycles: the subscription expires, and the next Publish
  // learns it from a status change.
  for (int i = 0; i < 500 && f.srv->Subscriptions() > 0; ++i) std::this_thread::sleep_for(10ms);
  // Expiry is watched through the server object for up to 5 s (500 waits of 10 ms); a Publish
  // would itself count as a sign of life and keep the subscription going.
  ASSERT_EQ(f.srv->Subscriptions(), 0u);
  // The subscription is already gone, yet its status change waited for this Publish. It is
  // delivered once: the next Publish finds neither subscription nor message.
  auto gone = (*se)->Send<PublishResponse>(ctx, PublishRequest{});
  ASSERT_TRUE(gone) << gone.err().Text();
  ASSERT_EQ(gone->NotificationMessage.NotificationData.size(), 1u);
  EXPECT_EQ(decoded<StatusChangeNotification>(gone->NotificationMessage.NotificationData[0]).Status,
            status::BadTimeout);
  EXPECT_EQ(statusOf((*se)->Send<PublishResponse>(ctx, PublishRequest{}).err()),
            status::BadNoSubscription);
  EXPECT_FALSE((*se)->Close(ctx));
}

// A client that asks for a session time-out of its own.
Result<std::unique_ptr<Session>> connectFor(const std::string& url, double timeoutMs) {
  auto ctx = core::Context::Background();
  auto conn = platform::netx::DialTCP(ctx, url.substr(std::string("opc.tcp://").size()), 2s);
  if (!conn) return conn.err();
  ChannelConfig cc;
  cc.EndpointUrl = url;
  auto ch = Channel::Open(ctx, std::move(*conn), std::move(cc));
  if (!ch) return ch.err();
  SessionConfig sc;
  sc.EndpointUrl = url;
  // The time-out is the only difference from connect: the session tests need one far longer or
  // shorter than their own run.
  sc.SessionTimeoutMs = timeoutMs;
  return Session::Create(ctx, std::move(*ch), sc);
}

// ActivateSession of an earlier session on a new channel: the service result. The
// channel is handed back through kept, so that the session stays on an open channel.
uint32_t reactivate(const std::string& url, const NodeId& token,
                    std::unique_ptr<Channel>* kept = nullptr) {
  auto ctx = core::Context::Background();
  auto conn = platform::netx::DialTCP(ctx, url.substr(std::string("opc.tcp://").size()), 2s);
  // Failures on the client's side give the plain Bad, which differs from every status the callers
  // expect, so they cannot pass for the server's answer.
  if (!conn) return status::Bad;
  ChannelConfig cc;
  cc.EndpointUrl = url;
  auto ch = Channel::Open(ctx, std::move(*conn), std::move(cc));
  if (!ch) return status::Bad;
  ActivateSessionRequest ar;
  // The token is set by hand, since this channel belongs to no Session object that would fill it
  // in.
  ar.Header.AuthenticationToken = token;
  ar.Header.Timestamp = NowTicks();
  ar.UserIdentityToken = EncodeBody(AnonymousIdentityToken{"anonymous"});
  auto body = (*ch)->Call(ctx, EncodeMessage(ar), 2s);
  if (!body) return status::Bad;
  // The type id is read and ignored: a normal response and a fault both begin with a
  // ResponseHeader, which holds all that is needed.
  Reader r(*body);
  MessageType(r);
  ResponseHeader h;
  Decode(r, h);
  // Without kept the channel closes on return, and a session just reactivated would be orphaned
  // again.
  if (kept) *kept = std::move(*ch);
  return h.ServiceResult;
}

TEST(Server, AbandonedSessionsGiveWayToNewClients) {
  Fixture f = start({});
  auto ctx = core::Context::Background();
  // A client fills every session slot for an hour and leaves without CloseSession.
  std::vector<NodeId> abandoned;
  // Each client object dies at the end of its round, which closes the channel but not the session.
  // After 100 rounds all slots are held by orphans.
  for (size_t i = 0; i < kMaxSessions; ++i) {
    auto se = connectFor(f.url, 3600000);
    ASSERT_TRUE(se) << i << ": " << se.err().Text();
    // The hour is granted in full, so no session can time out during the test and free a slot by
    // itself.
    EXPECT_EQ((*se)->RevisedTimeoutMs(), 3600000.0);
    abandoned.push_back((*se)->AuthenticationToken());
  }
  // The next client gets in at once: the session idle longest gave way.
  auto a = connectFor(f.url, 60000);
  ASSERT_TRUE(a) << a.err().Text();
  // dropOrphan picks the orphan with the oldest use, here the very first session, so its token is
  // no longer known while the last one still is.
  EXPECT_EQ(reactivate(f.url, abandoned.front()), status::BadSessionIdInvalid);
  // The others still wait for their client to come back on a new channel.
  std::unique_ptr<Channel> back;
  EXPECT_EQ(reactivate(f.url, abandoned.back(), &back), status::Good);

  // Sessions whose channel is open are never dropped: once the rest of the slots go to
  // sessions on a's channel, a new client is refused until a leaves.
  for (size_t i = 2; i < kMaxSessions; ++i) {
    // Now a, the reactivated session and 98 orphans fill the 100 slots. The 98 rounds each push
    // out one orphan, and the new sessions belong to a's open channel.
    CreateSessionRequest cr;
    cr.RequestedSessionTimeout = 60000;
    auto more = (*a)->Send<CreateSessionResponse>(ctx, cr);
    ASSERT_TRUE(more) << i << ": " << more.err().Text();
  }
  auto b = connectFor(f.url, 60000);
  ASSERT_FALSE(b);
  // No orphan is left to give way, so the refusal shows that sessions on open channels are
  // protected.
  EXPECT_EQ(statusOf(b.err()), status::BadTooManySessions);
  // Destroying a closes its channel without CloseSession, so a's session and the 98 others become
  // orphans together.
  a->reset();
  for (int i = 0; i < 100 && !b; ++i) {  // the server learns of the closed channel soon
    b = connectFor(f.url, 60000);
    if (!b) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(b) << b.err().Text();
  EXPECT_FALSE((*b)->Close(ctx));
}

TEST(Server, SessionsWithoutAChannelLiveOnlyTheOrphanTimeout) {
  ServerConfig cfg;
  // Far below the one-hour time-out the sessions ask for, so a session that vanishes within
  // seconds can only have gone through the orphan limit.
  cfg.OrphanTimeout = 200ms;
  Fixture f = start(cfg);
  auto ctx = core::Context::Background();
  auto stays = connectFor(f.url, 3600000);
  ASSERT_TRUE(stays) << stays.err().Text();
  auto leaves = connectFor(f.url, 3600000);
  ASSERT_TRUE(leaves) << leaves.err().Text();
  // The token is copied before the reset, because the session object that knows it is destroyed
  // there.
  const NodeId token = (*leaves)->AuthenticationToken();
  leaves->reset();
  std::this_thread::sleep_for(2500ms);  // the sweep runs every second
  // 200 ms of orphan time plus up to a second until the next sweep fit well within the 2.5 s
  // waited.
  EXPECT_EQ(reactivate(f.url, token), status::BadSessionIdInvalid);
  // A session on an open channel keeps its own time-out.
  ReadRequest rr;
  rr.NodesToRead = {rv(StringId(1, "V"))};
  // This session lived through the same sweeps; only its open channel sets it apart from the one
  // that is gone.
  auto read = (*stays)->Send<ReadResponse>(ctx, rr);
  ASSERT_TRUE(read) << read.err().Text();
  EXPECT_FALSE((*stays)->Close(ctx));
}

TEST(Server, LoopbackOnlyAndPortInUse) {
  Fixture f = start({});
  ServerConfig cfg;
  // Takes the port the first server is listening on, so the second must fail to bind.
  cfg.Port = f.srv->Port();
  auto second = Server::New(cfg);
  // New opens no socket, so the conflict shows only in Start, whose error makes the next check
  // true.
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)->Start(core::Context::Background()));
  f.srv->Close();
  // The second Close must do nothing, and so must the one from the fixture's destructor.
  f.srv->Close();
}

}  // namespace
}  // namespace kel::platform::opcua
