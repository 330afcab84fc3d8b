// Tag reads: Read Tag with its fragmented follow-up, and the decoding of the reply by the
// type the controller reports.
#include "internal/platform/cip/read.hpp"

#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/types.hpp"

namespace kel::platform::cip {

namespace {

// The bytes of the STRING at src (handle already read): LEN checked, then the text.
Result<Value> stringAfterHandle(CIPItem& src, std::string_view tag, bool asText) {
  uint32_t len = 0;
  if (Err e = src.ReadLE(len))
    return Errorf(Kind::Malformed, e, "couldn't unpack struct header. {}", W{e});
  cipStringHeader h;
  h.Length = len;
  auto n = h.dataLen(static_cast<int64_t>(src.Remaining()));
  if (!n)
    return Errorf(Kind::Malformed, n.err(), "problem reading tag {}: {}", Name{tag}, W{n.err()});
  std::string s(*n, '\0');
  if (Err e = src.ReadFull(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())))
    return Errorf(Kind::Malformed, e, "couldn't unpack struct data. {}", W{e});
  if (!asText) return Value(ByteString(s.begin(), s.end()));
  return Value(std::move(s));
}

}  // namespace

void putServiceReq(CIPItem& it, uint16_t seq, uint8_t service, uint8_t pathWords) {
  std::vector<uint8_t> b;
  PutLE(b, seq);
  b.push_back(service);
  b.push_back(pathWords);
  it.Write(b);
}

Err cipStringHeader::Read(CIPItem& src) {
  if (Err e = src.ReadLE(Unknown)) return e;
  return src.ReadLE(Length);
}

Result<uint32_t> cipStringHeader::dataLen(int64_t available) const {
  if (available >= 0 && available >= static_cast<int64_t>(Length)) return Length;
  return Errorf(Kind::Malformed, {}, "string length {} exceeds the {} bytes available", Length,
                available);
}

Result<std::pair<std::vector<uint8_t>, uint8_t>> Client::sendFragReadRequest(
    const core::Context& ctx, const tagIOI& ioi, uint16_t count, uint32_t offset) {
  CIPItem data = CIPItem::NewConnectedData();
  putServiceReq(data, static_cast<uint16_t>(NextConnectedSequence()), 0x52,
                static_cast<uint8_t>(ioi.Buffer.size() / 2));
  if (Err e = data.Serialize(ioi.Buffer, count, offset))
    return Errorf(Kind::Local, e, "problem serializing FragRead path: {}", W{e});
  auto r = sendConnected(ctx, data);
  if (!r) return Errorf(Kind::Inherit, r.err(), "transport: {}", W{r.err()});
  if (Err e = readResultHeader(r->Payload))
    return Errorf(Kind::Malformed, e, "FragRead result header: {}", W{e});
  auto items = readItems(r->Payload);
  if (!items) return Errorf(Kind::Inherit, items.err(), "FragRead items: {}", W{items.err()});
  if (items->size() != 2)
    return Errorf(Kind::Malformed, {}, "FragRead expected 2 items, got {}", items->size());
  CIPItem& it = (*items)[1];
  uint8_t hdr[8];
  if (Err e = it.ReadFull(hdr))
    return Errorf(Kind::Malformed, e, "FragRead inner header: {}", W{e});
  auto rest = it.Rest();
  return std::make_pair(std::vector<uint8_t>(rest.begin(), rest.end()), hdr[4]);
}

Result<std::vector<uint8_t>> Client::readFragmented(const core::Context& ctx, const tagIOI& ioi,
                                                    uint16_t count,
                                                    std::span<const uint8_t> first) {
  std::vector<uint8_t> buf(first.begin(), first.end());
  // Every element is at most 8 bytes (a STRING is read whole, never in fragments).
  const size_t most = static_cast<size_t>(count) * 8;
  for (;;) {
    const uint32_t offset = static_cast<uint32_t>(buf.size());
    auto got = sendFragReadRequest(ctx, ioi, count, offset);
    if (!got) return got.err();
    if (got->first.empty() && got->second == 0x06)
      return Errorf(Kind::Malformed, {}, "FragRead at offset {} made no progress", offset);
    buf.insert(buf.end(), got->first.begin(), got->first.end());
    if (buf.size() > most)
      return Errorf(Kind::Malformed, {}, "FragRead at offset {}: more data than {} elements hold",
                    offset, count);
    if (got->second == 0) return buf;
    if (got->second != 0x06)
      return Errorf(Kind::Refused, {}, "FragRead at offset {} returned status {}", offset,
                    CIPStatus{got->second});
  }
}

