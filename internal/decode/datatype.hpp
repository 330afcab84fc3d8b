// The names of the register codec: data types (with their IEC 61131-3 aliases), byte
// orders and text paddings. Each is a text as configured on a tag; the class keeps the
// text for messages and resolves it once, so the decode path never compares strings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::decode {

// The codec's own value layouts. Every valid data-type name resolves to one of these
// (IEC names to their codec type); Unknown is any other name.
enum class Type : uint8_t {
  Unknown,
  BOOL,
  INT16,
  UINT16,
  INT32,
  UINT32,
  FLOAT32,
  INT64,
  UINT64,
  FLOAT64,
  BCD16,
  BCD32,
  DATETIME,
  STRING,
  WSTRING,
};

// The codec's base names, in this order (WSTRING exists only under its IEC name).
inline constexpr std::array<std::string_view, 13> DataTypes = {
    "BOOL",   "INT16",   "UINT16", "INT32", "UINT32",   "FLOAT32", "INT64",
    "UINT64", "FLOAT64", "BCD16",  "BCD32", "DATETIME", "STRING"};

// The IEC 61131-3 names the codec accepts, in this order.
inline constexpr std::array<std::string_view, 13> IECTypes = {
    "BOOL", "WORD",  "DWORD", "INT",   "UINT",   "DINT",   "UDINT",
    "LINT", "ULINT", "REAL",  "LREAL", "STRING", "WSTRING"};

// A data-type name. All tests compare the name exactly, case included.
class DataType {
 public:
  DataType() = default;
  DataType(std::string name);
  DataType(std::string_view name) : DataType(std::string(name)) {}
  DataType(const char* name) : DataType(std::string(name)) {}

  const std::string& Name() const noexcept { return name_; }
  // The codec type the name stands for; Unknown when the name is not Valid.
  Type Id() const noexcept { return id_; }

  // The name is one of IECTypes.
  bool IsIEC() const noexcept { return iec_; }
  // The name is one of DataTypes or IECTypes (24 names).
  bool Valid() const noexcept { return id_ != Type::Unknown; }
  // The codec type of an IEC integer or floating-point name; any other name unchanged.
  DataType Canon() const;
  // "STRING" for WSTRING, otherwise Canon.
  DataType Base() const;
  // STRING or WSTRING.
  bool IsText() const noexcept { return id_ == Type::STRING || id_ == Type::WSTRING; }
  // Valid, and the base is none of BOOL, STRING and DATETIME.
  bool Numeric() const noexcept {
    return id_ != Type::Unknown && id_ != Type::BOOL && id_ != Type::DATETIME && !IsText();
  }
  // A numeric type of two or four registers.
  bool Multi() const noexcept;

  bool operator==(const DataType& o) const noexcept { return name_ == o.name_; }

 private:
  std::string name_;
  Type id_ = Type::Unknown;
  bool iec_ = false;
};

// The IEC name shown for a codec type on Modbus TCP machines (UINT16 becomes UINT,
// never WORD); every other name is returned unchanged.
std::string ToIEC(std::string_view name);

// The four byte orders, in this order. The letters name the value's bytes from the
// most significant on.
inline constexpr std::array<std::string_view, 4> ByteOrders = {"ABCD", "CDAB", "BADC", "DCBA"};

// A byte-order name; the empty text means ABCD but is not Valid itself.
class ByteOrder {
 public:
  ByteOrder() = default;
  ByteOrder(std::string name);
  ByteOrder(std::string_view name) : ByteOrder(std::string(name)) {}
  ByteOrder(const char* name) : ByteOrder(std::string(name)) {}

  const std::string& Name() const noexcept { return name_; }
  bool Empty() const noexcept { return name_.empty(); }
  // One of the four names.
  bool Valid() const noexcept { return code_ < 4; }
  // The two bytes of every register are exchanged (BADC, DCBA).
  bool byteSwap() const noexcept { return code_ == 2 || code_ == 3; }
  // The value's registers are reversed (CDAB, DCBA).
  bool wordSwap() const noexcept { return code_ == 1 || code_ == 3; }

  bool operator==(const ByteOrder& o) const noexcept { return name_ == o.name_; }

 private:
  std::string name_;
  uint8_t code_ = 4;  // index in ByteOrders; 4 for empty, 5 for an unknown name
};

// How unused room of a text is filled: "null", "space" or "terminated" (the last place
// always kept for a zero); the empty text means "null" but is not Valid itself.
class StringPadding {
 public:
  StringPadding() = default;
  StringPadding(std::string name);
  StringPadding(std::string_view name) : StringPadding(std::string(name)) {}
  StringPadding(const char* name) : StringPadding(std::string(name)) {}

  const std::string& Name() const noexcept { return name_; }
  bool Empty() const noexcept { return name_.empty(); }
  bool Valid() const noexcept { return code_ != kUnknown && code_ != kEmpty; }
  bool Space() const noexcept { return code_ == kSpace; }
  bool Terminated() const noexcept { return code_ == kTerminated; }

  bool operator==(const StringPadding& o) const noexcept { return name_ == o.name_; }

 private:
  static constexpr uint8_t kNull = 0, kSpace = 1, kTerminated = 2, kEmpty = 3, kUnknown = 4;
  std::string name_;
  uint8_t code_ = kEmpty;
};

}  // namespace kel::decode
