// Forward Open, Large Forward Open and Forward Close, and the connection manager.
#include "internal/platform/cip/server/connections.hpp"

#include <fmt/format.h>

#include <mutex>

#include "internal/core/random.hpp"
#include "internal/platform/cip/server/session.hpp"

namespace kel::platform::cip::server {

std::string serverConnection::String() const {
  return fmt::format("{{ID:{} OT:{} TO:{} RPI:{}us Path:{} Open:{}}}", ID, OT, TO,
                     std::chrono::duration_cast<std::chrono::microseconds>(RPI).count(),
                     FormatPath(Path), Open.load());
}

void serverConnectionManager::Init(core::Logger l) {
  std::unique_lock lk(Lock);
  Connections.clear();
  Connections.reserve(32);
  Logger = std::move(l);
}

// The log line comes first because c is empty once it has been moved into the list. An equal ID or
// OT is not refused here; the lookups take the first match.
void serverConnectionManager::Add(std::shared_ptr<serverConnection> c) {
  Logger.Info("New Managed Connection.", {{"conn", c->String()}});
  std::unique_lock lk(Lock);
  Connections.push_back(std::move(c));
}

// The returned shared_ptr keeps the connection alive after it leaves the list, so a holder has to
// look at Open to learn that it was closed.
Result<std::shared_ptr<serverConnection>> serverConnectionManager::GetByOT(uint32_t ot) const {
  std::shared_lock lk(Lock);
  for (const auto& c : Connections)
    if (c->OT == ot) return c;
  return errf("couldn't find connection {} by OT", ot);
}

// The caller holds Lock exclusively and passes an index in range. Open is cleared first because
// others, such as a session's opened_, keep their own pointer to the connection. The last entry
// then fills the gap, so order is not kept: removing index 0 of [a, b, c] leaves [c, b].
void serverConnectionManager::removeAtLocked(size_t i) {
  Connections[i]->Open.store(false);
  if (Connections.size() == 1) {
    Connections = {};
    Connections.reserve(32);
    return;
  }
  Connections[i] = std::move(Connections.back());
  Connections.pop_back();
}

Err serverConnectionManager::CloseByID(uint16_t id) {
  std::unique_lock lk(Lock);
  for (size_t i = 0; i < Connections.size(); ++i)
    if (Connections[i]->ID == id) {
      removeAtLocked(i);
      return {};
    }
  return errf("couldn't find connection {} by ID", id);
}

// Compares pointers, not IDs, so another connection with the same serial number stays. One that
// has already left the list still gets Open cleared, and a second call changes nothing.
void serverConnectionManager::Remove(const std::shared_ptr<serverConnection>& c) {
  std::unique_lock lk(Lock);
  for (size_t i = 0; i < Connections.size(); ++i)
    if (Connections[i] == c) {
      removeAtLocked(i);
      return;
    }
  c->Open.store(false);
}

size_t serverConnectionManager::Size() const {
  std::shared_lock lk(Lock);
  return Connections.size();
}

namespace {

struct forwardOpenFields {
  uint8_t service = 0;
  uint32_t ot = 0, to = 0;
  uint16_t serial = 0, vendor = 0;
  uint32_t origSerial = 0;
  uint32_t otRPI = 0, toRPI = 0;
  uint8_t trigger = 0;
  uint8_t pathSize = 0;
};

}  // namespace

// Parses the request, answers it and only then registers the connection, so a failed parse or send
// leaves no entry in ConnMgr or opened_. A producer is started last, and only for the small form.
Err serverTCPHandler::forwardOpen(CIPItem& item, bool large) {
  server.Logger.Info(large ? "got large forward open" : "got small forward open",
                     {{"remote", addrs.remote}});
  item.Pos = 0;
  forwardOpenFields f;
  // The large form has two 4-byte connection parameter fields where the small form has 2-byte
  // ones, hence 46 bytes against 42. The first field moves the second interval from offset 34 to
  // 36, and both together move the trigger byte from 40 to 44.
  const size_t fixed = large ? 46 : 42;
  if (item.Remaining() < fixed)
    return wrapf(errf("unexpected EOF"), "problem with fwd open parsing {}");
  const uint8_t* p = item.Data.data();
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(p[o] | p[o + 1] << 8); };
  auto u32 = [&](size_t o) {
    // The top byte is widened before its shift because a byte of 0x80 or more, promoted to int,
    // would reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
    return static_cast<uint32_t>(p[o] | p[o + 1] << 8 | p[o + 2] << 16 |
                                 static_cast<uint32_t>(p[o + 3]) << 24);
  };
  f.service = p[0];
  f.ot = u32(8);
  f.to = u32(12);
  f.serial = u16(16);
  f.vendor = u16(18);
  f.origSerial = u32(20);
  f.otRPI = u32(28);
  f.toRPI = u32(large ? 36 : 34);
  f.trigger = p[large ? 44 : 40];
  f.pathSize = p[large ? 45 : 41];
  item.Pos = fixed;
  // The size counts 16-bit words: 3 means 6 path bytes.
  std::vector<uint8_t> path(static_cast<size_t>(f.pathSize) * 2);
  if (Err e = item.ReadFull(path)) return wrapf(e, "problem with fwd open path parsing {}");
  server.Logger.Debug(
      "forward open msg",
      {{"open", fmt::format("{{Service:{} OTConnectionID:{} TOConnectionID:{} "
                            "ConnectionSerialNumber:{} VendorID:{} OriginatorSerialNumber:{} "
                            "OTRPI:{} TORPI:{} TransportTrigger:{}}}",
                            f.service, f.ot, f.to, f.serial, f.vendor, f.origSerial, f.otRPI,
                            f.toRPI, f.trigger)},
       {"path", FormatPath(path)}});
  // The route key below takes the first two bytes, so an empty path has to stop here, before any
  // reply goes out.
  if (path.size() < 2)
    return errf("forward open connection path of {} bytes has no route", path.size());
  // A zero ID in the request is replaced by a random one and any other is kept. The reply carries
  // the result, which is how the peer learns it.
  const uint32_t to = f.to != 0 ? f.to : Random32();
  const uint32_t ot = f.ot != 0 ? f.ot : Random32();
  // The session remembers the IDs of its latest open; replyTO falls back on TOConnectionID when it
  // can't find a connection.
  OTConnectionID = ot;
  TOConnectionID = to;

