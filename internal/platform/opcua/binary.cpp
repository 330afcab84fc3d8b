// OPC UA binary encoding of the built-in types.
#include "internal/platform/opcua/binary.hpp"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

#include "internal/core/base64.hpp"

namespace kel::platform::opcua {

namespace {
// The Unix epoch as a DateTime, which counts ticks of 100 ns from the start of 1601: 11644473600
// seconds at ten million ticks each.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

// Compares element by element and by content. The standard comparison of the variants would
// compare shared pointers by address, so two decoded copies of the same nested value would differ.
bool sameScalars(const std::vector<Scalar>& a, const std::vector<Scalar>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Must come before the visit: std::get<T> on b[i] throws if it holds another alternative than
    // a[i].
    if (a[i].index() != b[i].index()) return false;
    bool eq = std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          const T& y = std::get<T>(b[i]);
          if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>> ||
                        std::is_same_v<T, std::shared_ptr<Variant>> ||
                        std::is_same_v<T, std::shared_ptr<DiagnosticInfo>>) {
            // Two null pointers are equal and one null is not; only past this line may both be
            // dereferenced.
            if (!x || !y) return !x && !y;
            return *x == *y;
          } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            // Comparing bits also makes 0.0 and -0.0 differ, so equality here means the same bytes
            // on the wire.
            return std::memcmp(&x, &y, sizeof(T)) == 0;  // NaN equals itself here
          } else {
            return x == y;
          }
        },
        a[i]);
    if (!eq) return false;
  }
  return true;
}
}  // namespace

bool DiagnosticInfo::operator==(const DiagnosticInfo& o) const {
  if (Mask != o.Mask || SymbolicId != o.SymbolicId || NamespaceUri != o.NamespaceUri ||
      Locale != o.Locale || LocalizedText != o.LocalizedText ||
      AdditionalInfo != o.AdditionalInfo || InnerStatusCode != o.InnerStatusCode)
    return false;
  // Compares the chain of inner infos link by link; the chain must end at the same depth on both
  // sides.
  if (!Inner || !o.Inner) return !Inner && !o.Inner;
  return *Inner == *o.Inner;
}

// The first element, or an empty Scalar when there is none, so callers need no check. The empty
// one is static, so the reference stays valid; otherwise it points into Values and lasts only
// until that vector changes.
const Scalar& Variant::Value() const {
  static const Scalar none;
  return Values.empty() ? none : Values.front();
}

// The type counts as well as the content: a UInt32 and a StatusCode share one Scalar alternative
// and would otherwise look equal. Dimensions count too, so a 2x3 array differs from a flat one of
// the same six elements.
bool Variant::operator==(const Variant& o) const {
  return Type == o.Type && IsArray == o.IsArray && Dimensions == o.Dimensions &&
         sameScalars(Values, o.Values);
}

// Fields are compared even when their Has flag is off on both sides, so a left-over Status makes
// two values differ although they would encode to the same bytes.
bool DataValue::operator==(const DataValue& o) const {
  return HasValue == o.HasValue && HasStatus == o.HasStatus &&
         HasSourceTimestamp == o.HasSourceTimestamp && HasServerTimestamp == o.HasServerTimestamp &&
         HasSourcePicoseconds == o.HasSourcePicoseconds &&
         HasServerPicoseconds == o.HasServerPicoseconds && Value == o.Value && Status == o.Status &&
         SourceTimestamp == o.SourceTimestamp && ServerTimestamp == o.ServerTimestamp &&
         SourcePicoseconds == o.SourcePicoseconds && ServerPicoseconds == o.ServerPicoseconds;
}

// The names are indexed by the type's number, so their order must follow VariantType. A number
// past the table gives "Unknown".
std::string_view TypeName(VariantType t) {
  static constexpr std::string_view names[] = {
      "Null",          "Boolean",       "SByte",           "Byte",           "Int16",
      "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
      "Float",         "Double",        "String",          "DateTime",       "Guid",
      "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
      "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
      "DiagnosticInfo"};
  auto i = size_t(t);
  return i < std::size(names) ? names[i] : std::string_view("Unknown");
}