Result<Value> Client::ReadSingleWithContext(const core::Context& ctx, std::string_view tag,
                                            CIPType type, uint16_t count) {
  if (Err e = checkConnection())
    return Errorf(Kind::Inherit, e, "could not start single read: {}", W{e});
  auto ioiR = newIOI(tag, type.code);
  if (!ioiR) return ioiR.err();
  const tagIOI& ioi = **ioiR;
  CIPItem data = CIPItem::NewConnectedData();
  putServiceReq(data, static_cast<uint16_t>(NextConnectedSequence()), 0x4C,
                static_cast<uint8_t>(ioi.Buffer.size() / 2));
  if (Err e = data.Serialize(ioi.Buffer, count))
    return Errorf(Kind::Local, e, "problem serializing ioi: {}", W{e});
  auto r = sendConnected(ctx, data);
  if (!r) return r.err();
  if (Err e = readResultHeader(r->Payload))
    opts_.Logger->Warn("Problem reading read result header", {{"error", e}});
  auto items = readItems(r->Payload);
  if (!items) {
    opts_.Logger->Warn("Problem reading items", {{"error", items.err()}});
    return items.err();
  }
  if (items->size() != 2)
    return Errorf(Kind::Malformed, {}, "wrong Number of Items. Expected 2 but got {}",
                  items->size());
  CIPItem& it = (*items)[1];
  uint8_t hdr[8];
  if (Err e = it.ReadFull(hdr)) {
    // A refusal may carry no type field: its status still says what happened.
    if (it.Data.size() >= 5 && it.Data[4] != 0 && it.Data[4] != 0x06)
      return Errorf(Kind::Refused, {}, "read of {} returned status {}", Name{tag},
                    CIPStatus{it.Data[4]});
    return Errorf(Kind::Malformed, e, "problem reading item 2's header. {}", W{e});
  }
  const uint8_t status = hdr[4];
  const CIPType got{hdr[6]};
  if (status == 0x06) {
    if (got.code == kTypeStruct)
      return Errorf(Kind::Local, {},
                    "partial transfer read of {}: structured tag types are not yet supported in "
                    "fragmented reads",
                    Name{tag});
    auto all = readFragmented(ctx, ioi, count, it.Rest());
    if (!all)
      return Errorf(Kind::Inherit, all.err(), "partial transfer read of {}: {}", Name{tag},
                    W{all.err()});
    it.Data = std::move(*all);
    it.Pos = 0;
  } else if (status != 0) {
    return Errorf(Kind::Refused, {}, "read of {} returned status {}", Name{tag}, CIPStatus{status});
  }

  return decodeReadData(it, tag, type, got, count, ioi);
}

