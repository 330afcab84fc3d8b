// The S7 client: connection set-up and the read var and write var jobs.
#include "internal/platform/s7/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/s7/cotp.hpp"
#include "internal/platform/s7/errors.hpp"
#include "internal/platform/s7/tpkt.hpp"

namespace kel::platform::s7 {

namespace {

// Frames before the setup reply are small; a CPU's confirm and setup reply fit this.
constexpr size_t kSetupFrame = 256;

ItemSpec specOf(const Entry& e) {
  const bool bit = e.transport == kTransportBit;
  return ItemSpec{e.transport, bit ? uint16_t{1} : e.amount, e.db, e.area,
                  e.start * 8 + (bit ? e.bit : 0u)};
}

}  // namespace

Client::Client(std::string target, int rack, int slot, platform::netx::DialFunc dial)
    : target_(std::move(target)), rack_(rack), slot_(slot), dial_(std::move(dial)) {}

Client::~Client() { Close(); }

void Client::drop() {
  if (conn_) conn_->Close();
  conn_.reset();
}

Err Client::Close() {
  if (!conn_) return {};
  Err e = conn_->Close();
  conn_.reset();
  pdu_ = 0;
  return e;
}

Result<std::vector<uint8_t>> Client::readFrame() {
  Framer f(maxFrame_);
  std::vector<uint8_t> buf;
  while (!f.Ready()) {
    buf.resize(f.Want());
    const platform::netx::ReadFullResult r = platform::netx::ReadFull(*conn_, buf);
    if (r.err) {
      if (platform::netx::IsEndOfStream(r.err))
        return NewError(Fault::Closed, std::string(kErrPeerClosed), r.err);
      return r.err;
    }
    auto used = f.Feed(buf);
    if (!used) return used.err();
  }
  return std::vector<uint8_t>(f.Payload().begin(), f.Payload().end());
}

Result<std::vector<uint8_t>> Client::exchange(const core::Context& ctx,
                                              std::span<const uint8_t> pdu) {
  if (!conn_) return NewError(Fault::Closed, NullConnection(target_));
  Result<std::vector<uint8_t>> reply = [&]() -> Result<std::vector<uint8_t>> {
    platform::netx::Exchange x(*conn_, ctx, timeout_);
    if (Err e = ctx.Err()) return e;
    const std::vector<uint8_t> frame = s7::Frame(EncodeData(pdu));
    if (auto w = conn_->Write(frame); !w) return x.Fix(w.err());
    auto payload = readFrame();
    if (!payload) return x.Fix(payload.err());
    auto unit = DecodeCotp(*payload);
    if (!unit) return unit.err();
    if (unit->kind == CotpKind::DisconnectRequest)
      return NewError(Fault::Closed, std::string(kErrPeerClosed));
    if (unit->kind != CotpKind::Data || !unit->eot)
      return Err::New("ISO : unexpected COTP unit in place of a reply");
    return std::vector<uint8_t>(unit->data.begin(), unit->data.end());
  }();
  // The stream is in doubt after any of these: the next call starts anew.
  if (!reply) drop();
  return reply;
}

Err Client::checkAck(std::span<const uint8_t> reply, uint16_t ref) {
  auto h = DecodeAckHeader(reply);
  if (!h) {
    drop();
    return h.err();
  }
  if (h->pduRef != ref) {
    drop();
    return Err::Newf("CLI : reply with PDU reference {} to request {}", h->pduRef, ref);
  }
  if (h->errClass != 0 || h->errCode != 0)
    return NewError(HeaderErrorFault(h->errClass, h->errCode),
                    HeaderErrorText(h->errClass, h->errCode));
  return {};
}

Err Client::Connect(const core::Context& ctx) {
  Close();
  auto c = dial_(ctx, target_, timeout_);
  if (!c) return c.err();
  conn_ = std::move(*c);
  maxFrame_ = kSetupFrame;

  // COTP connection: a refusal is a disconnect request, an error unit, a closed stream
  // or anything but a confirm.
  Err iso = [&]() -> Err {
    platform::netx::Exchange x(*conn_, ctx, timeout_);
    const auto cr = s7::Frame(EncodeConnectRequest(1, kLocalTSAP, RemoteTSAP(rack_, slot_)));
    if (auto w = conn_->Write(cr); !w) return x.Fix(w.err());
    auto payload = readFrame();
    if (!payload) return x.Fix(payload.err());
    auto unit = DecodeCotp(*payload);
    if (!unit) return unit.err();
    if (unit->kind != CotpKind::ConnectConfirm)
      return Err::New("the CPU did not confirm the connection");
    return {};
  }();
  if (iso) {
    drop();
    return NewError(Fault::IsoConnect, std::string(kErrIsoConnect), iso);
  }

  const uint16_t ref = nextRef_++;
  SetupParams ask;
  ask.pdu = requestedPDU_;
  auto reply = exchange(ctx, EncodeSetupRequest(ref, ask));
  Err setup = reply.err();
  Result<SetupParams> got = SetupParams{};
  if (!setup) setup = checkAck(*reply, ref);
  if (!setup) {
    got = DecodeSetupReply(*reply);
    setup = got.err();
  }
  if (setup) {
    drop();
    return NewError(Fault::Negotiate, std::string(kErrNegotiate), setup);
  }
  pdu_ = got->pdu;
  maxFrame_ = std::max<size_t>(size_t{got->pdu} + kFrameOverhead, kMinFrame);
  return {};
}

Err Client::MultiRead(const core::Context& ctx, std::span<Entry> entries) {
  if (!conn_) return NewError(Fault::Closed, NullConnection(target_));
  if (entries.empty() || entries.size() > kMaxItems) return Err::New(std::string(kErrItemsCount));
  if (ReadRequestFrame(entries.size()) > static_cast<size_t>(pdu_))
    return Err::New(std::string(kErrPduSize));
  std::vector<ItemSpec> specs;
  specs.reserve(entries.size());
  for (const Entry& e : entries) specs.push_back(specOf(e));
  const uint16_t ref = nextRef_++;
  auto reply = exchange(ctx, EncodeReadRequest(ref, specs));
  if (!reply) return reply.err();
  if (Err e = checkAck(*reply, ref)) return e;
  auto items = DecodeReadReply(*reply, entries.size());
  if (!items) {
    drop();
    return items.err();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    const DataItem& d = (*items)[i];
    e.error.clear();
    e.fault = Fault::Other;
    e.data.clear();
    if (d.returnCode != kReturnSuccess) {
      e.error = std::string(ReturnCodeText(d.returnCode));
      e.fault = ReturnCodeFault(d.returnCode);
      continue;
    }
    const size_t want = specs[i].transport == kTransportBit ? 1 : specs[i].amount;
    if (d.data.size() != want) {
      e.error = fmt::format("CLI : the CPU answered {} bytes for {}", d.data.size(), want);
      continue;
    }
    e.data = d.data;
  }
  return {};
}

Err Client::MultiWrite(const core::Context& ctx, std::span<Entry> entries) {
  if (!conn_) return NewError(Fault::Closed, NullConnection(target_));
  if (entries.size() != 1) return Err::New("CLI : a write takes exactly one entry");
  Entry& e = entries[0];
  if (WriteRequestFrame(e.data.size()) > static_cast<size_t>(pdu_))
    return Err::New(std::string(kErrPduSize));
  ItemSpec spec = specOf(e);
  const bool bit = e.transport == kTransportBit;
  if (!bit) spec.amount = static_cast<uint16_t>(e.data.size());
  DataItem d{0, bit ? kDataBit : kDataByte, e.data};
  const uint16_t ref = nextRef_++;
  auto reply = exchange(ctx, EncodeWriteRequest(ref, std::span(&spec, 1), std::span(&d, 1)));
  if (!reply) return reply.err();
  if (Err err = checkAck(*reply, ref)) return err;
  auto codes = DecodeWriteReply(*reply, 1);
  if (!codes) {
    drop();
    return codes.err();
  }
  e.error = std::string(ReturnCodeText((*codes)[0]));
  e.fault = ReturnCodeFault((*codes)[0]);
  return {};
}

}  // namespace kel::platform::s7
