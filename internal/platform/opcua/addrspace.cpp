// Namespace 0 as far as clients look into it: the folders, the Server object with its
// status, the two types the tag nodes point to and the reference types the browse
// filters need, with their subtype tree. One table of nodes.
#include <algorithm>

#include "internal/platform/opcua/srvinternal.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::platform::opcua::srv {

namespace {

enum : uint32_t { kObject = 1, kVariable = 2, kObjectType = 8, kVariableType = 16, kRefType = 32 };

struct Ref {
  uint32_t type, target;
};

struct Node {
  uint32_t id;
  uint32_t cls;
  std::string_view name;
  std::vector<Ref> refs;  // forward
  uint32_t typeDef = 0;
  uint32_t dataType = 0;  // variables
  int32_t valueRank = -1;
};

// Reference type ids.
constexpr uint32_t kReferences = 31, kNonHierarchical = 32, kHierarchical = 33, kHasChild = 34,
                   kOrganizes = 35, kHasTypeDefinition = 40, kAggregates = 44, kHasSubtype = 45,
                   kHasProperty = 46, kHasComponent = 47;

const std::vector<Node>& nodes() {
  static const std::vector<Node> table = {
      {84, kObject, "Root", {{kOrganizes, 85}, {kOrganizes, 86}, {kOrganizes, 87}}, 61},
      {85, kObject, "Objects", {{kOrganizes, 2253}}, 61},
      {86, kObject, "Types", {{kOrganizes, 88}, {kOrganizes, 89}, {kOrganizes, 91}}, 61},
      {87, kObject, "Views", {}, 61},
      {88, kObject, "ObjectTypes", {{kOrganizes, 58}}, 61},
      {89, kObject, "VariableTypes", {{kOrganizes, 62}}, 61},
      {91, kObject, "ReferenceTypes", {{kOrganizes, kReferences}}, 61},
      {58, kObjectType, "BaseObjectType", {{kHasSubtype, 61}}},
      {61, kObjectType, "FolderType", {}},
      {62, kVariableType, "BaseVariableType", {{kHasSubtype, 63}}},
      {63, kVariableType, "BaseDataVariableType", {}},
      {kReferences,
       kRefType,
       "References",
       {{kHasSubtype, kHierarchical}, {kHasSubtype, kNonHierarchical}}},
      {kHierarchical,
       kRefType,
       "HierarchicalReferences",
       {{kHasSubtype, kHasChild}, {kHasSubtype, kOrganizes}}},
      {kNonHierarchical,
       kRefType,
       "NonHierarchicalReferences",
       {{kHasSubtype, kHasTypeDefinition}}},
      {kHasChild, kRefType, "HasChild", {{kHasSubtype, kAggregates}, {kHasSubtype, kHasSubtype}}},
      {kOrganizes, kRefType, "Organizes", {}},
      {kHasTypeDefinition, kRefType, "HasTypeDefinition", {}},
      {kAggregates,
       kRefType,
       "Aggregates",
       {{kHasSubtype, kHasProperty}, {kHasSubtype, kHasComponent}}},
      {kHasSubtype, kRefType, "HasSubtype", {}},
      {kHasProperty, kRefType, "HasProperty", {}},
      {kHasComponent, kRefType, "HasComponent", {}},
      {2253,
       kObject,
       "Server",
       {{kHasProperty, 2254}, {kHasProperty, 2255}, {kHasComponent, 2256}},
       2004},
      {2254, kVariable, "ServerArray", {}, 68, 12, 1},
      {2255, kVariable, "NamespaceArray", {}, 68, 12, 1},
      {2256,
       kVariable,
       "ServerStatus",
       {{kHasComponent, 2257}, {kHasComponent, 2258}, {kHasComponent, 2259}, {kHasComponent, 2260}},
       2138,
       862},
      {2257, kVariable, "StartTime", {}, 63, 13},
      {2258, kVariable, "CurrentTime", {}, 63, 13},
      {2259, kVariable, "State", {}, 63, 852},
      {2260, kVariable, "BuildInfo", {}, 3051, 338},
  };
  return table;
}

const Node* find(const NodeId& id) {
  if (id.Namespace != 0 || id.IdKind != NodeId::Kind::Numeric) return nullptr;
  for (const Node& n : nodes())
    if (n.id == id.Numeric) return &n;
  return nullptr;
}

uint32_t parentType(uint32_t t) {
  switch (t) {
    case kHierarchical:
    case kNonHierarchical:
      return kReferences;
    case kHasChild:
    case kOrganizes:
      return kHierarchical;
    case kHasTypeDefinition:
      return kNonHierarchical;
    case kAggregates:
    case kHasSubtype:
      return kHasChild;
    case kHasProperty:
    case kHasComponent:
      return kAggregates;
    default:
      return 0;
  }
}

DataValue bad(uint32_t st) {
  DataValue v;
  v.HasStatus = true;
  v.Status = st;
  return v;
}

DataValue good(Variant v) {
  DataValue d;
  d.HasValue = true;
  d.Value = std::move(v);
  d.HasSourceTimestamp = d.HasServerTimestamp = true;
  d.SourceTimestamp = d.ServerTimestamp = NowTicks();
  return d;
}

std::string buildInfo(const ServerConfig& cfg) {
  Writer w;
  w.String(cfg.ProductUri);
  w.String(cfg.Manufacturer);
  w.String(cfg.ProductName);
  w.String("1.0");
  w.String("1");
  w.DateTime(0);
  return std::move(w.Bytes());
}

}  // namespace