  std::vector<uint8_t> r;
  // The high bit marks a reply, so service 0x54 is answered as 0xD4.
  r.push_back(static_cast<uint8_t>(f.service | 0x80));
  r.insert(r.end(), {0, 0, 0});
  PutLE(r, ot);
  PutLE(r, to);
  PutLE(r, f.serial);
  PutLE(r, f.vendor);
  PutLE(r, f.origSerial);
  PutLE(r, f.otRPI);
  PutLE(r, f.toRPI);
  r.insert(r.end(), {0, 0});
  CIPItem data = CIPItem::NewUnconnected();
  data.Write(r);
  auto payload = serializeItems({CIPItem::NewNull(), data});
  if (!payload) return wrapf(payload.err(), "could not serialize items: {}");
  if (Err e = send(0x006F, *payload)) return wrapf(e, "problem sending response data {}");

  auto c = std::make_shared<serverConnection>();
  // The serial number becomes the ID because forwardClose has only that to find the connection by.
  c->ID = f.serial;
  c->OT = ot;
  c->TO = to;
  c->RPI = std::chrono::microseconds(f.toRPI);
  // Only the leading two bytes form the route key, since Resolve matches whole keys: path 1 0 32 4
  // 36 1 is looked up as [1 0].
  c->Path.assign(path.begin(), path.begin() + 2);
  server.ConnMgr.Add(c);
  opened_.push_back(c);

  // Any trigger byte but exactly 1, such as 0xA3 for class 3 messaging, ends here with the
  // connection registered and no producer.
  if (f.trigger != 1) return {};
  if (large) {
    server.Logger.Warn("Large Forward Open IO Connections Not Yet Supported");
    return {};
  }
  auto ep = server.Router.Resolve(c->Path);
  if (!ep) return errf("no tag provider for path {}", FormatPath(c->Path));
  server.startProducer(c, *ep, addrs.remoteIP);
  return {};
}

Err serverTCPHandler::forwardClose(CIPItem& item) {
  server.Logger.Info("got forward close", {{"remote", addrs.remote}});
  item.Pos = 0;
  // Covers the service, the path size, four path bytes and two timing bytes, which puts the serial
  // number at offset 8.
  uint8_t head[8];
  uint16_t serial = 0, vendor = 0;
  uint32_t orig = 0;
  uint8_t pathSize = 0;
  if (Err e = item.ReadFull(head)) return wrapf(e, "problem parsing forward close {}");
  if (Err e = item.ReadLE(serial)) return wrapf(e, "problem parsing forward close {}");
  if (Err e = item.ReadLE(vendor)) return wrapf(e, "problem parsing forward close {}");
  if (Err e = item.ReadLE(orig)) return wrapf(e, "problem parsing forward close {}");
  if (Err e = item.ReadLE(pathSize)) return wrapf(e, "problem parsing forward close {}");
  server.Logger.Info("Closing connection", {{"serial", serial}});
  if (Err e = server.ConnMgr.CloseByID(serial))
    return errf("couldn't close open connection with ID {}. {}", serial, e.Text());
  // CloseByID doesn't say which entry it closed, so the session drops its pointers by their
  // cleared Open flag.
  std::erase_if(opened_, [](const auto& c) { return !c->Open.load(); });
  uint8_t reserved = 0;
  std::vector<uint8_t> path(static_cast<size_t>(pathSize) * 2);
  if (Err e = item.ReadLE(reserved)) return wrapf(e, "problem parsing forward close path {}");
  if (Err e = item.ReadFull(path)) return wrapf(e, "problem parsing forward close path {}");
  // Peers wait for the standard reply before they close their session.
  std::vector<uint8_t> r{0xCE, 0, 0, 0};
  PutLE(r, serial);
  PutLE(r, vendor);
  PutLE(r, orig);
  r.insert(r.end(), {0, 0});
  CIPItem data = CIPItem::NewUnconnected();
  data.Write(r);
  auto payload = serializeItems({CIPItem::NewNull(), data});
  if (!payload) return wrapf(payload.err(), "could not serialize items: {}");
  return send(0x006F, *payload);
}

}  // namespace kel::platform::cip::server
