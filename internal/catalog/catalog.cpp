// Loading, building and swapping the catalog snapshot.
#include "internal/catalog/catalog.hpp"

#include <bit>
#include <chrono>

#include "internal/core/core.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/text.hpp"

namespace kel::catalog {
namespace detail {

// Grows to the smallest power of two that is at least 16 and at least 2 * n, so n ids fit without
// growing again: n = 20 gives 64 slots. It never shrinks. Entries are hashed anew, since a larger
// table takes more bits of the hash.
template <class T>
void IdMap<T>::Reserve(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  // The slot is the top bits of the hash product: 64 slots give a shift of 58, which leaves 6
  // bits, 0 to 63. mask_ only wraps the probe. Both need cap to be a power of two.
  shift_ = 64 - std::countr_zero(cap);
  used_ = 0;
  for (const Slot& s : old)
    if (s.val) Put(s.key, s.val);
}

// Walks on from the hashed slot until it meets the id or a free slot. v must not be null, because
// a null val is what marks a slot as free.
template <class T>
void IdMap<T>::Put(int64_t id, const T* v) {
  // Keeps at least half of the slots free, so that a probe for an absent id has a free slot to end
  // at. The first Put makes 16 slots; the ninth id (2 * 9 > 16) asks for room for 18 and gets 64.
  if (2 * (used_ + 1) > slots_.size()) Reserve(used_ + 1 > 8 ? 2 * (used_ + 1) : 8);
  for (uint64_t i = hash(id);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (!s.val) {
      s = {id, v};
      ++used_;
      return;
    }
    if (s.key == id) {
      s.val = v;
      return;
    }
  }
}

// Reserve and Put are defined here and not in the header, so other files can link them only for
// the types instantiated here.
template class IdMap<Machine>;
template class IdMap<Tag>;

namespace {

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether path lower-cased is lowered; all-ASCII text is compared without the Unicode
// tables, which lower its letters just so.
bool lowersTo(std::string_view path, std::string_view lowered) {
  if (!isASCII(path)) return model::detail::ToLower(path) == lowered;
  if (path.size() != lowered.size()) return false;
  for (size_t i = 0; i < path.size(); ++i)
    if (lowerASCII(path[i]) != lowered[i]) return false;
  return true;
}

size_t hashOf(std::string_view lowered) { return std::hash<std::string_view>{}(lowered); }

}  // namespace

// Same growth rule as IdMap. With no key in the slots, moving a tag means lowering its Path again,
// which reserving the full count up front avoids.
void PathMap::Reserve(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  if (cap <= slots_.size()) return;
  std::vector<const Tag*> old = std::move(slots_);
  slots_.assign(cap, nullptr);
  mask_ = cap - 1;
  used_ = 0;
  for (const Tag* t : old)
    if (t) Put(model::detail::ToLower(t->Path), t);
}

// lowered must be exactly what ToLower makes of t->Path: the hash comes from lowered, but later
// comparisons read the tag's Path.
void PathMap::Put(std::string_view lowered, const Tag* t) {
  if (2 * (used_ + 1) > slots_.size()) Reserve(used_ + 1 > 8 ? 2 * (used_ + 1) : 8);
  for (size_t i = hashOf(lowered) & mask_;; i = (i + 1) & mask_) {
    const Tag*& s = slots_[i];
    if (!s) {
      s = t;
      ++used_;
      return;
    }
    if (lowersTo(s->Path, lowered)) {
      s = t;
      return;
    }
  }
}

// Entries are never removed, so the first free slot proves that the path is absent.
const Tag* PathMap::Get(std::string_view lowered) const {
  if (slots_.empty()) return nullptr;
  for (size_t i = hashOf(lowered) & mask_;; i = (i + 1) & mask_) {
    const Tag* s = slots_[i];
    if (!s) return nullptr;
    if (lowersTo(s->Path, lowered)) return s;
  }
}

}  // namespace detail

namespace {

// Paths and names are looked up lower-cased; the common all-ASCII text is lowered on
// the stack without the Unicode tables.
template <class F>
auto withLower(std::string_view key, F&& f) {
  char buf[128];
  bool ascii = key.size() <= sizeof buf;
  for (size_t i = 0; ascii && i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) ascii = false;
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  }
  // The view points into buf or a temporary string and is valid only while f runs; f must not keep
  // or return it.
  if (ascii) return f(std::string_view(buf, key.size()));
  return f(std::string_view(model::detail::ToLower(key)));
}

template <class Map>
auto findLower(const Map& m, std::string_view key) -> typename Map::mapped_type {
  return withLower(key, [&](std::string_view low) -> typename Map::mapped_type {
    auto it = m.find(low);
    return it == m.end() ? nullptr : it->second;
  });
}

// The data types of the server-wide system values: text and boolean for the pair's
// server name and partner state, numbers for the rest.
std::string_view sysDataType(int64_t id) {
  if (id == -6) return "STRING";
  if (id == -7) return "BOOL";
  return "FLOAT64";
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const Machine& m) {
  w.BeginObject().Field("id", m.ID).Field("name", m.Name).Key("lineId");
  if (m.LineID)
    w.Int(*m.LineID);
  else
    w.Null();
  w.Field("lineName", m.LineName)
      .Field("lineSlug", m.LineSlug)
      .Field("enabled", m.Enabled)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const Tag& t) {
  auto nullable = [&](std::string_view key, const std::optional<double>& v) {
    w.Key(key);
    if (v)
      w.Double(*v);
    else
      w.Null();
  };
  w.BeginObject()
      .Field("id", t.ID)
      .Field("machineId", t.MachineID)
      .Field("machine", t.Machine)
      .Field("name", t.Name)
      .Field("path", t.Path)
      .Field("registerType", t.RegisterType.Name())
      .Field("dataType", t.DataType.Name())
      .Field("unit", t.Unit)
      .Field("description", t.Description)
      .Field("writable", t.Writable);
  nullable("writeMin", t.WriteMin);
  nullable("writeMax", t.WriteMax);
  nullable("writeStep", t.WriteStep);
  w.Field("confirmRequired", t.ConfirmRequired);
  if (!t.WriteRole.empty()) w.Field("writeRole", t.WriteRole);
  if (t.StringLength != 0) w.Field("stringLength", t.StringLength);
  if (t.System) w.Field("system", true);
  w.EndObject();
}

std::shared_ptr<const Snapshot> Snapshot::Build(std::vector<catalog::Machine> machines,
                                                std::vector<catalog::Tag> rows) {
  std::shared_ptr<Snapshot> s(new Snapshot());
  s->Machines = std::move(machines);
  const size_t sysCount =
      s->Machines.size() * std::size(core::kMachineSlots) + std::size(core::kSysTags);
  s->system_.reserve(sysCount);
  s->machByID_.Reserve(s->Machines.size());
  s->tags_.Reserve(sysCount + rows.size());
  s->machByName_.reserve(s->Machines.size());
  s->byPath_.Reserve(sysCount + rows.size());

  for (const catalog::Machine& m : s->Machines) {
    s->machByID_.Put(m.ID, &m);
    // Two names that differ only in case share one key; the later machine wins.
    s->machByName_[model::detail::ToLower(m.Name)] = &m;
    for (const auto& slot : core::kMachineSlots) {
      catalog::Tag t;
      t.ID = core::MachineSysID(m.ID, slot.slot);
      t.MachineID = m.ID;
      t.Machine = m.Name;
      t.Name = std::string(slot.name);
      t.Path = m.Name + "." + t.Name;
      t.DataType = decode::DataType("INT64");
      t.System = true;
      if (slot.slot == core::kSlotLatencyMs) t.Unit = "ms";
      s->system_.push_back(std::move(t));
    }
  }
  for (const auto& sys : core::kSysTags) {
    catalog::Tag t;
    t.ID = sys.id;
    t.Name = std::string(sys.name);
    t.Path = t.Name;
    t.DataType = decode::DataType(sysDataType(sys.id));
    t.System = true;
    s->system_.push_back(std::move(t));
  }
  // Pointers are taken only now that system_ is complete, since a reallocation would leave them
  // dangling. System tags go in before the configured ones, so a configured tag with the same id
  // or lowered path would take their place.
  for (const catalog::Tag& t : s->system_) {
    s->tags_.Put(t.ID, &t);
    withLower(t.Path, [&](std::string_view low) { s->byPath_.Put(low, &t); });
  }

  // Rows of a machine deleted between the two reads are dropped; the rest become the
  // snapshot's tags where they lie, so that a million tags are never held twice.
  std::erase_if(rows, [&](const catalog::Tag& t) { return !s->machByID_.Get(t.MachineID); });
  for (catalog::Tag& t : rows) {
    // Not null, as rows without a machine are gone. t.Writable is read below as the stored flag
    // and then overwritten with the effective permission, so the step must run once per row.
    const catalog::Machine* m = s->machByID_.Get(t.MachineID);
    t.Machine = m->Name;
    t.Path = m->Name + "." + t.Name;
    t.Writable =
        model::TagWritable(m->Internal, m->Protocol, t.RegisterType, t.Writable, t.Spec.Formula);
    t.DataType = t.Spec.DataType;
    if (t.DataType.IsText()) t.StringLength = t.Spec.MaxChars();
  }
  // Moving the vector hands over its buffer, so the tags keep their place; the pointers below are
  // taken after it.
  s->configured_ = std::move(rows);
  for (const catalog::Tag& t : s->configured_) {
    s->tags_.Put(t.ID, &t);
    withLower(t.Path, [&](std::string_view low) { s->byPath_.Put(low, &t); });
    s->byMachine_[t.MachineID].push_back(&t);
  }
  return s;
}

const catalog::Machine* Snapshot::MachineByName(std::string_view name) const {
  return findLower(machByName_, name);
}

const catalog::Tag* Snapshot::Resolve(std::string_view path) const {
  return withLower(path, [&](std::string_view low) { return byPath_.Get(low); });
}

std::span<const catalog::Tag* const> Snapshot::MachineTags(int64_t machineID) const {
  auto it = byMachine_.find(machineID);
  if (it == byMachine_.end()) return {};
  return it->second;
}

// Keys keep the case of the tag names. The slot names are written last, so they win over a
// configured tag of the same name.
std::unordered_map<std::string, int64_t> Snapshot::TagMap(int64_t machineID) const {
  std::unordered_map<std::string, int64_t> out;
  for (const catalog::Tag* t : MachineTags(machineID)) out[t->Name] = t->ID;
  for (const auto& slot : core::kMachineSlots)
    out[std::string(slot.name)] = core::MachineSysID(machineID, slot.slot);
  return out;
}

namespace {

// One counter for the whole process, first value 1. Relaxed order is enough for uniqueness; the
// release store in Reload does the ordering.
uint64_t nextToken() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Catalog::Catalog(store::Q& db) : db_(db), cur_(Snapshot::Build({}, {})), token_(nextToken()) {}

std::unique_ptr<Catalog> New(store::Q& db) { return std::make_unique<Catalog>(db); }

namespace {

// Columns are scanned by position, so the SELECT list and the Scan arguments must change together.
// The sort order becomes that of Snapshot::Machines.
Result<std::vector<Machine>> readMachines(const core::Context& ctx, store::Q& q) {
  auto rows =
      q.Query(ctx,
              "SELECT m.id, m.name, m.line_id, coalesce(l.name, ''), "
              "coalesce(l.slug, ''), m.enabled, m.supports_mask_write, m.address_base, "
              "m.scan_ms, m.protocol, m.internal\n"
              "FROM machines m LEFT JOIN lines l ON l.id = m.line_id ORDER BY lower(m.name)");
  if (!rows) return rows.err();
  std::vector<Machine> out;
  while (rows->Next()) {
    Machine m;
    if (kel::Err e =
            rows->Scan(m.ID, m.Name, m.LineID, m.LineName, m.LineSlug, m.Enabled,
                       m.SupportsMaskWrite, m.AddressBase, m.ScanMs, m.Protocol, m.Internal))
      return e;
    out.push_back(std::move(m));
  }
  // Without this check, a result that broke off on an error would pass for a complete list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// The ORDER BY is what makes the catalog order, as Build keeps the rows as they come: at one
// address, a tag without a bit index stands before those with one.
Result<std::vector<Tag>> readTags(const core::Context& ctx, store::Q& q) {
  auto rows = q.Query(ctx,
                      "SELECT id, machine_id, name, register_type, address, data_type, "
                      "bit_index, byte_order, string_length, scale, \"offset\", unit, "
                      "description, writable, write_min, write_max, write_step, "
                      "confirm_required, bit_write_mode, write_role, item, deadband, "
                      "string_padding, formula\n"
                      "FROM tags ORDER BY machine_id, address, bit_index NULLS FIRST, id");
  if (!rows) return rows.err();
  std::vector<Tag> out;
  std::string registerType, dataType, byteOrder, padding;
  while (rows->Next()) {
    Tag t;
    std::optional<int64_t> bit, strLen;
    if (kel::Err e =
            rows->Scan(t.ID, t.MachineID, t.Name, registerType, t.Address, dataType, bit, byteOrder,
                       strLen, t.Spec.Scale, t.Spec.Offset, t.Unit, t.Description, t.Writable,
                       t.WriteMin, t.WriteMax, t.WriteStep, t.ConfirmRequired, t.BitWriteMode,
                       t.WriteRole, t.Item, t.Deadband, padding, t.Spec.Formula))
      return e;
    t.RegisterType = model::RegisterType(registerType);
    t.Spec.DataType = decode::DataType(dataType);
    // Item values arrive as whole values, never as register words in a device order.
    t.Spec.ByteOrder = decode::ByteOrder(t.RegisterType == model::kItems ? "ABCD" : byteOrder);
    t.Spec.StringPadding = decode::StringPadding(padding);
    if (bit) t.Spec.BitIndex = *bit;
    // Padding and length must be in the Spec before MaxChars is asked: 8 bytes with "terminated"
    // padding give 7.
    if (strLen) {
      t.Spec.StringLength = *strLen;
      t.StringLength = t.Spec.MaxChars();
    }
    t.DataType = t.Spec.DataType;
    out.push_back(std::move(t));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

}  // namespace

kel::Err Catalog::Reload(const core::Context& ctx) {
  // One reload at a time: the reload that starts reading later also publishes later, so
  // an older read never replaces a newer snapshot.
  {
    std::unique_lock l(mu_);
    // mu_ guards just the flag, not the reads, so waiters stay free to look at ctx. Nothing wakes
    // cv_ when ctx ends, hence the 20 ms slices.
    while (busy_) {
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(l, std::chrono::milliseconds(20));
    }
    busy_ = true;
  }
  // Gives the turn back on every return, the early error ones included; otherwise busy_ would stay
  // set and later reloads would wait until their context ends. Waking one waiter is enough, as
  // only one can go on.
  struct Turn {
    Catalog* c;
    ~Turn() {
      {
        std::lock_guard l(c->mu_);
        c->busy_ = false;
      }
      c->cv_.notify_one();
    }
  } turn{this};
  auto machines = readMachines(ctx, db_);
  if (!machines) return machines.err();
  auto tags = readTags(ctx, db_);
  if (!tags) return tags.err();
  // The snapshot must be stored before the token: a reader that sees the new token then loads this
  // snapshot or a later one. The other way round, it could keep the old snapshot under the new
  // token and not look again until the next reload.
  cur_.store(Snapshot::Build(std::move(*machines), std::move(*tags)));
  token_.store(nextToken(), std::memory_order_release);
  return {};
}

}  // namespace kel::catalog
