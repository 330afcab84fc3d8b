// Namespace 0 as far as clients look into it: the folders, the Server object with its
// status, and every type those and the other namespaces name (object, variable, data and
// reference types) with the subtype tree from each tree's root. One table of nodes and one
// of references; the compiler checks that neither names a node the first lacks.
#include <algorithm>

#include "internal/platform/opcua/ns0.hpp"
#include "internal/platform/opcua/srvinternal.hpp"
#include "internal/platform/opcua/status.hpp"

namespace kel::platform::opcua::srv {

namespace {

// Short names for the node classes. Browse tests them against NodeClassMask with a bitwise and, so
// they work as single bits there as well as plain values in the table.
constexpr uint32_t kObject = nodeclass::Object, kVariable = nodeclass::Variable,
                   kObjectType = nodeclass::ObjectType, kVariableType = nodeclass::VariableType,
                   kRefType = nodeclass::ReferenceType, kDataType = nodeclass::DataType;
// ValueRank values: a single value, an array of one dimension, and no restriction on the shape.
constexpr int32_t kScalar = -1, kArray = 1, kAnyRank = -2;

// One row of the address space. Which fields carry meaning depends on cls; the rest keep their
// defaults, and Attribute answers only for those that belong to the class.
struct Node {
  // Numeric identifier in namespace 0. It is unique in the table, which tableIsWhole checks,
  // because findIn returns the first match.
  uint32_t id;
  uint32_t cls;
  std::string_view name;  // browse name and display name
  // Zero means no type definition, as for the type nodes. Browse builds the HasTypeDefinition
  // reference from this field in both directions, so no such row belongs in kRefs.
  uint32_t typeDef = 0;   // objects and variables
  uint32_t dataType = 0;  // variables and variable types
  // Reported for variables and variable types only; on data and reference types it is just a
  // filler on the way to the flags behind it.
  int32_t valueRank = kScalar;
  bool isAbstract = false;  // types
  bool symmetric = false;   // reference types
};

// Row order has no meaning for lookups, which go by id, but it sets the order of inverse type
// references in a Browse result. Initializers are positional: a reference type that sets symmetric
// must also spell out typeDef, dataType, valueRank and isAbstract. A new node needs a reference to
// it in kRefs and, if it is a type, exactly one HasSubtype row, or the build stops at the
// static_assert.
constexpr Node kNodes[] = {
    // Folders.
    {ns0::RootFolder, kObject, "Root", ns0::FolderType},
    {ns0::ObjectsFolder, kObject, "Objects", ns0::FolderType},
    {ns0::TypesFolder, kObject, "Types", ns0::FolderType},
    {ns0::ViewsFolder, kObject, "Views", ns0::FolderType},
    {ns0::ObjectTypesFolder, kObject, "ObjectTypes", ns0::FolderType},
    {ns0::VariableTypesFolder, kObject, "VariableTypes", ns0::FolderType},
    {ns0::DataTypesFolder, kObject, "DataTypes", ns0::FolderType},
    {ns0::ReferenceTypesFolder, kObject, "ReferenceTypes", ns0::FolderType},
    // The Server object.
    {ns0::Server, kObject, "Server", ns0::ServerType},
    {ns0::ServerArray, kVariable, "ServerArray", ns0::PropertyType, ns0::String, kArray},
    {ns0::NamespaceArray, kVariable, "NamespaceArray", ns0::PropertyType, ns0::String, kArray},
    {ns0::ServerStatus, kVariable, "ServerStatus", ns0::ServerStatusType,
     ns0::ServerStatusDataType},
    {ns0::StartTime, kVariable, "StartTime", ns0::BaseDataVariableType, ns0::DateTime},
    {ns0::CurrentTime, kVariable, "CurrentTime", ns0::BaseDataVariableType, ns0::DateTime},
    {ns0::State, kVariable, "State", ns0::BaseDataVariableType, ns0::ServerState},
    {ns0::ServerBuildInfo, kVariable, "BuildInfo", ns0::BuildInfoType, ns0::BuildInfo},
    // Object and variable types.
    {ns0::BaseObjectType, kObjectType, "BaseObjectType"},
    {ns0::FolderType, kObjectType, "FolderType"},
    {ns0::ServerType, kObjectType, "ServerType"},
    {ns0::BaseVariableType, kVariableType, "BaseVariableType", 0, ns0::BaseDataType, kAnyRank,
     true},
    {ns0::BaseDataVariableType, kVariableType, "BaseDataVariableType", 0, ns0::BaseDataType,
     kAnyRank},
    {ns0::PropertyType, kVariableType, "PropertyType", 0, ns0::BaseDataType, kAnyRank},
    {ns0::ServerStatusType, kVariableType, "ServerStatusType", 0, ns0::ServerStatusDataType},
    {ns0::BuildInfoType, kVariableType, "BuildInfoType", 0, ns0::BuildInfo},
    // Data types: every built-in one, the abstract ones above them, and the structures
    // and enumeration of the Server object's variables.
    {ns0::BaseDataType, kDataType, "BaseDataType", 0, 0, kScalar, true},
    {ns0::Number, kDataType, "Number", 0, 0, kScalar, true},
    {ns0::Integer, kDataType, "Integer", 0, 0, kScalar, true},
    {ns0::UInteger, kDataType, "UInteger", 0, 0, kScalar, true},
    {ns0::Structure, kDataType, "Structure", 0, 0, kScalar, true},
    {ns0::Enumeration, kDataType, "Enumeration", 0, 0, kScalar, true},
    {ns0::Boolean, kDataType, "Boolean"},
    {ns0::SByte, kDataType, "SByte"},
    {ns0::Byte, kDataType, "Byte"},
    {ns0::Int16, kDataType, "Int16"},
    {ns0::UInt16, kDataType, "UInt16"},
    {ns0::Int32, kDataType, "Int32"},
    {ns0::UInt32, kDataType, "UInt32"},
    {ns0::Int64, kDataType, "Int64"},
    {ns0::UInt64, kDataType, "UInt64"},
    {ns0::Float, kDataType, "Float"},
    {ns0::Double, kDataType, "Double"},
    {ns0::String, kDataType, "String"},
    {ns0::DateTime, kDataType, "DateTime"},
    {ns0::Guid, kDataType, "Guid"},
    {ns0::ByteString, kDataType, "ByteString"},
    {ns0::XmlElement, kDataType, "XmlElement"},
    {ns0::NodeId, kDataType, "NodeId"},
    {ns0::ExpandedNodeId, kDataType, "ExpandedNodeId"},
    {ns0::StatusCode, kDataType, "StatusCode"},
    {ns0::QualifiedName, kDataType, "QualifiedName"},
    {ns0::LocalizedText, kDataType, "LocalizedText"},
    {ns0::DataValue, kDataType, "DataValue"},
    {ns0::DiagnosticInfo, kDataType, "DiagnosticInfo"},
    {ns0::ServerState, kDataType, "ServerState"},
    {ns0::ServerStatusDataType, kDataType, "ServerStatusDataType"},
    {ns0::BuildInfo, kDataType, "BuildInfo"},
    // Reference types.
    {ns0::References, kRefType, "References", 0, 0, kScalar, true, true},
    {ns0::NonHierarchicalReferences, kRefType, "NonHierarchicalReferences", 0, 0, kScalar, true,
     true},
    {ns0::HierarchicalReferences, kRefType, "HierarchicalReferences", 0, 0, kScalar, true},
    {ns0::HasChild, kRefType, "HasChild", 0, 0, kScalar, true},
    {ns0::Aggregates, kRefType, "Aggregates", 0, 0, kScalar, true},
    {ns0::Organizes, kRefType, "Organizes"},
    {ns0::HasTypeDefinition, kRefType, "HasTypeDefinition"},
    {ns0::HasSubtype, kRefType, "HasSubtype"},
    {ns0::HasProperty, kRefType, "HasProperty"},
    {ns0::HasComponent, kRefType, "HasComponent"},
};

// Forward references between the nodes above; HasTypeDefinition comes from typeDef.
struct Ref {
  // Source node, reference type and target node, all as namespace 0 identifiers. Each link is
  // stored once, from the source's side; Browse derives the inverse view by matching on to.
  uint32_t from, type, to;
};

// The order of the rows is the order in which Browse returns a node's references. HasSubtype rows
// also feed supertypeOf, so they decide what IsSubtype answers as well as what a client sees.
constexpr Ref kRefs[] = {
    {ns0::RootFolder, ns0::Organizes, ns0::ObjectsFolder},
    {ns0::RootFolder, ns0::Organizes, ns0::TypesFolder},
    {ns0::RootFolder, ns0::Organizes, ns0::ViewsFolder},
    {ns0::ObjectsFolder, ns0::Organizes, ns0::Server},
    {ns0::TypesFolder, ns0::Organizes, ns0::ObjectTypesFolder},
    {ns0::TypesFolder, ns0::Organizes, ns0::VariableTypesFolder},
    {ns0::TypesFolder, ns0::Organizes, ns0::DataTypesFolder},
    {ns0::TypesFolder, ns0::Organizes, ns0::ReferenceTypesFolder},
    {ns0::ObjectTypesFolder, ns0::Organizes, ns0::BaseObjectType},
    {ns0::VariableTypesFolder, ns0::Organizes, ns0::BaseVariableType},
    {ns0::DataTypesFolder, ns0::Organizes, ns0::BaseDataType},
    {ns0::ReferenceTypesFolder, ns0::Organizes, ns0::References},
    {ns0::Server, ns0::HasProperty, ns0::ServerArray},
    {ns0::Server, ns0::HasProperty, ns0::NamespaceArray},
    {ns0::Server, ns0::HasComponent, ns0::ServerStatus},
    {ns0::ServerStatus, ns0::HasComponent, ns0::StartTime},
    {ns0::ServerStatus, ns0::HasComponent, ns0::CurrentTime},
    {ns0::ServerStatus, ns0::HasComponent, ns0::State},
    {ns0::ServerStatus, ns0::HasComponent, ns0::ServerBuildInfo},
    // The subtype trees.
    {ns0::BaseObjectType, ns0::HasSubtype, ns0::FolderType},
    {ns0::BaseObjectType, ns0::HasSubtype, ns0::ServerType},
    {ns0::BaseVariableType, ns0::HasSubtype, ns0::BaseDataVariableType},
    {ns0::BaseVariableType, ns0::HasSubtype, ns0::PropertyType},
    {ns0::BaseDataVariableType, ns0::HasSubtype, ns0::ServerStatusType},
    {ns0::BaseDataVariableType, ns0::HasSubtype, ns0::BuildInfoType},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::Boolean},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::Number},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::String},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::DateTime},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::Guid},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::ByteString},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::XmlElement},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::NodeId},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::ExpandedNodeId},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::StatusCode},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::QualifiedName},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::LocalizedText},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::Structure},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::DataValue},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::DiagnosticInfo},
    {ns0::BaseDataType, ns0::HasSubtype, ns0::Enumeration},
    {ns0::Number, ns0::HasSubtype, ns0::Integer},
    {ns0::Number, ns0::HasSubtype, ns0::UInteger},
    {ns0::Number, ns0::HasSubtype, ns0::Float},
    {ns0::Number, ns0::HasSubtype, ns0::Double},
    {ns0::Integer, ns0::HasSubtype, ns0::SByte},
    {ns0::Integer, ns0::HasSubtype, ns0::Int16},
    {ns0::Integer, ns0::HasSubtype, ns0::Int32},
    {ns0::Integer, ns0::HasSubtype, ns0::Int64},
    {ns0::UInteger, ns0::HasSubtype, ns0::Byte},
    {ns0::UInteger, ns0::HasSubtype, ns0::UInt16},
    {ns0::UInteger, ns0::HasSubtype, ns0::UInt32},
    {ns0::UInteger, ns0::HasSubtype, ns0::UInt64},
    {ns0::Structure, ns0::HasSubtype, ns0::ServerStatusDataType},
    {ns0::Structure, ns0::HasSubtype, ns0::BuildInfo},
    {ns0::Enumeration, ns0::HasSubtype, ns0::ServerState},
    {ns0::References, ns0::HasSubtype, ns0::HierarchicalReferences},
    {ns0::References, ns0::HasSubtype, ns0::NonHierarchicalReferences},
    {ns0::HierarchicalReferences, ns0::HasSubtype, ns0::HasChild},
    {ns0::HierarchicalReferences, ns0::HasSubtype, ns0::Organizes},
    {ns0::NonHierarchicalReferences, ns0::HasSubtype, ns0::HasTypeDefinition},
    {ns0::HasChild, ns0::HasSubtype, ns0::Aggregates},
    {ns0::HasChild, ns0::HasSubtype, ns0::HasSubtype},
    {ns0::Aggregates, ns0::HasSubtype, ns0::HasProperty},
    {ns0::Aggregates, ns0::HasSubtype, ns0::HasComponent},
};