// Zero means "no time" on both sides and is passed through, so the Unix epoch itself cannot be
// expressed. 1 ms becomes 10000 ticks past the epoch constant: 116444736000010000.
int64_t TicksOfUnixMs(int64_t ms) { return ms == 0 ? 0 : ms * 10000 + kUnixEpochTicks; }
// The reverse, in whole milliseconds: 19999 ticks past the epoch give 1.
int64_t UnixMsOfTicks(int64_t ticks) { return ticks == 0 ? 0 : (ticks - kUnixEpochTicks) / 10000; }
int64_t NowTicks() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Nanoseconds to ticks of 100 ns, rounded by the division.
  return ns / 100 + kUnixEpochTicks;
}

// --- NodeId text ----------------------------------------------------------------------

std::string NodeId::ToString() const {
  // Namespace 0 is left out, so i=84 is the full text of a namespace 0 id. ParseNodeId reads such
  // a text back with namespace 0 as its default.
  std::string out = Namespace ? fmt::format("ns={};", Namespace) : std::string();
  switch (IdKind) {
    case Kind::Numeric:
      return out + fmt::format("i={}", Numeric);
    case Kind::String:
      return out + "s=" + Text;
    case Kind::Guid: {
      // Text holds the 16 bytes in wire order. A copy is padded with zeros so that a shorter Text
      // cannot be read past its end.
      std::string g(Text);
      g.resize(16, '\0');
      auto b = [&](int i) { return unsigned(uint8_t(g[size_t(i)])); };
      // The first three groups are little-endian on the wire, so their bytes print in reverse: 33
      // 22 11 00 shows as 00112233. The last eight bytes print in order.
      return out + fmt::format(
                       "g={:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b(3), b(2), b(1), b(0), b(5), b(4), b(7), b(6), b(8), b(9), b(10), b(11),
                       b(12), b(13), b(14), b(15));
    }
    case Kind::Opaque: {
      std::string t = core::Base64Encode(Text);
      while (t.size() % 4) t.push_back('=');
      return out + "b=" + t;
    }
  }
  return out;
}

namespace {
// Value of a hex digit in either case, or -1 for any other character, which the GUID parser uses
// as its validity test.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Parses the text form that ToString writes. For "ns=2;s=Pump" the semicolon is at 4, so the
// digits are "2"; five characters are dropped and "s=Pump" is left, with kind 's' and value
// "Pump". Bad input gives an error and never a partly filled id.
Result<NodeId> ParseNodeId(std::string_view t) {
  NodeId id;
  // A URI can be turned into an index only with the namespace table of a server, which is not at
  // hand here.
  if (t.starts_with("nsu=")) return Err::New("opcua: a namespace URI needs the server's table");
  if (t.starts_with("ns=")) {
    size_t semi = t.find(';');
    // A semicolon at 3 means that no digits stand between "ns=" and it.
    if (semi == std::string_view::npos || semi == 3) return Err::New("opcua: bad namespace");
    uint32_t ns = 0;
    for (char c : t.substr(3, semi - 3)) {
      if (c < '0' || c > '9') return Err::New("opcua: bad namespace");
      ns = ns * 10 + uint32_t(c - '0');
      // Checked after each digit, so the 32-bit sum cannot wrap however many digits follow.
      if (ns > 0xFFFF) return Err::New("opcua: namespace out of range");
    }
    id.Namespace = uint16_t(ns);
    t.remove_prefix(semi + 1);
  }
  // At least three characters: the kind, '=' and one of value. "s=" with nothing behind it is
  // therefore an error.
  if (t.size() < 3 || t[1] != '=') return Err::New("opcua: no identifier kind");
  const char kind = t[0];
  std::string_view v = t.substr(2);
  switch (kind) {
    case 'i': {
      uint64_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return Err::New("opcua: bad numeric identifier");
        n = n * 10 + uint64_t(c - '0');
        // Checked digit by digit in 64 bits: 4294967295 passes, and 4294967296 is refused before
        // the cast could cut it to 0.
        if (n > 0xFFFFFFFFull) return Err::New("opcua: numeric identifier out of range");
      }
      id.Numeric = uint32_t(n);
      return id;
    }
    case 's':
      id.IdKind = NodeId::Kind::String;
      // The rest is taken as it is, so an identifier may itself contain ';' or '='.
      id.Text = std::string(v);
      return id;
    case 'g': {
      std::string hex;
      for (size_t i = 0; i < v.size(); ++i) {
        // The places of the dashes in the 8-4-4-4-12 layout; no digit is accepted there.
        if ((i == 8 || i == 13 || i == 18 || i == 23)) {
          if (v[i] != '-') return Err::New("opcua: bad GUID");
          continue;
        }
        if (hexDigit(v[i]) < 0) return Err::New("opcua: bad GUID");
        hex.push_back(v[i]);
      }
      // The loop accepts a text that is too short or too long, so both lengths are checked before
      // the 32 digits are indexed.
      if (v.size() != 36 || hex.size() != 32) return Err::New("opcua: bad GUID");
      uint8_t raw[16];
      for (int i = 0; i < 16; ++i)
        raw[i] = uint8_t(hexDigit(hex[size_t(2 * i)]) * 16 + hexDigit(hex[size_t(2 * i + 1)]));
      // Data1..Data3 are little-endian on the wire.
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      id.IdKind = NodeId::Kind::Guid;
      id.Text.resize(16);
      // Puts the bytes into wire order, as Text expects: the text 00112233 is stored as 33 22 11
      // 00. The mapping is its own inverse, which is why ToString uses the same indices.
      for (int i = 0; i < 16; ++i) id.Text[size_t(i)] = char(raw[order[i]]);
      return id;
    }
    case 'b': {
      std::string_view s = v;
      while (!s.empty() && s.back() == '=') s.remove_suffix(1);
      auto d = core::Base64Decode(s);
      if (!d) return Err::New("opcua: bad Base64 identifier");
      id.IdKind = NodeId::Kind::Opaque;
      id.Text = std::move(*d);
      return id;
    }
    default:
      return Err::New("opcua: unknown identifier kind");
  }
}

