// The scriptable fake AMS/TCP device: its framing and its small PLC model.
#include "internal/driver/ads/testing/fakedevice.hpp"

#include <algorithm>

namespace kel::driver::ads::testing {

namespace {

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

Response withLength(std::vector<uint8_t> bytes) {
  Response r;
  PutU32(r.data, static_cast<uint32_t>(bytes.size()));
  r.data.insert(r.data.end(), bytes.begin(), bytes.end());
  return r;
}

}  // namespace

std::vector<uint8_t> FrameFor(const Request& req, uint16_t state, uint32_t invoke,
                              std::span<const uint8_t> data) {
  AmsHeader h;
  h.target = req.header.source;
  h.targetPort = req.header.sourcePort;
  h.source = req.header.target;
  h.sourcePort = req.header.targetPort;
  h.command = req.header.command;
  h.state = state;
  h.invoke = invoke;
  return BuildFrame(h, data);
}

FakeDevice::FakeDevice() { start(); }

FakeDevice::~FakeDevice() { stop(); }

void FakeDevice::AddSymbol(const std::string& name, const std::string& type,
                           std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  const std::string key = upper(name);
  if (!symbols_.contains(key)) order_.push_back(key);
  symbols_[key] = {name, type, std::move(bytes)};
}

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

std::optional<Request> FakeDevice::readRequest(netx::Conn& c) {
  uint8_t head[6];
  if (netx::ReadFull(c, head).err) return std::nullopt;
  const uint32_t length = U32(head, 2);
  if (length < 32 || length > (1u << 24)) return std::nullopt;
  std::vector<uint8_t> rest(length);
  if (netx::ReadFull(c, rest).err) return std::nullopt;
  std::vector<uint8_t> whole(head, head + 6);
  whole.insert(whole.end(), rest.begin(), rest.end());
  return Request{ParseAmsHeader(whole), std::vector<uint8_t>(rest.begin() + 32, rest.end()), 0};
}

Response FakeDevice::answer(const Request& req, std::optional<Response> scripted) {
  if (scripted) return std::move(*scripted);
  std::lock_guard lk(mu_);
  return model(req);
}

void FakeDevice::beforeReply(netx::Conn& c, const Response& res) {
  for (const auto& f : res.before)
    if (!c.Write(f)) break;
}

std::vector<uint8_t> FakeDevice::reply(const Request& req, const Response& res) {
  std::vector<uint8_t> data;
  if (res.raw) {
    data = *res.raw;
  } else {
    PutU32(data, res.result);
    data.insert(data.end(), res.data.begin(), res.data.end());
  }
  const uint32_t invoke = res.foreignInvoke ? req.header.invoke + 1000 : req.header.invoke;
  std::vector<uint8_t> frame = FrameFor(req, 0x0005, invoke, data);
  if (res.amsError != 0)
    for (int i = 0; i < 4; ++i) frame[30 + i] = static_cast<uint8_t>(res.amsError >> (8 * i));
  if (res.amsLength)
    for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<uint8_t>(*res.amsLength >> (8 * i));
  return frame;
}

Response FakeDevice::model(const Request& req) {
  const auto& d = req.data;
  switch (req.header.command) {
    case kCmdReadState: {
      Response r;
      PutU16(r.data, 5);
      PutU16(r.data, 0);
      return r;
    }
    case kCmdRead:
      if (d.size() < 12) return result(0x705);
      return readModel(U32(d, 0), U32(d, 4), U32(d, 8));
    case kCmdWrite: {
      if (d.size() < 12 || d.size() < 12 + U32(d, 8)) return result(0x705);
      const uint32_t group = U32(d, 0), n = U32(d, 8);
      if (group == kGroupReleaseHandle) {
        if (n == 4) handles_.erase(U32(d, 12));
        return result(0);
      }
      if (group != kGroupValueByHandle) return result(0x702);
      auto h = handles_.find(U32(d, 4));
      if (h == handles_.end()) return result(0x710);
      auto& bytes = symbols_[h->second].bytes;
      if (n > bytes.size()) return result(0x705);
      std::copy_n(d.begin() + 12, n, bytes.begin());
      return result(0);
    }
    case kCmdReadWrite: {
      if (d.size() < 16 || d.size() < 16 + U32(d, 12)) return result(0x705);
      const uint32_t group = U32(d, 0), offset = U32(d, 4), n = U32(d, 12);
      std::vector<uint8_t> w(d.begin() + 16, d.begin() + 16 + n);
      if (group == kGroupHandleByName) {
        while (!w.empty() && w.back() == 0) w.pop_back();
        const std::string key = upper(std::string(w.begin(), w.end()));
        if (!symbols_.contains(key)) return result(0x710);
        const uint32_t h = nextHandle_++;
        handles_[h] = key;
        std::vector<uint8_t> hb;
        PutU32(hb, h);
        return withLength(hb);
      }
      if (group == kGroupSumRead) {
        if (w.size() != 12ull * offset) return result(0x705);
        std::vector<uint8_t> codes, blocks;
        for (uint32_t i = 0; i < offset; ++i) {
          const uint32_t len = U32(w, 12 * i + 8);
          Response sub = readModel(U32(w, 12 * i), U32(w, 12 * i + 4), len);
          PutU32(codes, sub.result);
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

Response FakeDevice::readModel(uint32_t group, uint32_t offset, uint32_t length) {
  if (group == kGroupValueByHandle) {
    auto h = handles_.find(offset);
    if (h == handles_.end()) return result(0x710);
    const auto& bytes = symbols_[h->second].bytes;
    if (length > bytes.size()) return result(0x705);
    return withLength(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
  }
  if (group == kGroupUploadInfo) {
    std::vector<uint8_t> b;
    PutU32(b, static_cast<uint32_t>(order_.size()));
    PutU32(b, static_cast<uint32_t>(upload().size()));
    return withLength(b);
  }
  if (group == kGroupUpload) return withLength(upload());
  return result(0x702);
}

std::vector<uint8_t> FakeDevice::upload() const {
  std::vector<uint8_t> out;
  for (const auto& key : order_) {
    const Symbol& s = symbols_.at(key);
    PutU32(out, static_cast<uint32_t>(30 + s.name.size() + 1 + s.type.size() + 2));
    PutU32(out, 0x4040);
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(s.bytes.size()));
    PutU32(out, 0);
    PutU32(out, 0);
    PutU16(out, static_cast<uint16_t>(s.name.size()));
    PutU16(out, static_cast<uint16_t>(s.type.size()));
    PutU16(out, 0);
    out.insert(out.end(), s.name.begin(), s.name.end());
    out.push_back(0);
    out.insert(out.end(), s.type.begin(), s.type.end());
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

}  // namespace kel::driver::ads::testing
