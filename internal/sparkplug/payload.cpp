// Sparkplug B payload codec (protobuf wire format: varints, fixed32/64, length-delimited).
#include "internal/sparkplug/payload.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace kel::sparkplug {
namespace {

// Rows must stay in code order from 1 with no gaps, because DataTypeOf finds a row by position,
// not by comparing Code. The third column decides which branch of encodeMetric writes the value,
// so DateTime travels like the 64-bit integers and Text like String.
constexpr std::array<DataTypeInfo, 14> kTypes = {{
    {kInt8, "Int8", 10, Accepts::Number},
    {kInt16, "Int16", 10, Accepts::Number},
    {kInt32, "Int32", 10, Accepts::Number},
    {kInt64, "Int64", 11, Accepts::Number},
    {kUInt8, "UInt8", 10, Accepts::Number},
    {kUInt16, "UInt16", 10, Accepts::Number},
    {kUInt32, "UInt32", 10, Accepts::Number},
    {kUInt64, "UInt64", 11, Accepts::Number},
    {kFloat, "Float", 12, Accepts::Number},
    {kDouble, "Double", 13, Accepts::Number},
    {kBoolean, "Boolean", 14, Accepts::Boolean},
    {kString, "String", 15, Accepts::Text},
    {kDateTime, "DateTime", 11, Accepts::Number},
    {kText, "Text", 15, Accepts::Text},
}};

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
// Zero still takes one byte.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field key: number * 8 + wire type (every key used here fits in one byte).
void appendTag(std::string& out, uint32_t field, uint32_t wire) {
  appendVarint(out, (uint64_t{field} << 3) | wire);
}

// Shifting puts the lowest byte first whatever the host's byte order; reader::fixed reverses it.
void appendFixed(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. An unsigned value above
// INT64_MAX turns negative here, but encodeMetric casts it back to uint64_t for field 11, so all
// 64 bits survive: 18446744073709551615 passes through as -1.
int64_t asInt(const decode::Value& v) {
  if (v.IsInt()) return v.Int();
  if (v.IsUint()) return static_cast<int64_t>(v.Uint());
  double d = std::trunc(v.Float());
  // Out of range and NaN have no integer; saturate rather than invoke undefined behaviour.
  if (std::isnan(d)) return 0;
  // The bound is 2^63 because a double holds it exactly, while INT64_MAX would round up to it. The
  // lower test is strict since -2^63 itself fits.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

double asFloat(const decode::Value& v) {
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsUint()) return static_cast<double>(v.Uint());
  return v.Float();
}

// Appends one metric's fields without the enclosing tag and length, which Encode adds. After an
// error out may hold half a metric, so the caller must drop it.
Err encodeMetric(const Metric& m, std::string& out) {
  if (!m.Name.empty()) {
    appendTag(out, 1, 2);
    appendVarint(out, m.Name.size());
    out += m.Name;
  }
  if (m.HasAlias) {
    appendTag(out, 2, 0);
    appendVarint(out, m.Alias);
  }
  appendTag(out, 3, 0);
  appendVarint(out, m.Timestamp);
  appendTag(out, 4, 0);
  appendVarint(out, m.Datatype);
  // A null metric is flag field 7 with no value field. Leaving before the type lookup means a null
  // goes out under any type code, even one kTypes lacks.
  if (m.Value.IsNone()) {
    appendTag(out, 7, 0);
    appendVarint(out, 1);
    return {};
  }
  const DataTypeInfo* t = DataTypeOf(m.Datatype);
  if (!t) return Err::Newf("metric {}: data type {} is not supported", m.Name, m.Datatype);
  switch (t->Takes) {
    case Accepts::Number:
      if (!m.Value.IsNumber())
        return Err::Newf("metric {}: {} is not a number", m.Name, decode::TypeName(m.Value));
      break;
    case Accepts::Boolean:
      if (!m.Value.IsBool())
        return Err::Newf("metric {}: {} is not on or off", m.Name, decode::TypeName(m.Value));
      break;
    case Accepts::Text:
      if (!m.Value.IsString())
        return Err::Newf("metric {}: {} is not text", m.Name, decode::TypeName(m.Value));
      break;
  }
  switch (t->Field) {
    case 10:
      appendTag(out, 10, 0);
      // Only the low 32 bits are sent, so a negative Int8 is not stretched to ten bytes: -5 goes
      // out as 4294967291, and IntValue takes its low byte, 0xFB, back to -5.
      appendVarint(out, static_cast<uint32_t>(static_cast<uint64_t>(asInt(m.Value))));
      break;
    case 11:
      appendTag(out, 11, 0);
      appendVarint(out, static_cast<uint64_t>(asInt(m.Value)));
      break;
    case 12:
      appendTag(out, 12, 5);
      appendFixed(out, std::bit_cast<uint32_t>(static_cast<float>(asFloat(m.Value))), 4);
      break;
    case 13:
      appendTag(out, 13, 1);
      appendFixed(out, std::bit_cast<uint64_t>(asFloat(m.Value)), 8);
      break;
    case 14:
      appendTag(out, 14, 0);
      appendVarint(out, m.Value.Bool() ? 1 : 0);
      break;
    default:
      appendTag(out, 15, 2);
      appendVarint(out, m.Value.String().size());
      out += m.Value.String();
  }
  return {};
}

const Err& errTruncated() {
  static const Err e = Err::New("sparkplug: truncated message");
  return e;
}

// One field as read: number, wire type, numeric value (types 0, 1, 5) or body (type 2).
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t num = 0;
  std::string_view body;
};

// Walks a borrowed view: the bytes must outlive the reader and each Field it fills, since body
// points into them. Every advance is checked first, so pos_ never passes the end and b_.size() -
// pos_ cannot wrap.
class reader {
 public:
  explicit reader(std::string_view b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }

  Err varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= b_.size()) return errTruncated();
      auto c = static_cast<uint8_t>(b_[pos_++]);
      // Nine bytes give 63 bits, so the tenth can add only bit 63. A larger value, or a set
      // continuation bit, would not fit in 64 bits and is refused.
      if (i == 9 && c > 1) return errTruncated();
      v |= uint64_t{c & 0x7Fu} << (7 * i);
      if ((c & 0x80) == 0) return {};
    }
    return errTruncated();
  }

  Err field(Field& f) {
    uint64_t key;
    if (Err e = varint(key)) return e;
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire = static_cast<uint32_t>(key & 7);
    // Callers reuse one Field, so both value members are reset. A known field sent with an
    // unexpected wire type then reads as 0 or empty instead of keeping the previous field's value.
    f.num = 0;
    f.body = {};
    switch (f.wire) {
      case 0:
        return varint(f.num);
      case 1:
        return fixed(f.num, 8);
      case 5:
        return fixed(f.num, 4);
      case 2: {
        uint64_t n;
        if (Err e = varint(n)) return e;
        // Compared with what is left rather than as pos_ + n, which a huge n could overflow.
        if (n > b_.size() - pos_) return errTruncated();
        f.body = b_.substr(pos_, n);
        pos_ += n;
        return {};
      }
      default:
        // Without a known wire type the field's length is unknown, so it cannot be skipped and the
        // whole message fails.
        return Err::Newf("sparkplug: unknown wire type {}", f.wire);
    }
  }

 private:
  Err fixed(uint64_t& v, int bytes) {
    if (b_.size() - pos_ < static_cast<size_t>(bytes)) return errTruncated();
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(b_[pos_ + i])} << (8 * i);
    pos_ += bytes;
    return {};
  }

  std::string_view b_;
  size_t pos_ = 0;
};

