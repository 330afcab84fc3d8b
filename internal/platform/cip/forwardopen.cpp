// Forward Open (large and standard), its reply check, and the Forward Close. All travel
// unconnected as SendRRData with [null address, unconnected data].
#include "internal/platform/cip/client.hpp"

namespace kel::platform::cip {

namespace {

std::vector<uint8_t> connectionPath(const Client& c) {
  std::vector<uint8_t> p = c.Options().Controller.Path.value_or(std::vector<uint8_t>{});
  p.insert(p.end(), {0x20, 0x02, 0x24, 0x01});
  return p;
}

uint32_t rpiMicros(core::Duration d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() /
                               1000);
}

}  // namespace

Result<CIPItem> Client::newForwardOpenLarge() {
  if (opts_.ConnectionSize == 0) opts_.ConnectionSize = 4000;
  if (opts_.ConnectionSize <= 511)
    opts_.Logger->Info("The size could be a standard connection",
                       {{"standardMaxSize", 511}, {"size", opts_.ConnectionSize}});
  return newForwardOpen(true);
}

Result<CIPItem> Client::newForwardOpenStandard() {
  if (opts_.ConnectionSize == 0) opts_.ConnectionSize = 511;
  if (opts_.ConnectionSize > 511) {
    opts_.Logger->Warn("connection size too large. resetting to max size",
                       {{"oldConnectionSize", opts_.ConnectionSize}, {"newConnectionSize", 511}});
    opts_.ConnectionSize = 511;
  }
  return newForwardOpen(false);
}

CIPItem Client::newForwardOpen(bool large) {
  const auto path = connectionPath(*this);
  const uint16_t serial = static_cast<uint16_t>(nextSequence());
  const uint32_t ot = nextSequence();
  const uint32_t to = nextSequence();
  connectionSerial_ = serial;
  std::vector<uint8_t> b;
  b.reserve((large ? 46 : 42) + path.size());
  if (large)
    b.insert(b.end(), {0x5B, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E});
  else
    b.insert(b.end(), {0x54, 0x02, 0x20, 0x06, 0x24, 0x01, 0x07, 0xE9});
  PutLE(b, ot);
  PutLE(b, to);
  PutLE(b, serial);
  PutLE(b, opts_.VendorId);
  PutLE(b, opts_.SerialNumber);
  PutLE(b, uint32_t{large ? 3u : 0u});
  const uint32_t rpi = rpiMicros(opts_.RPI);
  for (int dir = 0; dir < 2; ++dir) {  // O->T, then T->O
    PutLE(b, rpi);
    if (large)
      PutLE(b, static_cast<uint32_t>(0x42000000u + opts_.ConnectionSize));
    else
      PutLE(b, static_cast<uint16_t>(0x4200 | opts_.ConnectionSize));
  }
  b.push_back(0xA3);
  b.push_back(static_cast<uint8_t>(path.size() / 2));
  b.insert(b.end(), path.begin(), path.end());
  CIPItem it = CIPItem::NewUnconnected();
  it.Write(b);
  return it;
}

Result<std::vector<CIPItem>> Client::parseResponse(const eipHeader& hdr, CIPItem& payload) {
  if (hdr.Status != 0)
    return Errorf(Kind::ForwardOpenRefused, {}, "forward open failed. status: {}", hdr.Status);
  if (Err e = readResultHeader(payload))
    return Errorf(Kind::Malformed, e, "problem reading items header from forward open request. {}",
                  W{e});
  auto items = readItems(payload);
  if (!items)
    return Errorf(Kind::Inherit, items.err(), "problem reading items from forward open request. {}",
                  W{items.err()});
  if (items->size() < 2)
    return Errorf(Kind::Malformed, {}, "forward open reply has {} items, expected 2",
                  items->size());
  CIPItem& it = (*items)[1];
  uint8_t h[4];
  if (Err e = it.ReadFull(h))
    return Errorf(Kind::Malformed, e, "error deserializing forward open response header. {}", W{e});
  std::vector<uint8_t> ext(static_cast<size_t>(h[3]) * 2);
  if (Err e = it.ReadFull(ext))
    return Errorf(Kind::Malformed, e,
                  "error deserializing forward open response header extended status. {}", W{e});
  if (h[2] != 0) {
    const CIPStatus st{h[2]};
    opts_.Logger->Error("bad status on response", {{"status", h[2]}, {"statusDesc", st.String()}});
    return Errorf(Kind::ForwardOpenRefused, {}, "{} status: {}", "bad status on response", st);
  }
  return items;
}

Err Client::forwardOpen(const core::Context& ctx, const CIPItem& fwd) {
  std::vector<CIPItem> items{CIPItem::NewNull(), fwd};
  auto payload = serializeItems(items);
  if (!payload) {
    opts_.Logger->Error("error serializing items", {{"err", payload.err()}});
    return payload.err();
  }
  auto r = sendRecvData(ctx, kCmdSendRRData, *payload);
  if (!r) {
    opts_.Logger->Error("error sending data", {{"err", r.err()}});
    return r.err();
  }
  auto got = parseResponse(r->Header, r->Payload);
  if (!got) {
    opts_.Logger->Error("error parsing response", {{"err", got.err()}});
    return got.err();
  }
  CIPItem& it = (*got)[1];
  uint8_t rec[26];
  if (Err e = it.ReadFull(rec)) {
    opts_.Logger->Error("error deserializing forward open response", {{"err", e}});
    return Errorf(Kind::Malformed, e, "error deserializing forward open response content. {}",
                  W{e});
  }
  uint32_t id;
  std::memcpy(&id, rec, 4);
  otConnectionID_ = id;
  opts_.Logger->Info("successfully opened connection",
                     {{"ConnectionSize", opts_.ConnectionSize}, {"OTNetworkConnectionId", id}});
  return {};
}

Err Client::forwardClose() {
  const auto path = connectionPath(*this);
  std::vector<uint8_t> b;
  b.reserve(18 + path.size());
  b.insert(b.end(), {0x4E, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E});
  PutLE(b, connectionSerial_);
  PutLE(b, opts_.VendorId);
  PutLE(b, opts_.SerialNumber);
  b.push_back(static_cast<uint8_t>(path.size() / 2));
  b.push_back(0);
  b.insert(b.end(), path.begin(), path.end());
  CIPItem it = CIPItem::NewUnconnected();
  it.Write(b);
  std::vector<CIPItem> items{CIPItem::NewNull(), it};
  auto payload = serializeItems(items);
  if (!payload) {
    opts_.Logger->Error("unable to serialize itemData. Forcing connection closed",
                        {{"err", payload.err()}});
    return {};
  }
  auto [ctx, cancel] = core::WithTimeout(
      core::Context::Background(),
      opts_.SocketTimeout.count() == 0 ? core::Duration(1s) : opts_.SocketTimeout);
  auto r = sendRecvData(ctx, kCmdSendRRData, *payload);
  cancel();
  if (!r) {
    opts_.Logger->Error("error sending disconnect request", {{"err", r.err()}});
    return {};
  }
  if (auto got = parseResponse(r->Header, r->Payload); !got)
    opts_.Logger->Error("error parsing disconnect response", {{"err", got.err()}});
  return {};
}

}  // namespace kel::platform::cip
