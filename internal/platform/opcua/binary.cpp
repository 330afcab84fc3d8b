// OPC UA binary encoding of the built-in types (Part 6, 5.2.2).
#include "internal/platform/opcua/binary.hpp"

#include <limits>

namespace kel::opcua {

void Writer::UInt16(uint16_t v) {
  Byte(v & 0xFF);
  Byte(v >> 8);
}

void Writer::UInt32(uint32_t v) {
  for (int i = 0; i < 4; ++i) Byte((v >> (8 * i)) & 0xFF);
}

void Writer::Int64(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) Byte((u >> (8 * i)) & 0xFF);
}

void Writer::String(std::string_view s) {
  if (s.size() > size_t(std::numeric_limits<int32_t>::max())) return NullString();
  Int32(static_cast<int32_t>(s.size()));
  out_.append(s);
}

void Writer::NodeId(const opcua::NodeId& id) {
  using K = opcua::NodeId::Kind;
  switch (id.IdKind) {
    case K::Numeric:
      if (id.Namespace == 0 && id.Numeric <= 0xFF) {
        Byte(0x00);
        Byte(static_cast<uint8_t>(id.Numeric));
      } else if (id.Namespace <= 0xFF && id.Numeric <= 0xFFFF) {
        Byte(0x01);
        Byte(static_cast<uint8_t>(id.Namespace));
        UInt16(static_cast<uint16_t>(id.Numeric));
      } else {
        Byte(0x02);
        UInt16(id.Namespace);
        UInt32(id.Numeric);
      }
      return;
    case K::String:
      Byte(0x03);
      UInt16(id.Namespace);
      String(id.Text);
      return;
    case K::Guid:
      Byte(0x04);
      UInt16(id.Namespace);
      Raw(std::string(id.Text).append(16, '\0').substr(0, 16));
      return;
    case K::Opaque:
      Byte(0x05);
      UInt16(id.Namespace);
      ByteString(id.Text);
      return;
  }
}

void Writer::LocalizedText(const opcua::LocalizedText& t) {
  uint8_t mask = (t.Locale.empty() ? 0 : 0x01) | (t.Text.empty() ? 0 : 0x02);
  Byte(mask);
  if (mask & 0x01) String(t.Locale);
  if (mask & 0x02) String(t.Text);
}

void Writer::EmptyExtensionObject() {
  Byte(0x00);  // two-byte null NodeId
  Byte(0x00);
  Byte(0x00);  // no body
}

void Reader::Fail(std::string what) {
  if (!err_) err_ = Err::New(std::move(what));
  pos_ = in_.size();
}

bool Reader::need(size_t n) {
  if (err_) return false;
  if (Left() < n) {
    Fail("opcua: message ends inside a field");
    return false;
  }
  return true;
}

uint8_t Reader::Byte() {
  if (!need(1)) return 0;
  return static_cast<uint8_t>(in_[pos_++]);
}

uint16_t Reader::UInt16() {
  if (!need(2)) return 0;
  uint16_t v = uint16_t(uint8_t(in_[pos_])) | uint16_t(uint8_t(in_[pos_ + 1])) << 8;
  pos_ += 2;
  return v;
}

uint32_t Reader::UInt32() {
  if (!need(4)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(in_[pos_ + i])) << (8 * i);
  pos_ += 4;
  return v;
}

int64_t Reader::Int64() {
  if (!need(8)) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(in_[pos_ + i])) << (8 * i);
  pos_ += 8;
  return static_cast<int64_t>(v);
}

std::string Reader::String() {
  const int32_t n = Int32();
  if (err_ || n <= 0) {
    if (n < -1) Fail("opcua: negative length");
    return {};
  }
  if (!need(size_t(n))) return {};
  std::string s(in_.substr(pos_, size_t(n)));
  pos_ += size_t(n);
  return s;
}

opcua::NodeId Reader::NodeId() {
  opcua::NodeId id;
  const uint8_t enc = Byte() & 0x3F;  // the two high bits belong to ExpandedNodeId
  using K = opcua::NodeId::Kind;
  switch (enc) {
    case 0x00:
      id.Numeric = Byte();
      break;
    case 0x01:
      id.Namespace = Byte();
      id.Numeric = UInt16();
      break;
    case 0x02:
      id.Namespace = UInt16();
      id.Numeric = UInt32();
      break;
    case 0x03:
      id.Namespace = UInt16();
      id.IdKind = K::String;
      id.Text = String();
      break;
    case 0x04:
      id.Namespace = UInt16();
      id.IdKind = K::Guid;
      if (need(16)) {
        id.Text = std::string(in_.substr(pos_, 16));
        pos_ += 16;
      }
      break;
    case 0x05:
      id.Namespace = UInt16();
      id.IdKind = K::Opaque;
      id.Text = ByteString();
      break;
    default:
      Fail("opcua: unknown NodeId encoding");
  }
  return id;
}

opcua::ExpandedNodeId Reader::ExpandedNodeId() {
  opcua::ExpandedNodeId e;
  if (!need(1)) return e;
  const uint8_t flags = static_cast<uint8_t>(in_[pos_]);
  e.Id = NodeId();
  if (flags & 0x80) e.NamespaceUri = String();
  if (flags & 0x40) e.ServerIndex = UInt32();
  return e;
}

opcua::LocalizedText Reader::LocalizedText() {
  opcua::LocalizedText t;
  const uint8_t mask = Byte();
  if (mask & 0x01) t.Locale = String();
  if (mask & 0x02) t.Text = String();
  return t;
}

void Reader::SkipDiagnosticInfo() { skipDiagnosticInfo(0); }

void Reader::skipDiagnosticInfo(int depth) {
  if (depth > kMaxDepth) return Fail("opcua: diagnostic info nested too deeply");
  const uint8_t mask = Byte();
  for (uint8_t bit : {0x01, 0x02, 0x04, 0x08})
    if (mask & bit) Int32();
  if (mask & 0x10) String();
  if (mask & 0x20) UInt32();
  if (mask & 0x40) skipDiagnosticInfo(depth + 1);
}

void Reader::SkipExtensionObject() {
  NodeId();
  const uint8_t enc = Byte();
  if (enc == 0x01 || enc == 0x02) {
    const int32_t n = Int32();
    if (n > 0 && need(size_t(n))) pos_ += size_t(n);
    if (n < -1) Fail("opcua: negative length");
  } else if (enc != 0x00) {
    Fail("opcua: unknown ExtensionObject encoding");
  }
}

size_t Reader::ArrayLength(size_t minItemBytes) {
  const int32_t n = Int32();
  if (err_ || n <= 0) {
    if (n < -1) Fail("opcua: negative array length");
    return 0;
  }
  if (size_t(n) > Left() / std::max<size_t>(minItemBytes, 1)) {
    Fail("opcua: array longer than the message");
    return 0;
  }
  return size_t(n);
}

std::vector<std::string> Reader::StringArray() {
  std::vector<std::string> out;
  const size_t n = ArrayLength(4);
  out.reserve(n);
  for (size_t i = 0; i < n && !err_; ++i) out.push_back(String());
  return out;
}

}  // namespace kel::opcua