// Fields may come in any order, and an integer can't be interpreted before its data type is known,
// so the value field is kept raw until the loop ends. When a field repeats, the last one wins.
Result<Metric> decodeMetric(std::string_view body) {
  Metric m;
  bool isNull = false;
  Field raw;  // the last value field
  bool hasRaw = false;
  reader r(body);
  Field f;
  while (!r.done()) {
    if (Err e = r.field(f)) return e;
    switch (f.number) {
      case 1:
        m.Name = std::string(f.body);
        break;
      case 2:
        m.Alias = f.num;
        m.HasAlias = true;
        break;
      case 3:
        m.Timestamp = f.num;
        break;
      case 4:
        m.Datatype = static_cast<uint32_t>(f.num);
        break;
      case 7:
        isNull = f.num != 0;
        break;
      default:
        if (f.number >= 10 && f.number <= 16) {
          raw = f;
          hasRaw = true;
        }
    }
  }
  // The null flag beats a value field, whichever came first. A metric with neither also keeps its
  // empty Value.
  if (isNull || !hasRaw) return m;
  switch (raw.number) {
    case 10:
    case 11:
      m.Value = IntValue(m.Datatype, raw.num);
      break;
    case 12:
      m.Value = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw.num)));
      break;
    case 13:
      m.Value = std::bit_cast<double>(raw.num);
      break;
    case 14:
      m.Value = raw.num != 0;
      break;
    default:  // 15 string, 16 bytes
      m.Value = std::string(raw.body);
  }
  return m;
}

}  // namespace

const DataTypeInfo* DataTypeOf(uint32_t code) {
  // Zero has to be refused before the subtraction, which would wrap around.
  if (code < 1 || code > kTypes.size()) return nullptr;
  return &kTypes[code - 1];
}

decode::Value IntValue(uint32_t code, uint64_t raw) {
  switch (code) {
    case kInt8:
      // The narrowing cast keeps the low byte and its sign, so 251 and 4294967291 both read as -5,
      // however far the sender extended the sign.
      return int64_t{static_cast<int8_t>(raw)};
    case kInt16:
      return int64_t{static_cast<int16_t>(raw)};
    case kInt32:
      return int64_t{static_cast<int32_t>(raw)};
    case kInt64:
    case kDateTime:
      return static_cast<int64_t>(raw);
    case kUInt8:
    case kUInt16:
    case kUInt32:
      return static_cast<int64_t>(raw & 0xFFFFFFFFu);
    case kBoolean:
      return raw != 0;
    default:
      return raw;
  }
}

// Each metric is built in buf first because its length has to precede its bytes. One metric that
// can't be encoded fails the whole payload.
Result<std::string> Encode(const Payload& p) {
  std::string out;
  appendTag(out, 1, 0);
  appendVarint(out, p.Timestamp);
  std::string buf;
  for (const Metric& m : p.Metrics) {
    buf.clear();
    if (Err e = encodeMetric(m, buf)) return e;
    appendTag(out, 2, 2);
    appendVarint(out, buf.size());
    out += buf;
  }
  // Presence has its own flag so that sequence number 0 is written and not mistaken for an absent
  // one.
  if (p.HasSeq) {
    appendTag(out, 3, 0);
    appendVarint(out, p.Seq);
  }
  return out;
}

// Names and text are copied out, so the result does not depend on bytes afterwards. Empty input
// gives an empty payload, not an error, and one malformed metric fails the whole message.
Result<Payload> Decode(std::string_view bytes) {
  Payload p;
  reader r(bytes);
  Field f;
  while (!r.done()) {
    if (Err e = r.field(f)) return e;
    switch (f.number) {
      case 1:
        p.Timestamp = f.num;
        break;
      case 2: {
        auto m = decodeMetric(f.body);
        if (!m) return m.err();
        p.Metrics.push_back(std::move(*m));
        break;
      }
      case 3:
        p.Seq = f.num;
        p.HasSeq = true;
        break;
      default:
        break;
    }
  }
  return p;
}

}  // namespace kel::sparkplug
