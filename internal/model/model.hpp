// The configuration records of acquisition: production lines, machines, their register
// groups and tags, and the signal of a simulated or internal tag. Plain values without
// locks; the JSON forms are in json.hpp (writing) and jsonread.hpp (reading).
//
// Addresses have two forms: the stored form counts the first register of a device as
// 0, the shown form adds the machine's AddressBase (0 or 1). Records from the store and
// everything the validators see are in the stored form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/decode/datatype.hpp"
#include "internal/decode/spec.hpp"

namespace kel::model {

// The kinds of register group.
inline constexpr std::string_view kCoil = "coil";
inline constexpr std::string_view kDiscreteInput = "discrete_input";
inline constexpr std::string_view kHoldingRegister = "holding_register";
inline constexpr std::string_view kInputRegister = "input_register";
inline constexpr std::string_view kItems = "items";

// The kind of a register group as configured. Any text is kept; the methods give the
// documented fallbacks for texts that are not one of the five kinds.
class RegisterType {
 public:
  RegisterType() noexcept = default;
  RegisterType(std::string_view name);
  RegisterType(const std::string& name) : RegisterType(std::string_view(name)) {}
  RegisterType(const char* name) : RegisterType(std::string_view(name)) {}
  RegisterType(const RegisterType& o);
  RegisterType(RegisterType&& o) noexcept : name_(std::exchange(o.name_, nullptr)) {}
  RegisterType& operator=(const RegisterType& o);
  RegisterType& operator=(RegisterType&& o) noexcept;
  ~RegisterType();

  const std::string& Name() const noexcept;
  // One of the five kinds.
  bool Valid() const noexcept;
  // One bit per address (coils and discrete inputs).
  bool Bits() const noexcept;
  // "Holding registers (FC3)" and the like; any other text is its own label.
  std::string Label() const;
  // Addresses one read request may cover; 125 for any other text.
  int64_t MaxPerRequest() const noexcept;

  bool operator==(const RegisterType& o) const noexcept { return Name() == o.Name(); }
  bool operator==(std::string_view s) const noexcept { return Name() == s; }

 private:
  bool owned() const noexcept;
  // Null for the empty text, else one name shared by all of a kind, or for any other text
  // a copy of its own: a million tags of a kind hold a pointer each, not a string.
  const std::string* name_ = nullptr;
};

// The signal of a simulated or internal tag; the simulator of the host produces it.
struct Simulation {
  std::string Pattern;  // memory, sine, ramp, triangle, square, random, counter, list, follow, calc
  double Min = 0;
  double Max = 0;
  double PeriodS = 0;
  // Starting value as JSON text; empty when absent.
  std::string Initial;
  double Noise = 0;  // percent, 0 to 100
  // The values a "list" steps through, each as JSON text.
  std::vector<std::string> Values;
  std::string Source;  // tag followed by "follow" (same machine)
  double LagS = 0;
  bool Retentive = false;  // a "memory" value survives a restart
  // The expression of a "calc" tag, or the condition a "counter" counts under.
  std::string Expr;

  // Whether the pattern reads Expr: validation and the simulator parse the same ones.
  bool UsesExpr() const { return Pattern == "calc" || (Pattern == "counter" && !Expr.empty()); }

  bool operator==(const Simulation&) const = default;
};

// Run control of a simulated machine.
struct SimControl {
  bool Running = false;
  double Speed = 0;  // multiplier of the simulation clock
  bool Offline = false;

  bool operator==(const SimControl&) const = default;
};

struct Tag {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t MachineID = 0;
  std::string Name;  // unique per machine ignoring case
  int64_t Address = 0;
  std::string Item;  // text address of an items group, e.g. "DB10.DBD4"
  decode::DataType DataType;
  std::optional<int64_t> BitIndex;  // bit 0 to 15 of a BOOL kept in a register
  decode::ByteOrder ByteOrder{"ABCD"};
  std::optional<int64_t> StringLength;
  double Scale = 1;
  double Offset = 0;
  std::string Unit;
  std::string Description;
  double Deadband = 0;  // absolute, in engineering units
  bool Writable = false;
  std::optional<double> WriteMin;
  std::optional<double> WriteMax;
  std::optional<double> WriteStep;
  std::string ConfirmRequired = "none";
  std::string BitWriteMode = "read_modify_write";
  decode::StringPadding StringPadding{"null"};
  std::string Formula;  // over "{value}"
  std::optional<model::Simulation> Simulation;
  std::string WriteRole;  // empty (operators), "supervisor" or "admin"
  // Set by the JSON reader when the document carried a non-null "writable"; never in JSON.
  bool writableSet = false;

