// The FINS address grammar, the words each data type takes, span planning and the
// value layout in PLC memory.
#include <fmt/format.h>

#include <algorithm>

#include "internal/core/gofmt.hpp"
#include "internal/driver/fins/fins.hpp"

namespace kel::driver::fins {

namespace {

struct AreaName {
  std::string_view name;
  Area area;
};

// Longest names first, so that DM is not taken for D followed by a letter.
constexpr AreaName kAreas[] = {
    {"CIO", {0xB0, 0x30}}, {"DM", {0x82, 0x02}}, {"D", {0x82, 0x02}},
    {"W", {0xB1, 0x31}},   {"H", {0xB2, 0x32}},  {"A", {0xB3, 0x33}},
};

bool digits(std::string_view s, size_t minLen, size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

kel::Err notAnAddress(std::string_view text) {
  return kel::Err::Newf("{} is not a FINS address: use e.g. D100, W10, H5, CIO20 or W10.03",
                        core::Quote(text));
}

}  // namespace

Result<Address> parse(std::string_view text) {
  std::string s(core::TrimSpace(text));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& a : kAreas) {
    if (s.compare(0, a.name.size(), a.name) != 0) continue;
    std::string_view rest = std::string_view(s).substr(a.name.size());
    std::string_view word = rest, bit;
    const bool hasBit = rest.find('.') != std::string_view::npos;
    if (hasBit) {
      word = rest.substr(0, rest.find('.'));
      bit = rest.substr(rest.find('.') + 1);
    }
    if (!digits(word, 1, 5) || (hasBit && !digits(bit, 1, 2))) continue;
    Address out;
    out.area = a.area;
    out.number = toInt(word);
    if (out.number > 32767) return notAnAddress(text);
    if (hasBit) {
      out.bit = toInt(bit);
      if (out.bit > 15) return kel::Err::Newf("{}: a bit is 00 to 15", core::Quote(text));
    }
    return out;
  }
  return notAnAddress(text);
}

Result<int64_t> wordsFor(const Item& item, const Address& a) {
  const std::string& t = item.DataType.Name();
  if (a.bit >= 0) {
    if (t == "BOOL") return int64_t{1};
    return kel::Err::New("a bit address holds a BOOL; choose BOOL or a word address");
  }
  if (t == "BOOL") return kel::Err::New("a BOOL needs a bit address such as W10.03");
  if (const int64_t n = NumberWords(t); n > 0) return n;
  // A length past what one area holds cannot be a FINS text.
  if (t == "STRING" && item.StringLength >= 0 && item.StringLength <= 2 * 32768)
    return (item.StringLength + 1) / 2;
  return kel::Err::Newf("data type {} is not supported for FINS", t);
}

Result<MemoryItem> memoryItem(const Item& item) {
  auto c = CheckItem<Address>(item, parse, wordsFor);
  if (!c) return c.err();
  return MemoryItem{
      .area = c->addr.area.word, .first = c->addr.number, .size = c->size, .bit = c->addr.bit};
}

Result<std::vector<uint16_t>> toWords(const Item& item, const Address& a,
                                      std::span<const uint16_t> plc) {
  return FromPlcWords(item, a.bit, plc, kRules.order);
}

Result<std::vector<uint16_t>> plcWords(const Item& item, int64_t n,
                                       std::span<const uint16_t> words) {
  return ToPlcWords(item, n, words, kRules.order);
}

}  // namespace kel::driver::fins
