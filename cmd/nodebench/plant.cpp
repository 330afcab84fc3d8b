// The demo machine as OPC UA variables.
#include "cmd/nodebench/plant.hpp"

#include <cmath>

#include "internal/platform/opcua/ns0.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/simframe/program.hpp"

namespace kel::nodebench {

namespace {

using VT = ua::VariantType;
namespace st = ua::status;
namespace ns0 = ua::ns0;
constexpr uint32_t kObject = ua::nodeclass::Object, kVariable = ua::nodeclass::Variable;
// Both the folder's id and, with a dot, the prefix of each variable's id, as in "Line1.Speed".
constexpr std::string_view kFolder = "Line1";

// Leaves HasValue alone, so a refused read carries its status code and no value.
ua::DataValue statusOnly(uint32_t s) {
  ua::DataValue v;
  v.HasStatus = true;
  v.Status = s;
  return v;
}

ua::DataValue of(ua::Variant v) {
  ua::DataValue d;
  d.HasValue = true;
  d.Value = std::move(v);
  return d;
}

// Fed with the type of the value currently held, so the DataType attribute follows what a client
// last wrote. A type without a case here is reported as BaseDataType.
uint32_t dataTypeId(VT t) {
  switch (t) {
    case VT::Boolean:
      return ns0::Boolean;
    case VT::Int32:
      return ns0::Int32;
    case VT::UInt32:
      return ns0::UInt32;
    case VT::Float:
      return ns0::Float;
    case VT::Double:
      return ns0::Double;
    case VT::String:
      return ns0::String;
    default:
      return ns0::BaseDataType;
  }
}

}  // namespace

// The second member tells whether clients may write the variable. The set of names is fixed here:
// the other methods only change values, which lets nameOf and Browse read the keys without the
// lock.
Plant::Plant() {
  table_["Speed"] = {ua::Variant::Of(VT::Double, 0.0), false};
  table_["Temperature"] = {ua::Variant::Of(VT::Float, 50.0f), false};
  table_["Running"] = {ua::Variant::Of(VT::Boolean, true), true};
  table_["Setpoint"] = {ua::Variant::Of(VT::Int32, int32_t(1200)), true};
  table_["PartCount"] = {ua::Variant::Of(VT::UInt32, uint32_t(0)), false};
  table_["Program"] = {ua::Variant::Of(VT::String, std::string("PRG-0001")), true};
}

// Turns "Line1.Speed" into a pointer to the table's own key "Speed", valid as long as no entry is
// removed. Null for another namespace, a non-string id, an unknown name or a bare "Line1.", which
// is no longer than the prefix.
const std::string* Plant::nameOf(const ua::NodeId& id) const {
  if (id.Namespace != ns_ || id.IdKind != ua::NodeId::Kind::String) return nullptr;
  const std::string prefix = std::string(kFolder) + ".";
  if (id.Text.size() <= prefix.size() || id.Text.compare(0, prefix.size(), prefix) != 0)
    return nullptr;
  auto it = table_.find(id.Text.substr(prefix.size()));
  return it == table_.end() ? nullptr : &it->first;
}

// Attributes that follow from the id alone are answered first, without the lock; those that depend
// on the stored value or its writable flag come after it.
ua::DataValue Plant::Attribute(const ua::NodeId& id, uint32_t a) {
  const bool folder = id == ua::StringId(ns_, std::string(kFolder));
  const std::string* name = folder ? nullptr : nameOf(id);
  if (!folder && !name) return statusOnly(st::BadNodeIdUnknown);
  const std::string display = folder ? std::string(kFolder) : *name;
  switch (a) {
    case ua::attr::NodeId:
      return of(ua::Variant::Of(VT::NodeId, id));
    case ua::attr::NodeClass:
      return of(ua::Variant::Of(VT::Int32, int32_t(folder ? kObject : kVariable)));
    case ua::attr::BrowseName:
      // The folder's browse name lies in the plant's namespace and the variables' in namespace 0.
      // Browse and FolderReference use the same pairs, and the three have to agree.
      return of(ua::Variant::Of(VT::QualifiedName,
                                ua::QualifiedName{uint16_t(folder ? ns_ : 0), display}));
    case ua::attr::DisplayName:
      return of(ua::Variant::Of(VT::LocalizedText, ua::LocalizedText{"en", display}));
    default:
      break;
  }
  // The folder must be finished here: name is null for it and is dereferenced below.
  if (folder) {
    if (a == ua::attr::EventNotifier) return of(ua::Variant::Of(VT::Byte, uint8_t(0)));
    return statusOnly(st::BadAttributeIdInvalid);
  }
  std::lock_guard lk(mu_);
  const Var& v = table_.at(*name);
  switch (a) {
    case ua::attr::Value: {
      ua::DataValue d = of(v.value);
      d.HasStatus = true;
      d.HasSourceTimestamp = d.HasServerTimestamp = true;
      // Both stamps are the moment of this read, not of the last change.
      d.SourceTimestamp = d.ServerTimestamp = ua::NowTicks();
      return d;
    }
    case ua::attr::DataType:
      return of(ua::Variant::Of(VT::NodeId, ua::Numeric(dataTypeId(v.value.Type))));
    case ua::attr::ValueRank:
      return of(ua::Variant::Of(VT::Int32, int32_t(-1)));
    case ua::attr::AccessLevel:
    case ua::attr::UserAccessLevel:
      // Bit 0 grants reading and bit 1 writing, so 3 is read and write and 1 is read only.
      return of(ua::Variant::Of(VT::Byte, uint8_t(v.writable ? 3 : 1)));
    default:
      return statusOnly(st::BadAttributeIdInvalid);
  }
}

// Each reference is added only if direction, reference type and the target's node class all pass
// the request's filters. A known node with nothing left gives an empty list, not an error.
ua::BrowseResult Plant::Browse(const ua::BrowseDescription& d) {
  ua::BrowseResult res;
  const bool folder = d.NodeId == ua::StringId(ns_, std::string(kFolder));
  const std::string* name = folder ? nullptr : nameOf(d.NodeId);
  if (!folder && !name) {
    res.StatusCode = st::BadNodeIdUnknown;
    return res;
  }
  // 0 asks for forward and 1 for inverse references; another value, such as 2, makes both flags
  // true.
  const bool fwd = d.BrowseDirection != 1, inv = d.BrowseDirection != 0;
  auto classOk = [&](uint32_t cls) { return d.NodeClassMask == 0 || (d.NodeClassMask & cls); };
  if (folder && fwd && ua::ReferenceTypeMatches(d, ua::Numeric(ns0::HasComponent)) &&
      classOk(kVariable)) {
    for (const auto& [n, _] : table_) {
      ua::ReferenceDescription r;
      r.ReferenceTypeId = ua::Numeric(ns0::HasComponent);
      r.NodeId.Id = ua::StringId(ns_, std::string(kFolder) + "." + n);
      r.BrowseName = {0, n};
      r.DisplayName = {"en", n};
      r.NodeClass = kVariable;
      r.TypeDefinition.Id = ua::Numeric(ns0::BaseDataVariableType);
      res.References.push_back(std::move(r));
    }
  }
  if (fwd) {
    auto type = ua::Ns0Reference(ns0::HasTypeDefinition,
                                 folder ? ns0::FolderType : ns0::BaseDataVariableType);
    if (type && ua::ReferenceTypeMatches(d, type->ReferenceTypeId) && classOk(type->NodeClass))
      res.References.push_back(std::move(*type));
  }
  if (folder && inv && ua::ReferenceTypeMatches(d, ua::Numeric(ns0::Organizes)) &&
      classOk(kObject)) {
    // The way back from Line1 to Objects, the inverse of the Organizes reference that main adds
    // there. The helper's result is turned round by clearing IsForward.
    if (auto r = ua::Ns0Reference(ns0::Organizes, ns0::ObjectsFolder)) {
      r->IsForward = false;
      res.References.push_back(std::move(*r));
    }
  }
  if (name && inv && ua::ReferenceTypeMatches(d, ua::Numeric(ns0::HasComponent)) &&
      classOk(kObject)) {
    // FolderReference describes Line1 as seen from Objects. A variable reaches it as its parent
    // through HasComponent, so type and direction are replaced and the names and class kept.
    ua::ReferenceDescription r = FolderReference();
    r.ReferenceTypeId = ua::Numeric(ns0::HasComponent);
    r.IsForward = false;
    res.References.push_back(std::move(r));
  }
  return res;
}

// The checks run from id to writable flag to value, and the first that fails decides the status. A
// non-null value of whatever type replaces the old one, so Running can come to hold an Int32; Tick
// allows for that.
uint32_t Plant::SetAttribute(const ua::NodeId& id, uint32_t a, const ua::DataValue& v) {
  const std::string* name = nameOf(id);
  if (!name)
    return id == ua::StringId(ns_, std::string(kFolder)) ? st::BadNotWritable
                                                         : st::BadNodeIdUnknown;
  std::lock_guard lk(mu_);
  Var& var = table_.at(*name);
  if (a != ua::attr::Value || !var.writable) return st::BadNotWritable;
  if (!v.HasValue || v.Value.IsNull()) return st::BadTypeMismatch;
  var.value = v.Value;
  return st::Good;
}

// Uses the namespace index held at the time of the call, so the plant needs its index first; main
// therefore adds the namespace before it asks for this reference.
ua::ReferenceDescription Plant::FolderReference() const {
  ua::ReferenceDescription r;
  r.ReferenceTypeId = ua::Numeric(ns0::Organizes);
  r.NodeId.Id = ua::StringId(ns_, std::string(kFolder));
  r.BrowseName = {ns_, std::string(kFolder)};
  r.DisplayName = {"en", std::string(kFolder)};
  r.NodeClass = kObject;
  r.TypeDefinition.Id = ua::Numeric(ns0::FolderType);
  return r;
}

void Plant::Tick(int64_t n, core::Duration elapsed) {
  const double t = std::chrono::duration<double>(elapsed).count();
  std::lock_guard lk(mu_);
  // Rises by 50 a second and starts again from 0 every 30 s: 29.9 s gives 1495, 30 s gives 0.
  table_["Speed"].value = ua::Variant::Of(VT::Double, std::fmod(50 * t, 1500.0));
  table_["Temperature"].value =
      ua::Variant::Of(VT::Float, float(simframe::DemoTemperature(elapsed)));
  // Clients may have written another type or an array into Running. Only a scalar Boolean true
  // counts as running; anything else stops the parts.
  const ua::Variant& running = table_["Running"].value;
  const bool* b = std::get_if<bool>(&running.Value());
  const bool on = running.Type == VT::Boolean && !running.IsArray && b && *b;
  if (n % 10 == 0 && on) {
    ua::Variant& parts = table_["PartCount"].value;
    const uint32_t* now = std::get_if<uint32_t>(&parts.Value());
    // Counts on from the stored number, or from 0 if it is not a UInt32. Being unsigned, the sum
    // wraps to 0 after 4294967295.
    parts = ua::Variant::Of(VT::UInt32, uint32_t((now ? *now : 0) + 1));
  }
}

// Takes the bare name, such as "Speed", not the node id, and returns a copy made under the lock.
// An unknown name gives an empty Variant.
ua::Variant Plant::Value(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = table_.find(name);
  return it == table_.end() ? ua::Variant{} : it->second.value;
}

}  // namespace kel::nodebench
