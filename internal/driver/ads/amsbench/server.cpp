// The ADS services of amsbench, the framing rules it gives the device server frame,
// and the symbol tables behind them.
#include "internal/driver/ads/amsbench/server.hpp"

#include <algorithm>
#include <cstring>

namespace kel::driver::ads::amsbench {

namespace {

constexpr uint32_t kOK = 0;
constexpr uint32_t kNotSupported = 0x0701;
constexpr uint32_t kInvalidGroup = 0x0702;
constexpr uint32_t kInvalidSize = 0x0705;
constexpr uint32_t kNotFound = 0x0710;

constexpr uint32_t kGroupHandleByName = 0xF003;
constexpr uint32_t kGroupValue = 0xF005;
constexpr uint32_t kGroupRelease = 0xF006;
constexpr uint32_t kGroupUpload = 0xF00B;
constexpr uint32_t kGroupUploadInfo = 0xF00C;
constexpr uint32_t kGroupSumRead = 0xF080;

uint32_t u32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Result code and data length 0.
std::vector<uint8_t> refused(uint32_t code) {
  std::vector<uint8_t> out;
  put32(out, code);
  put32(out, 0);
  return out;
}

std::vector<uint8_t> resultOnly(uint32_t code) {
  std::vector<uint8_t> out;
  put32(out, code);
  return out;
}

}  // namespace

Server::Server()
    : l_(simframe::FrameRules{6,
                              [](std::span<const uint8_t> h) -> std::optional<size_t> {
                                const uint32_t n = u32(h, 2);
                                if (n < kMinLength || n > kMaxLength) return std::nullopt;
                                return n;
                              },
                              [this](std::span<const uint8_t> h, std::span<const uint8_t> b) {
                                return Answer(h, b);
                              }}) {}

Server::~Server() = default;

void Server::Add(const std::string& name, const std::string& type, size_t size) {
  std::lock_guard lk(mu_);
  const std::string key = upper(name);
  symbols_[key] = Symbol{name, type, std::vector<uint8_t>(size, 0)};
  order_.push_back(key);
}

void Server::Set(const std::string& name, std::span<const uint8_t> bytes) {
  std::lock_guard lk(mu_);
  auto it = symbols_.find(upper(name));
  if (it == symbols_.end()) return;
  auto& d = it->second.data;
  std::copy_n(bytes.begin(), std::min(bytes.size(), d.size()), d.begin());
}

std::vector<uint8_t> Server::Get(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = symbols_.find(upper(name));
  return it == symbols_.end() ? std::vector<uint8_t>{} : it->second.data;
}

void Server::SetNextHandle(uint32_t next) {
  std::lock_guard lk(mu_);
  next_ = next;
}

Result<std::string> Server::Listen(const std::string& addr) { return l_.Listen(addr); }

void Server::Close() { l_.Close(); }

std::optional<std::vector<uint8_t>> Server::Answer(std::span<const uint8_t> header,
                                                   std::span<const uint8_t> body) {
  if (header.size() < 6 || body.size() < 32) return std::nullopt;
  const uint16_t command = static_cast<uint16_t>(body[16] | (body[17] << 8));
  const std::vector<uint8_t> data = Handle(command, body.subspan(32));
  std::vector<uint8_t> f;
  f.reserve(38 + data.size());
  put16(f, 0);
  put32(f, static_cast<uint32_t>(32 + data.size()));
  f.insert(f.end(), body.begin() + 8, body.begin() + 16);  // the request's source
  f.insert(f.end(), body.begin(), body.begin() + 8);       // the request's target
  put16(f, command);
  put16(f, 0x0005);
  put32(f, static_cast<uint32_t>(data.size()));
  put32(f, 0);
  f.insert(f.end(), body.begin() + 28, body.begin() + 32);  // the invoke id
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

std::vector<uint8_t> Server::Handle(uint16_t command, std::span<const uint8_t> d) {
  std::lock_guard lk(mu_);
  switch (command) {
    case 1: {  // Read Device Info
      std::vector<uint8_t> out = resultOnly(kOK);
      out.push_back(3);
      out.push_back(1);
      put16(out, 0);
      const char name[16] = "amsbench";
      out.insert(out.end(), name, name + 16);
      return out;
    }
    case 2: {  // Read
      if (d.size() < 12) return refused(kInvalidSize);
      std::vector<uint8_t> data;
      const uint32_t code = readLocked(u32(d, 0), u32(d, 4), u32(d, 8), &data);
      std::vector<uint8_t> out = resultOnly(code);
      put32(out, static_cast<uint32_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
    case 3: {  // Write
      if (d.size() < 12 || d.size() - 12 < u32(d, 8)) return resultOnly(kInvalidSize);
      const uint32_t group = u32(d, 0), offset = u32(d, 4), n = u32(d, 8);
      const auto bytes = d.subspan(12, n);
      if (group == kGroupValue) {
        auto h = handles_.find(offset);
        if (h == handles_.end()) return resultOnly(kNotFound);
        auto& value = symbols_.at(h->second).data;
        if (n > value.size()) return resultOnly(kInvalidSize);
        std::copy(bytes.begin(), bytes.end(), value.begin());
        return resultOnly(kOK);
      }
      if (group == kGroupRelease) {
        if (n == 4) handles_.erase(u32(bytes, 0));
        return resultOnly(kOK);
      }
      return resultOnly(kInvalidGroup);
    }
    case 4: {  // Read State
      std::vector<uint8_t> out = resultOnly(kOK);
      put16(out, 5);
      put16(out, 0);
      return out;
    }
    case 9: {  // Read Write
      if (d.size() < 16 || d.size() - 16 < u32(d, 12)) return refused(kInvalidSize);
      return readWriteLocked(u32(d, 0), u32(d, 4), u32(d, 8), d.subspan(16, u32(d, 12)));
    }
    default:
      return resultOnly(kNotSupported);
  }
}

uint32_t Server::readLocked(uint32_t group, uint32_t offset, uint32_t length,
                            std::vector<uint8_t>* data) const {
  data->clear();
  switch (group) {
    case kGroupValue: {
      auto h = handles_.find(offset);
      if (h == handles_.end()) return kNotFound;
      const auto& value = symbols_.at(h->second).data;
      if (length > value.size()) return kInvalidSize;
      data->assign(value.begin(), value.begin() + length);
      return kOK;
    }
    case kGroupUpload: {
      std::vector<uint8_t> up = uploadLocked();
      if (length < up.size()) return kInvalidSize;
      *data = std::move(up);
      return kOK;
    }
    case kGroupUploadInfo:
      put32(*data, static_cast<uint32_t>(order_.size()));
      put32(*data, static_cast<uint32_t>(uploadLocked().size()));
      return kOK;
    default:
      return kInvalidGroup;
  }
}

std::vector<uint8_t> Server::readWriteLocked(uint32_t group, uint32_t offset, uint32_t,
                                             std::span<const uint8_t> data) {
  if (group == kGroupHandleByName) {
    size_t n = data.size();
    while (n > 0 && data[n - 1] == 0) --n;
    const std::string key = upper(std::string(data.begin(), data.begin() + n));
    if (!symbols_.contains(key)) return refused(kNotFound);
    const uint32_t h = next_++;
    handles_[h] = key;
    std::vector<uint8_t> out = resultOnly(kOK);
    put32(out, 4);
    put32(out, h);
    return out;
  }
  if (group == kGroupSumRead) {
    const uint64_t n = offset;
    if (data.size() != 12 * n) return refused(kInvalidSize);
    uint64_t total = 4 * n;
    for (uint64_t i = 0; i < n; ++i) total += u32(data, 12 * i + 8);
    if (total > kMaxSumReply) return refused(kInvalidSize);
    std::vector<uint8_t> out = resultOnly(kOK);
    put32(out, static_cast<uint32_t>(total));
    const size_t blocks = out.size() + 4 * n;
    out.resize(blocks + (total - 4 * n), 0);
    size_t at = blocks;
    std::vector<uint8_t> sub;
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t length = u32(data, 12 * i + 8);
      const uint32_t code = readLocked(u32(data, 12 * i), u32(data, 12 * i + 4), length, &sub);
      for (int k = 0; k < 4; ++k) out[8 + 4 * i + k] = static_cast<uint8_t>(code >> (8 * k));
      if (!sub.empty())
        std::memcpy(out.data() + at, sub.data(), std::min<size_t>(sub.size(), length));
      at += length;
    }
    return out;
  }
  return refused(kInvalidGroup);
}

std::vector<uint8_t> Server::uploadLocked() const {
  std::vector<uint8_t> out;
  for (const auto& key : order_) {
    auto it = symbols_.find(key);
    if (it == symbols_.end()) continue;
    const Symbol& s = it->second;
    put32(out, static_cast<uint32_t>(30 + s.name.size() + 1 + s.typ.size() + 2));
    put32(out, 0x4040);
    put32(out, 0);
    put32(out, static_cast<uint32_t>(s.data.size()));
    put32(out, 0);
    put32(out, 0);
    put16(out, static_cast<uint16_t>(s.name.size()));
    put16(out, static_cast<uint16_t>(s.typ.size()));
    put16(out, 0);
    out.insert(out.end(), s.name.begin(), s.name.end());
    out.push_back(0);
    out.insert(out.end(), s.typ.begin(), s.typ.end());
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

}  // namespace kel::driver::ads::amsbench
