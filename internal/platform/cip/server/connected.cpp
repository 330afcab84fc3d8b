// Services on a connection: Read Tag (and Fragmented), Write Tag, Multiple Service
// Packet and Get Attribute Single. A request that reads but that the device refuses gets
// a CIP error reply and the session goes on; unreadable bytes end the session.
#include <fmt/format.h>

#include "internal/platform/cip/server/encoding.hpp"
#include "internal/platform/cip/server/paths.hpp"
#include "internal/platform/cip/server/session.hpp"
#include "internal/platform/cip/types.hpp"

namespace kel::platform::cip::server {

namespace {

std::string valueText(const ValueList& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) s += ' ';
    s += TypeName(l[i]);
  }
  return s + "]";
}

}  // namespace

Err serverTCPHandler::sendConnectedReply(uint8_t service, uint16_t seq, uint32_t to,
                                         const std::vector<uint8_t>& data, uint8_t status) {
  CIPItem d = CIPItem::NewConnectedData();
  std::vector<uint8_t> h;
  PutLE(h, seq);
  h.insert(h.end(), {static_cast<uint8_t>(service | 0x80), 0, status, 0});
  d.Write(h);
  d.Write(data);
  auto b = serializeItems({CIPItem::NewConnectedAddress(to), d});
  if (!b) return b.err();
  if (b->size() > kMaxReplyBytes) return sendConnectedError(service, seq, to, kStatusReplyTooLarge);
  return send(0x0070, *b);
}

Err serverTCPHandler::sendConnectedError(uint8_t service, uint16_t seq, uint32_t to, uint8_t status,
                                         uint8_t ext) {
  CIPItem d = CIPItem::NewConnectedData();
  std::vector<uint8_t> h;
  PutLE(h, seq);
  h.insert(h.end(), {static_cast<uint8_t>(service | 0x80), 0, status, ext});
  d.Write(h);
  auto b = serializeItems({CIPItem::NewConnectedAddress(to), d});
  if (!b) return b.err();
  return send(0x0070, *b);
}

Err serverTCPHandler::connectedRead(std::vector<CIPItem>& items, uint8_t service) {
  CIPItem& addr = items[0];
  CIPItem& it = items[1];
  addr.Pos = 0;
  uint32_t id = 0;
  if (Err e = addr.ReadLE(id)) {
    Err s = sendConnectedError(service, 0, 0, 0x20);
    return errf("couldn't read connection id: {} / {}", e.Text(), s.Text());
  }
  auto conn = server.ConnMgr.GetByOT(id);
  if (!conn) return sendConnectedError(service, 0, 0, 0x07);
  const uint32_t to = (*conn)->TO;
  it.Pos = 0;
  uint16_t seq = 0;
  if (Err e = it.ReadLE(seq)) {
    Err s = sendConnectedError(service, 0, to, 0x20);
    return errf("couldn't read sequence count: {} / {}", e.Text(), s.Text());
  }
  uint8_t svc = 0, words = 0;
  if (Err e = it.ReadLE(svc); e || (e = it.ReadLE(words))) {
    Err s = sendConnectedError(service, seq, to, 0x20);
    return errf("couldn't read service and path size: {} / {}", e.Text(), s.Text());
  }
  auto tag = getTagFromPath(it);
  if (!tag) {
    Err s = sendConnectedError(service, seq, to, 0x20);
    return errf("couldn't parse path: {} / {}", tag.err().Text(), s.Text());
  }
  int16_t qty = 0;
  if (Err e = it.ReadLE(qty)) {
    Err s = sendConnectedError(service, seq, to, 0x20);
    return errf("couldn't read element count: {} / {}", e.Text(), s.Text());
  }
  auto ep = server.Router.Resolve((*conn)->Path);
  if (!ep) return sendConnectedError(service, seq, to, 0x05);
  auto v = (*ep)->TagRead(*tag, qty);
  if (!v) {
    server.Logger.Debug("problem getting data from provider", {{"tag", *tag}, {"error", v.err()}});
    return sendConnectedError(service, seq, to, 0x28);
  }
  if (VarToCIPType(*v).first.code == kTypeString && !isTextValue(*v))
    return sendConnectedError(service, seq, to, 0x09);
  auto data = replyData(*v);
  if (!data) return sendConnectedError(service, seq, to, 0x09);
  return sendConnectedReply(service, seq, to, *data);
}