// A linear scan, usable both by the compiler for the table check and at run time. Returns null for
// an id the table lacks; callers that dereference the result directly rely on tableIsWhole having
// proved that the id exists.
constexpr const Node* findIn(uint32_t id) {
  for (const Node& n : kNodes)
    if (n.id == id) return &n;
  return nullptr;
}

// False for an unknown id as well as for a wrong class, so a single call checks both. An id of 0,
// the default of typeDef and dataType, fails here too unless some node has that id.
constexpr bool isClass(uint32_t id, uint32_t cls) {
  const Node* n = findIn(id);
  return n && n->cls == cls;
}

// True for the four classes that form subtype trees. Objects and variables are instances and have
// a type definition instead.
constexpr bool isType(uint32_t cls) {
  return cls == kObjectType || cls == kVariableType || cls == kDataType || cls == kRefType;
}

// The node a HasSubtype reference comes from, 0 for a root.
constexpr uint32_t supertypeOf(uint32_t t) {
  // The first match is enough, since tableIsWhole allows a type at most one HasSubtype row
  // pointing at it.
  for (const Ref& r : kRefs)
    if (r.type == ns0::HasSubtype && r.to == t) return r.from;
  // Zero can stand for "none" because IsSubtype's walk stops on it.
  return 0;
}

