// The namespace "urn:tolvane:tags": the root "Kelvanor", a folder per machine and a
// variable per configured tag, built per request from the catalogue snapshot.
#include "internal/uaserver/tagspace.hpp"

#include <algorithm>

#include "internal/model/text.hpp"
#include "internal/platform/opcua/ns0.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/uaserver/history.hpp"

namespace kel::uaserver {

namespace {

constexpr std::string_view kRoot = "Kelvanor";
namespace ns0 = ua::ns0;
constexpr uint32_t kObjectClass = ua::nodeclass::Object, kVariableClass = ua::nodeclass::Variable;

// HasValue stays false, so the client receives a status and the server's time but no value.
ua::DataValue statusOnly(uint32_t st) {
  ua::DataValue v;
  v.HasStatus = true;
  v.Status = st;
  v.HasServerTimestamp = true;
  v.ServerTimestamp = ua::NowTicks();
  return v;
}

// No status is set: in the OPC UA encoding a data value without one counts as Good.
ua::DataValue of(ua::Variant v) {
  ua::DataValue d;
  d.HasValue = true;
  d.Value = std::move(v);
  return d;
}

// Must agree with the variants that dataValue builds, or clients would see a type other than the
// declared one. All numbers leave as Double, so INT32 and REAL both end at the last line.
uint32_t dataTypeOf(const catalog::Tag& t) {
  const std::string base = t.DataType.Base().Name();
  if (base == "BOOL") return ns0::Boolean;
  if (base == "STRING") return ns0::String;
  return ns0::Double;
}

}  // namespace

TagSpace::TagSpace(SnapshotFn cat, std::shared_ptr<const Live> live)
    : cat_(std::move(cat)), live_(std::move(live)) {}

// The returned pointers lead into snap, so the caller must hold the snapshot for as long as it
// uses the Node. "Press.speed" is neither the root nor a machine and ends at Resolve. An id of
// another namespace or of a numeric kind stays None.
TagSpace::Node TagSpace::node(const catalog::Snapshot& snap, const ua::NodeId& id) const {
  Node n;
  if (id.Namespace != ns_ || id.IdKind != ua::NodeId::Kind::String) return n;
  if (id.Text == kRoot) {
    n.kind = Node::Root;
    return n;
  }
  if (const catalog::Machine* m = snap.MachineByName(id.Text)) {
    n.kind = Node::Machine;
    n.machine = m;
    return n;
  }
  // System tags and tags without a positive ID stay unknown. Browse skips the same ones; keep both
  // tests alike, or clients would be shown nodes that they cannot read.
  if (const catalog::Tag* t = snap.Resolve(id.Text); t && !t->System && t->ID > 0) {
    n.kind = Node::Tag;
    n.tag = t;
  }
  return n;
}

// "PRESS.SPEED" and "press.speed" both become "press.speed". Ids outside this namespace come back
// unchanged, as their letter case may matter.
ua::NodeId TagSpace::Identity(const ua::NodeId& id) const {
  if (id.Namespace != ns_ || id.IdKind != ua::NodeId::Kind::String) return id;
  return ua::StringId(ns_, model::ToLower(id.Text));
}

// Looks up by tag ID, not by path, so a renamed tag keeps its value. The stored time in
// milliseconds becomes the source time, and the current time is passed along for the server
// timestamp.
ua::DataValue TagSpace::value(int64_t tagID) const {
  auto v = live_->Latest(tagID);
  if (!v) return statusOnly(ua::status::BadWaitingForInitialData);
  const auto ts = core::WallTime(std::chrono::milliseconds(v->TS));
  return dataValue(v->V, v->Q, ts, std::chrono::system_clock::now());
}

// Answers in two stages: first the attributes that every node has, then those of tags alone. The
// local snap keeps the snapshot alive while n points into it.
ua::DataValue TagSpace::Attribute(const ua::NodeId& id, uint32_t a) {
  using VT = ua::VariantType;
  auto snap = cat_();
  if (!snap) return statusOnly(ua::status::BadNodeIdUnknown);
  const Node n = node(*snap, id);
  if (n.kind == Node::None) return statusOnly(ua::status::BadNodeIdUnknown);
  // Echoes the id as the client spelled it, not the path as stored.
  if (a == ua::attr::NodeId) return of(ua::Variant::Of(VT::NodeId, id));
  if (a == ua::attr::EventNotifier) return of(ua::Variant::Of(VT::Byte, uint8_t(0)));
  std::string name = n.kind == Node::Root      ? std::string(kRoot)
                     : n.kind == Node::Machine ? n.machine->Name
                                               : n.tag->Name;
  switch (a) {
    case ua::attr::NodeClass:
      return of(
          ua::Variant::Of(VT::Int32, int32_t(n.kind == Node::Tag ? kVariableClass : kObjectClass)));
    case ua::attr::BrowseName:
      return of(ua::Variant::Of(VT::QualifiedName, ua::QualifiedName{ns_, name}));
    case ua::attr::DisplayName:
      return of(ua::Variant::Of(VT::LocalizedText, ua::LocalizedText{"en", name}));
    case ua::attr::Description:
      return of(ua::Variant::Of(
          VT::LocalizedText,
          ua::LocalizedText{"en", n.kind == Node::Tag ? n.tag->Description : name}));
    default:
      break;
  }
  // From here on n.tag is used without a check, so the root and machines have to leave first.
  if (n.kind != Node::Tag) return statusOnly(ua::status::BadAttributeIdInvalid);
  switch (a) {
    case ua::attr::Value:
      return value(n.tag->ID);
    case ua::attr::DataType:
      return of(ua::Variant::Of(VT::NodeId, ua::Numeric(dataTypeOf(*n.tag))));
    case ua::attr::ValueRank:
      // -1 is the value rank of a scalar in OPC UA.
      return of(ua::Variant::Of(VT::Int32, int32_t(-1)));
    case ua::attr::AccessLevel:
    case ua::attr::UserAccessLevel:
      return of(ua::Variant::Of(VT::Byte, uint8_t(5)));
    case ua::attr::Historizing:
      return of(ua::Variant::Of(VT::Boolean, false));
    default:
      return statusOnly(ua::status::BadAttributeIdInvalid);
  }
}

ua::BrowseResult TagSpace::Browse(const ua::BrowseDescription& d) {
  ua::BrowseResult res;
  auto snap = cat_();
  // Without a snapshot every node is unknown, the root included.
  const Node n = snap ? node(*snap, d.NodeId) : Node{};
  if (n.kind == Node::None) {
    res.StatusCode = ua::status::BadNodeIdUnknown;
    return res;
  }
  // 1 asks for inverse references. A known node answers Good with an empty list; the check stands
  // after the lookup so that an unknown node is still reported as such.
  if (d.BrowseDirection == 1) return res;
  const uint32_t mask = d.NodeClassMask;
  // Mask 0 means no filter; otherwise the children's class must be among its bits. The root's
  // children are objects, so a mask for variables alone leaves the list empty.
  if (n.kind == Node::Root && (mask == 0 || (mask & kObjectClass))) {
    for (const catalog::Machine& m : snap->Machines) {
      ua::ReferenceDescription r;
      r.ReferenceTypeId = ua::Numeric(ns0::Organizes);
      r.NodeId.Id = ua::StringId(ns_, m.Name);
      r.BrowseName = {ns_, m.Name};
      r.DisplayName = {"", m.Name};
      r.NodeClass = kObjectClass;
      r.TypeDefinition.Id = ua::Numeric(ns0::FolderType);
      res.References.push_back(std::move(r));
    }
  } else if (n.kind == Node::Machine && (mask == 0 || (mask & kVariableClass))) {
    auto span = snap->MachineTags(n.machine->ID);
    // Sorts a list of pointers, because the snapshot is shared and const and must keep its own
    // order. Names compare by byte: Batch, alarm, speed.
    std::vector<const catalog::Tag*> tags(span.begin(), span.end());
    std::sort(tags.begin(), tags.end(),
              [](const catalog::Tag* a, const catalog::Tag* b) { return a->Name < b->Name; });
    for (const catalog::Tag* t : tags) {
      if (t->System || t->ID <= 0) continue;
      ua::ReferenceDescription r;
      r.ReferenceTypeId = ua::Numeric(ns0::HasComponent);
      r.NodeId.Id = ua::StringId(ns_, t->Path);
      r.BrowseName = {ns_, t->Name};
      r.DisplayName = {"", t->Name};
      r.NodeClass = kVariableClass;
      r.TypeDefinition.Id = ua::Numeric(ns0::BaseDataVariableType);
      res.References.push_back(std::move(r));
    }
  }
  // Its type definition, unless the type filter or the class mask leaves it out.
  auto type = ua::Ns0Reference(ns0::HasTypeDefinition,
                               n.kind == Node::Tag ? ns0::BaseDataVariableType : ns0::FolderType);
  // The mask is held against the class of the type node, not that of the browsed node. This runs
  // for tags too, where it is the only reference that can be returned.
  if (type && ua::ReferenceTypeMatches(d, type->ReferenceTypeId) &&
      (mask == 0 || (mask & type->NodeClass)))
    res.References.push_back(std::move(*type));
  return res;
}

ua::ReferenceDescription TagSpace::RootReference() const {
  ua::ReferenceDescription r;
  r.ReferenceTypeId = ua::Numeric(ns0::Organizes);
  // The id must be spelled exactly like kRoot, since node() compares the root's name with letter
  // case.
  r.NodeId.Id = ua::StringId(ns_, std::string(kRoot));
  r.BrowseName = {ns_, std::string(kRoot)};
  r.DisplayName = {"", std::string(kRoot)};
  r.NodeClass = kObjectClass;
  r.TypeDefinition.Id = ua::Numeric(ns0::FolderType);
  return r;
}

}  // namespace kel::uaserver