// --- Writer ---------------------------------------------------------------------------

void Writer::UInt16(uint16_t v) {
  Byte(v & 0xFF);
  Byte(v >> 8);
}

void Writer::UInt32(uint32_t v) {
  for (int i = 0; i < 4; ++i) Byte((v >> (8 * i)) & 0xFF);
}

void Writer::Int64(int64_t v) {
  // Shifting the unsigned copy moves plain bits and leaves the sign out of it.
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) Byte((u >> (8 * i)) & 0xFF);
}

// Only the bit pattern is moved, so NaN payloads and negative zero survive; the byte order comes
// from UInt32.
void Writer::Float(float v) { UInt32(std::bit_cast<uint32_t>(v)); }
void Writer::Double(double v) { Int64(std::bit_cast<int64_t>(v)); }

// A signed 32-bit byte count and then the bytes, with no terminator. An empty string has length 0,
// which is distinct from the null string. Text too long for the count goes out as null.
void Writer::String(std::string_view s) {
  if (s.size() > size_t(std::numeric_limits<int32_t>::max())) return NullString();
  Int32(static_cast<int32_t>(s.size()));
  out_.append(s);
}

void Writer::Guid(const platform::opcua::Guid& g) {
  out_.append(reinterpret_cast<const char*>(g.Bytes.data()), g.Bytes.size());
}

// Writes the id with a leading byte that names its form. Numeric ids take the shortest form that
// fits: i=84 becomes 00 54, ns=2;i=1000 becomes 01 02 E8 03, and a namespace above 255 or a number
// above 65535 needs the full form of seven bytes.
void Writer::NodeId(const platform::opcua::NodeId& id) {
  using K = platform::opcua::NodeId::Kind;
  switch (id.IdKind) {
    case K::Numeric:
      // The two-byte form has no room for a namespace, so it serves namespace 0 only.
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
      // The reader takes exactly 16 bytes with no length in front, so Text is padded with zeros or
      // cut to that size.
      Raw(std::string(id.Text).append(16, '\0').substr(0, 16));
      return;
    case K::Opaque:
      Byte(0x05);
      UInt16(id.Namespace);
      ByteString(id.Text);
      return;
  }
}

void Writer::ExpandedNodeId(const platform::opcua::ExpandedNodeId& e) {
  // The flags sit in the first byte of the NodeId, which is written before they are known. An
  // index is kept rather than a pointer, because appending may move the buffer.
  const size_t at = out_.size();
  NodeId(e.Id);
  if (!e.NamespaceUri.empty()) {
    // The URI must be written before the server index, as the reader takes them in that order.
    out_[at] = char(uint8_t(out_[at]) | 0x80);
    String(e.NamespaceUri);
  }
  if (e.ServerIndex) {
    out_[at] = char(uint8_t(out_[at]) | 0x40);
    UInt32(e.ServerIndex);
  }
}