// The table names no node it lacks: every reference's ends and type, every type
// definition and data type; each object and variable has its type definition, each type
// but the four roots one supertype of its own class, and no id is there twice.
constexpr bool tableIsWhole() {
  for (const Node& n : kNodes) {
    // Counts the rows with this id, the row itself included, so a unique id gives exactly 1.
    int same = 0;
    for (const Node& m : kNodes) same += m.id == n.id;
    if (same != 1) return false;
    // A typeDef left at 0 is caught here, as is one that names a node of another class, such as a
    // variable type on an object.
    if (n.cls == kObject && !isClass(n.typeDef, kObjectType)) return false;
    if (n.cls == kVariable && !isClass(n.typeDef, kVariableType)) return false;
    // Variable types are held to this as well, since Attribute reports a DataType for them too.
    if ((n.cls == kVariable || n.cls == kVariableType) && !isClass(n.dataType, kDataType))
      return false;
    if (isType(n.cls)) {
      // The roots start their trees, so they must have no supertype, while each other type must
      // have exactly one.
      const bool root = n.id == ns0::BaseObjectType || n.id == ns0::BaseVariableType ||
                        n.id == ns0::BaseDataType || n.id == ns0::References;
      int supers = 0;
      for (const Ref& r : kRefs) supers += r.type == ns0::HasSubtype && r.to == n.id;
      // The conditional binds more loosely than ||, so this reads: a root fails with any
      // supertype; another type fails unless it has one, of its own class. Int16 passes, with
      // Integer as its one supertype and both of them data types.
      if (root ? supers != 0 : supers != 1 || !isClass(supertypeOf(n.id), n.cls)) return false;
    }
  }
  // This is what lets Browse dereference findIn(r.to) and findIn(r.from) without a null check.
  for (const Ref& r : kRefs)
    if (!findIn(r.from) || !findIn(r.to) || !isClass(r.type, kRefType)) return false;
  // Each node but Root is reached from another.
  for (const Node& n : kNodes) {
    // Type definitions do not count as reaching a node. FolderType must be linked by a row of its
    // own, even though each folder names it as its type. Root is exempt because it is where
    // browsing starts.
    bool reached = n.id == ns0::RootFolder;
    for (const Ref& r : kRefs) reached = reached || r.to == n.id;
    if (!reached) return false;
  }
  return true;
}
// Runs at compile time, so an incomplete table never reaches a running server. The functions below
// depend on it and do not repeat the checks.
static_assert(tableIsWhole(), "namespace 0 names a node it does not hold");

