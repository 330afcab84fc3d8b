// Methods of the acquisition records and the small rules every user of them shares.
#include "internal/model/model.hpp"

#include <functional>
#include <iterator>
#include <limits>

#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"
#include "internal/model/protocol.hpp"
#include "internal/model/text.hpp"

namespace kel::model {

namespace {

struct KindRow {
  std::string_view name;
  bool bits;
  std::string_view label;
  int64_t maxPerRequest;
};

// Row order is tied to kindNames, which copies the names by index. A row added here needs an entry
// there too, or its shared name would be an empty string.
constexpr KindRow kKinds[] = {
    {kCoil, true, "Coils (FC1)", 2000},
    {kDiscreteInput, true, "Discrete inputs (FC2)", 2000},
    {kHoldingRegister, false, "Holding registers (FC3)", 125},
    {kInputRegister, false, "Input registers (FC4)", 125},
    {kItems, false, "Tags by address", 100},
};

// Gives null for unknown text; each caller then applies its own fallback.
const KindRow* kindOf(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

// The names of the kinds, in kKinds' order; built on first use, so that a RegisterType
// made during another file's static initialisation finds them.
const std::string* kindNames() {
  static const std::string names[std::size(kKinds)] = {
      std::string(kKinds[0].name), std::string(kKinds[1].name), std::string(kKinds[2].name),
      std::string(kKinds[3].name), std::string(kKinds[4].name)};
  return names;
}

// Name returns a reference, so a null name_ needs a string that outlives the call.
const std::string& emptyName() {
  static const std::string empty;
  return empty;
}

}  // namespace

// A known kind points into the shared array at its row's index: "input_register" is row 3, so
// name_ becomes kindNames() + 3. Other text gets a heap copy that this object must delete, and
// empty text leaves name_ null.
RegisterType::RegisterType(std::string_view name) {
  if (name.empty()) return;
  if (const KindRow* k = kindOf(name)) {
    name_ = kindNames() + (k - kKinds);
    return;
  }
  name_ = new std::string(name);
}

// Shared names are copied as pointers. An owned string must be duplicated, or two destructors
// would delete it.
RegisterType::RegisterType(const RegisterType& o)
    : name_(o.owned() ? new std::string(*o.name_) : o.name_) {}

RegisterType& RegisterType::operator=(const RegisterType& o) {
  // The copy is built first and then moved in, so a failed allocation leaves this object
  // unchanged.
  if (this != &o) *this = RegisterType(o);
  return *this;
}

RegisterType& RegisterType::operator=(RegisterType&& o) noexcept {
  // Without this check a self-move would delete the name and then lose it.
  if (this != &o) {
    if (owned()) delete name_;
    name_ = std::exchange(o.name_, nullptr);
  }
  return *this;
}

RegisterType::~RegisterType() {
  if (owned()) delete name_;
}

// Ownership is not stored but derived: a non-null pointer outside the shared array is owned.
// std::less orders unrelated pointers consistently, which the built-in comparison does not
// guarantee.
bool RegisterType::owned() const noexcept {
  const std::string* names = kindNames();
  const std::less<const std::string*> before;
  return name_ && (before(name_, names) || !before(name_, names + std::size(kKinds)));
}

const std::string& RegisterType::Name() const noexcept { return name_ ? *name_ : emptyName(); }

bool RegisterType::Valid() const noexcept { return kindOf(Name()) != nullptr; }

bool RegisterType::Bits() const noexcept {
  const KindRow* k = kindOf(Name());
  return k && k->bits;
}

std::string RegisterType::Label() const {
  const KindRow* k = kindOf(Name());
  return k ? std::string(k->label) : Name();
}

int64_t RegisterType::MaxPerRequest() const noexcept {
  const KindRow* k = kindOf(Name());
  return k ? k->maxPerRequest : 125;
}

decode::Spec Tag::Spec() const {
  decode::Spec s;
  s.DataType = DataType;
  s.ByteOrder = ByteOrder;
  s.BitIndex = BitIndex.value_or(0);
  s.StringLength = StringLength.value_or(0);
  s.StringPadding = StringPadding;
  s.Scale = Scale;
  s.Offset = Offset;
  s.Formula = Formula;
  return s;
}

int64_t Tag::Registers(const RegisterType& groupType) const {
  // In a bit group the data type does not matter, so the codec is not asked.
  if (groupType.Bits()) return 1;
  return Spec().Registers();
}

int64_t Group::Size() const noexcept { return detail::SatAdd(detail::SatSub(End, Start), 1); }

int64_t Group::Requests() const noexcept {
  if (End < Start) return 0;
  // End >= Start, so the size is at least 1; saturation keeps huge ranges finite.
  const int64_t size = Size();
  const int64_t per = RegisterType.MaxPerRequest();
  // Rounds up without first adding per - 1, which could overflow on a saturated size. With 125 per
  // request, 126 registers give 1 + 1 = 2.
  return size / per + (size % per != 0 ? 1 : 0);
}

bool Machine::UsesIEC() const noexcept { return Protocol == "modbus_tcp" && !Internal; }

void Machine::ToIECTypes() {
  if (!UsesIEC()) return;
  for (auto& g : Groups)
    for (auto& t : g.Tags) t.DataType = decode::DataType(decode::ToIEC(t.DataType.Name()));
}

void Machine::shift(int64_t n) {
  for (auto& g : Groups) {
    g.Start = detail::SatAdd(g.Start, n);
    g.End = detail::SatAdd(g.End, n);
    for (auto& t : g.Tags) t.Address = detail::SatAdd(t.Address, n);
  }
}

// With base 1, shown address 1 becomes stored address 0. Nothing records which form the machine is
// in, so a second call would shift it again.
void Machine::ToStored() {
  ToIECTypes();
  // Negating the smallest int64 would overflow; such a base is invalid anyway.
  shift(AddressBase == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                           : -AddressBase);
}

void Machine::ToDisplay() { shift(AddressBase); }

Machine Machine::Redacted() const {
  Machine m = *this;
  // Keys stay and empty values stay empty, so a reader can still tell whether a secret is set.
  for (auto& [k, v] : m.Settings)
    if (!v.empty() && IsSecretSetting(k)) v = "(hidden)";
  return m;
}

Machine Machine::WithoutSecrets() const {
  Machine m = *this;
  // Here the key goes as well, even when its value is empty.
  std::erase_if(m.Settings, [](const auto& kv) { return IsSecretSetting(kv.first); });
  return m;
}

std::string Slug(std::string_view name) {
  const std::string lower = detail::ToLower(name);
  std::string out;
  out.reserve(lower.size());
  bool sep = false;
  for (unsigned char c : lower) {
    const bool keep =
        c < 127 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (!keep) {
      sep = true;
      continue;
    }
    // Bytes of a multi-byte character are all >= 0x80, so the whole character is one
    // separator run.
    if (sep && !out.empty()) out.push_back('-');
    sep = false;
    out.push_back(static_cast<char>(c));
  }
  return out.empty() ? "line" : out;
}

bool EffectiveWritable(bool internal, std::string_view protocol, const RegisterType& groupType,
                       bool writable) {
  // An internal machine is decided first, so neither its protocol nor the group kind can block a
  // write.
  if (internal) return writable;
  const ProtocolInfo* p = model::Protocol(protocol);
  if (p && p->ReadOnly) return false;
  return writable && (groupType == kCoil || groupType == kHoldingRegister || groupType == kItems);
}

bool TagWritable(bool internal, std::string_view protocol, const RegisterType& groupType,
                 bool writable, std::string_view formula) {
  return EffectiveWritable(internal, protocol, groupType, writable) &&
         decode::FormulaInvertible(formula, ApplyFormula);
}

// A tag without a simulation counts as writable too.
bool DefaultInternalWritable(const std::optional<Simulation>& sim) {
  return !(sim && sim->Pattern == "calc");
}

// writableSet separates an explicit false from an absent value, so a tag deliberately made
// read-only keeps its setting.
void ApplyInternalWriteDefaults(std::vector<Group>& groups) {
  for (auto& g : groups)
    for (auto& t : g.Tags)
      if (!t.writableSet) t.Writable = DefaultInternalWritable(t.Simulation);
}

// Higher ranks ask more of the operator, so modes can be compared as numbers. "Confirm" with a
// capital ranks 0.
int ConfirmRank(std::string_view mode) noexcept {
  if (mode == "confirm") return 1;
  if (mode == "confirm_with_reason") return 2;
  if (mode == "confirm_with_password") return 3;
  return 0;
}

}  // namespace kel::model
