// The type table and the readers over it.
#include "internal/platform/cip/types.hpp"

#include <cstring>
#include <string_view>

#include "internal/platform/cip/errors.hpp"

namespace kel::platform::cip {

namespace {

enum class Reads { Fails, Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Raw86 };

struct TypeRow {
  uint8_t code;
  std::string_view name;  // empty: "0x%2x - Unknown"
  int size;
  Reads reads;
  int bits;  // getBit range: bits 0..bits-1; 0: fails
};

constexpr TypeRow kTypes[] = {
    {0x00, "0x00 - Unknown", 0, Reads::Fails, 0},
    {0xA0, "0xA0 - Struct", 88, Reads::Fails, 0},
    {0xC0, "", 8, Reads::Fails, 0},
    {0xC1, "0xC1 - BOOL", 1, Reads::Bool, 1},
    {0xC2, "0xC2 - SINT", 1, Reads::I8, 8},
    {0xC3, "0xC3 - INT", 2, Reads::I16, 16},
    {0xC4, "0xC4 - DINT", 4, Reads::I32, 32},
    {0xC5, "0xC5 - LINT", 8, Reads::I64, 64},
    {0xC6, "0xC6 - USINT", 1, Reads::U8, 8},
    {0xC7, "0xC7 - UINT", 2, Reads::U16, 16},
    {0xC8, "0xC8 - UDINT", 4, Reads::U32, 32},
    {0xC9, "", 8, Reads::U64, 64},
    {0xCA, "0xCA - REAL", 4, Reads::F32, 0},
    {0xCB, "0xCB - LREAL", 8, Reads::F64, 0},
    {0xCD, "", 2, Reads::Fails, 0},
    {0xCE, "", 6, Reads::Fails, 0},
    {0xD1, "0xD1 - BYTE", 1, Reads::U8, 8},
    {0xD2, "0xD2 - WORD", 2, Reads::U16, 16},
    {0xD3, "0xD3 - DWORD", 4, Reads::U32, 32},
    {0xD4, "0xD4 - LWORD", 8, Reads::U64, 64},
    {0xFF, "0xFF - (tagwire specific) String", 1, Reads::Raw86, 0},
};

const TypeRow* rowOf(uint8_t code) {
  for (const auto& r : kTypes)
    if (r.code == code) return &r;
  return nullptr;
}

template <class T>
Result<Value> readAs(CIPType t, CIPItem& src, const char* tname) {
  T v{};
  if (Err e = src.ReadLE(v))
    return Errorf(Kind::Malformed, e, "problem reading {} as one unit of {}. {}", t.String(), tname,
                  W{e});
  return Value(v);
}

template <class T>
uint64_t asBits(const Value& v) {
  if (const T* p = v.Get<T>()) return static_cast<uint64_t>(*p);
  return 0;
}

}  // namespace

std::string CIPType::String() const {
  if (const TypeRow* r = rowOf(code); r && !r->name.empty()) return std::string(r->name);
  return fmt::format("0x{:2x} - Unknown", code);
}

int CIPType::Size() const {
  const TypeRow* r = rowOf(code);
  return r ? r->size : 0;
}

std::pair<CIPType, int> VarToCIPType(const Value& v) {
  auto scalar = [](size_t kind) -> uint8_t {
    switch (kind) {
      case 1:
        return kTypeBOOL;
      case 2:
        return kTypeSINT;
      case 3:
        return kTypeINT;
      case 4:
        return kTypeDINT;
      case 5:
        return kTypeLINT;
      case 6:
        return kTypeBYTE;
      case 7:
        return kTypeUINT;
      case 8:
        return kTypeUDINT;
      case 9:
        return kTypeLWORD;
      case 10:
        return kTypeREAL;
      case 11:
        return kTypeLREAL;
      case 12:
        return kTypeString;
      default:
        return 0;
    }
  };
  if (v.Empty()) return {CIPType{kTypeUnknown}, 1};
  if (uint8_t c = scalar(v.v.index())) return {CIPType{c}, 1};
  if (const auto* bs = v.Get<ByteString>()) {
    // A byte string is a list of unsigned 8-bit values.
    return {CIPType{kTypeBYTE}, static_cast<int>(bs->size())};
  }
  if (const auto* l = v.Get<ValueList>()) {
    if (l->empty()) {
      const uint8_t c = scalar(l->ElemKind);
      if (c == 0 || c == kTypeBOOL) return {CIPType{kTypeStruct}, 1};
      return {CIPType{c}, 0};
    }
    const uint8_t c = scalar(l->front().v.index());
    if (c == 0 || c == kTypeBOOL) return {CIPType{kTypeStruct}, 1};
    for (const auto& e : *l)
      if (e.v.index() != l->front().v.index()) return {CIPType{kTypeStruct}, 1};
    return {CIPType{c}, static_cast<int>(l->size())};
  }
  return {CIPType{kTypeStruct}, 1};
}

Result<Value> readValue(CIPType t, CIPItem& src) {
  if (t.code == kTypeUnknown) return Errorf(Kind::Local, {}, "unknown type");
  if (t.code == kTypeStruct) return Errorf(Kind::Local, {}, "don't know what to do with a struct");
  const TypeRow* r = rowOf(t.code);
  switch (r ? r->reads : Reads::Fails) {
    case Reads::Bool: {
      auto v = readAs<uint8_t>(t, src, "bool");
      if (!v) return v.err();
      return Value(*v->Get<uint8_t>() != 0);
    }
    case Reads::I8:
      return readAs<int8_t>(t, src, "int8");
    case Reads::I16:
      return readAs<int16_t>(t, src, "int16");
    case Reads::I32:
      return readAs<int32_t>(t, src, "int32");
    case Reads::I64:
      return readAs<int64_t>(t, src, "int64");
    case Reads::U8:
      return readAs<uint8_t>(t, src, "uint8");
    case Reads::U16:
      return readAs<uint16_t>(t, src, "uint16");
    case Reads::U32:
      return readAs<uint32_t>(t, src, "uint32");
    case Reads::U64:
      return readAs<uint64_t>(t, src, "uint64");
    case Reads::F32:
      return readAs<float>(t, src, "float32");
    case Reads::F64:
      return readAs<double>(t, src, "float64");
    case Reads::Raw86: {
      Raw86 raw{};
      if (Err e = src.ReadFull(raw))
        return Errorf(Kind::Malformed, e, "problem reading {} as one unit of {}. {}", t.String(),
                      "[86]uint8", W{e});
      return Value(raw);
    }
    case Reads::Fails:
      break;
  }
  return Errorf(Kind::Local, {}, "default (unknown) type {}", t.code);
}

Result<bool> getBit(CIPType t, const Value& v, int n) {
  switch (t.code) {
    case kTypeUnknown:
      return Errorf(Kind::Local, {}, "unknown type");
    case kTypeStruct:
      return Errorf(Kind::Local, {}, "got a struct - can't get a bit");
    case kTypeREAL:
      return Errorf(Kind::Local, {}, "value was a REAL, not finding bit of real");
    case kTypeLREAL:
      return Errorf(Kind::Local, {}, "value was a LEAL, not finding bit of real");
    case kTypeString:
      return Errorf(Kind::Local, {}, "value was a STRING, not finding bit of string");
    default:
      break;
  }
  const TypeRow* r = rowOf(t.code);
  if (!r || r->bits == 0 || r->reads == Reads::Fails)
    return Errorf(Kind::Local, {}, "got an unknown type. don't know how to get bit");
  if (static_cast<unsigned>(n) >= static_cast<unsigned>(r->bits))
    return Errorf(Kind::Malformed, {}, "bit {} is out of range for {}", n, t.String());
  uint64_t bits = 0;
  switch (r->reads) {
    case Reads::Bool:
      return v.Get<bool>() ? *v.Get<bool>() : false;
    case Reads::I8:
      bits = asBits<int8_t>(v);
      break;
    case Reads::I16:
      bits = asBits<int16_t>(v);
      break;
    case Reads::I32:
      bits = asBits<int32_t>(v);
      break;
    case Reads::I64:
      bits = asBits<int64_t>(v);
      break;
    case Reads::U8:
      bits = asBits<uint8_t>(v);
      break;
    case Reads::U16:
      bits = asBits<uint16_t>(v);
      break;
    case Reads::U32:
      bits = asBits<uint32_t>(v);
      break;
    case Reads::U64:
      bits = asBits<uint64_t>(v);
      break;
    default:
      break;
  }
  return ((bits >> n) & 1u) != 0;
}

Result<std::vector<uint8_t>> Serialize(const std::vector<Value>& values) {
  CIPItem it;
  for (const auto& v : values) {
    if (v.Empty()) {
      Err cause = Err::New("value has no fixed form");
      return Errorf(Kind::Local, cause, "problem writing str to buffer. {}", W{cause});
    }
    if (Err e = it.Serialize(v)) return e;
  }
  return std::move(it.Data);
}

}  // namespace kel::platform::cip