Result<Value> decodeReadData(CIPItem& it, std::string_view tag, CIPType type, CIPType got,
                             uint16_t count, const tagIOI& ioi) {
  if (got.code == kTypeStruct) {
    uint16_t handle = 0;
    if (Err e = it.ReadLE(handle))
      return Errorf(Kind::Malformed, e, "couldn't unpack struct header. {}", W{e});
    if (type.code == kTypeString) {
      if (count == 1) return stringAfterHandle(it, tag, false);
      // Many STRINGs at the 88-byte stride; the 2 bytes before each are the handle or
      // the previous element's pad.
      it.Pos -= 2;
      ValueList out;
      for (uint16_t i = 0; i < count; ++i) {
        cipStringHeader h;
        if (Err e = h.Read(it))
          return Errorf(Kind::Malformed, e, "couldn't unpack struct header. {}", W{e});
        auto n = h.dataLen(kStringChars);
        if (!n)
          return Errorf(Kind::Malformed, n.err(), "problem reading tag {}: {}", Name{tag},
                        W{n.err()});
        ByteString chars(kStringChars);
        if (Err e = it.ReadFull(chars))
          return Errorf(Kind::Malformed, e, "couldn't unpack struct data. {}", W{e});
        chars.resize(*n);
        out.emplace_back(std::move(chars));
      }
      return Value(std::move(out));
    }
    if (type.code != kTypeStruct && type.code != kTypeUnknown && handle == kStringHandle)
      return stringAfterHandle(it, tag, true);  // a STRING asked for as a number reads as its text
    auto rest = it.Rest();
    return Value(ByteString(rest.begin(), rest.end()));
  }
  if (count != 1) {
    ValueList out;
    out.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      auto v = readValue(got, it);
      if (!v)
        return Errorf(Kind::Inherit, v.err(), "problem reading element {} of {}: {}", i, Name{tag},
                      W{v.err()});
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (type.code == kTypeBOOL && got.code != kTypeBOOL && ioi.BitAccess) {
    auto v = readValue(got, it);
    if (!v)
      return Errorf(Kind::Inherit, v.err(), "problem reading bool tag {}: {}", Name{tag},
                    W{v.err()});
    auto b = getBit(got, *v, ioi.BitPosition);
    if (!b) return b.err();
    return Value(*b);
  }
  auto v = readValue(got, it);
  if (!v)
    return Errorf(Kind::Inherit, v.err(), "problem reading tag {}: {}", Name{tag}, W{v.err()});
  return v;
}

// --- Typed reads into a caller's variable ---

namespace {

template <class T>
Result<T> fromValue(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    const auto* b = v.Get<ByteString>();
    if (!b) {
      if (const auto* s = v.Get<std::string>()) return *s;
      return Errorf(Kind::Malformed, {}, "couldn't convert to byte slice");
    }
    return std::string(b->begin(), b->end());
  } else {
    const T* p = v.Get<T>();
    if (!p) return Errorf(Kind::Malformed, {}, "couldn't convert to correct type");
    return *p;
  }
}

}  // namespace

template <class T>
Result<T> Client::read(const core::Context& ctx, std::string_view tag) {
  const CIPType code = VarToCIPType(Value(T{})).first;
  auto v = ReadSingleWithContext(ctx, tag, code, 1);
  if (!v) return v.err();
  return fromValue<T>(*v);
}

template <class T>
Result<std::vector<T>> Client::readArray(const core::Context& ctx, std::string_view tag,
                                         size_t count) {
  if (count == 0 || count > 65535)
    return Errorf(Kind::Local, {}, "list of {} elements: a read takes 1 to 65535", count);
  const CIPType code = VarToCIPType(Value(T{})).first;
  auto v = ReadSingleWithContext(ctx, tag, code, static_cast<uint16_t>(count));
  if (!v) return v.err();
  std::vector<T> out;
  if (count == 1 && !v->Is<ValueList>()) {
    auto one = fromValue<T>(*v);
    if (!one) return one.err();
    out.push_back(std::move(*one));
    return out;
  }
  const auto* l = v->Get<ValueList>();
  if (!l) return Errorf(Kind::Malformed, {}, "couldn't cast array");
  for (const auto& e : *l) {
    auto one = fromValue<T>(e);
    if (!one) return one.err();
    out.push_back(std::move(*one));
  }
  return out;
}

template <class T>
Err Client::ReadWithContext(const core::Context& ctx, std::string_view tag, T& out) {
  if (Err e = checkConnection()) return Errorf(Kind::Inherit, e, "could not start read: {}", W{e});
  auto v = read<T>(ctx, tag);
  if (!v) return v.err();
  out = std::move(*v);
  return {};
}

