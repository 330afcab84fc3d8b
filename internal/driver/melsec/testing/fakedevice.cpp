// The scriptable fake MC protocol device: its framing, over devbench's device lists.
#include "internal/driver/melsec/testing/fakedevice.hpp"

namespace kel::driver::melsec::testing {

// Serving starts only in the constructor body, when model_ already exists, because the overrides
// that answer requests use it.
FakeDevice::FakeDevice() { start(); }

// Stopping here, before the members are destroyed, keeps model_ alive for as long as requests may
// be served.
FakeDevice::~FakeDevice() { stop(); }

void FakeDevice::SetWords(uint8_t code, uint32_t start, std::vector<uint16_t> words) {
  model_.SetWords(code, start, words);
}

std::vector<uint16_t> FakeDevice::Words(uint8_t code, uint32_t start, size_t count) const {
  return model_.Words(code, start, count);
}

void FakeDevice::SetBit(uint8_t code, uint32_t n, bool on) { model_.SetBit(code, n, on); }

bool FakeDevice::Bit(uint8_t code, uint32_t n) const { return model_.GetBit(code, n); }

std::optional<Request> FakeDevice::readRequest(platform::netx::Conn& c) {
  Request req;
  req.header.resize(9);
  // A stream that ends or fails within the header or the body gives no request at all, never a
  // partial one.
  if (platform::netx::ReadFull(c, req.header).err) return std::nullopt;
  // Bytes 7 and 8 hold the body length, low byte first: 12, 0 means 12 bytes.
  req.body.resize(req.header[7] | (req.header[8] << 8));
  if (platform::netx::ReadFull(c, req.body).err) return std::nullopt;
  return req;
}

Response FakeDevice::answer(const Request& req, std::optional<Response> scripted) {
  Response res = scripted ? *scripted : Response{};
  // A scripted success without data of its own still reads and writes the model.
  if (scripted && (res.endCode != 0 || res.data || res.raw)) return res;
  std::vector<uint8_t> data;
  // Handle applies a write to the model as well as filling data for a read, so it must run just
  // once for a request.
  const uint16_t end = model_.Handle(req.body, &data);
  if (!scripted) res.endCode = end;
  if (end == 0)
    res.data = std::move(data);
  else
    res.data.reset();
  return res;
}

std::vector<uint8_t> FakeDevice::reply(const Request& req, const Response& res) {
  std::vector<uint8_t> rest;
  // Raw bytes replace the end code and the data together, which allows a reply too short to hold
  // an end code.
  if (res.raw) {
    rest = *res.raw;
  } else {
    rest = {static_cast<uint8_t>(res.endCode), static_cast<uint8_t>(res.endCode >> 8)};
    if (res.data) rest.insert(rest.end(), res.data->begin(), res.data->end());
  }
  // An override changes only the stated length and not the bytes sent, so the two can disagree.
  const uint16_t length = res.length ? *res.length : static_cast<uint16_t>(rest.size());
  std::vector<uint8_t> frame = {res.subheader, 0x00};
  // Bytes 2 to 6 of the request header are echoed, so the reply carries the network and station it
  // was asked for.
  frame.insert(frame.end(), req.header.begin() + 2, req.header.begin() + 7);
  frame.push_back(static_cast<uint8_t>(length));
  frame.push_back(static_cast<uint8_t>(length >> 8));
  frame.insert(frame.end(), rest.begin(), rest.end());
  return frame;
}

}  // namespace kel::driver::melsec::testing
