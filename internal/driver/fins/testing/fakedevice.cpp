// The scriptable fake FINS/TCP device and its small memory model.
#include "internal/driver/fins/testing/fakedevice.hpp"

#include <algorithm>

namespace kel::driver::fins::testing {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The word area behind a bit area code; 0 for codes the model does not know.
uint8_t wordCode(uint8_t code) {
  switch (code) {
    case 0x82:
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xB3:
      return code;
    case 0x02:
      return 0x82;
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
      return static_cast<uint8_t>(code + 0x80);
    default:
      return 0;
  }
}

}  // namespace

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

void FakeDevice::SetNodes(uint8_t client, uint8_t server) {
  std::lock_guard lk(mu_);
  client_ = client;
  server_ = server;
}

std::vector<uint16_t>& FakeDevice::area(uint8_t code) {
  auto& a = mem_[code];
  if (a.empty()) a.resize(32768);
  return a;
}

void FakeDevice::Set(uint8_t code, uint16_t start, std::vector<uint16_t> words) {
  std::lock_guard lk(mu_);
  auto& a = area(code);
  for (size_t i = 0; i < words.size() && start + i < a.size(); ++i) a[start + i] = words[i];
}

std::vector<uint16_t> FakeDevice::Get(uint8_t code, uint16_t start, size_t count) const {
  std::lock_guard lk(mu_);
  std::vector<uint16_t> out(count);
  auto it = mem_.find(code);
  if (it == mem_.end()) return out;
  for (size_t i = 0; i < count && start + i < it->second.size(); ++i)
    out[i] = it->second[start + i];
  return out;
}

std::vector<Request> FakeDevice::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<Request> FakeDevice::Frames() const {
  std::vector<Request> out;
  for (auto& r : Requests())
    if (r.command == 2) out.push_back(r);
  return out;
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
  if (!req.IsRead() && !req.IsWrite()) {
    r.endCode = 0x0401;
    return r;
  }
  const uint8_t code = wordCode(req.Area());
  if (code == 0) {
    r.endCode = 0x1101;
    return r;
  }
  auto& a = area(code);
  const bool bit = code != req.Area();
  if (req.Start() + size_t{bit ? 1u : req.Count()} > a.size()) {
    r.endCode = 0x1103;
    return r;
  }
  if (req.IsRead()) {
    std::vector<uint8_t> data;
    for (size_t i = 0; i < req.Count(); ++i) {
      data.push_back(static_cast<uint8_t>(a[req.Start() + i] >> 8));
      data.push_back(static_cast<uint8_t>(a[req.Start() + i]));
    }
    r.data = std::move(data);
    return r;
  }
  const auto d = req.Data();
  if (bit) {
    if (d.empty() || req.Bit() > 15) {
      r.endCode = 0x1001;
      return r;
    }
    const uint16_t mask = static_cast<uint16_t>(1u << req.Bit());
    a[req.Start()] = d[0] ? (a[req.Start()] | mask) : (a[req.Start()] & ~mask);
    return r;
  }
  if (d.size() < 2u * req.Count()) {
    r.endCode = 0x1001;
    return r;
  }
  for (size_t i = 0; i < req.Count(); ++i)
    a[req.Start() + i] = static_cast<uint16_t>((d[2 * i] << 8) | d[2 * i + 1]);
  return r;
}

void FakeDevice::serve(std::unique_ptr<netx::Conn> c, int id) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    open_.push_back(c.get());
  }
  for (;;) {
    uint8_t head[16];
    if (netx::ReadFull(*c, head).err) break;
    const uint32_t length = be32(head + 4);
    if (length < 8 || length > 8 + 65536) break;
    Request req;
    req.command = be32(head + 8);
    req.connection = id;
    req.body.resize(length - 8);
    if (netx::ReadFull(*c, req.body).err) break;

    Script script;
    uint8_t client = 0, server = 0;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      script = script_;
      client = client_;
      server = server_;
    }
    std::optional<Response> scripted = script ? script(req) : std::nullopt;
    Response res = scripted ? *scripted : Response{};
    // A scripted success (flags aside) without data of its own still reads and writes
    // the model.
    const bool success = (res.endCode & 0x7F3F) == 0 && !res.raw && !res.data && !res.skipModel;
    if (req.command == 2 && (!scripted || success)) {
      std::lock_guard lk(mu_);
      Response m = model(req);
      if (!scripted)
        res = m;
      else
        res.data = m.data;
    }
    if (res.delay > core::Duration::zero()) std::this_thread::sleep_for(res.delay);
    if (res.silent) continue;

    std::vector<uint8_t> body;
    uint32_t command = 2;
    if (res.raw) {
      body = *res.raw;
    } else if (req.command == 0) {
      command = 1;
      body = {0, 0, 0, client, 0, 0, 0, server};
    } else {
      body = {0xC0, 0x00, 0x02, req.At(6), req.At(7), req.At(8), req.At(3), req.At(4), req.At(5)};
      body.push_back(res.foreignSid ? static_cast<uint8_t>(req.SID() + 1) : req.SID());
      body.push_back(req.At(10));
      body.push_back(req.At(11));
      body.push_back(static_cast<uint8_t>(res.endCode >> 8));
      body.push_back(static_cast<uint8_t>(res.endCode));
      if (res.data) body.insert(body.end(), res.data->begin(), res.data->end());
    }
    std::vector<uint8_t> frame = {'F', 'I', 'N', 'S'};
    if (res.wrongMagic) frame = {'S', 'N', 'I', 'F'};
    put32(frame, res.length ? *res.length : static_cast<uint32_t>(8 + body.size()));
    put32(frame, command);
    put32(frame, res.tcpError);
    frame.insert(frame.end(), body.begin(), body.end());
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

}  // namespace kel::driver::fins::testing
