/*
 * Routes connection paths to endpoints and keeps a set of tags in memory as one such endpoint. Tag
 * names are lowercased to form the map key, and a trailing index is split off to reach single list
 * elements. TagRead, TagWrite and TagList each hold the same mutex for their whole access to the
 * map. A list remembers the kind of its elements, and later writes to it are converted to that
 * kind, whereas a scalar takes the type of whatever is written.
 */
#include "internal/platform/cip/server/provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/platform/cip/errors.hpp"

namespace kel::platform::cip::server {

namespace {

// Changes ASCII letters only and ignores the locale, so equal names give equal keys on any host.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A kind is the index of the alternative held in Value's variant, so these numbers must follow the
// variant's order, as must isInteger and isReal. Kind 0 or an unknown one gives an empty Value.
Value zeroOf(size_t kind) {
  Value v;
  switch (kind) {
    case 1:
      v = false;
      break;
    case 2:
      v = int8_t{0};
      break;
    case 3:
      v = int16_t{0};
      break;
    case 4:
      v = int32_t{0};
      break;
    case 5:
      v = int64_t{0};
      break;
    case 6:
      v = uint8_t{0};
      break;
    case 7:
      v = uint16_t{0};
      break;
    case 8:
      v = uint32_t{0};
      break;
    case 9:
      v = uint64_t{0};
      break;
    case 10:
      v = 0.0f;
      break;
    case 11:
      v = 0.0;
      break;
    case 12:
      v = std::string();
      break;
    case 13:
      v = Raw86{};
      break;
    case 14:
      v = ByteString{};
      break;
    case 15:
      v = ValueList{};
      break;
    default:
      break;
  }
  return v;
}

// Kind 1, bool, is left out on purpose of the range: convertToElement then refuses to mix it with
// numbers.
bool isInteger(size_t k) { return k >= 2 && k <= 9; }
bool isReal(size_t k) { return k == 10 || k == 11; }

// i and u are the same source number in both signednesses, and isSigned picks the one that is
// exact. Narrowing wraps: 300 becomes 44 as int8_t.
template <class T>
Value fromInt(int64_t i, uint64_t u, bool isSigned) {
  if (isSigned) return Value(static_cast<T>(i));
  return Value(static_cast<T>(u));
}

// A real toward zero, saturated at the target's range (NaN gives 0).
template <class T>
T realToInt(double d) {
  // Casting NaN or an out-of-range real to an integer is undefined behaviour, so both are settled
  // before the cast. For int8_t, 300.7 gives 127 and -3.9 gives -3.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The comparison includes equality because the largest int64_t rounds up to 2^63 as a double, a
  // value that no longer fits the type.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

// Callers pass numeric kinds only, so the default branch stands for kind 11, double.
Value intToKind(size_t kind, int64_t i, uint64_t u, bool isSigned) {
  switch (kind) {
    case 2:
      return fromInt<int8_t>(i, u, isSigned);
    case 3:
      return fromInt<int16_t>(i, u, isSigned);
    case 4:
      return fromInt<int32_t>(i, u, isSigned);
    case 5:
      return fromInt<int64_t>(i, u, isSigned);
    case 6:
      return fromInt<uint8_t>(i, u, isSigned);
    case 7:
      return fromInt<uint16_t>(i, u, isSigned);
    case 8:
      return fromInt<uint32_t>(i, u, isSigned);
    case 9:
      return fromInt<uint64_t>(i, u, isSigned);
    case 10:
      return Value(isSigned ? static_cast<float>(i) : static_cast<float>(u));
    default:
      return Value(isSigned ? static_cast<double>(i) : static_cast<double>(u));
  }
}

Value realToKind(size_t kind, double d) {
  switch (kind) {
    case 2:
      return Value(realToInt<int8_t>(d));
    case 3:
      return Value(realToInt<int16_t>(d));
    case 4:
      return Value(realToInt<int32_t>(d));
    case 5:
      return Value(realToInt<int64_t>(d));
    case 6:
      return Value(realToInt<uint8_t>(d));
    case 7:
      return Value(realToInt<uint16_t>(d));
    case 8:
      return Value(realToInt<uint32_t>(d));
    case 9:
      return Value(realToInt<uint64_t>(d));
    case 10:
      return Value(static_cast<float>(d));
    default:
      return Value(d);
  }
}

// The text goes in as an argument, not as the format, so braces in a tag name are printed as they
// are.
Err fail(std::string text) { return Errorf(Kind::Local, {}, "{}", text); }

}  // namespace

std::string KindName(size_t kind) { return TypeName(zeroOf(kind)); }

std::string FormatPath(std::span<const uint8_t> path) {
  std::string s = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(path[i]);
  }
  return s + "]";
}

// A second registration of a path replaces the first. Neither this nor Resolve takes a lock, so
// routes have to be in place before other threads look them up.
void PathRouter::Handle(std::vector<uint8_t> path, std::shared_ptr<CIPEndpoint> p) {
  Path[std::move(path)] = std::move(p);
}

Result<std::shared_ptr<CIPEndpoint>> PathRouter::Resolve(std::span<const uint8_t> path) const {
  auto it = Path.find(std::vector<uint8_t>(path.begin(), path.end()));
  if (it == Path.end()) return fail(fmt::format("path {} not recognized", FormatPath(path)));
  return it->second;
}

// Splits "counts[3]" into base "counts" and index 3. Text that doesn't end in one whole number in
// brackets, such as "a[1,2]" or "a[]", stays a plain name. A negative index is parsed and left to
// the range checks of the callers.
elementTag parseElementTag(std::string_view name) {
  elementTag t{std::string(name), 0, false};
  if (name.empty() || name.back() != ']') return t;
  const size_t open = name.rfind('[');
  if (open == std::string_view::npos) return t;
  std::string_view num = name.substr(open + 1, name.size() - open - 2);
  // from_chars accepts a minus sign but no plus sign.
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  if (num.empty()) return t;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Requires the whole text to be used up; "1,2" would otherwise pass as 1.
  if (ec != std::errc() || p != num.data() + num.size()) return t;
  t.base = std::string(name.substr(0, open));
  t.index = v;
  t.element = true;
  return t;
}

// Returns a value of the same kind unchanged and converts between numbers. Integers wrap when
// narrowed while reals are truncated and saturated. Bool, text or list against another kind is an
// error.
Result<Value> convertToElement(const Value& v, size_t kind) {
  const size_t from = v.v.index();
  if (from == kind) return v;
  if ((isInteger(from) || isReal(from)) && (isInteger(kind) || isReal(kind))) {
    return std::visit(
        [&](const auto& x) -> Value {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_floating_point_v<T>) {
            return realToKind(kind, static_cast<double>(x));
          } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            return intToKind(kind, static_cast<int64_t>(x), static_cast<uint64_t>(x),
                             std::is_signed_v<T>);
          } else {
            return {};
          }
        },
        v.v);
  }
  return fail(fmt::format("cannot convert {} to {}", TypeName(v), KindName(kind)));
}