bool IsSubtype(const NodeId& t, const NodeId& ofType) {
  if (t == ofType) return true;
  if (t.Namespace != 0 || ofType.Namespace != 0) return false;
  for (uint32_t at = t.Numeric, guard = 0; at && guard < 8; ++guard) {
    at = parentType(at);
    if (at == ofType.Numeric) return true;
  }
  return false;
}

Ns0::Ns0(const ServerConfig& cfg, std::function<std::vector<std::string>()> namespaces,
         std::string applicationUri)
    : cfg_(cfg),
      namespaces_(std::move(namespaces)),
      appUri_(std::move(applicationUri)),
      started_(NowTicks()) {}

void Ns0::AddReference(const NodeId& from, const ReferenceDescription& ref) {
  extra_[from].push_back(ref);
}

DataValue Ns0::Attribute(const NodeId& id, uint32_t attribute) {
  using VT = VariantType;
  const Node* n = find(id);
  if (!n) return bad(status::BadNodeIdUnknown);
  switch (attribute) {
    case attr::NodeId:
      return good(Variant::Of(VT::NodeId, id));
    case attr::NodeClass:
      return good(Variant::Of(VT::Int32, int32_t(n->cls)));
    case attr::BrowseName:
      return good(Variant::Of(VT::QualifiedName, QualifiedName{0, std::string(n->name)}));
    case attr::DisplayName:
      return good(Variant::Of(VT::LocalizedText, LocalizedText{"", std::string(n->name)}));
    case attr::Description:
      return good(Variant::Of(VT::LocalizedText, LocalizedText{}));
    case 6:  // WriteMask
    case 7:  // UserWriteMask
      return good(Variant::Of(VT::UInt32, uint32_t(0)));
    default:
      break;
  }
  if (n->cls == kObject && attribute == attr::EventNotifier)
    return good(Variant::Of(VT::Byte, uint8_t(0)));
  if ((n->cls == kObjectType || n->cls == kVariableType || n->cls == kRefType) &&
      attribute == 8)  // IsAbstract
    return good(Variant::Of(VT::Boolean, n->cls == kRefType && n->id != kHasComponent &&
                                             n->id != kOrganizes && n->id != kHasProperty &&
                                             n->id != kHasSubtype && n->id != kHasTypeDefinition));
  if (n->cls == kRefType && attribute == 9)  // Symmetric
    return good(Variant::Of(VT::Boolean, false));
  if (n->cls != kVariable) return bad(status::BadAttributeIdInvalid);
  switch (attribute) {
    case attr::Value:
      break;
    case attr::DataType:
      return good(Variant::Of(VT::NodeId, Numeric(n->dataType)));
    case attr::ValueRank:
      return good(Variant::Of(VT::Int32, n->valueRank));
    case attr::AccessLevel:
    case attr::UserAccessLevel:
      return good(Variant::Of(VT::Byte, uint8_t(1)));
    case attr::Historizing:
      return good(Variant::Of(VT::Boolean, false));
    case 11:  // MinimumSamplingInterval
      return good(Variant::Of(VT::Double, 0.0));
    default:
      return bad(status::BadAttributeIdInvalid);
  }
  switch (n->id) {
    case 2254: {
      Variant v{VT::String, true, {appUri_}, {}};
      return good(std::move(v));
    }
    case 2255: {
      Variant v{VT::String, true, {}, {}};
      for (std::string& s : namespaces_()) v.Values.emplace_back(std::move(s));
      return good(std::move(v));
    }
    case 2256: {
      Writer w;
      w.DateTime(started_);
      w.DateTime(NowTicks());
      w.Int32(0);
      w.Raw(buildInfo(cfg_));
      w.UInt32(0);
      w.LocalizedText({});
      return good(
          Variant::Of(VT::ExtensionObject, ExtensionObject{Numeric(864), 1, std::move(w.Bytes())}));
    }
    case 2257:
      return good(Variant::Of(VT::DateTime, started_));
    case 2258:
      return good(Variant::Of(VT::DateTime, NowTicks()));
    case 2259:
      return good(Variant::Of(VT::Int32, int32_t(0)));
    case 2260:
      return good(
          Variant::Of(VT::ExtensionObject, ExtensionObject{Numeric(340), 1, buildInfo(cfg_)}));
    default:
      return bad(status::BadAttributeIdInvalid);
  }
}

