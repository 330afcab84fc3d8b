// Tag writes: one Write Tag service with the value's type code and element count.
#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/read.hpp"

namespace kel::platform::cip {

namespace {

// A STRING holds 82 characters; a longer text would be cut by the controller.
Err checkTexts(const Value& v) {
  auto check = [](const std::string& s) -> Err {
    if (s.size() > kStringChars)
      return Errorf(Kind::Local, {},
                    "text of {} bytes is longer than the 82 characters of a STRING", s.size());
    return {};
  };
  if (const auto* s = v.Get<std::string>()) return check(*s);
  if (const auto* l = v.Get<ValueList>())
    for (const auto& e : *l)
      if (const auto* s = e.Get<std::string>())
        if (Err err = check(*s)) return err;
  return {};
}

}  // namespace

Err Client::WriteWithContext(const core::Context& ctx, std::string_view tag, const Value& value) {
  if (Err e = checkConnection()) return Errorf(Kind::Inherit, e, "could not start write: {}", W{e});
  return writeSingle(ctx, tag, value);
}

Err Client::WriteWithContext(const core::Context& ctx, std::string_view tag, const Record& record) {
  if (Err e = checkConnection()) return Errorf(Kind::Inherit, e, "could not start write: {}", W{e});
  return writeUdt(ctx, tag, record);
}

Err Client::writeUdt(const core::Context& ctx, std::string_view tag, const Record& record) {
  auto ioiR = newIOI(tag, kTypeStruct);
  if (!ioiR) return Errorf(Kind::Inherit, ioiR.err(), "problem generating IOI. {}", W{ioiR.err()});
  const tagIOI& ioi = **ioiR;
  const uint16_t seq = static_cast<uint16_t>(NextConnectedSequence());
  if (!record.type)
    return Errorf(Kind::Local, {}, "problem encoding type. {}", "record without a type");
  auto enc = TypeEncode(*record.type);
  if (!enc) return Errorf(Kind::Inherit, enc.err(), "problem encoding type. {}", W{enc.err()});
  std::vector<uint8_t> packed;
  if (auto n = Pack(packed, record); !n)
    return Errorf(Kind::Inherit, n.err(), "problem packing data. {}", W{n.err()});
  CIPItem data = CIPItem::NewConnectedData();
  putServiceReq(data, seq, 0x4D, static_cast<uint8_t>(ioi.Buffer.size() / 2));
  data.Write(ioi.Buffer);
  std::vector<uint8_t> b{0xA0, 0x02};
  PutLE(b, enc->second);
  PutLE(b, uint16_t{1});
  data.Write(b);
  data.Write(packed);
  auto r = sendConnected(ctx, data);
  if (!r) return r.err();
  return checkWriteReply(r->Header, r->Payload, opts_.Logger.get());
}

Err Client::writeSingle(const core::Context& ctx, std::string_view tag, const Value& value) {
  if (Err e = checkTexts(value)) return e;
  const auto [type, n] = VarToCIPType(value);
  if (type.code == kTypeStruct || type.code == kTypeUnknown)
    return Errorf(Kind::Local, {}, "problem serializing value. {}",
                  fmt::format("cannot write a value of type {}", TypeName(value)));
  auto ioiR = newIOI(tag, type.code);
  if (!ioiR) return Errorf(Kind::Inherit, ioiR.err(), "problem generating IOI. {}", W{ioiR.err()});
  const tagIOI& ioi = **ioiR;
  uint16_t count = 1;
  if (const auto* l = value.Get<ValueList>()) count = static_cast<uint16_t>(l->size());
  if (const auto* b = value.Get<ByteString>()) count = static_cast<uint16_t>(b->size());
  CIPItem data = CIPItem::NewConnectedData();
  putServiceReq(data, static_cast<uint16_t>(NextConnectedSequence()), 0x4D,
                static_cast<uint8_t>(ioi.Buffer.size() / 2));
  data.Write(ioi.Buffer);
  data.Write(msgCIPWriteIOIFooter{type.code, count}.Bytes());
  if (Err e = data.Serialize(value))
    return Errorf(Kind::Local, e, "problem serializing value. {}", W{e});
  auto r = sendConnected(ctx, data);
  if (!r) return r.err();
  return checkWriteReply(r->Header, r->Payload, opts_.Logger.get());
}

Err checkWriteReply(const eipHeader& h, CIPItem& payload, LoggerInterface* log) {
  if (h.Status != 0)
    return Errorf(Kind::Refused, {}, "got non-success status {} when writing", h.Status);
  if (Err e = readResultHeader(payload); e && log)
    log->Warn("Problem reading read result header", {{"error", e}});
  auto items = readItems(payload);
  if (!items)
    return Errorf(Kind::Inherit, items.err(), "problem reading items from write, {}",
                  W{items.err()});
  if (items->size() < 2)
    return Errorf(Kind::Malformed, {}, "reply has {} items, expected 2", items->size());
  CIPItem& it = (*items)[1];
  uint8_t head[6];
  if (Err e = it.ReadFull(head))
    return Errorf(Kind::Malformed, e, "problem deserializing write response header, {}", W{e});
  const uint8_t status = head[4], ext = head[5];
  if (status == 0) return {};
  uint16_t extended = 0;
  if (ext == 1) {
    if (Err e = it.ReadLE(extended))
      return Errorf(Kind::Refused, e,
                    "got status {}:{}:{} instead of 0 in write response.  Problem getting "
                    "extended status {}",
                    status, 1, 0, W{e});
  }
  return Errorf(Kind::Refused, {}, "got status {}:{}:{} instead of 0 in write response", status,
                ext, extended);
}

}  // namespace kel::platform::cip