void Writer::QualifiedName(const platform::opcua::QualifiedName& q) {
  UInt16(q.Namespace);
  // An empty name travels as null: servers read a zero-length one as a named encoding.
  if (q.Name.empty())
    NullString();
  else
    String(q.Name);
}

void Writer::LocalizedText(const platform::opcua::LocalizedText& t) {
  // One bit for each part that is present; with both parts empty the whole text is this single
  // zero byte.
  uint8_t mask = (t.Locale.empty() ? 0 : 0x01) | (t.Text.empty() ? 0 : 0x02);
  Byte(mask);
  if (mask & 0x01) String(t.Locale);
  if (mask & 0x02) String(t.Text);
}

void Writer::ExtensionObject(const platform::opcua::ExtensionObject& x) {
  NodeId(x.TypeId);
  Byte(x.Encoding);
  // With encoding 0 the object ends after its type, even if Body holds something. Otherwise the
  // body has a length prefix, so a reader can step over a type it does not know.
  if (x.Encoding != 0) ByteString(x.Body);
}

void Writer::EmptyExtensionObject() {
  Byte(0x00);  // two-byte null NodeId
  Byte(0x00);
  Byte(0x00);  // no body
}

void Writer::DiagnosticInfo(const platform::opcua::DiagnosticInfo& d) {
  uint8_t mask = d.Mask & 0x3F;
  // The bit for the inner info follows from the pointer and is masked out of d.Mask, so the flag
  // and the data cannot disagree.
  if (d.Inner) mask |= 0x40;
  Byte(mask);
  if (mask & 0x01) Int32(d.SymbolicId);
  if (mask & 0x02) Int32(d.NamespaceUri);
  if (mask & 0x08) Int32(d.LocalizedText);
  if (mask & 0x04) Int32(d.Locale);
  if (mask & 0x10) String(d.AdditionalInfo);
  if (mask & 0x20) UInt32(d.InnerStatusCode);
  if (mask & 0x40) DiagnosticInfo(*d.Inner);
}

// Writes one value as type t says, whatever s really holds. If s holds another alternative, the
// type's default is written in its place, so the bytes still fit the type announced in the
// Variant's mask.
void Writer::scalar(VariantType t, const Scalar& s) {
  using VT = VariantType;
  // T is deduced from the fallback and must be exactly the stored alternative. That is why the
  // calls say int8_t(0) or uint16_t(0): a plain 0 would look for an int and miss.
  auto get = [&]<class T>(T fallback) -> T {
    if (const T* p = std::get_if<T>(&s)) return *p;
    return fallback;
  };
  switch (t) {
    case VT::Null:
      return;
    case VT::Boolean:
      return Boolean(get(false));
    case VT::SByte:
      return SByte(get(int8_t(0)));
    case VT::Byte:
      return Byte(get(uint8_t(0)));
    case VT::Int16:
      return Int16(get(int16_t(0)));
    case VT::UInt16:
      return UInt16(get(uint16_t(0)));
    case VT::Int32:
      return Int32(get(int32_t(0)));
    case VT::UInt32:
    case VT::StatusCode:
      return UInt32(get(uint32_t(0)));
    case VT::Int64:
    case VT::DateTime:
      return Int64(get(int64_t(0)));
    case VT::UInt64:
      return UInt64(get(uint64_t(0)));
    case VT::Float:
      return Float(get(0.0f));
    case VT::Double:
      return Double(get(0.0));
    case VT::String:
    case VT::ByteString:
    case VT::XmlElement:
      // Handled apart from the others because the fallback is the null string, not an empty one.
      if (const auto* p = std::get_if<std::string>(&s)) return String(*p);
      return NullString();
    case VT::Guid:
      return Guid(get(platform::opcua::Guid{}));
    case VT::NodeId:
      return NodeId(get(platform::opcua::NodeId{}));
    case VT::ExpandedNodeId:
      return ExpandedNodeId(get(platform::opcua::ExpandedNodeId{}));
    case VT::QualifiedName:
      return QualifiedName(get(platform::opcua::QualifiedName{}));
    case VT::LocalizedText:
      return LocalizedText(get(platform::opcua::LocalizedText{}));
    case VT::ExtensionObject:
      return ExtensionObject(get(platform::opcua::ExtensionObject{}));
    case VT::DataValue: {
      auto p = get(std::shared_ptr<platform::opcua::DataValue>());
      // A null pointer is written as an empty DataValue, as the reader expects a mask byte in any
      // case.
      return DataValue(p ? *p : platform::opcua::DataValue{});
    }
    case VT::Variant: {
      auto p = get(std::shared_ptr<platform::opcua::Variant>());
      return Variant(p ? *p : platform::opcua::Variant{});
    }
    case VT::DiagnosticInfo: {
      auto p = get(std::shared_ptr<platform::opcua::DiagnosticInfo>());
      return DiagnosticInfo(p ? *p : platform::opcua::DiagnosticInfo{});
    }
  }
}

