// Get Attribute Single and the firmware probe.
#include "internal/platform/cip/client.hpp"

namespace kel::platform::cip {

namespace {

// The four bytes in front of a connected request's path. PathLength counts 16-bit words, not
// bytes, and the path must be written right after Put().
struct msgCIPConnectedServiceReq {
  uint16_t SequenceCount;
  uint8_t Service;
  uint8_t PathLength;
  void Put(CIPItem& it) const {
    std::vector<uint8_t> b;
    PutLE(b, SequenceCount);
    b.push_back(Service);
    b.push_back(PathLength);
    it.Write(b);
  }
};

}  // namespace

// Reads one attribute over the connected session. checkConnection() may open the connection first
// when AutoConnect is on, and the background context gives the caller no way to cancel.
Result<CIPItem> Client::GetAttrSingle(uint16_t cls, uint32_t instance, uint16_t attr) {
  if (Err e = checkConnection())
    return Errorf(Kind::Inherit, e, "could not start single read: {}", W{e});
  // The path length is sent before the path, so it is worked out by hand and must agree with what
  // Serialize() writes. A segment takes one word for an 8-bit value, two for 16 bits and three for
  // 32. Class 1, instance 300, attribute 4 gives 1 + 2 + 1 = 4 words.
  int words = 2;
  if (cls >= 256) ++words;
  if (attr >= 256) ++words;
  words += instance < 256 ? 1 : instance <= 0xFFFF ? 2 : 3;
  CIPItem data = CIPItem::NewConnectedData();
  msgCIPConnectedServiceReq{static_cast<uint16_t>(NextConnectedSequence()), 0x0E,
                            static_cast<uint8_t>(words)}
      .Put(data);
  if (Err e = data.Serialize(CIPClass{cls}))
    return Errorf(Kind::Local, e, "could not serialize class: {}", W{e});
  if (Err e = data.Serialize(CIPInstance{instance}))
    return Errorf(Kind::Local, e, "could not serialize instance: {}", W{e});
  if (Err e = data.Serialize(CIPAttribute{attr}))
    return Errorf(Kind::Local, e, "could not serialize attribute: {}", W{e});
  auto r = sendConnected(core::Context::Background(), data);
  if (!r) return r.err();
  return readAttrSingleReply(r->Payload);
}

Result<CIPItem> Client::readAttrSingleReply(CIPItem& payload) {
  if (Err e = readResultHeader(payload))
    opts_.Logger->Warn("Problem reading read result header.", {{"error", e}});
  auto items = readItems(payload);
  if (!items) {
    opts_.Logger->Warn("Problem reading items.", {{"error", items.err()}});
    return items.err();
  }
  // The first item carries the address and the second the reply data, so fewer than two leave
  // nothing to read.
  if (items->size() < 2)
    return Errorf(Kind::Malformed, {}, "reply has {} items, expected 2", items->size());
  CIPItem& it = (*items)[1];
  // Sequence count, service and status, two bytes each, are consumed here, so the returned item
  // stands at the byte after them, where firmware() reads on.
  uint8_t hdr[6];
  if (Err e = it.ReadFull(hdr))
    return Errorf(Kind::Malformed, e, "couldn't read response header. {}", W{e});
  return std::move(it);
}

// Gives the controller's major revision, or 0 when it is unknown. A revision once read is kept,
// also across reconnects; a failed probe is remembered for the current connection only.
int Client::firmware() {
  if (knownFirmware_ != 0) return knownFirmware_;
  // A controller that would not tell its revision on this connection is not asked
  // again until the next one: the probe would otherwise ride along with every path.
  {
    // mu_ is held just for this check. GetAttrSingle() below ends up in Connected(), which takes
    // mu_ itself, so the lock must be gone by then.
    std::lock_guard lk(mu_);
    if (status_ == connected && firmwareProbedOn_ == generation_) return 0;
  }
  // Attribute 4 of the Identity object (class 1, instance 1) is the revision, with the major
  // number in its first byte.
  auto it = GetAttrSingle(1, 1, 4);
  auto major = it ? it->Byte() : Result<uint8_t>(it.err());
  // A major number of 0 counts as a failed probe, because 0 is what knownFirmware_ holds while
  // nothing is known.
  if (!major || *major == 0) {
    std::lock_guard lk(mu_);
    // Connect() raises generation_, so this mark expires with the next connection. A probe that
    // ended without a connection leaves no mark and can be repeated.
    if (status_ == connected) firmwareProbedOn_ = generation_;
    return 0;
  }
  opts_.Logger->Debug(fmt::format("controller firmware major version: {}", *major),
                      {{"major", *major}});
  knownFirmware_ = *major;
  return knownFirmware_;
}

// Unlike GetAttrSingle(), this does not connect by itself. The result can hold an item and an
// error together: a refused request returns both, while transport and framing failures return just
// the error.
Client::ItemResult Client::GetAttrList(uint16_t cls, uint32_t instance,
                                       const std::vector<uint16_t>& attrs) {
  if (!Connected())
    return {std::nullopt, Errorf(Kind::Local, {}, "GetAttrList: client is not connected")};
  // The path is built first so that its word count comes from the real bytes: class 1 with
  // instance 300 is 2 + 4 bytes, so 3 words.
  std::vector<uint8_t> path = CIPClass{cls}.Bytes();
  auto inst = CIPInstance{instance}.Bytes();
  path.insert(path.end(), inst.begin(), inst.end());
  CIPItem data = CIPItem::NewConnectedData();
  msgCIPConnectedServiceReq{static_cast<uint16_t>(nextSequence()), 0x03,
                            static_cast<uint8_t>(path.size() / 2)}
      .Put(data);
  data.Write(path);
  std::vector<uint8_t> b;
  // The service data is the number of attributes followed by their ids, 16 bits each, so three
  // attributes take 8 bytes.
  PutLE(b, static_cast<uint16_t>(attrs.size()));
  for (uint16_t a : attrs) PutLE(b, a);
  data.Write(b);
  auto r = sendConnected(core::Context::Background(), data);
  if (!r) return {std::nullopt, r.err()};
  if (Err e = readResultHeader(r->Payload)) {
    opts_.Logger->Warn("Problem reading read result header.", {{"error", e}});
    return {std::nullopt, Errorf(Kind::Malformed, e, "{}", W{e})};
  }
  auto items = readItems(r->Payload);
  if (!items) {
    opts_.Logger->Warn("Problem reading items.", {{"error", items.err()}});
    return {std::nullopt, items.err()};
  }
  if (items->size() < 2)
    return {std::nullopt,
            Errorf(Kind::Malformed, {}, "reply has {} items, expected 2", items->size())};
  CIPItem it = std::move((*items)[1]);
  uint8_t hdr[6];
  if (Err e = it.ReadFull(hdr))
    return {std::nullopt, Errorf(Kind::Malformed, e, "couldn't read response header. {}", W{e})};
  // Little-endian, after the sequence count and the service. A nonzero high byte also makes the
  // reply count as refused, though the text names the status of the low byte.
  const uint16_t status = static_cast<uint16_t>(hdr[4] | (hdr[5] << 8));
  if (status != 0)
    return {std::move(it), Errorf(Kind::Refused, {}, "response header has status 0x{:X} ({})",
                                  status, CIPStatus{hdr[4]})};
  // The count is read to step over it: the returned item stands at the first attribute's entry.
  auto count = it.Uint16();
  if (!count) return {std::nullopt, count.err()};
  return {std::move(it), {}};
}

// Sends any service to an already encoded path. The path must have an even number of bytes, since
// its length goes out in words. As in GetAttrList(), a refused request returns the reply item
// along with the error, so the caller can read further details.
Client::ItemResult Client::GenericCIPMessageWithContext(const core::Context& ctx, uint8_t service,
                                                        std::span<const uint8_t> path,
                                                        std::span<const uint8_t> data) {
  CIPItem it = CIPItem::NewConnectedData();
  msgCIPConnectedServiceReq{static_cast<uint16_t>(NextConnectedSequence()), service,
                            static_cast<uint8_t>(path.size() / 2)}
      .Put(it);
  it.Write(path);
  it.Write(data);
  auto r = sendConnected(ctx, it);
  if (!r) return {std::nullopt, r.err()};
  if (Err e = readResultHeader(r->Payload))
    return {std::nullopt,
            Errorf(Kind::Malformed, e, "problpm reading read result header: {}", W{e})};
  auto items = readItems(r->Payload);
  if (!items)
    return {std::nullopt,
            Errorf(Kind::Inherit, items.err(), "problem reading items: {}", W{items.err()})};
  if (items->size() < 2)
    return {std::nullopt,
            Errorf(Kind::Malformed, {}, "reply has {} items, expected 2", items->size())};
  CIPItem reply = std::move((*items)[1]);
  uint16_t seq = 0, svc = 0, status = 0;
  if (Err e = reply.ReadLE(seq))
    return {std::nullopt, Errorf(Kind::Malformed, e, "problem reading sequence counter: {}", W{e})};
  if (Err e = reply.ReadLE(svc))
    return {std::nullopt, Errorf(Kind::Malformed, e, "problem reading service response: {}", W{e})};
  // A reply repeats the service with its top bit set, in the low byte of svc: 0x8E is the answer
  // to 0x0E. The cast drops the byte above it.
  const uint8_t got = static_cast<uint8_t>(svc & 0x7F);
  if (got != service)
    return {std::nullopt, Errorf(Kind::Malformed, {},
                                 "expected service response 0x{:X} but got 0x{:X}", service, got)};
  if (Err e = reply.ReadLE(status))
    return {std::nullopt, Errorf(Kind::Malformed, e, "problem getting resposne status: {}", W{e})};
  // The item is already past the header, so what follows the status is next to be read. The error
  // carries the low byte of status.
  if (status != 0)
    return {std::move(reply),
            Err::Of(CIPStatusError(CIPStatus{0}, CIPStatus{static_cast<uint8_t>(status)}))};
  return {std::move(reply), {}};
}

}  // namespace kel::platform::cip
