// The scriptable fake MC protocol device and its memory model.
#include "internal/driver/melsec/testing/fakedevice.hpp"

#include <algorithm>

namespace kel::driver::melsec::testing {

FakeDevice::FakeDevice() {
  auto l = netx::Listener::Listen("127.0.0.1:0");
  if (!l) std::abort();
  l_ = std::move(*l);
  addr_ = l_->Addr();
  accept_ = std::thread([this] { acceptLoop(); });
}

FakeDevice::~FakeDevice() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto* c : open_) c->Interrupt();
  }
  l_->Close();
  accept_.join();
  for (auto& t : threads_) t.join();
}

void FakeDevice::SetScript(Script s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

std::vector<uint16_t>& FakeDevice::dev(uint8_t code) const {
  auto& d = mem_[code];
  if (d.empty()) d.resize(65536);
  return d;
}

void FakeDevice::SetWords(uint8_t code, uint32_t start, std::vector<uint16_t> words) {
  std::lock_guard lk(mu_);
  auto& d = dev(code);
  for (size_t i = 0; i < words.size() && start + i < d.size(); ++i) d[start + i] = words[i];
}

std::vector<uint16_t> FakeDevice::Words(uint8_t code, uint32_t start, size_t count) const {
  std::lock_guard lk(mu_);
  auto& d = dev(code);
  std::vector<uint16_t> out(count);
  for (size_t i = 0; i < count && start + i < d.size(); ++i) out[i] = d[start + i];
  return out;
}

void FakeDevice::SetBit(uint8_t code, uint32_t n, bool on) {
  std::lock_guard lk(mu_);
  auto& w = dev(code)[(n / 16) % 65536];
  const uint16_t mask = static_cast<uint16_t>(1u << (n % 16));
  w = on ? (w | mask) : (w & ~mask);
}

bool FakeDevice::Bit(uint8_t code, uint32_t n) const {
  std::lock_guard lk(mu_);
  return (dev(code)[(n / 16) % 65536] >> (n % 16)) & 1;
}

std::vector<Request> FakeDevice::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeDevice::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

int FakeDevice::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

void FakeDevice::acceptLoop() {
  for (;;) {
    auto c = l_->Accept();
    if (!c) return;
    std::lock_guard lk(mu_);
    if (closing_) return;
    const int id = ++connections_;
    threads_.emplace_back(
        [this, conn = std::move(*c), id]() mutable { serve(std::move(conn), id); });
  }
}

Response FakeDevice::model(const Request& req) {
  Response r;
  const uint32_t h = req.Number(), n = req.Points();
  if (req.body.size() < 12 || req.Code() == 0 || h + n > 65536) {
    r.endCode = 0xC056;
    return r;
  }
  auto& d = dev(req.Code());
  auto bit = [&](uint32_t k) { return ((d[(h + k) / 16] >> ((h + k) % 16)) & 1) != 0; };
  auto setBit = [&](uint32_t k, bool on) {
    uint16_t& w = d[(h + k) / 16];
    const uint16_t mask = static_cast<uint16_t>(1u << ((h + k) % 16));
    w = on ? (w | mask) : (w & ~mask);
  };
  const auto data = req.Data();
  std::vector<uint8_t> out;
  if (req.IsRead() && !req.Bits()) {
    for (uint32_t k = 0; k < n; ++k) {
      out.push_back(static_cast<uint8_t>(d[h + k]));
      out.push_back(static_cast<uint8_t>(d[h + k] >> 8));
    }
  } else if (req.IsRead()) {
    out.assign((n + 1) / 2, 0);
    for (uint32_t k = 0; k < n; ++k)
      if (bit(k)) out[k / 2] |= k % 2 == 0 ? 0x10 : 0x01;
  } else if (req.IsWrite() && !req.Bits()) {
    if (data.size() < 2 * n) {
      r.endCode = 0xC050;
      return r;
    }
    for (uint32_t k = 0; k < n; ++k)
      d[h + k] = static_cast<uint16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  } else if (req.IsWrite()) {
    if (data.size() < (n + 1) / 2) {
      r.endCode = 0xC050;
      return r;
    }
    for (uint32_t k = 0; k < n; ++k) setBit(k, (data[k / 2] & (k % 2 == 0 ? 0x10 : 0x01)) != 0);
  } else {
    r.endCode = 0xC059;
    return r;
  }
  r.data = std::move(out);
  return r;
}

void FakeDevice::serve(std::unique_ptr<netx::Conn> c, int id) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    open_.push_back(c.get());
  }
  for (;;) {
    Request req;
    req.header.resize(9);
    req.connection = id;
    if (netx::ReadFull(*c, req.header).err) break;
    req.body.resize(req.header[7] | (req.header[8] << 8));
    if (netx::ReadFull(*c, req.body).err) break;

    Script script;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      script = script_;
    }
    std::optional<Response> scripted = script ? script(req) : std::nullopt;
    Response res = scripted ? *scripted : Response{};
    if (!scripted || (res.endCode == 0 && !res.data && !res.raw)) {
      std::lock_guard lk(mu_);
      Response m = model(req);
      if (!scripted)
        res = m;
      else
        res.data = m.data;
    }
    if (res.delay > core::Duration::zero()) std::this_thread::sleep_for(res.delay);
    if (res.silent) continue;
    std::vector<uint8_t> rest;
    if (res.raw) {
      rest = *res.raw;
    } else {
      rest = {static_cast<uint8_t>(res.endCode), static_cast<uint8_t>(res.endCode >> 8)};
      if (res.data) rest.insert(rest.end(), res.data->begin(), res.data->end());
    }
    const uint16_t length = res.length ? *res.length : static_cast<uint16_t>(rest.size());
    std::vector<uint8_t> frame = {res.subheader, 0x00};
    frame.insert(frame.end(), req.header.begin() + 2, req.header.begin() + 7);
    frame.push_back(static_cast<uint8_t>(length));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.insert(frame.end(), rest.begin(), rest.end());
    if (res.closeMidFrame) {
      (void)c->Write(std::span(frame).first(frame.size() / 2));
      break;
    }
    if (!c->Write(frame)) break;
  }
  std::lock_guard lk(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), c.get()), open_.end());
  c->Close();
}

}  // namespace kel::driver::melsec::testing