Err serverTCPHandler::cipConnectedWrite(std::vector<CIPItem>& items) {
  CIPItem& it = items[1];  // positioned after the service code
  uint8_t words = 0;
  if (Err e = it.ReadLE(words)) return wrapf(e, "couldn't read path size: {}");
  auto tag = getTagFromPath(it);
  if (!tag) return wrapf(tag.err(), "couldn't parse path: {}");
  auto vals = parseWriteValues(it);
  if (!vals) return wrapf(vals.err(), "couldn't parse write data: {}");
  server.Logger.Debug("write", {{"tag", *tag}, {"value", valueText(*vals)}});
  CIPItem& addr = items[0];
  if (addr.Header.ID != kItemConnectedAddress)
    return errf("expected a connected address item, got type 0x{:x}", addr.Header.ID);
  addr.Pos = 0;
  uint32_t id = 0;
  if (Err e = addr.ReadLE(id)) return wrapf(e, "couldn't read connection id: {}");
  auto conn = server.ConnMgr.GetByOT(id);
  if (!conn) return sendConnectedError(0x4D, UnitDataSequencer, 0, 0x07);
  const uint32_t to = (*conn)->TO;
  auto ep = server.Router.Resolve((*conn)->Path);
  if (!ep) return sendConnectedError(0x4D, UnitDataSequencer, to, 0x05);
  if (vals->empty()) return sendConnectedError(0x4D, UnitDataSequencer, to, 0x13);
  if (Err e = (*ep)->TagWrite(*tag, writeArgument(std::move(*vals)))) {
    server.Logger.Debug("problem writing tag", {{"tag", *tag}, {"error", e}});
    return sendConnectedError(0x4D, UnitDataSequencer, to, 0x09);
  }
  return sendUnitDataReply(0x4D, to);
}

Err serverTCPHandler::connectedMulti(std::vector<CIPItem>& items) {
  CIPItem& addr = items[0];
  CIPItem& it = items[1];
  addr.Pos = 0;
  uint32_t id = 0;
  if (Err e = addr.ReadLE(id)) return wrapf(e, "couldn't read connection id: {}");
  auto conn = server.ConnMgr.GetByOT(id);
  if (!conn) return sendConnectedError(0x0A, UnitDataSequencer, 0, 0x07);
  const uint32_t to = (*conn)->TO;
  auto ep = server.Router.Resolve((*conn)->Path);
  if (!ep) return sendConnectedError(0x0A, UnitDataSequencer, to, 0x05);
  it.Pos = 0;
  uint16_t seq = 0, count = 0;
  uint8_t svc = 0, words = 0;
  if (Err e = it.ReadLE(seq)) return wrapf(e, "couldn't read sequence count: {}");
  if (Err e = it.ReadLE(svc)) return wrapf(e, "couldn't read service: {}");
  if (Err e = it.ReadLE(words)) return wrapf(e, "couldn't read path size: {}");
  std::vector<uint8_t> skip(static_cast<size_t>(words) * 2);
  if (Err e = it.ReadFull(skip)) return wrapf(e, "couldn't read path: {}");
  // The offsets count from the service count, which follows the packet's own path.
  const size_t countAt = it.Pos;
  if (Err e = it.ReadLE(count)) return wrapf(e, "couldn't read service count: {}");
  // Offsets past the item fail as the reading loop would, before anything is allocated.
  if (count > it.Remaining() / 2)
    return errf("problem getting multisvc offset for item {}: unexpected EOF", it.Remaining() / 2);
  std::vector<int16_t> offsets(count);
  for (uint16_t j = 0; j < count; ++j)
    if (Err e = it.ReadLE(offsets[j]))
      return wrapf(e, "problem getting multisvc offset for item {}: {}", j);

  std::vector<std::vector<uint8_t>> slots(count);
  bool failed = false;
  for (uint16_t j = 0; j < count; ++j) {
    const int64_t at = static_cast<int64_t>(offsets[j]) + static_cast<int64_t>(countAt);
    if (at < 0 || at >= static_cast<int64_t>(it.Data.size()))
      return errf("problem getting multisvc offset for item {}: offset {} is outside the {} bytes",
                  j, offsets[j], it.Data.size());
    it.Pos = static_cast<size_t>(at);
    uint8_t es = 0, ewords = 0;
    if (Err e = it.ReadLE(es); e || (e = it.ReadLE(ewords)))
      return wrapf(e, "couldn't read service of item {}: {}", j);
    auto refuse = [&](uint8_t status) {
      slots[j] = {static_cast<uint8_t>(es | 0x80), 0, status, 0};
      failed = true;
    };
    if (es == 0x4C || es == 0x52) {
      auto tag = getTagFromPath(it);
      if (!tag) return wrapf(tag.err(), "couldn't parse path of item {}: {}", j);
      int16_t qty = 0;
      if (Err e = it.ReadLE(qty)) return wrapf(e, "couldn't read element count of item {}: {}", j);
      auto v = (*ep)->TagRead(*tag, qty);
      if (!v) {
        server.Logger.Debug("problem getting data for tag from provider",
                            {{"tag", *tag}, {"error", v.err()}});
        refuse(0x28);
        continue;
      }
      const uint8_t code = VarToCIPType(*v).first.code;
      std::vector<uint8_t> s{static_cast<uint8_t>(es | 0x80), 0, 0, 0};
      if (code == kTypeString) {
        const auto* text = v->Get<std::string>();
        if (!text) return errf("expected a string but didn't get one");
        auto blk = cipStringPacker(*text).Bytes();
        s.insert(s.end(), blk.begin(), blk.end());
      } else {
        s.insert(s.end(), {code, 0});
        CIPItem d;
        if (Err e = d.Serialize(*v))
          return wrapf(e, "problem getting data for {} from provider. {}", *tag);
        s.insert(s.end(), d.Data.begin(), d.Data.end());
      }
      slots[j] = std::move(s);
    } else if (es == 0x4D || es == 0x53) {
      auto tag = getTagFromPath(it);
      if (!tag) return wrapf(tag.err(), "couldn't parse path of item {}: {}", j);
      uint8_t type = 0, unused = 0;
      uint16_t n = 0;
      if (Err e = it.ReadLE(type); e || (e = it.ReadLE(unused)) || (e = it.ReadLE(n)))
        return wrapf(e, "couldn't read write header of item {}: {}", j);
      ValueList vals;
      for (uint16_t k = 0; k < n; ++k) {
        auto v = readValue(CIPType{type}, it);
        if (!v) return wrapf(v.err(), "couldn't read element {} of item {}: {}", k, j);
        vals.push_back(std::move(*v));
      }
      server.Logger.Debug("Write", {{"tag", *tag}, {"value", valueText(vals)}});
      if (vals.empty()) {
        refuse(0x13);
        continue;
      }
      if (Err e = (*ep)->TagWrite(*tag, writeArgument(std::move(vals)))) {
        server.Logger.Debug("problem writing tag", {{"tag", *tag}, {"error", e}});
        refuse(0x09);
        continue;
      }
      slots[j] = {static_cast<uint8_t>(es | 0x80), 0, 0, 0};
    }
  }
  std::vector<uint8_t> b;
  PutLE(b, count);
  size_t off = 2 + 2 * static_cast<size_t>(count);
  for (const auto& s : slots) {
    PutLE(b, static_cast<uint16_t>(off));
    off += s.size();
  }
  for (const auto& s : slots) b.insert(b.end(), s.begin(), s.end());
  return sendConnectedReply(0x0A, seq, to, b, failed ? 0x1E : 0);
}

