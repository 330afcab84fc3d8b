// OPC UA binary encoding of the 25 built-in types. The reader never trusts a length for
// an allocation: every length must fit the bytes left, arrays hold at most kMaxArray
// elements, Variant, ExtensionObject and DiagnosticInfo nest at most kMaxDepth deep
// together, and a failed read leaves the reader failed (later reads give zero values),
// so a decoder checks Err() once at the end.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::opcua {

struct Guid {
  std::array<uint8_t, 16> Bytes{};  // as on the wire: Data1-3 little-endian, Data4 as is
  bool operator==(const Guid&) const = default;
};

// A NodeId in any of its six encodings; only the part of its kind is set.
struct NodeId {
  enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t Namespace = 0;
  Kind IdKind = Kind::Numeric;
  uint32_t Numeric = 0;
  std::string Text{};  // String, Opaque, or the 16 bytes of a Guid

  bool operator==(const NodeId&) const = default;
  auto operator<=>(const NodeId&) const = default;
  bool IsNull() const { return Namespace == 0 && IdKind == Kind::Numeric && Numeric == 0; }
  // The standard text form: "i=85", "ns=2;s=Line1.Speed", "ns=1;g=…", "ns=1;b=<Base64>".
  std::string ToString() const;
};

inline NodeId Numeric(uint32_t id, uint16_t ns = 0) {
  return NodeId{.Namespace = ns, .Numeric = id};
}
inline NodeId StringId(uint16_t ns, std::string s) {
  return NodeId{.Namespace = ns, .IdKind = NodeId::Kind::String, .Text = std::move(s)};
}

// Parses the standard text form (an optional "ns=<n>;" then i=, s=, g= or b=); a
// namespace by URI (nsu=) is refused.
Result<NodeId> ParseNodeId(std::string_view text);

struct ExpandedNodeId {
  NodeId Id;
  std::string NamespaceUri;
  uint32_t ServerIndex = 0;

  bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
  uint16_t Namespace = 0;
  std::string Name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::string Locale;
  std::string Text;

  bool operator==(const LocalizedText&) const = default;
};

// Encoding 0 no body, 1 binary, 2 XML; the body kept as bytes.
struct ExtensionObject {
  NodeId TypeId;
  uint8_t Encoding = 0;
  std::string Body;
  bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
  uint8_t Mask = 0;
  int32_t SymbolicId = 0, NamespaceUri = 0, Locale = 0, LocalizedText = 0;
  std::string AdditionalInfo;
  uint32_t InnerStatusCode = 0;
  std::shared_ptr<DiagnosticInfo> Inner;
  bool operator==(const DiagnosticInfo& o) const;
};

// Built-in type ids of a Variant.
enum class VariantType : uint8_t {
  Null = 0,
  Boolean,
  SByte,
  Byte,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float,
  Double,
  String,
  DateTime,
  Guid,
  ByteString,
  XmlElement,
  NodeId,
  ExpandedNodeId,
  StatusCode,
  QualifiedName,
  LocalizedText,
  ExtensionObject,
  DataValue,
  Variant,
  DiagnosticInfo
};
// "Boolean", "Double", ... ("Null" for 0).
std::string_view TypeName(VariantType t);

struct DataValue;
struct Variant;

// One element of a Variant; which alternative holds follows the Variant's type (Int64
// and DateTime share int64_t, UInt32 and StatusCode uint32_t, the byte texts std::string).
using Scalar =
    std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, uint64_t, float, double, std::string, Guid, NodeId, ExpandedNodeId,
                 QualifiedName, LocalizedText, ExtensionObject, std::shared_ptr<DataValue>,
                 std::shared_ptr<Variant>, std::shared_ptr<DiagnosticInfo>>;

struct Variant {
  VariantType Type = VariantType::Null;
  bool IsArray = false;
  std::vector<Scalar> Values;       // one element for a scalar
  std::vector<int32_t> Dimensions;  // a matrix's, when present

  bool IsNull() const { return Type == VariantType::Null; }
  const Scalar& Value() const;  // the first element (monostate when none)
  bool operator==(const Variant& o) const;

  static Variant Of(VariantType t, Scalar v) { return Variant{t, false, {std::move(v)}, {}}; }
};