// Looks up a full NodeId. An id of another namespace or of a string, GUID or opaque kind gives
// null, which the callers report as an unknown node.
const Node* find(const platform::opcua::NodeId& id) {
  if (id.Namespace != 0 || id.IdKind != platform::opcua::NodeId::Kind::Numeric) return nullptr;
  return findIn(id.Numeric);
}

// A result that carries only a status: no value and no timestamps, so those fields are left out of
// the encoding.
DataValue bad(uint32_t st) {
  DataValue v;
  v.HasStatus = true;
  v.Status = st;
  return v;
}

// A result with a value and no status field. Source and server timestamps come from the same
// NowTicks call, so they are equal to the tick.
DataValue good(Variant v) {
  DataValue d;
  d.HasValue = true;
  d.Value = std::move(v);
  d.HasSourceTimestamp = d.HasServerTimestamp = true;
  d.SourceTimestamp = d.ServerTimestamp = NowTicks();
  return d;
}

// Encodes the body of a BuildInfo structure. The binary form has no field names, so the order of
// these writes is the format: moving one shifts every field after it for the reader. The same
// bytes serve as the body of the BuildInfo variable and as a nested field inside ServerStatus.
std::string buildInfo(const ServerConfig& cfg) {
  Writer w;
  w.String(cfg.ProductUri);
  w.String(cfg.Manufacturer);
  w.String(cfg.ProductName);
  w.String("1.0");
  w.String("1");
  // Zero is the unset DateTime, so no build date is claimed.
  w.DateTime(0);
  return std::move(w.Bytes());
}

