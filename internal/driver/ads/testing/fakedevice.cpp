// The scriptable fake AMS/TCP device: its framing and its small PLC model.
#include "internal/driver/ads/testing/fakedevice.hpp"

#include <algorithm>

namespace kel::driver::ads::testing {

namespace wire = platform::ads;

namespace {

// Changes ASCII letters only, whatever the locale. Its result is the key of symbols_, which makes
// symbol names case-insensitive on every path that looks one up.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

Response result(uint32_t code) {
  Response r;
  r.result = code;
  return r;
}

// Puts the byte count in front of the bytes, the form in which read and read-write answers carry
// their data. reply() later adds the result before it, so a 4-byte value becomes 4 + 4 + 4 = 12
// bytes.
Response withLength(std::vector<uint8_t> bytes) {
  Response r;
  wire::PutU32(r.data, static_cast<uint32_t>(bytes.size()));
  r.data.insert(r.data.end(), bytes.begin(), bytes.end());
  return r;
}

}  // namespace

// Target and source trade places so that the frame travels back to the sender. The data goes in
// unchanged, so the caller must already have put the ADS result in it.
std::vector<uint8_t> FrameFor(const Request& req, uint16_t state, uint32_t invoke,
                              std::span<const uint8_t> data) {
  wire::AmsHeader h;
  h.target = req.header.source;
  h.targetPort = req.header.sourcePort;
  h.source = req.header.target;
  h.sourcePort = req.header.targetPort;
  h.command = req.header.command;
  h.state = state;
  h.invoke = invoke;
  return wire::BuildFrame(h, data);
}

// Starting in this body, not in the base constructor, means that the model's maps and the
// overrides below are in place before a request can arrive.
FakeDevice::FakeDevice() { start(); }

// Must stop here: by the time the base destructor runs, the maps and the overrides that serve
// requests are gone.
FakeDevice::~FakeDevice() { stop(); }

void FakeDevice::AddSymbol(const std::string& name, const std::string& type,
                           std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  const std::string key = upper(name);
  // Adding a name again replaces its type and bytes but keeps its place in the upload. Handles
  // already given out store the key, so they reach the new bytes.
  if (!symbols_.contains(key)) order_.push_back(key);
  symbols_[key] = {name, type, std::move(bytes)};
}

// Returns a copy taken under the lock. An unknown name and a symbol without bytes both give an
// empty vector.
std::vector<uint8_t> FakeDevice::Value(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = symbols_.find(upper(name));
  return it == symbols_.end() ? std::vector<uint8_t>{} : it->second.bytes;
}

std::vector<Request> FakeDevice::Requests(uint16_t command, uint32_t group) const {
  std::vector<Request> out;
  for (auto& r : Requests())
    if (r.header.command == command && (group == 0 || r.Group() == group)) out.push_back(r);
  return out;
}

// Reads one frame in two steps, since the length in the first 6 bytes says how much follows. A
// failed read or a refused length gives no request.
std::optional<Request> FakeDevice::readRequest(platform::netx::Conn& c) {
  uint8_t head[6];
  if (platform::netx::ReadFull(c, head).err) return std::nullopt;
  const uint32_t length = wire::U32(head, 2);
  // 32 bytes is the AMS header alone, which the split below relies on. The upper bound of 16 MiB
  // is checked before the buffer is allocated.
  if (length < 32 || length > (1u << 24)) return std::nullopt;
  std::vector<uint8_t> rest(length);
  if (platform::netx::ReadFull(c, rest).err) return std::nullopt;
  // ParseAmsHeader is given the frame with its 6-byte prefix, so the two pieces are joined again.
  std::vector<uint8_t> whole(head, head + 6);
  whole.insert(whole.end(), rest.begin(), rest.end());
  return Request{wire::ParseAmsHeader(whole), std::vector<uint8_t>(rest.begin() + 32, rest.end()),
                 0};
}

// A scripted response bypasses the model, so it leaves no trace there: a scripted handle, for
// example, is not registered in handles_. The model methods take no lock themselves and rely on
// the one held here.
Response FakeDevice::answer(const Request& req, std::optional<Response> scripted) {
  if (scripted) return std::move(*scripted);
  std::lock_guard lk(mu_);
  return model(req);
}

void FakeDevice::beforeReply(platform::netx::Conn& c, const Response& res) {
  for (const auto& f : res.before)
    if (!c.Write(f)) break;
}

std::vector<uint8_t> FakeDevice::reply(const Request& req, const Response& res) {
  std::vector<uint8_t> data;
  if (res.raw) {
    data = *res.raw;
  } else {
    wire::PutU32(data, res.result);
    data.insert(data.end(), res.data.begin(), res.data.end());
  }
  // The offset of 1000 makes the id differ from the one the request carried.
  const uint32_t invoke = res.foreignInvoke ? req.header.invoke + 1000 : req.header.invoke;
  std::vector<uint8_t> frame = FrameFor(req, 0x0005, invoke, data);
  // The overrides are patched into the finished frame, lowest byte first. The AMS error sits at
  // offset 30, which is 6 bytes of prefix plus 24 into the AMS header.
  if (res.amsError != 0)
    for (int i = 0; i < 4; ++i) frame[30 + i] = static_cast<uint8_t>(res.amsError >> (8 * i));
  // Only the length field changes, not the number of bytes in the frame, so the two can be made to
  // disagree.
  if (res.amsLength)
    for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<uint8_t>(*res.amsLength >> (8 * i));
  return frame;
}

Response FakeDevice::model(const Request& req) {
  const auto& d = req.data;
  switch (req.header.command) {
    case wire::kCmdReadState: {
      Response r;
      wire::PutU16(r.data, 5);
      wire::PutU16(r.data, 0);
      return r;
    }
    case wire::kCmdRead:
      if (d.size() < 12) return result(0x705);
      return readModel(wire::U32(d, 0), wire::U32(d, 4), wire::U32(d, 8));
    case wire::kCmdWrite: {
      if (d.size() < 12 || d.size() < 12 + wire::U32(d, 8)) return result(0x705);
      const uint32_t group = wire::U32(d, 0), n = wire::U32(d, 8);
      if (group == wire::kGroupReleaseHandle) {
        // The handle to release is in the written data, not in the offset field. Releasing an
        // unknown handle also succeeds.
        if (n == 4) handles_.erase(wire::U32(d, 12));
        return result(0);
      }
      if (group != wire::kGroupValueByHandle) return result(0x702);
      auto h = handles_.find(wire::U32(d, 4));
      if (h == handles_.end()) return result(0x710);
      auto& bytes = symbols_[h->second].bytes;
      if (n > bytes.size()) return result(0x705);
      // A shorter write changes the first n bytes and leaves the rest. The symbol never changes
      // size this way.
      std::copy_n(d.begin() + 12, n, bytes.begin());
      return result(0);
    }
    case wire::kCmdReadWrite: {
      if (d.size() < 16 || d.size() < 16 + wire::U32(d, 12)) return result(0x705);
      const uint32_t group = wire::U32(d, 0), offset = wire::U32(d, 4), n = wire::U32(d, 12);
      std::vector<uint8_t> w(d.begin() + 16, d.begin() + 16 + n);
      // Trailing zeros are cut, so a name is found with or without its terminator. Each lookup
      // gives out a new handle, even for the same name: 100, then 101.
      if (group == wire::kGroupHandleByName) {
        while (!w.empty() && w.back() == 0) w.pop_back();
        const std::string key = upper(std::string(w.begin(), w.end()));
        if (!symbols_.contains(key)) return result(0x710);
        const uint32_t h = nextHandle_++;
        handles_[h] = key;
        std::vector<uint8_t> hb;
        wire::PutU32(hb, h);
        return withLength(hb);
      }
      if (group == wire::kGroupSumRead) {
        // In a sum read the offset field holds the number of reads, each described by 12 bytes:
        // group, offset and length. Two reads need 24 bytes. The 64-bit factor keeps a huge count
        // from wrapping to a matching size.
        if (w.size() != 12ull * offset) return result(0x705);
        // All result codes come before all data, hence two buffers joined at the end.
        std::vector<uint8_t> codes, blocks;
        for (uint32_t i = 0; i < offset; ++i) {
          const uint32_t len = wire::U32(w, 12 * i + 8);
          Response sub = readModel(wire::U32(w, 12 * i), wire::U32(w, 12 * i + 4), len);
          wire::PutU32(codes, sub.result);
          // A failed read still fills its requested length with zeros, so later blocks stay where
          // the requester expects them. If the first of two 4-byte reads fails, the answer holds 8
          // bytes of codes, 4 zeros and the second value.
          std::vector<uint8_t> block(len, 0);
          if (sub.result == 0 && sub.data.size() >= 4)
            std::copy_n(sub.data.begin() + 4, std::min<size_t>(len, sub.data.size() - 4),
                        block.begin());
          blocks.insert(blocks.end(), block.begin(), block.end());
        }
        codes.insert(codes.end(), blocks.begin(), blocks.end());
        return withLength(codes);
      }
      return result(0x702);
    }
    default:
      return result(0x701);
  }
}

// Serves single reads and the parts of a sum read. Through a handle, a length below the symbol's
// size returns its first bytes and a longer one is refused; the upload groups ignore the length.
Response FakeDevice::readModel(uint32_t group, uint32_t offset, uint32_t length) {
  if (group == wire::kGroupValueByHandle) {
    auto h = handles_.find(offset);
    if (h == handles_.end()) return result(0x710);
    const auto& bytes = symbols_[h->second].bytes;
    if (length > bytes.size()) return result(0x705);
    return withLength(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
  }
  if (group == wire::kGroupUploadInfo) {
    std::vector<uint8_t> b;
    wire::PutU32(b, static_cast<uint32_t>(order_.size()));
    wire::PutU32(b, static_cast<uint32_t>(upload().size()));
    return withLength(b);
  }
  if (group == wire::kGroupUpload) return withLength(upload());
  return result(0x702);
}

std::vector<uint8_t> FakeDevice::upload() const {
  std::vector<uint8_t> out;
  for (const auto& key : order_) {
    const Symbol& s = symbols_.at(key);
    // Follows the layout ParseSymbols reads: size at offset 12, name and type lengths at 24 and
    // 26, texts from 30. MAIN.counter with DINT gives 30 + 12 + 1 + 4 + 2 = 49, and this sum must
    // match the bytes pushed below.
    wire::PutU32(out, static_cast<uint32_t>(30 + s.name.size() + 1 + s.type.size() + 2));
    wire::PutU32(out, 0x4040);
    wire::PutU32(out, 0);
    wire::PutU32(out, static_cast<uint32_t>(s.bytes.size()));
    wire::PutU32(out, 0);
    wire::PutU32(out, 0);
    wire::PutU16(out, static_cast<uint16_t>(s.name.size()));
    wire::PutU16(out, static_cast<uint16_t>(s.type.size()));
    wire::PutU16(out, 0);
    out.insert(out.end(), s.name.begin(), s.name.end());
    out.push_back(0);
    out.insert(out.end(), s.type.begin(), s.type.end());
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

}  // namespace kel::driver::ads::testing
