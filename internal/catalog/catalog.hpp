// The catalog: the server's read-only lookup of every machine and every tag (configured
// ones and the system tags with negative ids) by id, name, path and machine. A reload
// reads the store and builds a complete new Snapshot, which is swapped in whole;
// readers take the current one with one atomic load and keep it as long as they like.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/decode/spec.hpp"
#include "internal/model/model.hpp"
#include "internal/store/db.hpp"

namespace kel::catalog {

struct Machine {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> LineID;
  std::string LineName;  // empty when the machine has no line
  std::string LineSlug;
  bool Enabled = false;
  // Not serialised:
  bool SupportsMaskWrite = false;
  int64_t AddressBase = 0;
  int64_t ScanMs = 0;
  std::string Protocol;
  bool Internal = false;
};
// JSON keys: id, name, lineId (or null), lineName, lineSlug, enabled.
void WriteJSON(core::JsonWriter& w, const Machine& m);

struct Tag {
  int64_t ID = 0;         // negative for a system tag
  int64_t MachineID = 0;  // 0 for a server-wide system tag
  std::string Machine;    // empty for a server-wide system tag
  std::string Name;
  std::string Path;  // machine name, ".", tag name; a server-wide system tag's name
  model::RegisterType RegisterType;
  int64_t Address = 0;  // stored form
  std::string Item;
  decode::Spec Spec;
  decode::DataType DataType;
  std::string Unit;
  std::string Description;
  bool Writable = false;  // the effective write permission
  std::optional<double> WriteMin;
  std::optional<double> WriteMax;
  std::optional<double> WriteStep;
  std::string ConfirmRequired;
  std::string WriteRole;
  std::string BitWriteMode;
  int64_t StringLength = 0;  // most characters a text tag holds
  bool System = false;
  double Deadband = 0;
};
// JSON keys: id, machineId, machine, name, path, registerType, dataType, unit,
// description, writable, writeMin, writeMax, writeStep (each or null), confirmRequired,
// then writeRole, stringLength and system only when set.
void WriteJSON(core::JsonWriter& w, const Tag& t);

namespace detail {
// An open-addressing map from ids to pointers, read without locks once built.
template <class T>
class IdMap {
 public:
  void Reserve(size_t n);
  // A later entry of the same id replaces the earlier one.
  void Put(int64_t id, const T* v);
  const T* Get(int64_t id) const noexcept {
    if (slots_.empty()) return nullptr;
    for (uint64_t i = hash(id);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.val) return nullptr;
      if (s.key == id) return s.val;
    }
  }

 private:
  struct Slot {
    int64_t key = 0;
    const T* val = nullptr;
  };
  uint64_t hash(int64_t id) const noexcept {
    return (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_;
  }
  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  int shift_ = 64;
  size_t used_ = 0;
};

// Tags by lower-cased path, open addressing over pointers into the snapshot. No key is
// stored: a probe compares the tag's own path, so a million paths take 16 MB instead of
// a node and a lower-cased copy each. Read without locks once built.
class PathMap {
 public:
  void Reserve(size_t n);
  // lowered: t's path lower-cased. A later tag of the same lowered path replaces the
  // earlier one.
  void Put(std::string_view lowered, const Tag* t);
  // lowered: the path looked for, lower-cased.
  const Tag* Get(std::string_view lowered) const;

 private:
  std::vector<const Tag*> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using NameMap = std::unordered_map<std::string, const T*, StringHash, std::equal_to<>>;
}  // namespace detail

// One immutable view of all machines and tags. Pointers and spans it hands out live as
// long as the snapshot; callers must not change what they point to.
class Snapshot {
 public:
  // Builds a snapshot from machines (in the order to keep) and tag rows as stored: each
  // row's Writable is the stored flag and its Spec, RegisterType and the other row fields
  // are filled; Machine, Path, the effective Writable, DataType and StringLength are
  // derived here. Rows of machines not in the list are dropped. Adds the four system
  // tags of every machine and the server-wide system tags.
  static std::shared_ptr<const Snapshot> Build(std::vector<catalog::Machine> machines,
                                               std::vector<catalog::Tag> rows);

  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Every machine, ascending lower-cased name.
  std::vector<catalog::Machine> Machines;

  // Null when not found.
  const catalog::Machine* Machine(int64_t id) const noexcept { return machByID_.Get(id); }
  // Case does not count.
  const catalog::Machine* MachineByName(std::string_view name) const;
  // Configured and system tags.
  const catalog::Tag* Tag(int64_t id) const noexcept { return tags_.Get(id); }
  // "machine.tag", "machine.$status" or "$sys.cpu"; case does not count.
  const catalog::Tag* Resolve(std::string_view path) const;
  // The machine's configured tags in catalog order (no system tags); empty for an id
  // that is not a machine.
  std::span<const catalog::Tag* const> MachineTags(int64_t machineID) const;
  // Tag name to id over the machine's configured tags, plus the four system slot names
  // with that machine id's system ids (also for an id that is not a machine).
  std::unordered_map<std::string, int64_t> TagMap(int64_t machineID) const;

 private:
  Snapshot() = default;

  std::vector<catalog::Tag> configured_;  // in catalog order
  std::vector<catalog::Tag> system_;
  detail::IdMap<catalog::Machine> machByID_;
  detail::NameMap<catalog::Machine> machByName_;
  detail::IdMap<catalog::Tag> tags_;
  detail::PathMap byPath_;
  std::unordered_map<int64_t, std::vector<const catalog::Tag*>> byMachine_;
};

class Catalog {
 public:
  // Starts with a snapshot of the server-wide system tags only. db must outlive this.
  explicit Catalog(store::Q& db);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The current snapshot; one atomic load, from any thread.
  std::shared_ptr<const catalog::Snapshot> Snapshot() const { return cur_.load(); }
  // Moves, to a value unique across all catalogs, after every swap of the snapshot: a
  // reader that keeps its own copy loads the shared pointer (a lock and a count that
  // bounce between threads) only when this moved.
  uint64_t Token() const { return token_.load(std::memory_order_acquire); }
  // Reads all machines and tags and swaps in the new snapshot. On a failure the error of
  // the query or row comes back and the current snapshot stays. Reloads run one at a
  // time, so the one that reads last is the one that stays; a reload waiting for
  // another gives up with ctx's error when ctx ends first.
  kel::Err Reload(const core::Context& ctx);

 private:
  store::Q& db_;
  std::atomic<std::shared_ptr<const catalog::Snapshot>> cur_;
  std::atomic<uint64_t> token_;
  // Reloads take turns: busy_ under mu_, waiters woken through cv_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// A catalog of db with the system-tags-only snapshot.
std::unique_ptr<Catalog> New(store::Q& db);

}  // namespace kel::catalog
