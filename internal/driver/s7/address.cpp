// The S7 address grammar and the bytes each data type takes at an address.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "internal/core/gofmt.hpp"
#include "internal/core/pattern.hpp"
#include "internal/driver/s7/s7.hpp"
#include "internal/platform/s7/pdu.hpp"

namespace kel::driver::s7 {

namespace {

namespace ps7 = platform::s7;
using decode::Type;

// The four forms, tried in order; which group holds what is given per form.
enum class Form { DBBit, DBSized, AreaBit, AreaSized };

// The expression must have exactly three capture groups, since matchForm skips a match of any
// other count and parse reads the groups by position for each form.
struct formPattern {
  Form form;
  core::Pattern re;
};

// The three groups of the first form that matches s, and its form.
bool matchForm(const std::string& s, Form* form, std::array<std::string, 3>* groups) {
  // Built once, on the first call. The expressions know capitals alone, which parse provides, and
  // cap a number at five digits, so MW123456 matches no form.
  static const formPattern kForms[] = {
      {Form::DBBit, core::Pattern(R"(^DB(\d{1,5})\.DBX(\d{1,5})\.([0-7])$)")},
      {Form::DBSized, core::Pattern(R"(^DB(\d{1,5})\.DB([BWDL])(\d{1,5})$)")},
      {Form::AreaBit, core::Pattern(R"(^([MIEQA])(\d{1,5})\.([0-7])$)")},
      {Form::AreaSized, core::Pattern(R"(^([MIEQA])([BWDL])(\d{1,5})$)")},
  };
  std::vector<std::string_view> g;
  for (const auto& f : kForms) {
    // Four views mean the whole match at index 0 and the three groups after it.
    if (!f.re.Match(s, &g) || g.size() != 4) continue;
    for (size_t i = 0; i < 3; ++i) (*groups)[i] = g[i + 1];
    *form = f.form;
    return true;
  }
  return false;
}

// Reports no failure of its own: the patterns hand it one to five digits, so the largest result is
// 99999 and fits; parse checks the range.
uint32_t number(const std::string& digits) {
  uint32_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

uint8_t areaOf(char letter) {
  switch (letter) {
    case 'I':
    case 'E':
      return ps7::kAreaInputs;
    case 'Q':
    case 'A':
      return ps7::kAreaOutputs;
    default:
      return ps7::kAreaFlags;
  }
}

// The size letter a numeric type needs; 0 for a type outside the table.
char sizeFor(Type t) {
  switch (t) {
    case Type::INT16:
    case Type::UINT16:
    case Type::BCD16:
      return 'W';
    case Type::INT32:
    case Type::UINT32:
    case Type::FLOAT32:
    case Type::BCD32:
      return 'D';
    case Type::INT64:
    case Type::UINT64:
    case Type::FLOAT64:
      return 'L';
    default:
      return 0;
  }
}

}  // namespace

// Blanks go from anywhere in the text, letters become capitals and one leading % is dropped, so "
// DB1.DBX 0.3 " reads as DB1.DBX0.3 while %%MW2 keeps a % and is refused. The error quotes the
// text as it was given.
Result<Address> parse(std::string_view text) {
  std::string s;
  for (char c : core::TrimSpace(text))
    if (c != ' ' && c != '\t')
      s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (!s.empty() && s[0] == '%') s.erase(0, 1);
  Form form;
  std::array<std::string, 3> g;
  if (!matchForm(s, &form, &g))
    return Err::Newf("{} is not an S7 address: use e.g. DB10.DBD4, DB1.DBX0.3, MW20, I0.1 or Q4.0",
                     core::Quote(text));
  // A form sets just the fields it has: a sized form leaves bit at its default, and an area form
  // leaves db at 0.
  Address a;
  uint32_t db = 0, start = 0;
  switch (form) {
    case Form::DBBit:
      a.area = ps7::kAreaDB;
      db = number(g[0]);
      start = number(g[1]);
      a.bit = static_cast<uint8_t>(g[2][0] - '0');
      a.size = 'X';
      break;
    case Form::DBSized:
      a.area = ps7::kAreaDB;
      db = number(g[0]);
      a.size = g[1][0];
      start = number(g[2]);
      break;
    case Form::AreaBit:
      a.area = areaOf(g[0][0]);
      start = number(g[1]);
      a.bit = static_cast<uint8_t>(g[2][0] - '0');
      a.size = 'X';
      break;
    case Form::AreaSized:
      a.area = areaOf(g[0][0]);
      a.size = g[1][0];
      start = number(g[2]);
      break;
  }
  // The area has to be part of this test, because db is 0 for inputs, outputs and flags as well.
  if (a.area == ps7::kAreaDB && db == 0) return Err::New("data block numbers start at 1");
  // Five digits reach 99999, so the range is checked before the cast below; 70000 would otherwise
  // wrap to 4464.
  if (db > 65535 || start > 65535) return Err::New("address out of range");
  a.db = static_cast<uint16_t>(db);
  a.start = start;
  return a;
}

// The checks go from the pairing of BOOL and bit address, through STRING, to the size table, and
// the first that fails gives the error.
Result<int64_t> bytesFor(const Address& a, const decode::DataType& type, int64_t stringLength) {
  const Type t = type.Id();
  if (t == Type::BOOL && a.size != 'X')
    return Err::New("a BOOL needs a bit address such as DB1.DBX0.3 or M0.1");
  if (t != Type::BOOL && a.size == 'X')
    return Err::New("a bit address holds a BOOL; choose BOOL or a B/W/D address");
  if (t == Type::BOOL) return 1;
  // The two extra bytes are the header, declared and current length, so a length of 16 takes 18
  // bytes and a negative one takes 2.
  if (t == Type::STRING) {
    if (a.size != 'B') return Err::New("a STRING starts at a byte address such as DB1.DBB20");
    // Bounded so that no configured length overflows; a read takes at most the
    // declared length the CPU gives (one byte) anyway.
    return std::clamp<int64_t>(stringLength, 0, 65535) + 2;
  }
  const char need = sizeFor(t);
  if (need == 0) return Err::Newf("data type {} is not supported for S7", type.Name());
  // Has to come before the comparison with need, which is W for these types and would refuse MB5.
  // BCD16 has no such one-byte form.
  if ((t == Type::INT16 || t == Type::UINT16) && a.size == 'B') return 1;
  if (a.size != need)
    return Err::Newf("{} needs a {} address (e.g. DB1.DB{}0), not {}", type.Name(), need, need,
                     a.size);
  switch (need) {
    case 'W':
      return 2;
    case 'D':
      return 4;
    default:
      return 8;
  }
}

}  // namespace kel::driver::s7
