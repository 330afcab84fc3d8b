// The one request/reply exchange on the client's socket: message build, deadlines,
// exactly-sized reads, and the forced disconnect after a failed send or receive.
#include "internal/platform/cip/client.hpp"

namespace kel::platform::cip {

namespace {

core::Duration timeoutOf(core::Duration d) { return d.count() == 0 ? core::Duration(1s) : d; }

Err afterSend(Err err) {
  Error e = *dynamic_cast<const Error*>(err.Get());
  e.afterSend = true;
  return Err::Of(std::move(e));
}

}  // namespace

Result<std::vector<uint8_t>> Client::sendMsgBuild(uint16_t command,
                                                  std::span<const uint8_t> payload) {
  if (payload.size() > 0xFFFF)
    return Errorf(Kind::Local, {}, "problem writing msg to buffer. {}",
                  "message of " + std::to_string(payload.size()) + " bytes is too long");
  ++headerSequence_;
  std::vector<uint8_t> out;
  out.reserve(kEipHeaderSize + payload.size());
  eipHeader h;
  h.Command = command;
  h.Length = static_cast<uint16_t>(payload.size());
  h.SessionHandle = sessionHandle_;
  h.Context = context_;
  h.Encode(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Called with mu_ held; conn_ is present.
Err Client::sendData(const core::Context& ctx, std::span<const uint8_t> b) {
  if (Err e = ctx.Err()) return e;
  platform::netx::Exchange x(*conn_, ctx, timeoutOf(opts_.SocketTimeout));
  if (auto w = conn_->Write(b); !w) {
    Err e = x.Fix(w.err());
    return Errorf(Kind::Transport, e, "problem writing to socket: {}", W{e});
  }
  return {};
}

// Called with mu_ held; conn_ is present.
Result<Reply> Client::recvData(const core::Context& ctx) {
  if (Err e = ctx.Err()) return e;
  Reply r;
  uint8_t hb[kEipHeaderSize];
  {
    platform::netx::Exchange x(*conn_, ctx, timeoutOf(opts_.SocketTimeout));
    if (Err e = platform::netx::ReadFull(*conn_, hb).err; e) {
      e = x.Fix(e);
      return Errorf(Kind::Transport, e, "problem reading header from socket: {}", W{e});
    }
  }
  r.Header = eipHeader::Decode(hb);
  if (r.Header.Length != 0) {
    r.Payload.Data.resize(r.Header.Length);
    platform::netx::Exchange x(*conn_, ctx, timeoutOf(opts_.SocketTimeout));
    if (Err e = platform::netx::ReadFull(*conn_, r.Payload.Data).err; e) {
      e = x.Fix(e);
      return Errorf(Kind::Transport, e, "problem reading socket payload: {}", W{e});
    }
  }
  r.Payload.Header.Length = r.Header.Length;
  return r;
}

Result<Reply> Client::sendRecvData(const core::Context& ctx, uint16_t command,
                                   std::span<const uint8_t> payload) {
  if (Err e = ctx.Err()) return e;
  auto msg = sendMsgBuild(command, payload);
  if (!msg)
    return Errorf(Kind::Inherit, msg.err(), "error preparing to send message: {}", W{msg.err()});

  std::unique_lock lk(mu_);
  Err sendErr;
  if (!conn_) {
    sendErr = Errorf(Kind::Transport,
                     platform::netx::NewNetError(platform::netx::NetFault::Closed, "no connection"),
                     "problem writing to socket: {}", "no connection");
  } else {
    sendErr = sendData(ctx, *msg);
  }
  if (sendErr) {
    lk.unlock();
    if (Err d = Disconnect())
      return Errorf(Kind::Transport, sendErr, "error disconnecting after send error {}: {}",
                    W{sendErr}, W{d});
    return Errorf(Kind::Transport, sendErr, "error sending data resulting in forced disconnect: {}",
                  W{sendErr});
  }
  auto r = recvData(ctx);
  lk.unlock();
  if (!r) {
    Err recvErr = r.err();
    if (Err d = Disconnect())
      return afterSend(Errorf(Kind::Transport, recvErr,
                              "error disconnecting after recvError {}: {}", W{recvErr}, W{d}));
    return afterSend(Errorf(Kind::Transport, recvErr,
                            "error receiving data resulting in forced disconnect: {}", W{recvErr}));
  }
  return r;
}

Result<Reply> Client::sendConnected(const core::Context& ctx, const CIPItem& data) {
  std::vector<CIPItem> items;
  items.push_back(CIPItem::NewConnectedAddress(otConnectionID_));
  items.push_back(data);
  auto payload = serializeItems(items);
  if (!payload) return payload.err();
  return sendRecvData(ctx, kCmdSendUnitData, *payload);
}

}  // namespace kel::platform::cip