  // The codec's description of the value (0 for an unset bit index or string length).
  decode::Spec Spec() const;
  // Addresses the tag takes in a group of this kind: 1 in a bit group, otherwise the
  // codec's register count (0 for an unknown type).
  int64_t Registers(const RegisterType& groupType) const;

  bool operator==(const Tag&) const = default;
};

struct Group {
  int64_t ID = 0;
  std::string Key;  // names a group inside one request; never stored
  std::string Name;
  model::RegisterType RegisterType;
  int64_t Start = 0;
  int64_t End = 0;  // inclusive
  int64_t SortOrder = 0;
  std::vector<Tag> Tags;

  // End - Start + 1 (saturating, so outside ranges cannot overflow).
  int64_t Size() const noexcept;
  // Read requests the group needs: 0 when End is below Start.
  int64_t Requests() const noexcept;

  bool operator==(const Group&) const = default;
};

struct Machine {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> LineID;  // none = unassigned
  std::string LineName;           // filled by the store
  std::string LineSlug;           // filled by the store
  std::string Protocol = "modbus_tcp";
  std::string IP;
  std::map<std::string, std::string> Settings;
  std::string BackupIP;
  int64_t Port = 502;
  int64_t UnitID = 1;
  int64_t ScanMs = 1000;
  int64_t TimeoutMs = 1000;
  int64_t AddressBase = 0;
  bool SupportsMaskWrite = false;
  bool Enabled = true;
  bool Simulated = false;
  bool Internal = false;
  std::string Description;
  std::chrono::system_clock::time_point CreatedAt{};  // core::WallTime
  std::chrono::system_clock::time_point UpdatedAt{};
  std::vector<Group> Groups;

  // Tag types are stored under IEC 61131-3 names: Modbus TCP and not internal.
  bool UsesIEC() const noexcept;
  // Renames every tag's base type to its IEC name when UsesIEC, in place.
  void ToIECTypes();
  // Adds n to every group's start and end and every tag's address, in place (saturating).
  void shift(int64_t n);
  // Shown form to stored form: IEC names, then addresses minus AddressBase.
  void ToStored();
  // Stored form to shown form: addresses plus AddressBase.
  void ToDisplay();
  // A copy for showing or auditing: every non-empty secret setting reads "(hidden)".
  Machine Redacted() const;
  // A copy whose settings hold only the keys that are not secret.
  Machine WithoutSecrets() const;

  bool operator==(const Machine&) const = default;
};

struct Line {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Description;
  int64_t SortOrder = 0;
  int64_t MachineCount = 0;                           // filled by the store
  std::chrono::system_clock::time_point CreatedAt{};  // core::WallTime

  bool operator==(const Line&) const = default;
};

// The slug of a line name: lower-cased, ASCII letters and digits kept, every run of
// other characters one "-" (none leading or trailing); "line" when nothing is left.
std::string Slug(std::string_view name);

// Whether writes to a tag are possible at all: what its device and its own setting allow
// together. An internal machine follows the tag's own flag; a read-only protocol never;
// otherwise a tag marked writable in a coil, holding-register or item group. An unknown
// protocol counts as not read-only.
bool EffectiveWritable(bool internal, std::string_view protocol, const RegisterType& groupType,
                       bool writable);

// EffectiveWritable, and a formula a write can be turned back through (empty or linear).
// The one rule of every place that says whether a tag can be written: the catalog, the
// configuration replace and the writable-only tag list.
bool TagWritable(bool internal, std::string_view protocol, const RegisterType& groupType,
                 bool writable, std::string_view formula);

// The write permission an internal tag gets when its JSON did not say: every tag but a
// calculated one.
bool DefaultInternalWritable(const std::optional<Simulation>& sim);

// Gives every tag whose JSON carried no "writable" the default of an internal tag. The
// API runs it on the groups of an internal machine before LayoutInternal.
void ApplyInternalWriteDefaults(std::vector<Group>& groups);

// "confirm" 1, "confirm_with_reason" 2, "confirm_with_password" 3, anything else 0;
// the comparison is exact.
int ConfirmRank(std::string_view mode) noexcept;

}  // namespace kel::model
