// The MELSEC device table and address grammar, the sizes of the data types, span
// planning in word and bit units and the value layout in PLC memory.
#include <fmt/format.h>

#include <algorithm>

#include "internal/core/gofmt.hpp"
#include "internal/driver/melsec/melsec.hpp"

namespace kel::driver::melsec {

namespace {

// In the order the names are tried: two-letter names first, so that SD100 is the
// special register and SB1F the link special relay.
constexpr Device kDevices[] = {
    {"SM", 0x91, true, false}, {"SD", 0xA9, false, false}, {"SB", 0xA1, true, true},
    {"SW", 0xB5, false, true}, {"ZR", 0xB0, false, true},  {"TN", 0xC2, false, false},
    {"TS", 0xC1, true, false}, {"CN", 0xC5, false, false}, {"CS", 0xC4, true, false},
    {"X", 0x9C, true, true},   {"Y", 0x9D, true, true},    {"M", 0x90, true, false},
    {"L", 0x92, true, false},  {"F", 0x93, true, false},   {"V", 0x94, true, false},
    {"B", 0xA0, true, true},   {"S", 0x98, true, false},   {"D", 0xA8, false, false},
    {"W", 0xB4, false, true},  {"R", 0xAF, false, false},
};

// Only capitals count, since parse raises the text to upper case first. Anything else gives -1,
// which hexChars takes as no digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is refused here, so a bare D, or a device name followed straight by a dot, is no
// address.
bool hexChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return hexDigit(c) >= 0; });
}

kel::Err notAnAddress(std::string_view text) {
  return kel::Err::Newf("{} is not a MELSEC address: use e.g. D100, W1F, M10, X1A, R5000 or D100.3",
                        core::Quote(text));
}

}  // namespace

Result<Address> parse(std::string_view text) {
  std::string s(core::TrimSpace(text));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // A name whose remaining text does not fit passes the turn to the next one. SD alone has no
  // number for the device SD, then matches S with the number D and is refused there, as D is not a
  // decimal digit.
  for (const Device& d : kDevices) {
    if (s.compare(0, d.name.size(), d.name) != 0) continue;
    const std::string_view rest = std::string_view(s).substr(d.name.size());
    const size_t dot = rest.find('.');
    const std::string_view number = rest.substr(0, dot);
    const std::string_view bit = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
    // The number is tested as hexadecimal even for decimal devices, so M1A settles on M and is
    // refused by the digit check below instead of trying more names.
    if (!hexChars(number) || (dot != std::string_view::npos && (bit.size() != 1 || !hexChars(bit))))
      continue;
    // The first name that lets the whole text match decides.
    const int base = d.hex ? 16 : 10;
    int64_t v = 0;
    for (char c : number) {
      const int digit = hexDigit(c);
      if (digit >= base) return notAnAddress(text);
      v = v * base + digit;
      // Checked after each digit, so v never grows far past the limit and a very long number
      // cannot overflow it.
      if (v > kMaxNumber) return notAnAddress(text);
    }
    // A bit of -1 means the address has no bit part; dev points into the constant table, so the
    // address can outlive this call.
    Address a{&d, v, -1};
    if (!bit.empty()) {
      if (d.bits)
        return kel::Err::Newf("{}: .{} is for a bit of a word device such as D100.3",
                              core::Quote(text), bit);
      a.bit = hexDigit(bit[0]);
    }
    return a;
  }
  return notAnAddress(text);
}

// The size is in words, except that a BOOL at a bit device counts as one point. A bit part is
// looked at first, because D100.3 can only hold a BOOL whatever its word could hold.
Result<int64_t> wordsFor(const Item& item, const Address& a) {
  const std::string& t = item.DataType.Name();
  if (a.bit >= 0) {
    if (t == "BOOL") return int64_t{1};
    return kel::Err::New("a bit address holds a BOOL; choose BOOL or a word address");
  }
  if (t == "BOOL") {
    if (a.dev->bits) return int64_t{1};
    return kel::Err::New("a BOOL needs a bit device (M10) or a bit of a word (D100.3)");
  }
  // Number types leave here, INT32 with 2 words and FLOAT64 with 4. Text takes two characters per
  // word, rounded up, so 5 characters need 3 words.
  if (const int64_t n = NumberWords(t); n > 0) return n;
  // A text longer than one request's point count can name is no MELSEC text.
  if (t == "STRING" && item.StringLength >= 0 && item.StringLength <= 2 * 65535)
    return (item.StringLength + 1) / 2;
  return kel::Err::Newf("data type {} is not supported for MELSEC", t);
}

// Only a BOOL at a bit device is read in bit units; M4 as an INT16 goes in word units.
bool InPoints(const Item& item, const Address& a) {
  return a.dev->bits && a.bit < 0 && item.DataType.Name() == "BOOL";
}

// A number at a bit device is marked alone: its first counts bits while its size counts words, so
// M4 as an INT16 cannot share a span with other items. The index is left for the caller to set.
Result<MemoryItem> memoryItem(const Item& item) {
  auto c = CheckItem<Address>(item, parse, wordsFor);
  if (!c) return c.err();
  const Address& a = c->addr;
  const bool points = InPoints(item, a);
  return MemoryItem{.area = a.dev->code,
                    .first = a.number,
                    .size = c->size,
                    .bit = a.bit,
                    .points = points,
                    .alone = a.dev->bits && !points};
}

// A bit of 0 or more picks that bit out of the word, so 0x0400 at D0.A gives 1.
Result<std::vector<uint16_t>> toWords(const Item& item, const Address& a,
                                      std::span<const uint16_t> plc) {
  return FromPlcWords(item, a.bit, plc, kRules.order);
}

// n is the word count the item takes in the PLC; a words list that does not fit it gives an error,
// such as one word for an INT32.
Result<std::vector<uint16_t>> plcWords(const Item& item, int64_t n,
                                       std::span<const uint16_t> words) {
  return ToPlcWords(item, n, words, kRules.order);
}

}  // namespace kel::driver::melsec
