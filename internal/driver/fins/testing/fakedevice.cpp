// The scriptable fake FINS/TCP device: its framing, over framebench's memory.
#include "internal/driver/fins/testing/fakedevice.hpp"

namespace kel::driver::fins::testing {

namespace {

// Sends the highest byte first, as the header fields need: 26 goes out as 00 00 00 1A.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

FakeDevice::FakeDevice() { start(); }

// stop() has to run here, while model_ and the overrides still exist. By the time the base
// destructor runs, both are gone.
FakeDevice::~FakeDevice() { stop(); }

void FakeDevice::SetNodes(uint8_t client, uint8_t server) {
  // reply() reads the pair under the same lock, so a handshake answer never mixes an old node
  // number with a new one.
  std::lock_guard lk(mu_);
  client_ = client;
  server_ = server;
}

void FakeDevice::Set(uint8_t code, uint16_t start, std::vector<uint16_t> words) {
  model_.Set(code, start, words);
}

std::vector<uint16_t> FakeDevice::Get(uint8_t code, uint16_t start, size_t count) const {
  return model_.Get(code, start, count);
}

std::vector<Request> FakeDevice::Frames() const {
  std::vector<Request> out;
  for (auto& r : Requests())
    if (r.command == 2) out.push_back(r);
  return out;
}

std::optional<Request> FakeDevice::readRequest(platform::netx::Conn& c) {
  uint8_t head[16];
  if (platform::netx::ReadFull(c, head).err) return std::nullopt;
  const uint32_t length = be32(head + 4);
  // The length also counts the 8 bytes of command and error code, so 26 means an 18-byte body. The
  // lower bound keeps length - 8 from wrapping, the upper one caps the allocation.
  if (length < 8 || length > 8 + 65536) return std::nullopt;
  Request req;
  req.command = be32(head + 8);
  req.body.resize(length - 8);
  if (platform::netx::ReadFull(c, req.body).err) return std::nullopt;
  return req;
}

Response FakeDevice::answer(const Request& req, std::optional<Response> scripted) {
  Response res = scripted ? *scripted : Response{};
  // A scripted success (flags aside) without data of its own still reads and writes
  // the model.
  const bool success = (res.endCode & 0x7F3F) == 0 && !res.raw && !res.data && !res.skipModel;
  // Handshakes leave here because reply() builds their answer. The mask above drops bits 15, 7 and
  // 6, so a scripted 0x0040 still counts as success and goes on to the model.
  if (req.command != 2 || (scripted && !success)) return res;
  const std::vector<uint8_t> body = model_.Handle(req.body);
  std::optional<std::vector<uint8_t>> data;
  // The first 14 bytes are header, command code and end code. An answer of exactly 14 bytes leaves
  // data unset.
  if (body.size() > 14) data.emplace(body.begin() + 14, body.end());
  if (scripted) {
    res.data = std::move(data);
  } else {
    res.endCode = static_cast<uint16_t>((body[12] << 8) | body[13]);
    res.data = std::move(data);
  }
  return res;
}

std::vector<uint8_t> FakeDevice::reply(const Request& req, const Response& res) {
  std::vector<uint8_t> body;
  uint32_t command = 2;
  if (res.raw) {
    body = *res.raw;
  } else if (req.command == 0) {
    std::lock_guard lk(mu_);
    command = 1;
    body = {0, 0, 0, client_, 0, 0, 0, server_};
  } else {
    // The request's source (bytes 6 to 8) becomes the destination and its destination (3 to 5) the
    // source. At() yields 0 for bytes a short request lacks.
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
  // A 14-byte body gives 22. An override changes this field alone, not the number of bytes sent.
  put32(frame, res.length ? *res.length : static_cast<uint32_t>(8 + body.size()));
  put32(frame, command);
  put32(frame, res.tcpError);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace kel::driver::fins::testing