template <class T>
Err Client::ReadWithContext(const core::Context& ctx, std::string_view tag, std::vector<T>& out) {
  if (Err e = checkConnection()) return Errorf(Kind::Inherit, e, "could not start read: {}", W{e});
  if constexpr (std::is_same_v<T, bool>) {
    if (out.size() % 32 != 0)
      return Errorf(Kind::Local, {}, "slice length must be a multiple of 32 for []bool, got {}",
                    out.size());
    auto words = readArray<uint32_t>(ctx, tag, out.size() / 32);
    if (!words) return words.err();
    if (words->size() != out.size() / 32)
      return Errorf(Kind::Malformed, {}, "got {} instead of {} elements", words->size(),
                    out.size() / 32);
    for (size_t i = 0; i < words->size(); ++i)
      for (size_t j = 0; j < 32; ++j) out[i * 32 + j] = (((*words)[i] >> j) & 1u) != 0;
    return {};
  } else {
    auto v = readArray<T>(ctx, tag, out.size());
    if (!v) return v.err();
    if (v->size() != out.size())
      return Errorf(Kind::Malformed, {}, "got {} instead of {} elements", v->size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = std::move((*v)[i]);
    return {};
  }
}

Err Client::ReadWithContext(const core::Context& ctx, std::string_view tag, Value& out) {
  if (Err e = checkConnection()) return Errorf(Kind::Inherit, e, "could not start read: {}", W{e});
  auto v = ReadSingleWithContext(ctx, tag, CIPType{kTypeStruct}, 1);
  if (!v) return v.err();
  out = std::move(*v);
  return {};
}

Err Client::ReadWithContext(const core::Context& ctx, std::string_view tag, Record& out) {
  if (Err e = checkConnection()) return Errorf(Kind::Inherit, e, "could not start read: {}", W{e});
  auto v = ReadSingleWithContext(ctx, tag, CIPType{kTypeStruct}, 1);
  if (!v) return v.err();
  const auto* b = v->Get<ByteString>();
  if (!b) return Errorf(Kind::Malformed, {}, "couldn't convert to byte slice");
  CIPItem src;
  src.Data = *b;
  if (auto n = Unpack(src, out); !n)
    return Errorf(Kind::Inherit, n.err(), "couldn't parse str data. {}", W{n.err()});
  return {};
}

Err Client::ReadWithContext(const core::Context& ctx, std::string_view tag,
                            std::vector<Record>& out) {
  if (Err e = checkConnection()) return Errorf(Kind::Inherit, e, "could not start read: {}", W{e});
  if (out.empty() || out.size() > 65535)
    return Errorf(Kind::Local, {}, "list of {} elements: a read takes 1 to 65535", out.size());
  auto v = ReadSingleWithContext(ctx, tag, CIPType{kTypeStruct}, static_cast<uint16_t>(out.size()));
  if (!v) return v.err();
  const auto* b = v->Get<ByteString>();
  if (!b) return Errorf(Kind::Malformed, {}, "couldn't convert to bytes");
  CIPItem src;
  src.Data = *b;
  if (auto n = Unpack(src, out); !n)
    return Errorf(Kind::Inherit, n.err(), "couldn't parse str data element {}", W{n.err()});
  return {};
}

#define KEL_CIP_READ(T)                                                                \
  template Err Client::ReadWithContext<T>(const core::Context&, std::string_view, T&); \
  template Err Client::ReadWithContext<T>(const core::Context&, std::string_view, std::vector<T>&);
KEL_CIP_READ(bool)
KEL_CIP_READ(int8_t)
KEL_CIP_READ(int16_t)
KEL_CIP_READ(int32_t)
KEL_CIP_READ(int64_t)
KEL_CIP_READ(uint8_t)
KEL_CIP_READ(uint16_t)
KEL_CIP_READ(uint32_t)
KEL_CIP_READ(uint64_t)
KEL_CIP_READ(float)
KEL_CIP_READ(double)
KEL_CIP_READ(std::string)
#undef KEL_CIP_READ

}  // namespace kel::platform::cip
