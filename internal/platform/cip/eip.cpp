// Encapsulation header, CPF items and their readers and writers.
#include "internal/platform/cip/eip.hpp"

#include <algorithm>

#include "internal/platform/netx/netx.hpp"

namespace kel::platform::cip {

namespace {

template <class T>
T getLE(std::span<const uint8_t> b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

void put84(std::vector<uint8_t>& out, const std::string& s) {
  const size_t n = std::min<size_t>(s.size(), 84);
  out.insert(out.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
  out.insert(out.end(), 84 - n, 0);
}

}  // namespace

void eipHeader::Encode(std::vector<uint8_t>& out) const {
  PutLE(out, Command);
  PutLE(out, Length);
  PutLE(out, SessionHandle);
  PutLE(out, Status);
  PutLE(out, Context);
  PutLE(out, Options);
}

eipHeader eipHeader::Decode(std::span<const uint8_t> b) {
  eipHeader h;
  h.Command = getLE<uint16_t>(b, 0);
  h.Length = getLE<uint16_t>(b, 2);
  h.SessionHandle = getLE<uint32_t>(b, 4);
  h.Status = getLE<uint32_t>(b, 8);
  h.Context = getLE<uint64_t>(b, 12);
  h.Options = getLE<uint32_t>(b, 20);
  return h;
}

std::string FormatHeader(const cipItemHeader& h) {
  return fmt::format("{{ID:{} Length:{}}}", h.ID, h.Length);
}

Err ErrItemOutOfData() { return Fail(Kind::Malformed, "item out of data", "item out of data"); }

CIPItem CIPItem::NewConnectedAddress(uint32_t connID) {
  CIPItem it(kItemConnectedAddress);
  std::vector<uint8_t> b;
  PutLE(b, connID);
  it.Write(b);
  return it;
}

Result<size_t> CIPItem::Read(std::span<uint8_t> buf) {
  if (Pos >= Data.size()) return platform::netx::ErrEndOfStream();
  const size_t n = std::min(buf.size(), Data.size() - Pos);
  std::memcpy(buf.data(), Data.data() + Pos, n);
  Pos += n;
  return n;
}

Err CIPItem::ReadFull(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  const size_t left = Remaining();
  if (left == 0) return platform::netx::ErrEndOfStream();
  if (left < buf.size()) {
    Pos = Data.size();
    return platform::netx::ErrUnexpectedEndOfStream();
  }
  std::memcpy(buf.data(), Data.data() + Pos, buf.size());
  Pos += buf.size();
  return {};
}

size_t CIPItem::Write(std::span<const uint8_t> b) {
  Data.insert(Data.end(), b.begin(), b.end());
  setLength();
  return b.size();
}

Result<uint8_t> CIPItem::Byte() {
  if (Remaining() < 1) return ErrItemOutOfData();
  return Data[Pos++];
}

Result<uint16_t> CIPItem::Uint16() {
  if (Remaining() < 2) return ErrItemOutOfData();
  uint16_t v = getLE<uint16_t>(Data, Pos);
  Pos += 2;
  return v;
}

Result<int16_t> CIPItem::Int16() {
  if (Remaining() < 2) return ErrItemOutOfData();
  int16_t v = getLE<int16_t>(Data, Pos);
  Pos += 2;
  return v;
}

Err CIPItem::serializeOne(const std::string& s) {
  std::vector<uint8_t> b;
  PutLE(b, static_cast<uint32_t>(s.size()));
  put84(b, s);
  Write(b);
  return {};
}

Err CIPItem::serializeOne(const std::vector<std::string>& l) {
  std::vector<uint8_t> b;
  for (const auto& s : l) {
    PutLE(b, static_cast<uint32_t>(std::min<size_t>(s.size(), 84)));
    put84(b, s);
  }
  Write(b);
  return {};
}

Err CIPItem::serializeOne(const Serializable& s) {
  Write(s.Bytes());
  return {};
}

Err CIPItem::serializeOne(const std::vector<uint8_t>& b) {
  Write(b);
  return {};
}

Err CIPItem::serializeOne(const Value& v) {
  return std::visit(
      [&](const auto& x) -> Err {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Errorf(Kind::Local, {}, "problem writing default item: {}",
                        "value has no fixed form");
        } else if constexpr (std::is_same_v<T, bool>) {
          return serializeOne(static_cast<uint8_t>(x ? 1 : 0));
        } else if constexpr (std::is_same_v<T, Raw86>) {
          Write(x);
          return {};
        } else if constexpr (std::is_same_v<T, ValueList>) {
          // A list of texts is one form; any other list goes element after element.
          if (!x.empty() && std::all_of(x.begin(), x.end(), [](const Value& e) {
                return std::holds_alternative<std::string>(e.v);
              })) {
            std::vector<std::string> l;
            for (const auto& e : x) l.push_back(std::get<std::string>(e.v));
            return serializeOne(l);
          }
          for (const auto& e : x)
            if (Err err = serializeOne(e)) return err;
          return {};
        } else {
          return serializeOne(x);
        }
      },
      v.v);
}

Result<std::vector<uint8_t>> CIPItem::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(4 + Data.size());
  PutLE(out, Header.ID);
  PutLE(out, static_cast<uint16_t>(Data.size()));
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

Result<std::vector<uint8_t>> serializeItems(const std::vector<CIPItem>& items) {
  std::vector<uint8_t> out;
  size_t n = 8;
  for (const auto& it : items) n += 4 + it.Data.size();
  out.reserve(n);
  PutLE(out, uint32_t{0});
  PutLE(out, uint16_t{0});
  PutLE(out, static_cast<uint16_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    auto b = items[i].Bytes();
    if (!b) return Errorf(Kind::Inherit, b.err(), "problem byte-ing item {}: {}", i, W{b.err()});
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

Result<std::vector<CIPItem>> readItems(CIPItem& src) {
  uint16_t count = 0;
  if (Err e = src.ReadLE(count))
    return Errorf(Kind::Malformed, e, "couldn't read item count. {}", W{e});
  std::vector<CIPItem> items;
  for (uint16_t i = 0; i < count; ++i) {
    CIPItem it;
    uint8_t h[4];
    if (Err e = src.ReadFull(h))
      return Errorf(Kind::Malformed, e, "couldn't read item {} header. {}", i, W{e});
    std::memcpy(&it.Header.ID, h, 2);
    std::memcpy(&it.Header.Length, h + 2, 2);
    it.Data.resize(it.Header.Length);
    if (Err e = src.ReadFull(it.Data))
      return Errorf(Kind::Malformed, e, "couldn't read item {} (hdr: {}) data. {}", i,
                    FormatHeader(it.Header), W{e});
    items.push_back(std::move(it));
  }
  return items;
}

Err readResultHeader(CIPItem& src) {
  uint8_t b[6];
  return src.ReadFull(b);
}

}  // namespace kel::platform::cip