Err serverTCPHandler::connectedGetAttr(std::vector<CIPItem>& items) {
  CIPItem& addr = items[0];
  CIPItem& it = items[1];
  addr.Pos = 0;
  uint32_t id = 0;
  if (Err e = addr.ReadLE(id)) return wrapf(e, "couldn't read connection id: {}");
  auto conn = server.ConnMgr.GetByOT(id);
  if (!conn) return sendConnectedError(0x0E, UnitDataSequencer, 0, 0x07);
  const uint32_t to = (*conn)->TO;
  it.Pos = 0;
  uint16_t seq = 0;
  uint8_t svc = 0, words = 0;
  if (Err e = it.ReadLE(seq); e || (e = it.ReadLE(svc)) || (e = it.ReadLE(words)))
    return wrapf(e, "couldn't read getattrsingle header: {}");
  if (words != 3) return sendConnectedError(0x0E, seq, to, 0x04);
  CIPClass cls;
  CIPInstance inst;
  CIPAttribute attr;
  if (Err e = ReadClass(it, cls)) return e;
  if (Err e = ReadInstance(it, inst)) return e;
  if (Err e = ReadAttribute(it, attr)) return e;
  if (cls.v != 1 || inst.v != 1) return sendConnectedError(0x0E, seq, to, 0x05);
  auto a = server.Attributes.find(attr.v);
  if (a == server.Attributes.end()) return sendConnectedError(0x0E, seq, to, 0x14);
  CIPItem d;
  if (Err e = d.Serialize(a->second)) return e;
  return sendConnectedReply(0x0E, seq, to, d.Data);
}

}  // namespace kel::platform::cip::server
