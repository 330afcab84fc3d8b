/*
 * Resolves configured names to small codes when an object is built, so that later questions about
 * a type, byte order or padding read a stored field. A name that matches nothing is kept as text
 * and marked unknown instead of raising an error.
 */
#include "internal/decode/datatype.hpp"

namespace kel::decode {
namespace {

// Several names may share one id: WORD and UINT both give UINT16 and differ only in the text kept.
struct NameEntry {
  std::string_view name;
  Type id;
  bool iec;
};

// Every accepted name with the codec type it stands for (the IEC aliases are the map
// iecBase; BOOL, STRING and WSTRING are IEC and codec names at once).
constexpr NameEntry kTypeNames[] = {
    {"BOOL", Type::BOOL, true},        {"INT16", Type::INT16, false},
    {"UINT16", Type::UINT16, false},   {"INT32", Type::INT32, false},
    {"UINT32", Type::UINT32, false},   {"FLOAT32", Type::FLOAT32, false},
    {"INT64", Type::INT64, false},     {"UINT64", Type::UINT64, false},
    {"FLOAT64", Type::FLOAT64, false}, {"BCD16", Type::BCD16, false},
    {"BCD32", Type::BCD32, false},     {"DATETIME", Type::DATETIME, false},
    {"STRING", Type::STRING, true},    {"WSTRING", Type::WSTRING, true},
    {"WORD", Type::UINT16, true},      {"DWORD", Type::UINT32, true},
    {"INT", Type::INT16, true},        {"UINT", Type::UINT16, true},
    {"DINT", Type::INT32, true},       {"UDINT", Type::UINT32, true},
    {"LINT", Type::INT64, true},       {"ULINT", Type::UINT64, true},
    {"REAL", Type::FLOAT32, true},     {"LREAL", Type::FLOAT64, true},
};

// The codec name of each Type, indexed by the enum.
constexpr std::string_view kCanonName[] = {"",       "BOOL",    "INT16",    "UINT16", "INT32",
                                           "UINT32", "FLOAT32", "INT64",    "UINT64", "FLOAT64",
                                           "BCD16",  "BCD32",   "DATETIME", "STRING", "WSTRING"};

}  // namespace

// The search reads name_ because the argument has been moved from. Without a match the defaults
// stay: Unknown and not IEC.
DataType::DataType(std::string name) : name_(std::move(name)) {
  for (const NameEntry& t : kTypeNames) {
    if (t.name == name_) {
      id_ = t.id;
      iec_ = t.iec;
      return;
    }
  }
}

DataType DataType::Canon() const {
  if (id_ == Type::Unknown) return *this;
  // Made from the id without searching the names: drivers ask it for every value they read.
  DataType d;
  // Indexing by the enum value means this table must keep the order of Type; a type added to one
  // needs its place in the other.
  d.name_ = kCanonName[static_cast<int>(id_)];
  d.id_ = id_;
  // The constructor's search is skipped, so the flag is set here. WORD becomes UINT16 and loses
  // its IEC flag; these three keep theirs.
  d.iec_ = id_ == Type::BOOL || id_ == Type::STRING || id_ == Type::WSTRING;
  return d;
}

DataType DataType::Base() const {
  if (id_ == Type::WSTRING) return DataType("STRING");
  return Canon();
}

// DATETIME counts here although Numeric() is false for it. Texts do not, whatever their length.
bool DataType::Multi() const noexcept {
  switch (id_) {
    case Type::INT32:
    case Type::UINT32:
    case Type::INT64:
    case Type::UINT64:
    case Type::FLOAT32:
    case Type::FLOAT64:
    case Type::BCD32:
    case Type::DATETIME:
      return true;
    default:
      return false;
  }
}

std::string ToIEC(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kToIEC[] = {
      {"INT16", "INT"},    {"INT32", "DINT"},   {"INT64", "LINT"},   {"UINT16", "UINT"},
      {"UINT32", "UDINT"}, {"UINT64", "ULINT"}, {"FLOAT32", "REAL"}, {"FLOAT64", "LREAL"},
  };
  for (const auto& [codec, iec] : kToIEC)
    if (codec == name) return std::string(iec);
  return std::string(name);
}

// An empty name keeps code 4. Any other starts as 5 and is overwritten on a match: "BADC" gives 2,
// "abcd" stays 5. Both 4 and 5 leave the two swaps off.
ByteOrder::ByteOrder(std::string name) : name_(std::move(name)) {
  if (name_.empty()) return;
  code_ = 5;
  for (uint8_t i = 0; i < ByteOrders.size(); ++i)
    if (ByteOrders[i] == name_) code_ = i;
}

StringPadding::StringPadding(std::string name) : name_(std::move(name)) {
  if (name_.empty())
    code_ = kEmpty;
  else if (name_ == "null")
    code_ = kNull;
  else if (name_ == "space")
    code_ = kSpace;
  else if (name_ == "terminated")
    code_ = kTerminated;
  else
    code_ = kUnknown;
}

}  // namespace kel::decode
