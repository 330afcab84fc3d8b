// OPC UA binary encoding (Part 6, 5.2) of the built-in types the client meets. The
// reader never trusts a length for an allocation: every length must fit the bytes left,
// and a failed read leaves the reader failed (later reads give zero values), so a
// decoder checks Err() once at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::opcua {

// A NodeId in any of its six encodings; only the part of its kind is set.
struct NodeId {
  enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t Namespace = 0;
  Kind IdKind = Kind::Numeric;
  uint32_t Numeric = 0;
  std::string Text{};  // String, Opaque, or the 16 bytes of a Guid

  bool operator==(const NodeId&) const = default;
};

struct ExpandedNodeId {
  NodeId Id;
  std::string NamespaceUri;
  uint32_t ServerIndex = 0;

  bool operator==(const ExpandedNodeId&) const = default;
};

struct LocalizedText {
  std::string Locale;
  std::string Text;

  bool operator==(const LocalizedText&) const = default;
};

// Little-endian writer into a growing buffer.
class Writer {
 public:
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void UInt16(uint16_t v);
  void UInt32(uint32_t v);
  void Int32(int32_t v) { UInt32(static_cast<uint32_t>(v)); }
  void Int64(int64_t v);
  void DateTime(int64_t ticks) { Int64(ticks); }
  // A null string (length -1) for Null; texts over 2^31-1 bytes are not written.
  void String(std::string_view s);
  void NullString() { Int32(-1); }
  void ByteString(std::string_view s) { String(s); }
  void NodeId(const opcua::NodeId& id);
  void LocalizedText(const opcua::LocalizedText& t);
  // An empty ExtensionObject (null type id, no body).
  void EmptyExtensionObject();
  void Raw(std::string_view s) { out_.append(s); }

  const std::string& Bytes() const { return out_; }
  std::string& Bytes() { return out_; }

 private:
  std::string out_;
};

// Little-endian reader over a view; the caller keeps the bytes alive.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  uint8_t Byte();
  bool Boolean() { return Byte() != 0; }
  uint16_t UInt16();
  uint32_t UInt32();
  int32_t Int32() { return static_cast<int32_t>(UInt32()); }
  int64_t Int64();
  int64_t DateTime() { return Int64(); }
  // A null string reads as empty.
  std::string String();
  std::string ByteString() { return String(); }
  opcua::NodeId NodeId();
  opcua::ExpandedNodeId ExpandedNodeId();
  opcua::LocalizedText LocalizedText();
  // Read and dropped: a DiagnosticInfo (nested at most kMaxDepth deep) and an
  // ExtensionObject's type id and body.
  void SkipDiagnosticInfo();
  void SkipExtensionObject();
  // An array length: -1 (null) reads as 0; a count that cannot fit in the bytes left at
  // minItemBytes each fails the reader.
  size_t ArrayLength(size_t minItemBytes);
  std::vector<std::string> StringArray();

  std::string_view Rest() const { return in_.substr(pos_); }
  size_t Left() const { return in_.size() - pos_; }
  // The first failure; empty while every read fitted.
  const kel::Err& Err() const { return err_; }
  void Fail(std::string what);

  static constexpr int kMaxDepth = 8;

 private:
  bool need(size_t n);
  void skipDiagnosticInfo(int depth);

  std::string_view in_;
  size_t pos_ = 0;
  kel::Err err_;
};

}  // namespace kel::opcua