// A reference of the given type and direction to a node of the table, the fields the
// result mask asks for filled in.
ReferenceDescription describe(uint32_t type, bool forward, const Node& target, uint32_t mask) {
  // The target's id and the direction are filled in whatever the mask says, since a reference
  // makes no sense without them. With a mask of 9, for example, bits 1 and 8 add the reference
  // type and the browse name, and the rest stays at its default.
  ReferenceDescription r;
  if (mask & 1) r.ReferenceTypeId = Numeric(type);
  r.IsForward = forward;
  r.NodeId.Id = Numeric(target.id);
  if (mask & 4) r.NodeClass = target.cls;
  if (mask & 8) r.BrowseName = {0, std::string(target.name)};
  if (mask & 16) r.DisplayName = {"", std::string(target.name)};
  // Type nodes have no type definition, so the field stays at its default for them even when the
  // mask asks for it.
  if ((mask & 32) && target.typeDef) r.TypeDefinition.Id = Numeric(target.typeDef);
  return r;
}

}  // namespace

// Tells whether t is ofType or lies below it. Equality is tested first and works for ids of every
// namespace and kind; the walk up the tree knows only numeric ids of namespace 0. For Int16
// against Number it goes Int16, Integer, Number and answers true; for String against Number it
// goes on to BaseDataType, finds no supertype there and answers false.
bool IsSubtype(const NodeId& t, const NodeId& ofType) {
  if (t == ofType) return true;
  if (t.Namespace != 0 || ofType.Namespace != 0 || t.IdKind != NodeId::Kind::Numeric ||
      ofType.IdKind != NodeId::Kind::Numeric)
    return false;
  // The tree is a few levels deep; the bound only guards the walk.
  for (uint32_t at = t.Numeric, guard = 0; at && guard < std::size(kNodes); ++guard) {
    at = supertypeOf(at);
    if (at == ofType.Numeric) return true;
  }
  return false;
}

// Takes the start time once, at construction, so StartTime and the copy of it inside ServerStatus
// stay the same for the life of the object.
Ns0::Ns0(const ServerConfig& cfg, std::function<std::vector<std::string>()> namespaces,
         std::string applicationUri)
    : cfg_(cfg),
      namespaces_(std::move(namespaces)),
      appUri_(std::move(applicationUri)),
      started_(NowTicks()) {}

// Hangs a node from elsewhere under a namespace 0 node, for example below Objects. References are
// kept in the order added and duplicates are not dropped. The node named by from is not looked up
// here, and Browse consults these only for a node the table holds.
void Ns0::AddReference(const NodeId& from, const ReferenceDescription& ref) {
  extra_[from].push_back(ref);
}