void Writer::Variant(const platform::opcua::Variant& v) {
  // The low six bits hold the type, 0x80 marks an array and 0x40 says that dimensions follow. An
  // Int32 array with the single element 7 gives 86, then 01 00 00 00 for the length, then 07 00 00
  // 00.
  uint8_t mask = uint8_t(v.Type) & 0x3F;
  if (v.IsArray) mask |= 0x80;
  if (v.IsArray && !v.Dimensions.empty()) mask |= 0x40;
  Byte(mask);
  if (v.Type == VariantType::Null) return;
  if (v.IsArray) {
    Int32(int32_t(v.Values.size()));
    for (const Scalar& s : v.Values) scalar(v.Type, s);
    // Dimensions come after all the elements, so a reader has the flat list before it learns the
    // shape.
    if (mask & 0x40) {
      Int32(int32_t(v.Dimensions.size()));
      for (int32_t d : v.Dimensions) Int32(d);
    }
  } else {
    // Value() is the empty Scalar when Values is empty, and scalar then writes the type's default.
    scalar(v.Type, v.Value());
  }
}

void Writer::DataValue(const platform::opcua::DataValue& v) {
  // The bits follow the Has flags and not the contents, so a field can be sent although it is
  // zero.
  uint8_t mask = (v.HasValue ? 0x01 : 0) | (v.HasStatus ? 0x02 : 0) |
                 (v.HasSourceTimestamp ? 0x04 : 0) | (v.HasServerTimestamp ? 0x08 : 0) |
                 (v.HasSourcePicoseconds ? 0x10 : 0) | (v.HasServerPicoseconds ? 0x20 : 0);
  Byte(mask);
  if (mask & 0x01) Variant(v.Value);
  if (mask & 0x02) UInt32(v.Status);
  if (mask & 0x04) DateTime(v.SourceTimestamp);
  // The wire order is not the bit order: each picoseconds field follows its own timestamp, so 0x10
  // is handled before 0x08. Reader::DataValue keeps the same sequence.
  if (mask & 0x10) UInt16(v.SourcePicoseconds);
  if (mask & 0x08) DateTime(v.ServerTimestamp);
  if (mask & 0x20) UInt16(v.ServerPicoseconds);
}

// --- Reader ---------------------------------------------------------------------------

void Reader::Fail(std::string what) {
  if (!err_) err_ = Err::New(std::move(what));
  pos_ = in_.size();
}

// The gate before direct access to the input. On false the caller returns a zero or empty value
// and does not move.
bool Reader::need(size_t n) {
  if (err_) return false;
  if (Left() < n) {
    Fail("opcua: message ends inside a field");
    return false;
  }
  return true;
}

// Counts one level of nesting for values that can contain others. Each true must be matched by a
// --depth_ on the way out. On false the depth was not raised, so the caller returns without
// lowering it.
bool Reader::enter() {
  if (depth_ >= kMaxDepth) {
    Fail("opcua: values nested too deeply");
    return false;
  }
  ++depth_;
  return true;
}

uint8_t Reader::Byte() {
  if (!need(1)) return 0;
  return static_cast<uint8_t>(in_[pos_++]);
}