Result<std::vector<uint8_t>> MapTagProvider::IORead() { return fail("not implemented"); }

Err MapTagProvider::IOWrite(const std::vector<CIPItem>&) { return fail("not implemented"); }

// One element asked for by index comes back as a plain value, while a list read without an index
// stays a list even for a quantity of 1. For a scalar tag the quantity is ignored.
Result<Value> MapTagProvider::TagRead(const std::string& tag, int16_t qty) {
  const std::string name = lower(tag);
  const elementTag et = parseElementTag(name);
  std::lock_guard lk(Mutex);
  auto it = Data.find(et.base);
  if (it == Data.end()) return fail(fmt::format("tag {} not in map", name));
  const Entry& e = it->second;
  if (et.element) {
    if (!e.list())
      return fail(fmt::format("tag {}: element access on non-slice ({})", name, TypeName(e.v)));
    const auto& l = *e.v.Get<ValueList>();
    const int64_t n = static_cast<int64_t>(l.size());
    if (et.index < 0 || et.index >= n)
      return fail(fmt::format("tag {}: element index {} out of range [0..{})", name, et.index, n));
    if (qty < 0) return fail(fmt::format("tag {}: element count {} is negative", name, qty));
    // The sum can't overflow, since the index is already known to be below n. Of 10 elements, 2
    // from index 8 are allowed and 3 are refused.
    if (et.index + qty > n)
      return fail(fmt::format("tag {}: requested {} elements from index {} but array has {} total",
                              name, qty, et.index, n));
    if (qty == 1) return l[static_cast<size_t>(et.index)];
    return Value(ValueList(l.begin() + et.index, l.begin() + et.index + qty));
  }
  if (!e.list()) return e.v;
  const auto& l = *e.v.Get<ValueList>();
  // Must come before the next check, where a negative quantity cast to size_t would turn into a
  // huge one.
  if (qty < 0) return fail(fmt::format("tag {}: element count {} is negative", name, qty));
  if (static_cast<size_t>(qty) > l.size())
    return fail(fmt::format("too many elements requested {} > {}", qty, l.size()));
  return Value(ValueList(l.begin(), l.begin() + qty));
}

