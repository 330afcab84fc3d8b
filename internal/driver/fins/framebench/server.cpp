// The FINS commands of framebench, the framing rules it gives the device server frame,
// and the word areas behind them.
#include "internal/driver/fins/framebench/server.hpp"

#include <algorithm>
#include <array>

namespace kel::driver::fins::framebench {

namespace {

constexpr uint16_t kOK = 0x0000;
constexpr uint16_t kUndefinedCommand = 0x0401;
constexpr uint16_t kFormatError = 0x1001;
constexpr uint16_t kNoArea = 0x1101;
constexpr uint16_t kRangeExceeded = 0x1103;
// Every request at this word is refused, so clients can try a refused address.
constexpr uint32_t kRefusedWord = 30000;

uint32_t be32(std::span<const uint8_t> b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool finsMagic(std::span<const uint8_t> h) {
  return h[0] == 'F' && h[1] == 'I' && h[2] == 'N' && h[3] == 'S';
}

// The word list of an area code and whether the code is a bit access; false when the
// code names no area.
bool mapArea(uint8_t code, uint8_t* word, bool* bit) {
  switch (code) {
    case 0x82:
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xB3:
      *word = code;
      *bit = false;
      return true;
    case 0x02:
      *word = 0x82;
      *bit = true;
      return true;
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
      *word = static_cast<uint8_t>(code + 0x80);
      *bit = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Server()
    : l_(simframe::FrameRules{16,
                              [](std::span<const uint8_t> h) -> std::optional<size_t> {
                                const uint32_t n = be32(h, 4), cmd = be32(h, 8);
                                if (!finsMagic(h) || n < kMinLength || n > kMaxLength ||
                                    (cmd != 0 && cmd != 2))
                                  return std::nullopt;
                                return n - 8;
                              },
                              [this](std::span<const uint8_t> h, std::span<const uint8_t> b) {
                                return Answer(h, b);
                              }}) {}

Server::~Server() = default;

void Server::Set(uint8_t code, size_t start, std::span<const uint16_t> words) {
  std::lock_guard lk(mu_);
  mem_.Set(code, start, words);
}

std::vector<uint16_t> Server::Get(uint8_t code, size_t start, size_t count) const {
  std::lock_guard lk(mu_);
  return mem_.Get(code, start, count);
}

Result<std::string> Server::Listen(const std::string& addr) { return l_.Listen(addr); }

void Server::Close() { l_.Close(); }

std::optional<std::vector<uint8_t>> Server::Answer(std::span<const uint8_t> header,
                                                   std::span<const uint8_t> body) {
  if (header.size() < 16 || !finsMagic(header)) return std::nullopt;
  const uint32_t cmd = be32(header, 8);
  std::vector<uint8_t> out = {'F', 'I', 'N', 'S'};
  if (cmd == 0) {
    put32(out, 16);
    put32(out, 1);
    put32(out, 0);
    put32(out, 239);
    put32(out, 10);
    return out;
  }
  if (cmd != 2) return std::nullopt;
  const std::vector<uint8_t> res = Handle(body);
  put32(out, static_cast<uint32_t>(8 + res.size()));
  put32(out, 2);
  put32(out, 0);
  out.insert(out.end(), res.begin(), res.end());
  return out;
}

std::vector<uint8_t> Server::Handle(std::span<const uint8_t> body) {
  std::vector<uint8_t> data;
  uint16_t end = kFormatError;
  // A command too short to name its memory still gets a FINS response: its header and
  // command code from what there is (zeros for what is missing) and a format error.
  std::array<uint8_t, 12> head{};
  if (body.size() < 18) {
    std::copy_n(body.begin(), std::min(body.size(), head.size()), head.begin());
    body = head;
  } else {
    end = command(body, &data);
  }
  std::vector<uint8_t> out;
  out.reserve(14 + data.size());
  for (uint8_t b : {uint8_t{0xC0}, uint8_t{0x00}, uint8_t{0x02}, body[6], body[7], body[8], body[3],
                    body[4], body[5], body[9], body[10], body[11], static_cast<uint8_t>(end >> 8),
                    static_cast<uint8_t>(end)})
    out.push_back(b);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

uint16_t Server::command(std::span<const uint8_t> body, std::vector<uint8_t>* data) {
  std::lock_guard lk(mu_);
  const uint8_t mrc = body[10], src = body[11];
  if (mrc != 0x01 || (src != 0x01 && src != 0x02)) return kUndefinedCommand;
  uint8_t code = 0;
  bool bit = false;
  if (!mapArea(body[12], &code, &bit)) return kNoArea;
  const uint32_t start = (uint32_t{body[13]} << 8) | body[14];
  const uint32_t count = (uint32_t{body[16]} << 8) | body[17];
  if (start + count > kAreaWords || start == kRefusedWord) return kRangeExceeded;
  auto& a = mem_.At(code);
  if (src == 0x01) {
    if (bit) return kUndefinedCommand;
    data->reserve(2 * count);
    for (uint32_t i = 0; i < count; ++i) {
      data->push_back(static_cast<uint8_t>(a[start + i] >> 8));
      data->push_back(static_cast<uint8_t>(a[start + i]));
    }
    return kOK;
  }
  if (!bit) {
    if (body.size() < 18 + 2 * size_t{count}) return kFormatError;
    for (uint32_t i = 0; i < count; ++i)
      a[start + i] = static_cast<uint16_t>((body[18 + 2 * i] << 8) | body[19 + 2 * i]);
    return kOK;
  }
  if (body.size() < 19) return kFormatError;
  // A bit write of count 0 at word 32768 passes the range check; it has no word to change.
  const uint8_t bitNo = body[15];
  if (bitNo < 16 && start < a.size()) {
    const uint16_t mask = static_cast<uint16_t>(1u << bitNo);
    a[start] = body[18] != 0 ? static_cast<uint16_t>(a[start] | mask)
                             : static_cast<uint16_t>(a[start] & ~mask);
  }
  return kOK;
}

}  // namespace kel::driver::fins::framebench