uint16_t Reader::UInt16() {
  if (!need(2)) return 0;
  // The inner cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen
  // to -1 and fill the upper bits.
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

float Reader::Float() { return std::bit_cast<float>(UInt32()); }
double Reader::Double() { return std::bit_cast<double>(Int64()); }

// Null (length -1) and empty (length 0) both come back as an empty string; any lower length is an
// error.
std::string Reader::String() {
  const int32_t n = Int32();
  if (err_ || n <= 0) {
    if (n < -1) Fail("opcua: negative length");
    return {};
  }
  // The length is checked against what is left before anything is allocated, so a false length of
  // 2 GB costs no memory.
  if (!need(size_t(n))) return {};
  std::string s(in_.substr(pos_, size_t(n)));
  pos_ += size_t(n);
  return s;
}

platform::opcua::Guid Reader::Guid() {
  platform::opcua::Guid g;
  if (!need(16)) return g;
  std::memcpy(g.Bytes.data(), in_.data() + pos_, 16);
  pos_ += 16;
  return g;
}

platform::opcua::NodeId Reader::NodeId() {
  platform::opcua::NodeId id;
  // ExpandedNodeId looks at these two bits itself before it calls this.
  const uint8_t enc = Byte() & 0x3F;  // the two high bits belong to ExpandedNodeId
  using K = platform::opcua::NodeId::Kind;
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
      // Kept in wire order, as ToString and the writer expect; if the input is too short, Text
      // stays empty and the error is set.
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

platform::opcua::ExpandedNodeId Reader::ExpandedNodeId() {
  platform::opcua::ExpandedNodeId e;
  if (!need(1)) return e;
  // Looks at the first byte without moving past it; NodeId then reads that byte again and drops
  // the two flags.
  const uint8_t flags = static_cast<uint8_t>(in_[pos_]);
  e.Id = NodeId();
  if (flags & 0x80) e.NamespaceUri = String();
  if (flags & 0x40) e.ServerIndex = UInt32();
  return e;
}

platform::opcua::QualifiedName Reader::QualifiedName() {
  platform::opcua::QualifiedName q;
  q.Namespace = UInt16();
  q.Name = String();
  return q;
}

platform::opcua::LocalizedText Reader::LocalizedText() {
  platform::opcua::LocalizedText t;
  const uint8_t mask = Byte();
  if (mask & 0x01) t.Locale = String();
  if (mask & 0x02) t.Text = String();
  return t;
}

platform::opcua::ExtensionObject Reader::ExtensionObject() {
  platform::opcua::ExtensionObject x;
  if (!enter()) return x;
  x.TypeId = NodeId();
  x.Encoding = Byte();
  // Both kinds of body are taken as raw bytes and not decoded here; Encoding tells the caller
  // which one it has.
  if (x.Encoding == 0x01 || x.Encoding == 0x02)
    x.Body = ByteString();
  else if (x.Encoding != 0x00)
    Fail("opcua: unknown ExtensionObject encoding");
  --depth_;
  return x;
}

// Recursive: an info may hold an inner one. enter bounds this, since otherwise a run of 0x40 bytes
// would add a level of recursion for each byte.
platform::opcua::DiagnosticInfo Reader::DiagnosticInfo() {
  platform::opcua::DiagnosticInfo d;
  if (!enter()) return d;
  const uint8_t mask = Byte();
  // Keeps the six field bits; whether an inner info exists is told by Inner alone, as in the
  // writer.
  d.Mask = mask & 0x3F;
  if (mask & 0x01) d.SymbolicId = Int32();
  if (mask & 0x02) d.NamespaceUri = Int32();
  if (mask & 0x08) d.LocalizedText = Int32();
  if (mask & 0x04) d.Locale = Int32();
  if (mask & 0x10) d.AdditionalInfo = String();
  if (mask & 0x20) d.InnerStatusCode = UInt32();
  // A failed read returns zeros, so the error test keeps an inner info from being made out of data
  // that is not there.
  if ((mask & 0x40) && !err_)
    d.Inner = std::make_shared<platform::opcua::DiagnosticInfo>(DiagnosticInfo());
  --depth_;
  return d;
}

// Reads one value of type t into the Scalar alternative that Writer::scalar looks for. Types that
// share an alternative, such as Int64 and DateTime, can be told apart only by the Variant's Type.
Scalar Reader::scalar(VariantType t) {
  using VT = VariantType;
  switch (t) {
    case VT::Null:
      return std::monostate{};
    case VT::Boolean:
      return Boolean();
    case VT::SByte:
      return SByte();
    case VT::Byte:
      return Byte();
    case VT::Int16:
      return Int16();
    case VT::UInt16:
      return UInt16();
    case VT::Int32:
      return Int32();
    case VT::UInt32:
    case VT::StatusCode:
      return UInt32();
    case VT::Int64:
    case VT::DateTime:
      return Int64();
    case VT::UInt64:
      return UInt64();
    case VT::Float:
      return Float();
    case VT::Double:
      return Double();
    case VT::String:
    case VT::ByteString:
    case VT::XmlElement:
      return String();
    case VT::Guid:
      return Guid();
    case VT::NodeId:
      return NodeId();
    case VT::ExpandedNodeId:
      return ExpandedNodeId();
    case VT::QualifiedName:
      return QualifiedName();
    case VT::LocalizedText:
      return LocalizedText();
    case VT::ExtensionObject:
      return ExtensionObject();
    case VT::DataValue:
      // Nested values sit behind a shared pointer, as a Scalar cannot hold by value a type that
      // itself contains Scalars.
      return std::make_shared<platform::opcua::DataValue>(DataValue());
    case VT::Variant:
      return std::make_shared<platform::opcua::Variant>(Variant());
    case VT::DiagnosticInfo:
      return std::make_shared<platform::opcua::DiagnosticInfo>(DiagnosticInfo());
  }
  return std::monostate{};
}

platform::opcua::Variant Reader::Variant() {
  platform::opcua::Variant v;
  const uint8_t mask = Byte();
  // Without this, the 0 returned by a failed read would be taken for a Null type.
  if (err_) return v;
  const uint8_t type = mask & 0x3F;
  // Six bits reach up to 63, beyond the last known type, so the number is checked before it is
  // cast to the enumeration.
  if (type > uint8_t(VariantType::DiagnosticInfo)) {
    Fail("opcua: unknown Variant type");
    return v;
  }
  if (!enter()) return v;
  v.Type = VariantType(type);
  if (mask & 0x80) {
    v.IsArray = true;
    // Every element takes at least one byte, most far more.
    const size_t n = ArrayLength(1);
    // Stops at the first error instead of adding default elements up to the announced count.
    for (size_t i = 0; i < n && !err_; ++i) v.Values.push_back(scalar(v.Type));
    if (mask & 0x40) {
      // Each dimension is an Int32, hence four bytes for each entry.
      const size_t dims = ArrayLength(4);
      for (size_t i = 0; i < dims && !err_; ++i) v.Dimensions.push_back(Int32());
    }
  } else if (v.Type != VariantType::Null) {
    // A Null Variant gets no element, so Values is empty and Value() returns the empty Scalar.
    v.Values.push_back(scalar(v.Type));
  }
  --depth_;
  return v;
}

platform::opcua::DataValue Reader::DataValue() {
  platform::opcua::DataValue d;
  const uint8_t mask = Byte();
  // Each bit is turned into its own flag, so a caller can tell a field that was sent as zero from
  // one that was not sent and keeps its default.
  d.HasValue = mask & 0x01;
  d.HasStatus = mask & 0x02;
  d.HasSourceTimestamp = mask & 0x04;
  d.HasServerTimestamp = mask & 0x08;
  d.HasSourcePicoseconds = mask & 0x10;
  d.HasServerPicoseconds = mask & 0x20;
  if (d.HasValue) d.Value = Variant();
  if (d.HasStatus) d.Status = UInt32();
  if (d.HasSourceTimestamp) d.SourceTimestamp = DateTime();
  if (d.HasSourcePicoseconds) d.SourcePicoseconds = UInt16();
  if (d.HasServerTimestamp) d.ServerTimestamp = DateTime();
  if (d.HasServerPicoseconds) d.ServerPicoseconds = UInt16();
  return d;
}

// Reads an element count and bounds it before the caller loops on it. Null (-1) and empty arrays
// both give 0. minItemBytes is the least that one element can take on the wire: with 12 bytes left
// and 4 for each element, a count of 3 passes and 4 fails.
size_t Reader::ArrayLength(size_t minItemBytes) {
  const int32_t n = Int32();
  if (err_ || n <= 0) {
    if (n < -1) Fail("opcua: negative array length");
    return 0;
  }
  if (size_t(n) > kMaxArray) {
    Fail("opcua: array longer than 100000 elements");
    return 0;
  }
  // Divides the rest instead of multiplying the count, so the test cannot overflow.
  if (minItemBytes > 0 && size_t(n) > Left() / minItemBytes) {
    Fail("opcua: array longer than the message");
    return 0;
  }
  return size_t(n);
}

std::vector<std::string> Reader::StringArray() {
  std::vector<std::string> out;
  // A string takes at least its four length bytes, even when it is null.
  const size_t n = ArrayLength(4);
  for (size_t i = 0; i < n && !err_; ++i) out.push_back(String());
  return out;
}

}  // namespace kel::platform::opcua
