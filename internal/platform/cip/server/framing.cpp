// SendRRData and SendUnitData: the Common Packet Format of explicit requests, the
// connected dispatch, the connected replies, and the connected Get Attributes All and
// symbol list.
#include <fmt/format.h>

#include "internal/platform/cip/server/encoding.hpp"
#include "internal/platform/cip/server/paths.hpp"
#include "internal/platform/cip/server/session.hpp"
#include "internal/platform/cip/status.hpp"

namespace kel::platform::cip::server {

namespace {

std::string hexBytes(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

}  // namespace

// Dispatches on the second item alone. The handler it picks sends the reply itself.
Err serverTCPHandler::sendRRData(CIPItem& data) {
  uint32_t iface = 0;
  uint16_t timeout = 0;
  if (Err e = data.ReadLE(iface)) return wrapf(e, "problem reading interface handle {}");
  if (Err e = data.ReadLE(timeout)) return wrapf(e, "problem reading timeout {}");
  auto items = readItems(data);
  if (!items) return wrapf(items.err(), "problem reading items for rrData {}");
  if (items->size() != 2) return errf("expected 2 items. got {}", items->size());
  CIPItem& it = (*items)[1];
  if (it.Header.ID == kItemUnconnectedData) return unconnectedData(it);
  if (it.Header.ID == kItemConnectedData) {
    auto svc = it.Byte();
    if (!svc) return wrapf(svc.err(), "failed to get service. {}");
    // The service byte was only peeked at; connectedRead gets the item from its start.
    it.Pos = 0;
    return connectedRead(*items, *svc);
  }
  return {};
}

// Reads the connection ID, sequence number and service in wire order, then hands both items to the
// handler for that service. An Err returned from here means broken framing or a failed handler,
// whereas a request that is merely refused is answered with a status and counts as handled.
Err serverTCPHandler::sendUnitData(CIPItem& data) {
  uint32_t iface = 0;
  uint16_t timeout = 0;
  if (Err e = data.ReadLE(iface)) return wrapf(e, "problem reading interface handle {}");
  if (Err e = data.ReadLE(timeout)) return wrapf(e, "problem reading timeout {}");
  auto items = readItems(data);
  if (!items) return wrapf(items.err(), "problem reading SendUnitData items: {}");
  if (items->size() != 2) return errf("expected 2 items. got {}", items->size());
  CIPItem& addr = (*items)[0];
  CIPItem& it = (*items)[1];
  if (addr.Header.ID != kItemConnectedAddress)
    return errf("expected a Connected Address item in position 0 but got type 0x{:x}",
                addr.Header.ID);
  uint32_t connID = 0;
  if (Err e = addr.ReadLE(connID)) return wrapf(e, "problem deserializing connection ID {}");
  // The ID was read only to prove it is there. Handlers read it again from the same item, so the
  // position goes back to the start.
  addr.Pos = 0;
  // Kept in the session rather than in a local because each connected reply must echo the sequence
  // number of the request it answers.
  if (Err e = it.ReadLE(UnitDataSequencer))
    return wrapf(e, "problem deserializing unit data seq {}");
  uint8_t svc = 0;
  if (Err e = it.ReadLE(svc)) return wrapf(e, "problem deserializing service {}");
  Err e;
  // The second item is left standing after the service byte, at offset 3, so a handler that needs
  // another position sets it itself. The check after the switch relies on wrapf passing an empty
  // Err through as empty.
  switch (svc) {
    case 0x01:
      e = wrapf(connectedGetAttributeAll(*items), "problem handling connected getAttributesAll {}");
      break;
    case 0x0A:
      e = wrapf(connectedMulti(*items), "problem handling multi service. {}");
      break;
    case 0x0E:
      e = wrapf(connectedGetAttr(*items), "problem handling getAttrSingle {}");
      break;
    case 0x4C:
      e = wrapf(connectedRead(*items, svc), "problem handling non-frag read. {}");
      break;
    case 0x4D:
      e = wrapf(cipConnectedWrite(*items), "problem handling write. {}");
      break;
    case 0x52:
      e = wrapf(connectedRead(*items, svc), "problem handling frag read. {}");
      break;
    case 0x55:
      e = wrapf(connectedSymbolList(*items), "problem handling connected symbol list {}");
      break;
    default:
      server.Logger.Warn("connected: unsupported service", {{"service", CIPService{svc}.String()}});
      // Status 0x08 is "service not supported". The peer gets an answer and the session goes on.
      return sendUnitDataErrorReply(svc, replyTO(addr), 0x08);
  }
  if (e) return e;
  server.Logger.Debug("send unit data service requested", {{"service", CIPService{svc}.String()}});
  return {};
}

// Replies must carry the peer's own ID, not the one it sent to. The request's OT is mapped to the
// TO of the registered connection, with the session's latest TO as the fallback. The item's
// position is put back, so a caller may use this at any point of its parsing.
uint32_t serverTCPHandler::replyTO(CIPItem& addr) {
  const size_t pos = addr.Pos;
  addr.Pos = 0;
  uint32_t id = 0;
  // ReadLE returns an Err that is true on failure, so the negation means the ID was read.
  const bool ok = addr.Header.ID == kItemConnectedAddress && !addr.ReadLE(id);
  addr.Pos = pos;
  if (ok)
    if (auto c = server.ConnMgr.GetByOT(id)) return (*c)->TO;
  return TOConnectionID;
}

namespace {

// Builds the items of one connected reply: sequence number, service with the reply bit, a reserved
// byte, the status, a zero extended-status size, then the payload. Sequence 5, service 0x4C and
// status 0 start with 05 00 CC 00 00 00.
Result<std::vector<uint8_t>> connectedReply(uint32_t to, uint16_t seq, uint8_t service,
                                            uint8_t status, const std::vector<uint8_t>& payload) {
  CIPItem data = CIPItem::NewConnectedData();
  std::vector<uint8_t> h;
  PutLE(h, seq);
  h.insert(h.end(), {static_cast<uint8_t>(service | 0x80), 0, status, 0});
  data.Write(h);
  data.Write(payload);
  return serializeItems({CIPItem::NewConnectedAddress(to), data});
}

}  // namespace

Err serverTCPHandler::sendUnitDataReply(uint8_t service, uint32_t to) {
  auto b = connectedReply(to, UnitDataSequencer, service, 0, {});
  if (!b) return wrapf(b.err(), "could not serialize items: {}");
  return send(0x0070, *b);
}

Err serverTCPHandler::sendUnitDataReplyWithPayload(uint8_t service, uint32_t to,
                                                   const std::vector<uint8_t>& p) {
  auto b = connectedReply(to, UnitDataSequencer, service, 0, p);
  if (!b) return wrapf(b.err(), "serialize connected reply items: {}");
  // The limit applies to the serialized items, not to the payload alone. The substitute error
  // reply has no payload and doesn't come back through this check.
  if (b->size() > kMaxReplyBytes) return sendUnitDataErrorReply(service, to, kStatusReplyTooLarge);
  return send(0x0070, *b);
}

// The returned Err tells only whether the reply could be built and sent, not that the request was
// refused.
Err serverTCPHandler::sendUnitDataErrorReply(uint8_t service, uint32_t to, uint8_t status) {
  auto b = connectedReply(to, UnitDataSequencer, service, status, {});
  if (!b) return wrapf(b.err(), "serialize connected error items: {}");
  return send(0x0070, *b);
}

// Starts over at offset 0 and reads past the sequence number and service again. A truncated item
// is returned as an Err, while a path that is complete but unreadable gets an error reply.
Err serverTCPHandler::connectedGetAttributeAll(std::vector<CIPItem>& items) {
  CIPItem& it = items[1];
  it.Pos = 0;
  uint16_t seq = 0;
  uint8_t svc = 0, words = 0;
  if (Err e = it.ReadLE(seq)) return wrapf(e, "connected GAA: read seq: {}");
  if (Err e = it.ReadLE(svc)) return wrapf(e, "connected GAA: read service byte: {}");
  if (Err e = it.ReadLE(words)) return wrapf(e, "connected GAA: read path size: {}");
  // The path is copied into an item of its own so that the segment parser can't run on into the
  // bytes after it.
  CIPItem path;
  path.Data.resize(static_cast<size_t>(words) * 2);
  if (Err e = it.ReadFull(path.Data)) return wrapf(e, "connected GAA: read path: {}");
  const uint32_t to = replyTO(items[0]);
  auto ci = parseClassInstancePath(path);
  if (!ci) {
    server.Logger.Warn("connected GAA: malformed path",
                       {{"bytes", hexBytes(path.Data)}, {"error", ci.err()}});
    return sendUnitDataErrorReply(0x01, to, 0x04);
  }
  const uint16_t cls = ci->cls.v;
  const uint32_t inst = ci->inst.v;
  // Just instance 1 of classes 1 and 0x64 has a body. Class 0x64 with instance 2 gets status 0x05
  // without a log line; class 5 gets the same status and a warning.
  if ((cls == 1 || cls == 0x64) && inst == 1) {
    auto body = cls == 1 ? buildIdentityGetAttributesAllResponse(server.Attributes)
                         : buildProgramObjectGetAttributesAllResponse(server.Attributes);
    if (!body)
      return wrapf(body.err(),
                   cls == 1 ? "connected GAA identity: {}" : "connected GAA program: {}");
    return sendUnitDataReplyWithPayload(0x01, to, *body);
  }
  if (cls != 1 && cls != 0x64)
    server.Logger.Warn("connected GAA: class not implemented",
                       {{"class", cls}, {"instance", inst}});
  return sendUnitDataErrorReply(0x01, to, 0x05);
}

// Needs the registered connection itself, because its Path selects the provider. An unknown ID is
// therefore an error here, without the fallback that replyTO has.
Err serverTCPHandler::connectedSymbolList(std::vector<CIPItem>& items) {
  CIPItem& addr = items[0];
  addr.Pos = 0;
  uint32_t id = 0;
  if (Err e = addr.ReadLE(id)) return wrapf(e, "symbol list: conn ID: {}");
  auto conn = server.ConnMgr.GetByOT(id);
  if (!conn) return wrapf(conn.err(), "symbol list: conn lookup: {}");
  auto ep = server.Router.Resolve((*conn)->Path);
  if (!ep) return wrapf(ep.err(), "symbol list: provider lookup: {}");
  const uint32_t to = (*conn)->TO;

  // The request: path size and path, then (when present) the attributes asked for.
  CIPItem& it = items[1];
  // Skips the two sequence bytes and the service byte.
  it.Pos = 3;
  uint8_t words = 0;
  bool custom = false;
  uint32_t start = 1;
  uint16_t cls = 0;
  std::vector<uint16_t> attrs;
  // Each nested step runs only if the read before it succeeded. A request that breaks off early
  // keeps the defaults: instance 1, no class and the standard list.
  if (!it.ReadLE(words)) {
    CIPItem path;
    path.Data.resize(static_cast<size_t>(words) * 2);
    if (!it.ReadFull(path.Data))
      if (auto ci = parseClassInstancePath(path)) {
        cls = ci->cls.v;
        // Instance 0 asks for the list from its beginning. A client that has received entries up
        // to 40 can go on by asking for 41.
        start = ci->inst.v == 0 ? 1 : ci->inst.v;
        uint16_t n = 0;
        if (!it.ReadLE(n)) {
          // Set as soon as a count is present, so a count of zero yields entries made of the
          // instance number alone.
          custom = true;
          for (uint16_t i = 0; i < n; ++i) {
            uint16_t a = 0;
            // A list shorter than its count is used as far as it goes.
            if (it.ReadLE(a)) break;
            attrs.push_back(a);
          }
        }
      }
  }
  if (cls == 0x68) return sendUnitDataReplyWithPayload(0x55, to, {});
  // Listing tags is an optional ability of an endpoint, hence the runtime check. An endpoint
  // without it is answered with an empty success instead of an error.
  auto* lister = dynamic_cast<TagLister*>(ep->get());
  if (!lister) {
    server.Logger.Warn("symbol list: provider does not implement TagLister; returning empty list");
    return sendUnitDataReplyWithPayload(0x55, to, {});
  }
  if (!custom)
    return sendUnitDataReplyWithPayload(
        0x55, to, buildSymbolObjectInstanceListResponse(lister->TagList(), 0));
  // The attributes in request order: 1 name, 2 type, 8 dimensions.
  auto syms = sortedSymbols(lister->TagList());
  std::vector<uint8_t> b;
  for (size_t i = 0; i < syms.size(); ++i) {
    // Instance numbers are positions in the sorted list, counted from 1. They hold between two
    // requests only while the set of tags stays the same, since a new tag shifts those sorted
    // after it.
    const uint32_t inst = static_cast<uint32_t>(i + 1);
    if (inst < start) continue;
    PutLE(b, inst);
    for (uint16_t a : attrs) {
      if (a == 1) {
        const size_t n = std::min<size_t>(syms[i].Name.size(), 255);
        PutLE(b, static_cast<uint16_t>(n));
        b.insert(b.end(), syms[i].Name.begin(),
                 syms[i].Name.begin() + static_cast<std::ptrdiff_t>(n));
      } else if (a == 2) {
        PutLE(b, static_cast<uint16_t>(syms[i].Type.code));
      } else if (a == 8) {
        // Three 32-bit dimensions are written and just the first is filled: an array of 10 gives
        // 10, 0, 0 and a scalar from MapTagProvider 0, 0, 0.
        const uint32_t dim = syms[i].Elements;
        PutLE(b, dim);
        PutLE(b, uint32_t{0});
        PutLE(b, uint32_t{0});
      }
    }
  }
  return sendUnitDataReplyWithPayload(0x55, to, b);
}

}  // namespace kel::platform::cip::server
