// The MC protocol services of devbench, the framing rules it gives the device server
// frame, and the device lists behind them.
#include "internal/driver/melsec/devbench/server.hpp"

namespace kel::driver::melsec::devbench {

namespace {

// Zero means the request was carried out. With any other end code Answer drops the reply data and
// sends error information instead.
constexpr uint16_t kOK = 0x0000;
constexpr uint16_t kBadData = 0xC050;
constexpr uint16_t kTooMany = 0xC054;
constexpr uint16_t kBadDevice = 0xC056;
constexpr uint16_t kBadCommand = 0xC059;
// This bounds word reads only; other requests are limited by the end of the device's list.
constexpr size_t kMaxReadWords = 960;
// Every read at this head number is refused, so clients can try a refused address.
constexpr uint32_t kRefusedHead = 60000;

// Low byte first. There is no bounds check, so the caller must know that off + 1 lies inside b.
uint16_t le16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

}  // namespace

// A frame starts with 9 header bytes, the last two of which give the length of the data that
// follows. The callback keeps this, and l_ is the last member, so the mutex and the memory exist
// before it and are destroyed after it.
Server::Server()
    : l_(simframe::FrameRules{
          9, [](std::span<const uint8_t> h) -> std::optional<size_t> { return le16(h, 7); },
          [this](std::span<const uint8_t> h, std::span<const uint8_t> b) {
            return std::optional<std::vector<uint8_t>>(Answer(h, b));
          }}) {}

Server::~Server() = default;

void Server::SetWords(uint8_t code, size_t start, std::span<const uint16_t> words) {
  std::lock_guard lk(mu_);
  mem_.Set(code, start, words);
}

std::vector<uint16_t> Server::Words(uint8_t code, size_t start, size_t count) const {
  std::lock_guard lk(mu_);
  return mem_.Get(code, start, count);
}

// A bit past the end of the list is ignored. Bit 19, for example, is word 1 with mask 0x0008, and
// the other 15 bits of the word stay as they are.
void Server::SetBit(uint8_t code, size_t n, bool on) {
  std::lock_guard lk(mu_);
  auto& d = mem_.At(code);
  if (n / 16 >= d.size()) return;
  const uint16_t mask = static_cast<uint16_t>(1u << (n % 16));
  d[n / 16] =
      on ? static_cast<uint16_t>(d[n / 16] | mask) : static_cast<uint16_t>(d[n / 16] & ~mask);
}

// A bit past the end of the list reads as off.
bool Server::GetBit(uint8_t code, size_t n) const {
  std::lock_guard lk(mu_);
  auto& d = mem_.At(code);
  return n / 16 < d.size() && ((d[n / 16] >> (n % 16)) & 1) != 0;
}

Result<std::string> Server::Listen(const std::string& addr) { return l_.Listen(addr); }

void Server::Close() { l_.Close(); }

// Handle takes the lock itself, so it must not be held here. Header bytes 2 to 6, which route the
// request, go back unchanged.
std::vector<uint8_t> Server::Answer(std::span<const uint8_t> header,
                                    std::span<const uint8_t> body) {
  std::vector<uint8_t> data;
  const uint16_t end = Handle(body, &data);
  std::vector<uint8_t> out;
  if (end != kOK) {
    // An abnormal completion carries the error information: the request's network, PC,
    // module I/O and station numbers, then its command and subcommand (zero where the
    // request was too short to hold them).
    data.assign(header.begin() + 2, header.begin() + 7);
    // Bytes 0 and 1 of the body are the timer, so the command and subcommand are bytes 2 to 5.
    for (size_t i = 2; i < 6; ++i) data.push_back(i < body.size() ? body[i] : 0);
  }
  out.reserve(11 + data.size());
  out.push_back(0xD0);
  out.push_back(0x00);
  for (size_t i = 2; i < 7; ++i) out.push_back(header[i]);
  // The length counts the two bytes of the end code too: 9 bytes of error information give 11.
  const size_t n = 2 + data.size();
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(end));
  out.push_back(static_cast<uint8_t>(end >> 8));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The layout is timer, command and subcommand at two bytes each, head number in three, device code
// in one, number of points in two, then the data to write. Every check comes before the first
// change, so a refused request leaves both the memory and the reply as they were.
uint16_t Server::Handle(std::span<const uint8_t> req, std::vector<uint8_t>* reply) {
  if (req.size() < 12) return kBadData;
  std::lock_guard lk(mu_);
  const uint16_t command = le16(req, 2), sub = le16(req, 4);
  // The command is checked before the device it names.
  if ((command != 0x0401 && command != 0x1401) || (sub != 0x0000 && sub != 0x0001))
    return kBadCommand;
  const uint32_t head = req[6] | (req[7] << 8) | (uint32_t{req[8]} << 16);
  const uint8_t code = req[9];
  const uint32_t points = le16(req, 10);
  const auto data = req.subspan(12);
  // The sum cannot wrap, as the head has 24 bits and the points 16. Head 65535 with 1 point passes
  // and with 2 is refused, which keeps the indexes below inside the list.
  if (head + points > kDeviceWords || code == 0) return kBadDevice;
  // Only reads that start exactly here are refused; a write to the same place succeeds.
  if (command == 0x0401 && head == kRefusedHead) return kBadDevice;
  auto& d = mem_.At(code);
  auto bit = [&](uint32_t n) { return ((d[n / 16] >> (n % 16)) & 1) != 0; };
  if (command == 0x0401 && sub == 0x0000) {
    if (points > kMaxReadWords) return kTooMany;
    reply->reserve(2 * points);
    for (uint32_t k = 0; k < points; ++k) {
      reply->push_back(static_cast<uint8_t>(d[head + k]));
      reply->push_back(static_cast<uint8_t>(d[head + k] >> 8));
    }
    return kOK;
  }
  if (command == 0x0401 && sub == 0x0001) {
    // Two points share a byte, the first in the high half, and an odd last point leaves the low
    // half zero: 3 points with only the first on give 0x10 0x00.
    reply->assign((points + 1) / 2, 0);
    for (uint32_t k = 0; k < points; ++k)
      if (bit(head + k)) (*reply)[k / 2] |= k % 2 == 0 ? 0x10 : 0x01;
    return kOK;
  }
  if (command == 0x1401 && sub == 0x0000) {
    // Too little data is refused before any word is stored; data beyond the points is ignored.
    if (data.size() < 2 * size_t{points}) return kBadData;
    for (uint32_t k = 0; k < points; ++k) d[head + k] = le16(data, 2 * k);
    return kOK;
  }
  if (command == 0x1401 && sub == 0x0001) {
    if (data.size() < (points + 1) / 2) return kBadData;
    for (uint32_t k = 0; k < points; ++k) {
      const uint32_t n = head + k;
      const uint16_t mask = static_cast<uint16_t>(1u << (n % 16));
      // The halves are used as in a bit read, so 0x01 turns the first point off and the second on.
      const bool on = (data[k / 2] & (k % 2 == 0 ? 0x10 : 0x01)) != 0;
      d[n / 16] =
          on ? static_cast<uint16_t>(d[n / 16] | mask) : static_cast<uint16_t>(d[n / 16] & ~mask);
    }
    return kOK;
  }
  return kBadCommand;
}

}  // namespace kel::driver::melsec::devbench