Err MapTagProvider::TagWrite(const std::string& tag, const Value& value) {
  const std::string name = lower(tag);
  const elementTag et = parseElementTag(name);
  std::lock_guard lk(Mutex);
  if (et.element) {
    auto it = Data.find(et.base);
    if (it == Data.end())
      return fail(fmt::format("tag {}: cannot write element of non-existent array", name));
    Entry& e = it->second;
    if (!e.list())
      return fail(fmt::format("tag {}: element write on non-slice ({})", name, TypeName(e.v)));
    auto& l = *e.v.Get<ValueList>();
    const int64_t n = static_cast<int64_t>(l.size());
    if (et.index < 0 || et.index >= n)
      return fail(fmt::format("tag {}: element index {} out of range [0..{})", name, et.index, n));
    // The element is overwritten only after the conversion succeeded. Writing 2.7 to a list of
    // int32_t stores 2.
    auto c = convertToElement(value, e.elem);
    if (!c) return Errorf(Kind::Local, c.err(), "tag {}: {}", name, W{c.err()});
    l[static_cast<size_t>(et.index)] = std::move(*c);
    return {};
  }
  auto it = Data.find(name);
  const ValueList* in = value.Get<ValueList>();
  if (it != Data.end() && it->second.list() && in) {
    // The new list is built aside, so a failure at any element leaves the old one whole. Its
    // length replaces the old length: writing 2 values to a list of 5 leaves 2.
    ValueList out;
    out.reserve(in->size());
    for (size_t i = 0; i < in->size(); ++i) {
      auto c = convertToElement((*in)[i], it->second.elem);
      if (!c) return Errorf(Kind::Local, c.err(), "tag {} element {}: {}", name, i, W{c.err()});
      out.push_back(std::move(*c));
    }
    it->second.v = std::move(out);
    return {};
  }
  // A new tag, or one where the old or new value is no list, takes the value as it is. The
  // spelling of the first write is kept for TagList, though the key is lowercase.
  Entry e{value, 0, it != Data.end() ? it->second.name : tag};
  if (in && !in->empty()) e.elem = in->front().v.index();
  Data[name] = std::move(e);
  return {};
}

std::vector<ServerTagInfo> MapTagProvider::TagList() {
  std::lock_guard lk(Mutex);
  std::vector<ServerTagInfo> out;
  out.reserve(Data.size());
  for (const auto& [key, e] : Data) {
    // Whatever the branches below don't match keeps the struct type, including a list of bools. An
    // element kind is turned into a type through its zero value, so an emptied list still reports
    // the type it had.
    CIPType t{kTypeStruct};
    if (e.list()) {
      if (e.elem != 1 && e.elem >= 2 && e.elem <= 12) t = VarToCIPType(zeroOf(e.elem)).first;
    } else if (!e.v.Is<ByteString>() && !e.v.Is<Raw86>() && !e.v.Empty()) {
      t = VarToCIPType(e.v).first;
    }
    const auto* l = e.v.Get<ValueList>();
    // A count of 0 marks a scalar, but an empty list has it too.
    out.push_back({e.name, t, l ? static_cast<uint32_t>(l->size()) : 0});
  }
  return out;
}

}  // namespace kel::platform::cip::server
