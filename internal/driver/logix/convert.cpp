// Between the controller's native values and the codec's words: the data-type table,
// store (a read value to words) and native (a decoded value to what is written).
#include <cmath>

#include "internal/driver/logix/logix.hpp"

namespace kel::driver::logix {

namespace cip = platform::cip;
using decode::Type;

namespace {

// Pairs a codec type with the type code that a single-tag read asks the controller for.
struct Row {
  Type type;
  uint8_t code;  // 0: read as text
};
// A data type has to be listed here to be readable at all. A row added here also needs a case in
// native and in the driver's sample, because both switch over the same types by hand.
constexpr Row kTypes[] = {
    {Type::BOOL, 0xC1},    {Type::INT16, 0xC3},  {Type::INT32, 0xC4},  {Type::INT64, 0xC5},
    {Type::UINT16, 0xC7},  {Type::UINT32, 0xC8}, {Type::UINT64, 0xC9}, {Type::FLOAT32, 0xCA},
    {Type::FLOAT64, 0xCB}, {Type::STRING, 0x00},
};

// The one gate for data types: accepted and readCode both ask it. Null means the type is not
// supported.
const Row* rowOf(const decode::DataType& t) {
  // IEC names read as their codec type (DINT as INT32); WSTRING, BCD and DATETIME stay out.
  const decode::DataType canon = t.Canon();
  // BOOL and STRING pass even where the canonical type still counts as IEC. Any other name that is
  // still IEC after Canon is refused before the table is searched.
  if (canon.IsIEC() && canon.Name() != "BOOL" && canon.Name() != "STRING") return nullptr;
  for (const auto& r : kTypes)
    if (r.type == canon.Id() && canon.Id() != Type::Unknown) return &r;
  return nullptr;
}

}  // namespace

bool accepted(const decode::DataType& t) { return rowOf(t) != nullptr; }

// The result 0 covers both STRING and an unsupported type, so a caller has to rule out both first:
// planScan filters with accepted, and readOne handles STRING before it asks for a code.
uint8_t readCode(const decode::DataType& t) {
  const Row* r = rowOf(t);
  return r ? r->code : 0;
}

// The controller's own type picks the branch, and the item's type matters here only for BOOL and
// STRING. ToWords then does the conversion to the item's type, and its error is passed on.
Result<std::vector<uint16_t>> store(const Item& item, const cip::Value& v) {
  const bool isBool = item.DataType.Canon().Id() == Type::BOOL;
  const bool isText = item.DataType.Canon().Id() == Type::STRING;
  decode::Value d;
  auto number = [&](auto x) {
    using T = decltype(x);
    // For a BOOL item every nonzero number is true: a tag holding 7 is stored as true, not as 7.
    if (isBool) {
      d = decode::Value(x != 0);
    } else if constexpr (std::is_floating_point_v<T>) {
      d = decode::Value(static_cast<double>(x));
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      // Kept unsigned, since a value of 2^63 or more would turn negative as int64_t.
      d = decode::Value(x);
    } else {
      d = decode::Value(static_cast<int64_t>(x));
    }
  };
  // The case numbers are the positions of the types inside cip::Value, so reordering its
  // alternatives breaks this switch.
  switch (v.v.index()) {
    case 0:
      return kel::Err::New("the controller returned no value");
    case 1: {
      const bool b = *v.Get<bool>();
      d = isBool ? decode::Value(b) : decode::Value(int64_t{b ? 1 : 0});
      break;
    }
    case 2:
      number(*v.Get<int8_t>());
      break;
    case 3:
      number(*v.Get<int16_t>());
      break;
    case 4:
      number(*v.Get<int32_t>());
      break;
    case 5:
      number(*v.Get<int64_t>());
      break;
    case 6:
      number(*v.Get<uint8_t>());
      break;
    case 7:
      number(*v.Get<uint16_t>());
      break;
    case 8:
      number(*v.Get<uint32_t>());
      break;
    case 9:
      number(*v.Get<uint64_t>());
      break;
    case 10:
      number(*v.Get<float>());
      break;
    case 11:
      number(*v.Get<double>());
      break;
    case 12: {
      if (!isText) return kel::Err::New("the controller's value is text; choose data type STRING");
      std::string s = *v.Get<std::string>();
      // StringLength counts bytes: with 4, "PRG-0001" becomes "PRG-". A negative length leaves the
      // text whole.
      if (item.StringLength >= 0 && s.size() > static_cast<size_t>(item.StringLength))
        s.resize(static_cast<size_t>(item.StringLength));
      d = decode::Value(std::move(s));
      break;
    }
    default:
      return kel::Err::Newf(
          "values of type {} are not supported: choose a single member of the tag",
          cip::TypeName(v));
  }
  return ToWords(item, d);
}

Result<cip::Value> native(const decode::DataType& t, const decode::Value& v) {
  if (v.IsBool()) return cip::Value(v.Bool());
  if (v.IsString()) return cip::Value(v.String());
  if (!v.IsNumber()) return kel::Err::New("cannot write <nil>");
  int64_t i = 0;
  double f = 0;
  if (v.IsInt()) {
    i = v.Int();
    f = static_cast<double>(i);
  } else if (v.IsUint()) {
    // The cast keeps the bits, so the UINT64 case below gets the same number back. The double is
    // taken from the unsigned value, because i may have turned negative.
    i = static_cast<int64_t>(v.Uint());
    f = static_cast<double>(v.Uint());
  } else {
    f = v.Float();
    // Converting a double outside the int64_t range is undefined in C++, hence the bound just
    // below 2^63. NaN, infinities and larger numbers leave i at 0, while f keeps them for the two
    // float types.
    i = std::isfinite(f) && std::fabs(f) < 9.2e18 ? static_cast<int64_t>(f) : 0;
  }
  switch (t.Canon().Id()) {
    case Type::INT16:
      return cip::Value(static_cast<int16_t>(i));
    case Type::INT32:
      return cip::Value(static_cast<int32_t>(i));
    case Type::INT64:
      return cip::Value(i);
    case Type::UINT16:
      return cip::Value(static_cast<uint16_t>(i));
    case Type::UINT32:
      return cip::Value(static_cast<uint32_t>(i));
    case Type::UINT64:
      return cip::Value(static_cast<uint64_t>(i));
    case Type::FLOAT32:
      return cip::Value(static_cast<float>(f));
    case Type::FLOAT64:
      return cip::Value(f);
    default:
      break;
  }
  return kel::Err::Newf("data type {} is not supported for Logix", t.Name());
}

// Several codes share one name, because the result is limited to names the codec knows. An empty
// result marks a code without such a name, and browseNodes leaves that node out.
std::string_view browseType(uint8_t code) {
  switch (code) {
    case 0xC1:
      return "BOOL";
    case 0xC2:
    case 0xC3:
      return "INT16";
    case 0xC4:
      return "INT32";
    case 0xC5:
      return "INT64";
    case 0xC6:
    case 0xC7:
    case 0xD1:
    case 0xD2:
      return "UINT16";
    case 0xC8:
    case 0xD3:
      return "UINT32";
    case 0xC9:
    case 0xD4:
      return "UINT64";
    case 0xCA:
      return "FLOAT32";
    case 0xCB:
      return "FLOAT64";
    case 0xFF:
      return "STRING";
    default:
      return {};
  }
}

}  // namespace kel::driver::logix