BrowseResult Ns0::Browse(const BrowseDescription& d) {
  BrowseResult res;
  const Node* n = find(d.NodeId);
  if (!n) {
    res.StatusCode = status::BadNodeIdUnknown;
    return res;
  }
  const NodeId filter = d.ReferenceTypeId;
  auto typeOk = [&](uint32_t t) {
    if (filter.IsNull()) return true;
    return d.IncludeSubtypes ? IsSubtype(Numeric(t), filter) : Numeric(t) == filter;
  };
  auto classOk = [&](uint32_t cls) { return d.NodeClassMask == 0 || (d.NodeClassMask & cls); };
  auto describe = [&](uint32_t type, bool forward, const Node& target) {
    ReferenceDescription r;
    const uint32_t mask = d.ResultMask;
    if (mask & 1) r.ReferenceTypeId = Numeric(type);
    r.IsForward = forward;
    r.NodeId.Id = Numeric(target.id);
    if (mask & 8) r.BrowseName = {0, std::string(target.name)};
    if (mask & 16) r.DisplayName = {"", std::string(target.name)};
    if (mask & 4) r.NodeClass = target.cls;
    if ((mask & 32) && target.typeDef) r.TypeDefinition.Id = Numeric(target.typeDef);
    return r;
  };
  const bool fwd = d.BrowseDirection != 1, inv = d.BrowseDirection != 0;
  if (fwd) {
    for (const Ref& r : n->refs) {
      const Node* t = find(Numeric(r.target));
      if (t && typeOk(r.type) && classOk(t->cls))
        res.References.push_back(describe(r.type, true, *t));
    }
    if (n->typeDef && typeOk(kHasTypeDefinition)) {
      const Node* t = find(Numeric(n->typeDef));
      if (t && classOk(t->cls)) res.References.push_back(describe(kHasTypeDefinition, true, *t));
    }
    if (auto it = extra_.find(d.NodeId); it != extra_.end()) {
      for (const ReferenceDescription& r : it->second)
        if (typeOk(r.ReferenceTypeId.Numeric) && classOk(r.NodeClass)) res.References.push_back(r);
    }
  }
  if (inv) {
    for (const Node& other : nodes())
      for (const Ref& r : other.refs)
        if (r.target == n->id && typeOk(r.type) && classOk(other.cls))
          res.References.push_back(describe(r.type, false, other));
  }
  return res;
}

uint32_t Ns0::SetAttribute(const NodeId& id, uint32_t, const DataValue&) {
  return find(id) ? status::BadNotWritable : status::BadNodeIdUnknown;
}

}  // namespace kel::platform::opcua::srv

namespace kel::platform::opcua {

bool ReferenceTypeMatches(const BrowseDescription& d, const NodeId& t) {
  if (d.ReferenceTypeId.IsNull()) return true;
  return d.IncludeSubtypes ? srv::IsSubtype(t, d.ReferenceTypeId) : t == d.ReferenceTypeId;
}

}  // namespace kel::platform::opcua
