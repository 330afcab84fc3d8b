// Packing, unpacking and type texts of native records.
#include "internal/platform/cip/pack.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include "internal/platform/cip/errors.hpp"

namespace kel::platform::cip {

namespace {

constexpr int kMaxNesting = 16;

int sizeOf(MemberKind k) {
  switch (k) {
    case MemberKind::Bool:
    case MemberKind::Int8:
    case MemberKind::Uint8:
      return 1;
    case MemberKind::Int16:
    case MemberKind::Uint16:
      return 2;
    case MemberKind::Int32:
    case MemberKind::Uint32:
    case MemberKind::Float32:
      return 4;
    case MemberKind::Int64:
    case MemberKind::Uint64:
    case MemberKind::Float64:
      return 8;
    case MemberKind::Record:
      return 0;
  }
  return 0;
}

Value zeroOf(MemberKind k) {
  switch (k) {
    case MemberKind::Bool:
      return false;
    case MemberKind::Int8:
      return int8_t{0};
    case MemberKind::Int16:
      return int16_t{0};
    case MemberKind::Int32:
      return int32_t{0};
    case MemberKind::Int64:
      return int64_t{0};
    case MemberKind::Uint8:
      return uint8_t{0};
    case MemberKind::Uint16:
      return uint16_t{0};
    case MemberKind::Uint32:
      return uint32_t{0};
    case MemberKind::Uint64:
      return uint64_t{0};
    case MemberKind::Float32:
      return 0.0f;
    case MemberKind::Float64:
      return 0.0;
    case MemberKind::Record:
      return {};
  }
  return {};
}

// One scalar in fixed form; the value must be of the member's kind.
Err putScalar(std::vector<uint8_t>& out, MemberKind k, const Value& v) {
  Err bad =
      Errorf(Kind::Local, {}, "value of type {} does not fit a member of this kind", TypeName(v));
  switch (k) {
#define KEL_PUT(K, T)           \
  case MemberKind::K:           \
    if (!v.Is<T>()) return bad; \
    PutLE(out, *v.Get<T>());    \
    return {};
    KEL_PUT(Int8, int8_t)
    KEL_PUT(Int16, int16_t)
    KEL_PUT(Int32, int32_t)
    KEL_PUT(Int64, int64_t)
    KEL_PUT(Uint8, uint8_t)
    KEL_PUT(Uint16, uint16_t)
    KEL_PUT(Uint32, uint32_t)
    KEL_PUT(Uint64, uint64_t)
    KEL_PUT(Float32, float)
    KEL_PUT(Float64, double)
#undef KEL_PUT
    case MemberKind::Bool:
      if (!v.Is<bool>()) return bad;
      out.push_back(*v.Get<bool>() ? 1 : 0);
      return {};
    case MemberKind::Record:
      return bad;
  }
  return bad;
}

Result<Value> getScalar(CIPItem& src, MemberKind k) {
  switch (k) {
#define KEL_GET(K, T)                    \
  case MemberKind::K: {                  \
    T v{};                               \
    if (Err e = src.ReadLE(v)) return e; \
    return Value(v);                     \
  }
    KEL_GET(Int8, int8_t)
    KEL_GET(Int16, int16_t)
    KEL_GET(Int32, int32_t)
    KEL_GET(Int64, int64_t)
    KEL_GET(Uint8, uint8_t)
    KEL_GET(Uint16, uint16_t)
    KEL_GET(Uint32, uint32_t)
    KEL_GET(Uint64, uint64_t)
    KEL_GET(Float32, float)
    KEL_GET(Float64, double)
#undef KEL_GET
    case MemberKind::Bool: {
      uint8_t b = 0;
      if (Err e = src.ReadLE(b)) return e;
      return Value(b != 0);
    }
    case MemberKind::Record:
      break;
  }
  return Errorf(Kind::Local, {}, "a record member has no fixed form");
}

int alignRec(const RecordType& t, int depth);
int alignOf(const MemberType& t, int depth) {
  if (t.kind == MemberKind::Record)
    return t.record && depth < kMaxNesting ? alignRec(*t.record, depth + 1) : 1;
  return sizeOf(t.kind);
}
int alignRec(const RecordType& t, int depth) {
  int a = 1;
  for (const auto& m : t.members) a = std::max(a, alignOf(m.type, depth));
  return a;
}

Result<int> packRec(std::vector<uint8_t>& sink, const Record& r, int depth) {
  if (!r.type) return Errorf(Kind::Local, {}, "record without a type");
  if (depth > kMaxNesting)
    return Errorf(Kind::Local, {}, "records nested deeper than {}", kMaxNesting);
  if (r.fields.size() != r.type->members.size())
    return Errorf(Kind::Local, {}, "record {} has {} fields for {} members", r.type->name,
                  r.fields.size(), r.type->members.size());
  int n = 0;
  uint8_t pending = 0;
  int bits = 0;
  auto putBit = [&](bool b) {
    if (b) pending = static_cast<uint8_t>(pending | (1u << bits));
    if (++bits == 8) {
      sink.push_back(pending);
      ++n;
      pending = 0;
      bits = 0;
    }
  };
  for (size_t i = 0; i < r.fields.size(); ++i) {
    const RecordMember& m = r.type->members[i];
    const RecordField& f = r.fields[i];
    if (m.type.kind == MemberKind::Bool && !m.nopack) {
      if (m.type.arrayLen < 0) {
        if (!f.value.Is<bool>()) return Errorf(Kind::Local, {}, "member {} is not a bool", m.name);
        putBit(*f.value.Get<bool>());
      } else {
        const auto* l = f.value.Get<ValueList>();
        if (!l) return Errorf(Kind::Local, {}, "member {} is not a list", m.name);
        for (const auto& e : *l) putBit(e.Is<bool>() && *e.Get<bool>());
      }
      continue;
    }
    if (bits > 0) {
      sink.push_back(pending);
      ++n;
      pending = 0;
      bits = 0;
    }
    const int a = alignOf(m.type, depth);
    const int pad = a - n % a;
    if (pad > 0 && pad < a) {
      sink.insert(sink.end(), static_cast<size_t>(pad), 0);
      n += pad;
    }
    if (m.type.kind == MemberKind::Record) {
      for (const auto& sub : f.records) {
        auto k = packRec(sink, sub, depth + 1);
        if (!k) return Errorf(Kind::Inherit, k.err(), "problem packing interface: {}", W{k.err()});
        n += *k;
      }
      continue;
    }
    if (m.type.arrayLen < 0) {
      if (Err e = putScalar(sink, m.type.kind, f.value))
        return Errorf(Kind::Local, e, "problem reading sub-structure. {}", W{e});
      n += sizeOf(m.type.kind);
    } else {
      const auto* l = f.value.Get<ValueList>();
      if (!l) return Errorf(Kind::Local, {}, "member {} is not a list", m.name);
      for (const auto& e : *l) {
        if (Err err = putScalar(sink, m.type.kind, e))
          return Errorf(Kind::Local, err, "problem reading sub-structure. {}", W{err});
        n += sizeOf(m.type.kind);
      }
    }
  }
  if (bits > 0) {
    sink.push_back(pending);
    ++n;
  }
  return n;
}

Result<int> unpackRec(CIPItem& src, Record& r, int depth) {
  if (!r.type) return Errorf(Kind::Local, {}, "record without a type");
  if (depth > kMaxNesting)
    return Errorf(Kind::Local, {}, "records nested deeper than {}", kMaxNesting);
  r.fields.resize(r.type->members.size());
  int n = 0;
  uint8_t host = 0;
  int bit = 0;
  auto getBit = [&](const char* text) -> Result<bool> {
    if (bit == 0) {
      if (Err e = src.ReadLE(host)) return Errorf(Kind::Malformed, e, text, W{e});
      ++n;
    }
    const bool b = (host >> bit) & 1u;
    bit = (bit + 1) % 8;
    return b;
  };
  for (size_t i = 0; i < r.type->members.size(); ++i) {
    const RecordMember& m = r.type->members[i];
    RecordField& f = r.fields[i];
    if (m.type.kind == MemberKind::Bool && !m.nopack) {
      if (m.type.arrayLen < 0) {
        auto b = getBit("problem reading packed bool. {}");
        if (!b) return b.err();
        f.value = *b;
      } else {
        ValueList l;
        for (int k = 0; k < m.type.arrayLen; ++k) {
          auto b = getBit("problem reading bool. {}");
          if (!b) return b.err();
          l.emplace_back(*b);
        }
        f.value = std::move(l);
      }
      continue;
    }
    bit = 0;
    const int a = alignOf(m.type, depth);
    while (n % a != 0) {
      uint8_t skip;
      if (Err e = src.ReadLE(skip)) return e;
      ++n;
    }
    if (m.type.kind == MemberKind::Record) {
      const int count = m.type.arrayLen < 0 ? 1 : m.type.arrayLen;
      f.records.assign(static_cast<size_t>(count), Record{m.type.record, {}});
      for (auto& sub : f.records) {
        auto k = unpackRec(src, sub, depth + 1);
        if (!k) return k.err();
        n += *k;
      }
      continue;
    }
    if (m.type.arrayLen < 0) {
      auto v = getScalar(src, m.type.kind);
      if (!v) return v.err();
      f.value = std::move(*v);
      n += sizeOf(m.type.kind);
    } else {
      ValueList l;
      for (int k = 0; k < m.type.arrayLen; ++k) {
        auto v = getScalar(src, m.type.kind);
        if (!v) return v.err();
        l.push_back(std::move(*v));
        n += sizeOf(m.type.kind);
      }
      f.value = std::move(l);
    }
  }
  return n;
}

Result<std::string> encodeText(const RecordType& t, int depth) {
  if (depth > kMaxNesting)
    return Errorf(Kind::Local, {}, "records nested deeper than {}", kMaxNesting);
  std::string out = t.name;
  int bools = 0;
  for (const auto& m : t.members) {
    if (m.type.arrayLen >= 0) {
      std::string name;
      if (m.type.kind == MemberKind::Record) {
        if (m.type.record)
          if (auto sub = encodeText(*m.type.record, depth + 1)) name = *sub;
      } else {
        name = typeToLogixTypeName(m.type.kind);
      }
      out += fmt::format(",{}[{}]", name, m.type.arrayLen);
      continue;
    }
    if (m.type.kind == MemberKind::Bool) {
      if (bools == 0) out += ",SINT";
      bools = (bools + 1) % 8;
      continue;
    }
    bools = 0;
    if (m.type.kind == MemberKind::Record) {
      if (!m.type.record) return Errorf(Kind::Local, {}, "member {} has no record type", m.name);
      auto sub = encodeText(*m.type.record, depth + 1);
      if (!sub)
        return Errorf(Kind::Inherit, sub.err(), "problem encoding sub-structure: {}", W{sub.err()});
      out += "," + *sub;
      continue;
    }
    out += "," + typeToLogixTypeName(m.type.kind);
  }
  return out;
}

}  // namespace

Record Record::Zero(std::shared_ptr<const RecordType> type) {
  Record r{type, {}};
  if (!type) return r;
  for (const auto& m : type->members) {
    RecordField f;
    if (m.type.kind == MemberKind::Record) {
      const int count = m.type.arrayLen < 0 ? 1 : m.type.arrayLen;
      for (int i = 0; i < count; ++i) f.records.push_back(Zero(m.type.record));
    } else if (m.type.arrayLen >= 0) {
      f.value = ValueList(static_cast<size_t>(m.type.arrayLen), zeroOf(m.type.kind));
    } else {
      f.value = zeroOf(m.type.kind);
    }
    r.fields.push_back(std::move(f));
  }
  return r;
}

int cipPack::Align(const MemberType& t) { return alignOf(t, 0); }
int cipPack::Align(const RecordType& t) { return alignRec(t, 0); }

Result<int> Pack(std::vector<uint8_t>& sink, const Record& r) { return packRec(sink, r, 0); }

Result<int> Unpack(CIPItem& src, Record& r) { return unpackRec(src, r, 0); }

Result<int> Unpack(CIPItem& src, std::vector<Record>& list) {
  int total = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    auto n = unpackRec(src, list[i], 0);
    if (!n)
      return Errorf(Kind::Inherit, n.err(), "problem unpacking slice element {}: {}", i,
                    W{n.err()});
    total += *n;
    const int a = list[i].type ? cipPack::Align(*list[i].type) : 1;
    while (total % a != 0) {
      uint8_t skip;
      if (Err e = src.ReadLE(skip))
        return Errorf(Kind::Malformed, e, "problem reading slice element padding: {}", W{e});
      ++total;
    }
  }
  return total;
}

uint16_t CRC16(std::string_view bytes) {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
      t[i] = c;
    }
    return t;
  }();
  uint16_t crc = 0;
  for (char ch : bytes)
    crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF]);
  return crc;
}

Result<std::pair<std::string, uint16_t>> TypeEncode(const RecordType& t) {
  auto text = encodeText(t, 0);
  if (!text) return text.err();
  const uint16_t crc = CRC16(*text);
  return std::make_pair(std::move(*text), crc);
}

std::string typeToLogixTypeName(MemberKind k) {
  switch (k) {
    case MemberKind::Int8:
    case MemberKind::Uint8:
      return "SINT";
    case MemberKind::Int16:
      return "INT";
    case MemberKind::Uint16:
      return "UINT";
    case MemberKind::Int32:
      return "DINT";
    case MemberKind::Uint32:
      return "UDINT";
    case MemberKind::Int64:
      return "LINT";
    case MemberKind::Uint64:
      return "ULINT";
    case MemberKind::Float32:
      return "REAL";
    case MemberKind::Float64:
      return "LREAL";
    default:
      return "";
  }
}

}  // namespace kel::platform::cip
