// What the driver makes of ADS: an ADS code as the driver Error with its operator
// sentence, the PLC size of a codec type and the uploaded symbol table as browse nodes.
#include <fmt/format.h>

#include <algorithm>

#include "internal/driver/ads/ads.hpp"
#include "internal/platform/ads/wire.hpp"

namespace kel::driver::ads {

namespace wire = platform::ads;

namespace {

// The views own no text. As rows of a constexpr table they have to point at storage that lasts for
// the whole program.
struct CodeRow {
  uint32_t code;
  std::string_view driverCode;
  std::string_view sentence;
};

constexpr std::string_view kNotReady = "The PLC is not ready: it may be stopped or in config mode.";

// Wrapped takes the first row whose code matches, so the order of rows carries no meaning as long
// as each code appears once. A code without a row still gets an error, with the general device
// failure code and its number in the sentence.
constexpr CodeRow kCodes[] = {
    {0x6, kCodeHostUnreachable,
     "Nothing listens on that AMS port. Check the port: 851 is the first PLC of TwinCAT 3, 801 "
     "of TwinCAT 2."},
    {0x7, kCodeHostUnreachable,
     "The AMS Net ID is not known. Check it, and that this computer has an AMS route to the "
     "PLC."},
    {0x12, kCodeDeviceFailure, "The AMS port is closed: the PLC program may not be running."},
    {0x701, kCodeNotSupported, "The PLC does not offer this ADS service."},
    {0x702, kCodeIllegalDataAddress, "The PLC refused the address."},
    {0x703, kCodeIllegalDataAddress, "The PLC refused the address."},
    {0x704, kCodeNotSupported, "The PLC refused access: the symbol is read-only or protected."},
    {0x705, kCodeIllegalDataValue,
     "The size does not match the PLC: check the tag's data type or length."},
    {0x706, kCodeIllegalDataValue, "The PLC refused the value."},
    {0x707, kCodeDeviceBusy, kNotReady},
    {0x708, kCodeDeviceBusy, kNotReady},
    {0x709, kCodeDeviceBusy, kNotReady},
    {0x712, kCodeDeviceBusy, kNotReady},
    {0x710, kCodeIllegalDataAddress, "The PLC has no such symbol. Check the name in TwinCAT."},
    {0x711, kCodeDeviceBusy, "The PLC program has changed: the symbol must be looked up again."},
    {0x745, kCodeTimeout, "The PLC timed out."},
};

}  // namespace

// Starts from the fallback texts and overwrites both when a row matches. Code 0x710 with address
// MAIN.x reads "MAIN.x: The PLC has no such symbol. Check the name in TwinCAT.", while an unlisted
// 0x7FF without an address reads "The PLC answered with ADS error 0x7FF."
kel::Err Wrapped(uint32_t code, std::string_view address) {
  std::string driverCode(kCodeDeviceFailure);
  std::string sentence = fmt::format("The PLC answered with ADS error 0x{:X}.", code);
  for (const auto& row : kCodes) {
    if (row.code != code) continue;
    driverCode = row.driverCode;
    sentence = row.sentence;
    break;
  }
  std::string msg = address.empty() ? sentence : fmt::format("{}: {}", address, sentence);
  // The numeric ADS error goes along as well, because a listed code no longer shows in the
  // sentence.
  return NewError(std::move(driverCode), std::move(msg), wire::NewAdsError(code));
}

// Sizes are in bytes as the PLC stores the value. A STRING takes one byte more than its length for
// the closing zero, so length 16 gives 17.
Result<uint32_t> DataSize(const Item& item) {
  const std::string& t = item.DataType.Name();
  if (t == "BOOL") return 1u;
  if (t == "INT16" || t == "UINT16") return 2u;
  if (t == "INT32" || t == "UINT32" || t == "FLOAT32") return 4u;
  if (t == "INT64" || t == "UINT64" || t == "FLOAT64") return 8u;
  // A string length beyond what the PLC can hold is refused as not fitting ADS.
  if (t == "STRING" && item.StringLength >= 0 && item.StringLength < (1 << 20))
    return static_cast<uint32_t>(item.StringLength + 1);
  // Reached by unknown type names and also by a STRING whose length is negative or at least
  // 1048576.
  return kel::Err::Newf("data type {} is not supported for ADS", t);
}

namespace {

// The PLC type names of the browse list and their codec types.
std::string_view codecType(const std::string& plcType) {
  struct Row {
    std::string_view plc, codec;
  };
  static constexpr Row rows[] = {
      {"BOOL", "BOOL"},    {"INT", "INT16"},    {"UINT", "UINT16"},  {"WORD", "UINT16"},
      {"DINT", "INT32"},   {"UDINT", "UINT32"}, {"DWORD", "UINT32"}, {"LINT", "INT64"},
      {"ULINT", "UINT64"}, {"LWORD", "UINT64"}, {"REAL", "FLOAT32"}, {"LREAL", "FLOAT64"},
  };
  // Exact names come first and match in upper case only, which is why ParseSymbols raises the type
  // name before calling.
  for (const auto& r : rows)
    if (r.plc == plcType) return r.codec;
  // A prefix test, so both STRING and STRING(80) match, while WSTRING does not because it starts
  // with another letter.
  if (plcType.rfind("STRING", 0) == 0) return "STRING";
  // An empty view tells ParseSymbols to leave the symbol out.
  return {};
}

}  // namespace

std::vector<BrowseNode> ParseSymbols(std::span<const uint8_t> table) {
  std::vector<BrowseNode> nodes;
  size_t pos = 0;
  // pos never passes the end, since each step is at most what remains, so the unsigned subtraction
  // cannot wrap. The 30 bytes are the fixed part in front of the name.
  while (table.size() - pos >= 30) {
    const auto entry = table.subspan(pos);
    const uint32_t length = wire::U32(entry, 0);
    // A length below 30, zero included, could stall the walk or overlap the next entry. The walk
    // ends here and keeps the nodes found so far.
    if (length < 30 || length > entry.size()) break;
    const uint32_t size = wire::U32(entry, 12);
    const size_t nameLen = wire::U16(entry, 24);
    const size_t typeLen = wire::U16(entry, 26);
    // The 31 is the fixed part plus the zero after the name. MAIN.counter with DINT needs 12 + 4 +
    // 31 = 47 bytes. An entry that is too short for its own texts is skipped, and the walk goes on
    // at the next one.
    if (length >= nameLen + typeLen + 31) {
      std::string name(reinterpret_cast<const char*>(entry.data()) + 30, nameLen);
      std::string type(reinterpret_cast<const char*>(entry.data()) + 30 + nameLen + 1, typeLen);
      for (char& c : type)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      const std::string_view codec = codecType(type);
      if (!codec.empty() && !Parse(name)) {
        BrowseNode n;
        n.Address = name;
        n.Name = name;
        n.DataType = std::string(codec);
        n.Writable = true;
        // The entry's size counts the closing zero: 17 gives length 16, 0 and 1 give 0, and
        // everything from 251 up gives 250.
        if (codec == "STRING") n.StringLength = size < 2 ? 0 : size < 252 ? size - 1 : 250;
        nodes.push_back(std::move(n));
      }
    }
    pos += length;
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const BrowseNode& a, const BrowseNode& b) { return a.Address < b.Address; });
  return nodes;
}

}  // namespace kel::driver::ads