// Answers a read of one attribute in stages: attributes that every node has, then those tied to a
// class, then those of variables, and last the values. An unknown node gives BadNodeIdUnknown; an
// attribute the node's class lacks gives BadAttributeIdInvalid.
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
    case attr::WriteMask:
    case attr::UserWriteMask:
      // A zero mask says that nothing is writable, in line with SetAttribute, which refuses each
      // write.
      return good(Variant::Of(VT::UInt32, uint32_t(0)));
    default:
      break;
  }
  // The class is part of the condition, so asking a variable for EventNotifier falls through to
  // the invalid-attribute answer instead of getting a made-up value.
  if (n->cls == kObject && attribute == attr::EventNotifier)
    return good(Variant::Of(VT::Byte, uint8_t(0)));
  if (isType(n->cls) && attribute == attr::IsAbstract)
    return good(Variant::Of(VT::Boolean, n->isAbstract));
  if (n->cls == kRefType && attribute == attr::Symmetric)
    return good(Variant::Of(VT::Boolean, n->symmetric));
  if (n->cls == kVariableType && attribute == attr::DataType)
    return good(Variant::Of(VT::NodeId, Numeric(n->dataType)));
  if (n->cls == kVariableType && attribute == attr::ValueRank)
    return good(Variant::Of(VT::Int32, n->valueRank));
  // From here on the node is a variable. Reading the Value of a folder or a type ends here.
  if (n->cls != kVariable) return bad(status::BadAttributeIdInvalid);
  switch (attribute) {
    // The only case that leaves the switch; the value depends on the node and is worked out below.
    case attr::Value:
      break;
    case attr::DataType:
      return good(Variant::Of(VT::NodeId, Numeric(n->dataType)));
    case attr::ValueRank:
      return good(Variant::Of(VT::Int32, n->valueRank));
    case attr::AccessLevel:
    case attr::UserAccessLevel:
      // Bit 0 alone is set: the current value can be read and not written.
      return good(Variant::Of(VT::Byte, uint8_t(1)));
    case attr::Historizing:
      return good(Variant::Of(VT::Boolean, false));
    case attr::MinimumSamplingInterval:
      return good(Variant::Of(VT::Double, 0.0));
    default:
      return bad(status::BadAttributeIdInvalid);
  }
  // Values are made on each read and not stored. A variable added to the table needs a case here,
  // or reading its value gives BadAttributeIdInvalid.
  switch (n->id) {
    case ns0::ServerArray: {
      // Type String, marked as an array, with a single element and no dimensions.
      Variant v{VT::String, true, {appUri_}, {}};
      return good(std::move(v));
    }
    case ns0::NamespaceArray: {
      Variant v{VT::String, true, {}, {}};
      // The callback is asked on each read, so the array follows the list as it stands now. It
      // returns a vector by value, which is why its strings can be moved out.
      for (std::string& s : namespaces_()) v.Values.emplace_back(std::move(s));
      return good(std::move(v));
    }
    case ns0::ServerStatus: {
      // Writes the whole structure by hand, in its field order: start time, current time, state,
      // build info, seconds till shutdown, shutdown reason. The state must agree with the 0 that
      // the State variable returns below.
      Writer w;
      w.DateTime(started_);
      w.DateTime(NowTicks());
      w.Int32(0);
      // Raw adds the nested structure without a length prefix. Only the outer ExtensionObject body
      // has one; a second here would shift the fields that follow.
      w.Raw(buildInfo(cfg_));
      w.UInt32(0);
      w.LocalizedText({});
      return good(
          Variant::Of(VT::ExtensionObject, ExtensionObject{Numeric(864), 1, std::move(w.Bytes())}));
    }
    case ns0::StartTime:
      return good(Variant::Of(VT::DateTime, started_));
    case ns0::CurrentTime:
      return good(Variant::Of(VT::DateTime, NowTicks()));
    case ns0::State:
      // An enumeration value travels as Int32, though the DataType attribute names ServerState.
      return good(Variant::Of(VT::Int32, int32_t(0)));
    case ns0::ServerBuildInfo:
      return good(
          Variant::Of(VT::ExtensionObject, ExtensionObject{Numeric(340), 1, buildInfo(cfg_)}));
    default:
      return bad(status::BadAttributeIdInvalid);
  }
}

