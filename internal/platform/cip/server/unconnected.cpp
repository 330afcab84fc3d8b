// Unconnected requests (SendRRData with an unconnected data item): the service
// dispatch, Unconnected Send, the attribute services, the custom class 0xC8, and Read
// and Write Tag inside an Unconnected Send.
#include <fmt/format.h>

#include "internal/platform/cip/server/encoding.hpp"
#include "internal/platform/cip/server/paths.hpp"
#include "internal/platform/cip/server/session.hpp"
#include "internal/platform/cip/status.hpp"
#include "internal/platform/cip/types.hpp"

namespace kel::platform::cip::server {

namespace {

// Answers unconnected requests: unconnectedData reads the service byte and passes the same item
// on, and the handlers consume its fields in wire order from the shared read position. A request
// refused for its content gets a reply with a status, while one that ends too early goes back to
// the caller as an Err, with no reply sent from here. Replies leave through the two send
// functions, which put a null item before the unconnected data item. Tags are reached through the
// provider that server.Router finds: by the request's own route for Read and Write Tag, by
// kDefaultRoute for class 0xC8.
std::string serviceText(uint8_t s) { return fmt::format("0x{:02X} {}", s, CIPService{s}.String()); }

}  // namespace

// The four bytes are the reply service, a reserved zero, the general status and a count of 0
// extended status words. The reply bit 0x80 turns a refused 0x4C into 0xCC. The Err returned tells
// only whether the reply was built and sent, so a handler that returns it has finished with the
// request.
Err serverTCPHandler::sendUnconnectedErrorReply(uint8_t service, uint8_t status) {
  CIPItem d = CIPItem::NewUnconnected();
  d.Write(std::vector<uint8_t>{static_cast<uint8_t>(service | 0x80), 0, status, 0});
  auto b = serializeItems({CIPItem::NewNull(), d});
  if (!b) return b.err();
  return send(0x006F, *b);
}

Err serverTCPHandler::sendUnconnectedRRDataReply(uint8_t service,
                                                 const std::vector<uint8_t>& data) {
  CIPItem d = CIPItem::NewUnconnected();
  d.Write(std::vector<uint8_t>{static_cast<uint8_t>(service | 0x80), 0, 0, 0});
  // Empty data leaves the bare four-byte header, which is the whole reply to a successful write.
  d.Write(data);
  auto b = serializeItems({CIPItem::NewNull(), d});
  if (!b) return b.err();
  // The limit applies to the serialized packet, so the item headers count as well as the data.
  // Past it none of the data is sent; the requester gets the error status under the same service.
  if (b->size() > kMaxReplyBytes) return sendUnconnectedErrorReply(service, kStatusReplyTooLarge);
  return send(0x006F, *b);
}

Err serverTCPHandler::unconnectedData(CIPItem& item) {
  item.Pos = 0;
  uint8_t svc = 0;
  if (Err e = item.ReadLE(svc)) return wrapf(e, "couldn't read service: {}");
  switch (svc) {
    case 0x01:
      return wrapf(unconnectedGetAttributeAll(item, svc),
                   "problem handling get attributes all. {}");
    case 0x0E:
      return wrapf(unconnectedServiceGetAttrSingle(item, svc),
                   "problem handling get attribute single. {}");
    case 0x10:
      return wrapf(unconnectedServiceSetAttrSingle(item, svc),
                   "problem handling set attribute single. {}");
    case 0x54:
      return forwardOpen(item, false);
    case 0x5B:
      return forwardOpen(item, true);
    case 0x4E:
      return forwardClose(item);
    // 0x52 leaves the switch to be unwrapped below. CIPService prints this code as FragRead, its
    // meaning for a tag; at this level it is Unconnected Send, and an embedded 0x52 is refused
    // with 0x08.
    case 0x52:
      break;
    default:
      server.Logger.Warn("unsupported unconnected service", {{"service", serviceText(svc)}});
      return sendUnconnectedErrorReply(svc, 0x08);
  }
  // Unconnected Send: path size, path, time-out, embedded size, embedded service.
  uint8_t words = 0;
  uint16_t timeout = 0, size = 0;
  uint8_t es = 0;
  if (Err e = item.ReadLE(words)) return wrapf(e, "unconnected send: path size: {}");
  // The size counts 16-bit words, so 2 words are 4 bytes. The path is read only to bring the
  // position to the time-out behind it.
  std::vector<uint8_t> skip(static_cast<size_t>(words) * 2);
  if (Err e = item.ReadFull(skip)) return wrapf(e, "unconnected send: path: {}");
  if (Err e = item.ReadLE(timeout)) return wrapf(e, "unconnected send: time-out: {}");
  if (Err e = item.ReadLE(size)) return wrapf(e, "unconnected send: embedded size: {}");
  if (Err e = item.ReadLE(es)) return wrapf(e, "unconnected send: embedded service: {}");
  // The position is now just past the embedded service, as it is past svc in a direct request, so
  // the attribute handlers serve both forms. 0x4C and 0x4D are accepted only here, since their
  // handlers also expect a route path at the end.
  switch (es) {
    case 0x01:
      return unconnectedGetAttributeAll(item, es);
    case 0x0E:
      return unconnectedServiceGetAttrSingle(item, es);
    case 0x10:
      return unconnectedServiceSetAttrSingle(item, es);
    case 0x4C:
      return unconnectedServiceRead(item);
    case 0x4D:
      return unconnectedServiceWrite(item);
    default:
      server.Logger.Warn("unsupported embedded service in UnconnectedSend",
                         {{"service", serviceText(es)}});
      return sendUnconnectedErrorReply(es, 0x08);
  }
}

Err serverTCPHandler::unconnectedGetAttributeAll(CIPItem& item, uint8_t service) {
  uint8_t words = 0;
  if (Err e = item.ReadLE(words)) return wrapf(e, "get_attributes_all: path size: {}");
  CIPItem path;
  path.Data.resize(static_cast<size_t>(words) * 2);
  if (Err e = item.ReadFull(path.Data)) return wrapf(e, "get_attributes_all: path: {}");
  auto ci = parseClassInstancePath(path);
  if (!ci) {
    std::string hex;
    for (uint8_t b : path.Data) hex += fmt::format("{:02x}", b);
    server.Logger.Warn("get_attributes_all: malformed path", {{"bytes", hex}});
    return sendUnconnectedErrorReply(service, 0x04);
  }
  const uint16_t cls = ci->cls.v;
  const uint32_t inst = ci->inst.v;
  if (cls == 1 || cls == 0x64) {
    // Both classes have the single instance 1; any other gets 0x05, the same status as an unknown
    // class.
    if (inst != 1) return sendUnconnectedErrorReply(service, 0x05);
    auto body = cls == 1 ? buildIdentityGetAttributesAllResponse(server.Attributes)
                         : buildProgramObjectGetAttributesAllResponse(server.Attributes);
    if (!body)
      return wrapf(body.err(), cls == 1 ? "get_attributes_all: build identity response: {}"
                                        : "get_attributes_all: build program response: {}");
    return sendUnconnectedRRDataReply(service, *body);
  }
  server.Logger.Warn("get_attributes_all: class not implemented",
                     {{"class", cls}, {"instance", inst}});
  return sendUnconnectedErrorReply(service, 0x05);
}

// Instances number the default route's symbols from 1 in the order that sortedSymbols gives, so
// instance 1 is syms[0]. The number is a position worked out on each call: a change in the tag
// list can make it mean another tag.
Result<std::string> serverTCPHandler::resolveSymbolicTagFromCustomClass(uint32_t instance) {
  auto ep = server.Router.Resolve(kDefaultRoute);
  if (!ep) return ep.err();
  // Listing is an optional ability of a provider. Without it no instance resolves, and both
  // attribute services answer 0x05.
  auto* lister = dynamic_cast<TagLister*>(ep->get());
  if (!lister) return errf("no symbol list at the default route");
  auto syms = sortedSymbols(lister->TagList());
  // Zero must be refused before the subtraction below, which would wrap around in an unsigned
  // number.
  if (instance < 1 || instance > syms.size()) return errf("no tag with instance {}", instance);
  return syms[instance - 1].Name;
}

Err serverTCPHandler::unconnectedServiceGetAttrSingle(CIPItem& item, uint8_t service) {
  uint8_t words = 0;
  if (Err e = item.ReadLE(words)) return wrapf(e, "getattrsingle: path size: {}");
  // Three words are 6 bytes: one 2-byte segment each for class, instance and attribute, read in
  // that order below.
  if (words != 3) {
    server.Logger.Debug("getattrsingle: unsupported path size", {{"size", words}});
    return sendUnconnectedErrorReply(service, 0x04);
  }
  CIPClass cls;
  CIPInstance inst;
  CIPAttribute attr;
  if (Err e = ReadClass(item, cls)) return e;
  if (Err e = ReadInstance(item, inst)) return e;
  if (Err e = ReadAttribute(item, attr)) return e;
  if (cls.v == 0xC8) {
    // The instance is checked before the attribute, the reverse of the set service: instance 0
    // with attribute 2 gets 0x05 here and 0x14 there.
    auto name = resolveSymbolicTagFromCustomClass(inst.v);
    if (!name) return sendUnconnectedErrorReply(service, 0x05);
    if (attr.v != 1) return sendUnconnectedErrorReply(service, 0x14);
    auto ep = server.Router.Resolve(kDefaultRoute);
    if (!ep) return sendUnconnectedErrorReply(service, 0x05);
    auto v = (*ep)->TagRead(*name, 1);
    if (!v) return sendUnconnectedErrorReply(service, 0x16);
    auto data = replyData(*v);
    if (!data) return data.err();
    return sendUnconnectedRRDataReply(service, *data);
  }
  if (cls.v == 1 && inst.v == 1) {
    auto a = server.Attributes.find(attr.v);
    if (a == server.Attributes.end()) {
      server.Logger.Debug("getattrsingle: identity attribute not supported", {{"attr", attr.v}});
      return sendUnconnectedErrorReply(service, 0x14);
    }
    CIPItem d;
    // The body is the type code, a zero byte and the value. d is only a buffer here; its bytes go
    // out behind the reply header.
    d.Write(std::vector<uint8_t>{VarToCIPType(a->second).first.code, 0});
    if (Err e = d.Serialize(a->second)) return e;
    return sendUnconnectedRRDataReply(service, d.Data);
  }
  server.Logger.Debug("getattrsingle: class/instance not implemented",
                      {{"class", cls.v}, {"instance", inst.v}, {"attr", attr.v}});
  return sendUnconnectedErrorReply(service, 0x05);
}

Err serverTCPHandler::unconnectedServiceSetAttrSingle(CIPItem& item, uint8_t service) {
  uint8_t words = 0;
  if (Err e = item.ReadLE(words)) return wrapf(e, "set_attr_single: path size: {}");
  if (words != 3) return sendUnconnectedErrorReply(service, 0x04);
  CIPClass cls;
  CIPInstance inst;
  CIPAttribute attr;
  if (Err e = ReadClass(item, cls)) return e;
  if (Err e = ReadInstance(item, inst)) return e;
  if (Err e = ReadAttribute(item, attr)) return e;
  if (cls.v != 0xC8) return sendUnconnectedErrorReply(service, 0x05);
  if (attr.v != 1) return sendUnconnectedErrorReply(service, 0x14);
  auto name = resolveSymbolicTagFromCustomClass(inst.v);
  if (!name) return sendUnconnectedErrorReply(service, 0x05);
  // The type and values follow the path directly, so the three segments must have been read before
  // this.
  auto vals = parseWriteValues(item);
  if (!vals) return wrapf(vals.err(), "set_attr_single: parse value: {}");
  if (vals->empty()) return sendUnconnectedErrorReply(service, 0x13);
  auto ep = server.Router.Resolve(kDefaultRoute);
  if (!ep) return sendUnconnectedErrorReply(service, 0x05);
  // Only the first value reaches the tag, matching the one element that the get service reads.
  if (Err e = (*ep)->TagWrite(*name, vals->front())) {
    server.Logger.Warn("set_attr_single: tag write failed", {{"tag", *name}, {"err", e}});
    return sendUnconnectedErrorReply(service, 0x09);
  }
  return sendUnconnectedRRDataReply(service, {});
}

namespace {

// The route path closes an embedded Read or Write request. Its count takes two bytes: 01 00 means
// 1 word, so two route bytes follow, and a count of 0 gives an empty route.
Result<std::vector<uint8_t>> readRoute(CIPItem& item) {
  uint16_t words = 0;
  if (Err e = item.ReadLE(words)) return wrapf(e, "couldn't read route path size: {}");
  std::vector<uint8_t> route(static_cast<size_t>(words) * 2);
  if (Err e = item.ReadFull(route)) return wrapf(e, "couldn't read route path: {}");
  return route;
}

}  // namespace

Err serverTCPHandler::unconnectedServiceRead(CIPItem& item) {
  uint8_t words = 0;
  if (Err e = item.ReadLE(words)) return wrapf(e, "couldn't read path size: {}");
  auto tag = getTagFromPath(item);
  if (!tag) return wrapf(tag.err(), "couldn't parse path: {}");
  int16_t qty = 0;
  if (Err e = item.ReadLE(qty)) return wrapf(e, "couldn't read element count: {}");
  // The route lies behind the element count, so the provider can be chosen only after the whole
  // request is parsed.
  auto route = readRoute(item);
  if (!route) return route.err();
  server.Logger.Debug("read", {{"tag", *tag}, {"path", FormatPath(*route)}, {"qty", qty}});
  auto ep = server.Router.Resolve(*route);
  if (!ep) return sendUnconnectedErrorReply(0x4C, 0x05);
  auto v = (*ep)->TagRead(*tag, qty);
  // Whatever the provider's reason, the requester sees 0x28; the reason itself goes to the debug
  // log.
  if (!v) {
    server.Logger.Debug("problem getting data from provider", {{"tag", *tag}, {"error", v.err()}});
    return sendUnconnectedErrorReply(0x4C, 0x28);
  }
  server.Logger.Debug(
      "Read",
      {{"tag", *tag}, {"path", FormatPath(*route)}, {"qty", qty}, {"results", TypeName(*v)}});
  auto data = replyData(*v);
  if (!data) return data.err();
  return sendUnconnectedRRDataReply(0x4C, *data);
}

Err serverTCPHandler::unconnectedServiceWrite(CIPItem& item) {
  uint8_t words = 0;
  if (Err e = item.ReadLE(words)) return wrapf(e, "couldn't read path size: {}");
  auto tag = getTagFromPath(item);
  if (!tag) return wrapf(tag.err(), "couldn't parse path: {}");
  // The values stand between the tag and the route, so parsing them has to end exactly where the
  // route's count begins.
  auto vals = parseWriteValues(item);
  if (!vals) return wrapf(vals.err(), "couldn't parse write data: {}");
  auto route = readRoute(item);
  if (!route) return route.err();
  auto ep = server.Router.Resolve(*route);
  if (!ep) return sendUnconnectedErrorReply(0x4D, 0x05);
  // An unknown route is reported before missing values. This check must also precede the move
  // below, which gives the values away.
  if (vals->empty()) return sendUnconnectedErrorReply(0x4D, 0x13);
  if (Err e = (*ep)->TagWrite(*tag, writeArgument(std::move(*vals)))) {
    server.Logger.Debug("problem writing tag", {{"tag", *tag}, {"error", e}});
    return sendUnconnectedErrorReply(0x4D, 0x09);
  }
  return sendUnconnectedRRDataReply(0x4D, {});
}

}  // namespace kel::platform::cip::server