// A value with status and times; only the fields whose Has… flag is set travel.
struct DataValue {
  bool HasValue = false, HasStatus = false, HasSourceTimestamp = false, HasServerTimestamp = false,
       HasSourcePicoseconds = false, HasServerPicoseconds = false;
  platform::opcua::Variant Value;
  uint32_t Status = 0;
  int64_t SourceTimestamp = 0, ServerTimestamp = 0;
  uint16_t SourcePicoseconds = 0, ServerPicoseconds = 0;
  bool operator==(const DataValue&) const;
};

// 100 ns ticks since 1601-01-01 of Unix milliseconds, and back; 0 stays 0 ("unset").
int64_t TicksOfUnixMs(int64_t ms);
int64_t UnixMsOfTicks(int64_t ticks);
int64_t NowTicks();

// Little-endian writer into a growing buffer.
class Writer {
 public:
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void SByte(int8_t v) { Byte(static_cast<uint8_t>(v)); }
  void Int16(int16_t v) { UInt16(static_cast<uint16_t>(v)); }
  void UInt16(uint16_t v);
  void UInt32(uint32_t v);
  void Int32(int32_t v) { UInt32(static_cast<uint32_t>(v)); }
  void Int64(int64_t v);
  void UInt64(uint64_t v) { Int64(static_cast<int64_t>(v)); }
  void Float(float v);
  void Double(double v);
  void DateTime(int64_t ticks) { Int64(ticks); }
  // A null string (length -1) for Null; texts over 2^31-1 bytes are not written.
  void String(std::string_view s);
  void NullString() { Int32(-1); }
  void ByteString(std::string_view s) { String(s); }
  void Guid(const platform::opcua::Guid& g);
  void NodeId(const platform::opcua::NodeId& id);
  void ExpandedNodeId(const platform::opcua::ExpandedNodeId& id);
  void QualifiedName(const platform::opcua::QualifiedName& q);
  void LocalizedText(const platform::opcua::LocalizedText& t);
  void ExtensionObject(const platform::opcua::ExtensionObject& x);
  // An empty ExtensionObject (null type id, no body).
  void EmptyExtensionObject();
  void DiagnosticInfo(const platform::opcua::DiagnosticInfo& d);
  void Variant(const platform::opcua::Variant& v);
  void DataValue(const platform::opcua::DataValue& v);
  void Raw(std::string_view s) { out_.append(s); }

  const std::string& Bytes() const { return out_; }
  std::string& Bytes() { return out_; }

 private:
  void scalar(VariantType t, const Scalar& s);
  std::string out_;
};

// Little-endian reader over a view; the caller keeps the bytes alive.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  uint8_t Byte();
  bool Boolean() { return Byte() != 0; }
  int8_t SByte() { return static_cast<int8_t>(Byte()); }
  uint16_t UInt16();
  int16_t Int16() { return static_cast<int16_t>(UInt16()); }
  uint32_t UInt32();
  int32_t Int32() { return static_cast<int32_t>(UInt32()); }
  int64_t Int64();
  uint64_t UInt64() { return static_cast<uint64_t>(Int64()); }
  float Float();
  double Double();
  int64_t DateTime() { return Int64(); }
  // A null string reads as empty.
  std::string String();
  std::string ByteString() { return String(); }
  platform::opcua::Guid Guid();
  platform::opcua::NodeId NodeId();
  platform::opcua::ExpandedNodeId ExpandedNodeId();
  platform::opcua::QualifiedName QualifiedName();
  platform::opcua::LocalizedText LocalizedText();
  platform::opcua::ExtensionObject ExtensionObject();
  platform::opcua::DiagnosticInfo DiagnosticInfo();
  platform::opcua::Variant Variant();
  platform::opcua::DataValue DataValue();
  // Read and dropped.
  void SkipDiagnosticInfo() { DiagnosticInfo(); }
  void SkipExtensionObject() { ExtensionObject(); }
  // An array length: -1 (null) reads as 0; a count above kMaxArray or that cannot fit
  // in the bytes left at minItemBytes each fails the reader.
  size_t ArrayLength(size_t minItemBytes);
  std::vector<std::string> StringArray();

  std::string_view Rest() const { return in_.substr(pos_); }
  size_t Left() const { return in_.size() - pos_; }
  size_t Pos() const { return pos_; }
  // The first failure; empty while every read fitted.
  const kel::Err& Err() const { return err_; }
  void Fail(std::string what);

  static constexpr int kMaxDepth = 8;
  static constexpr size_t kMaxArray = 100000;

 private:
  bool need(size_t n);
  bool enter();  // one level deeper; false (and failed) past kMaxDepth
  Scalar scalar(VariantType t);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  kel::Err err_;
};

}  // namespace kel::platform::opcua