// Collects the references of one node: from kRefs, from the typeDef field and from those given to
// AddReference. An unknown node gives a status and an empty list; a known node where the filters
// drop everything gives an empty list without an error.
BrowseResult Ns0::Browse(const BrowseDescription& d) {
  BrowseResult res;
  const Node* n = find(d.NodeId);
  if (!n) {
    res.StatusCode = status::BadNodeIdUnknown;
    return res;
  }
  auto typeOk = [&](uint32_t t) { return ReferenceTypeMatches(d, Numeric(t)); };
  // A mask of 0 means no filter on the class; otherwise the class of the node at the other end
  // must be among its bits.
  auto classOk = [&](uint32_t cls) { return d.NodeClassMask == 0 || (d.NodeClassMask & cls); };
  auto add = [&](uint32_t type, bool forward, const Node& other) {
    if (typeOk(type) && classOk(other.cls))
      res.References.push_back(describe(type, forward, other, d.ResultMask));
  };
  // Direction 0 is forward and 1 is inverse; any other value, such as 2, leaves both flags true
  // and returns both directions, forward ones first.
  const bool fwd = d.BrowseDirection != 1, inv = d.BrowseDirection != 0;
  if (fwd) {
    for (const Ref& r : kRefs)
      if (r.from == n->id) add(r.type, true, *findIn(r.to));
    if (n->typeDef) add(ns0::HasTypeDefinition, true, *findIn(n->typeDef));
    // find rather than operator[], which would add an empty entry for each node browsed. These
    // references are returned as they were stored, without going through describe.
    if (auto it = extra_.find(d.NodeId); it != extra_.end()) {
      for (const ReferenceDescription& r : it->second)
        if (typeOk(r.ReferenceTypeId.Numeric) && classOk(r.NodeClass)) res.References.push_back(r);
    }
  }
  if (inv) {
    // The same rows read from their target's side: browsing Server in inverse finds the Organizes
    // row from Objects and returns it with IsForward false.
    for (const Ref& r : kRefs)
      if (r.to == n->id) add(r.type, false, *findIn(r.from));
    // The inverse of HasTypeDefinition: a type lists the instances whose typeDef names it.
    // FolderType, for instance, returns Root, Objects, Types and the other folders.
    if (isType(n->cls))
      for (const Node& other : kNodes)
        if (other.typeDef == n->id) add(ns0::HasTypeDefinition, false, other);
  }
  return res;
}

// Nothing in this namespace can be written, so the answer depends only on whether the node exists;
// attribute and value are ignored.
uint32_t Ns0::SetAttribute(const NodeId& id, uint32_t, const DataValue&) {
  return find(id) ? status::BadNotWritable : status::BadNodeIdUnknown;
}

}  // namespace kel::platform::opcua::srv

namespace kel::platform::opcua {

// The reference type filter of a browse request. A null type lets each reference through;
// otherwise it must be the type itself or, with IncludeSubtypes, one below it. Asking for
// HierarchicalReferences with subtypes matches HasComponent by way of Aggregates and HasChild;
// without them it does not.
bool ReferenceTypeMatches(const BrowseDescription& d, const NodeId& t) {
  if (d.ReferenceTypeId.IsNull()) return true;
  return d.IncludeSubtypes ? srv::IsSubtype(t, d.ReferenceTypeId) : t == d.ReferenceTypeId;
}

// Builds a forward reference to a namespace 0 node for use outside this table. Gives nullopt if
// the target is unknown or referenceType is not a reference type. It reaches into srv's unnamed
// namespace, which only this source file can see, so it has to stay here.
std::optional<ReferenceDescription> Ns0Reference(uint32_t referenceType, uint32_t target) {
  const srv::Node* to = srv::findIn(target);
  if (!to || !srv::isClass(referenceType, srv::kRefType)) return std::nullopt;
  // This mask has all the bits describe tests, so each field the target can supply is filled in.
  return srv::describe(referenceType, true, *to, 0x3F);
}

}  // namespace kel::platform::opcua
