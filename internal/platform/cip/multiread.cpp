// Multi-tag reads: as many Read Tag services per Multiple Service Packet as the
// connection size allows, one value per tag in the order asked.
#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/read.hpp"

#include <optional>

#include "internal/core/gofmt.hpp"

namespace kel::platform::cip {

namespace {

// The %v text of a sample value.
std::string sampleText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "<nil>";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, float>)
          return core::FormatFloatV(x, 32);
        else if constexpr (std::is_same_v<T, double>)
          return core::FormatFloatV(x, 64);
        else if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_integral_v<T>)
          return std::to_string(x);
        else
          return "[...]";
      },
      v.v);
}

bool atomicSample(const Value& v) {
  const size_t i = v.v.index();
  return i >= 1 && i <= 11;
}

// Reply bytes around the embedded replies: sequence count, service, pad, status and
// the reply count; then per tag its offset and the head of its embedded reply
// (service, reserved, status, type).
constexpr size_t kMultiReplyHead = 2 + 1 + 1 + 2 + 2;
constexpr size_t kEmbeddedReplyHead = 2 + 1 + 1 + 2 + 2;

// What one tag's embedded reply adds to the packet's reply, from the type and count
// asked; none when the controller's answer cannot be sized in advance (a structure
// of unknown layout, an unknown type).
std::optional<size_t> expectedReplyBytes(const tagDesc& t, bool bitAccess) {
  const size_t n = static_cast<size_t>(t.Elements);
  if (t.TagType.code == kTypeString)  // STRING structures: handle, then 88 bytes each
    return kEmbeddedReplyHead + 2 + n * (4 + kStringChars + 2);
  // A bit is answered with the whole integer it sits in, at most 64 bits wide.
  if (bitAccess && t.TagType.code == kTypeBOOL) return kEmbeddedReplyHead + 8;
  if (t.TagType.code == kTypeStruct || t.TagType.Size() == 0) return std::nullopt;
  return kEmbeddedReplyHead + n * static_cast<size_t>(t.TagType.Size());
}

}  // namespace

// A kept list's built requests: every tag's description and path, and the packets in
// the order they go out. A path that could not be built ends the packets; its error
// comes back after they are sent, as when each packet was counted just before it went.
struct listPlan {
  pathState state;
  std::vector<tagDesc> descs;
  std::vector<std::shared_ptr<const tagIOI>> paths;
  struct Packet {
    size_t at = 0, n = 0;
    // Empty when the services overflow the connection: readList then splits them.
    std::vector<uint8_t> body;
  };
  std::vector<Packet> packets;
  Err err;
};

namespace {

// The request of one packet after its sequence count: the Multiple Service Packet
// service and path, the count, the offsets and the Read Tag services; false, with at
// the tag where they overflow the connection, when they do not fit.
bool packListBody(std::span<const tagDesc> tags,
                  std::span<const std::shared_ptr<const tagIOI>> paths, size_t connectionSize,
                  std::vector<uint8_t>& body, size_t& at) {
  const uint16_t n = static_cast<uint16_t>(tags.size());
  std::vector<uint8_t> services;
  std::vector<uint16_t> offsets;
  offsets.reserve(tags.size());
  for (size_t l = 0; l < tags.size(); ++l) {
    offsets.push_back(static_cast<uint16_t>(services.size() + 2 * n + 2));
    services.push_back(0x4C);
    services.push_back(static_cast<uint8_t>(paths[l]->Buffer.size() / 2));
    services.insert(services.end(), paths[l]->Buffer.begin(), paths[l]->Buffer.end());
    PutLE(services, static_cast<uint16_t>(tags[l].Elements));
    if (services.size() + 6 > connectionSize) {
      at = l;
      return false;
    }
  }
  body.clear();
  body.reserve(6 + 2 + 2 * offsets.size() + services.size());
  body.insert(body.end(), {0x0A, 0x02, 0x20, 0x02, 0x24, 0x01});
  PutLE(body, n);
  for (uint16_t o : offsets) PutLE(body, o);
  body.insert(body.end(), services.begin(), services.end());
  return true;
}

}  // namespace

ListRead::ListRead(std::vector<std::string> tags, std::vector<Value> samples,
                   std::vector<int> counts)
    : tags_(std::move(tags)), samples_(std::move(samples)), counts_(std::move(counts)) {}
ListRead::~ListRead() = default;
ListRead::ListRead(ListRead&&) noexcept = default;
ListRead& ListRead::operator=(ListRead&&) noexcept = default;

pathState Client::pathsNow() {
  pathState s;
  s.client = id_;
  s.listings = listings_;
  s.firmware = knownFirmware_;
  s.connectionSize = opts_.ConnectionSize;
  std::lock_guard lk(mu_);
  s.generation = generation_;
  return s;
}

Result<std::vector<Value>> Client::ReadListWithContext(const core::Context& ctx,
                                                       const std::vector<std::string>& tags,
                                                       const std::vector<Value>& samples,
                                                       const std::vector<int>& counts) {
  ListRead list(tags, samples, counts);
  return ReadListWithContext(ctx, list);
}

Result<std::unique_ptr<listPlan>> Client::planList(const ListRead& list) {
  const auto& tags = list.tags_;
  const auto& samples = list.samples_;
  const auto& counts = list.counts_;
  if (samples.size() < tags.size() || counts.size() < tags.size())
    return Errorf(Kind::Local, {}, "multi read of {} tags has {} samples and {} counts",
                  tags.size(), samples.size(), counts.size());
  auto plan = std::make_unique<listPlan>();
  auto& descs = plan->descs;
  descs.reserve(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    if (counts[i] < 1 || counts[i] > 65535)
      return Errorf(Kind::Local, {}, "tag {}: element count {} is outside 1 to 65535",
                    Name{tags[i]}, counts[i]);
    descs.push_back({tags[i], VarToCIPType(samples[i]).first, counts[i], samples[i]});
  }
  plan->paths.reserve(descs.size());
  std::vector<std::shared_ptr<const tagIOI>> paths;
  size_t at = 0;
  while (at < descs.size()) {
    auto n = countIOIsThatFit(std::span(descs).subspan(at), paths);
    if (!n) {
      plan->err = n.err();
      break;
    }
    listPlan::Packet p;
    p.at = at;
    p.n = *n;
    size_t overflow = 0;
    if (!packListBody(std::span(descs).subspan(at, *n), std::span(paths).first(*n),
                      opts_.ConnectionSize, p.body, overflow))
      p.body.clear();
    plan->paths.insert(plan->paths.end(), paths.begin(),
                       paths.begin() + static_cast<ptrdiff_t>(*n));
    plan->packets.push_back(std::move(p));
    at += *n;
  }
  // The paths read the firmware the first count probed, so the state is taken after.
  plan->state = pathsNow();
  return plan;
}

Result<std::vector<Value>> Client::ReadListWithContext(const core::Context& ctx, ListRead& list) {
  if (Err e = checkConnection())
    return Errorf(Kind::Inherit, e, "could not start list read: {}", W{e});
  if (!list.plan_ || list.plan_->state != pathsNow()) {
    list.plan_.reset();
    auto plan = planList(list);
    if (!plan) return plan.err();
    list.plan_ = std::move(*plan);
  }
  const listPlan& plan = *list.plan_;
  std::vector<Value> out;
  out.reserve(list.tags_.size());
  size_t messages = 0;
  for (const auto& p : plan.packets) {
    opts_.Logger->Debug("Packed Efficiency", {{"tags", p.n}, {"bytes", opts_.ConnectionSize}});
    const auto tags = std::span(plan.descs).subspan(p.at, p.n);
    const auto paths = std::span(plan.paths).subspan(p.at, p.n);
    auto vs = p.body.empty() ? readList(ctx, tags, paths, 0) : sendList(ctx, p.body, tags, paths);
    if (!vs) return vs.err();
    for (auto& v : *vs) out.push_back(std::move(v));
    ++messages;
  }
  if (plan.err) return plan.err;
  opts_.Logger->Debug("Multi Read", {{"messages", messages}, {"tags", list.tags_.size()}});
  return out;
}

Result<size_t> Client::countIOIsThatFit(std::span<const tagDesc> tags,
                                        std::vector<std::shared_ptr<const tagIOI>>& paths) {
  // B: request bytes of the services so far; S: their data as the types size it; R:
  // the whole reply as expected, counted for tags whose reply can be sized, so that a
  // controller on a standard connection is never asked for a reply it cannot send.
  size_t B = 0, S = 0, R = kMultiReplyHead, r = 1;
  paths.clear();
  for (size_t i = 0; i < tags.size(); ++i) {
    auto ioi = newIOI(tags[i].TagName, tags[i].TagType.code);
    if (!ioi) return ioi.err();
    paths.push_back(*ioi);
    const size_t path = (*ioi)->Buffer.size();
    // With this tag the packet carries i + 1 offsets.
    if (B + 10 + 2 * (i + 1) + 2 + path + 2 >= opts_.ConnectionSize) break;
    S += static_cast<size_t>(tags[i].TagType.Size()) * static_cast<size_t>(tags[i].Elements);
    if (S >= opts_.ConnectionSize) break;
    if (auto reply = expectedReplyBytes(tags[i], (*ioi)->BitAccess)) {
      R += *reply;
      if (R > opts_.ConnectionSize) break;
    }
    B += 2 + path + 2;
    r = i + 1;
  }
  return r;
}

Result<std::vector<Value>> Client::readList(const core::Context& ctx, std::span<const tagDesc> tags,
                                            std::span<const std::shared_ptr<const tagIOI>> paths,
                                            int depth) {
  std::vector<uint8_t> body;
  size_t l = 0;
  if (!packListBody(tags, paths, opts_.ConnectionSize, body, l)) {
    if (l == 0)
      return Errorf(Kind::Local, {}, "tag {} does not fit into a request of {} bytes",
                    Name{tags[0].TagName}, opts_.ConnectionSize);
    auto first = readList(ctx, tags.subspan(0, l), paths.subspan(0, l), depth + 1);
    if (!first)
      return Errorf(Kind::Inherit, first.err(), "problem reading first part of tags: {}",
                    W{first.err()});
    auto second = readList(ctx, tags.subspan(l), paths.subspan(l), depth + 1);
    if (!second)
      return Errorf(Kind::Inherit, second.err(), "problem reading second part of tags: {}",
                    W{second.err()});
    for (auto& v : *second) first->push_back(std::move(v));
    return first;
  }
  return sendList(ctx, body, tags, paths);
}

Result<std::vector<Value>> Client::sendList(const core::Context& ctx, std::span<const uint8_t> body,
                                            std::span<const tagDesc> tags,
                                            std::span<const std::shared_ptr<const tagIOI>> paths) {
  CIPItem data = CIPItem::NewConnectedData();
  data.Data.reserve(2 + body.size());
  PutLE(data.Data, static_cast<uint16_t>(NextConnectedSequence()));
  data.Write(body);
  auto r = sendConnected(ctx, data);
  if (!r) return r.err();
  if (r->Header.Status != 0)
    return Errorf(Kind::Refused, {}, "problem reading tags. Status {}",
                  CIPStatus{static_cast<uint8_t>(r->Header.Status)});
  if (Err e = readResultHeader(r->Payload))
    opts_.Logger->Warn("Problem reading read result header", {{"error", e}});
  auto items = readItems(r->Payload);
  if (!items)
    return Errorf(Kind::Inherit, items.err(), "problem reading items. {}", W{items.err()});
  if (items->size() != 2)
    return Errorf(Kind::Malformed, {}, "wrong Number of Items. Expected 2 but got {}",
                  items->size());
  CIPItem& it = (*items)[1];
  return decodeMultiReply(it, tags, paths);
}

Result<std::vector<Value>> decodeMultiReply(CIPItem& it, std::span<const tagDesc> tags,
                                            std::span<const std::shared_ptr<const tagIOI>> paths) {
  uint16_t seq = 0, status = 0, count = 0;
  uint8_t svc = 0, pad = 0;
  if (Err e = it.ReadLE(seq))
    return Errorf(Kind::Malformed, e, "problem reading reply header sequence count. {}", W{e});
  if (Err e = it.ReadLE(svc))
    return Errorf(Kind::Malformed, e, "problem reading reply header service code. {}", W{e});
  if (Err e = it.ReadLE(pad))
    return Errorf(Kind::Malformed, e, "problem reading reply header padding byte. {}", W{e});
  if (Err e = it.ReadLE(status))
    return Errorf(Kind::Malformed, e, "problem reading reply header status. {}", W{e});
  if (status != 0)
    return Errorf(Kind::Refused, {}, "service returned status {}",
                  CIPStatus{static_cast<uint8_t>(status)});
  if (Err e = it.ReadLE(count))
    return Errorf(Kind::Malformed, e, "problem reading reply header item count. {}", W{e});
  if (count > tags.size())
    return Errorf(Kind::Malformed, {}, "multi read reply holds {} replies for {} tags", count,
                  tags.size());
  std::vector<uint16_t> offs(count);
  for (auto& o : offs)
    if (Err e = it.ReadLE(o))
      return Errorf(Kind::Malformed, e, "problem reading offset table. {}", W{e});
  std::vector<Value> out;
  out.reserve(count);
  // Each embedded reply is read in place from its offset to the end of the data.
  const size_t size = it.Data.size();
  for (uint16_t m = 0; m < count; ++m) {
    const tagDesc& t = tags[m];
    // Only an error names the tag, so its text is made only then.
    auto desc = [&t] {
      return fmt::format("{{{} {} {} {}}}", t.TagName, t.TagType.String(), t.Elements,
                         sampleText(t.Struct));
    };
    const size_t start = static_cast<size_t>(offs[m]) + 6;
    if (start > size)
      return Errorf(Kind::Malformed, {}, "multi read reply offset {} is past its {} bytes", offs[m],
                    size);
    size_t end = size;
    if (m + 1 < count && static_cast<size_t>(offs[m + 1]) + 6 >= start &&
        static_cast<size_t>(offs[m + 1]) + 6 <= size)
      end = static_cast<size_t>(offs[m + 1]) + 6;
    CIPItem& e = it;
    e.Pos = start;
    // A refused reply ends after its status, without a type: the status is read first.
    uint8_t h[6];
    if (Err err = e.ReadFull(std::span(h, 4)))
      return Errorf(Kind::Malformed, err, "problem reading multi result header. {}", W{err});
    if ((h[0] & 0x80) == 0)
      return Errorf(Kind::Malformed, {}, "wasn't a response service. Got {}", CIPService{h[0]});
    const uint16_t st = static_cast<uint16_t>(h[2] | (h[3] << 8));
    if (st != 0)
      return Errorf(Kind::Refused, {}, "problem reading {}. Status {}", Name{desc()}, st);
    if (Err err = e.ReadFull(std::span(h + 4, 2)))
      return Errorf(Kind::Malformed, err, "problem reading multi result header. {}", W{err});
    const CIPType got{h[4]};
    const bool bit = paths[m]->BitAccess;
    if (t.Elements != 1 && t.TagType.code == kTypeString) {
      ValueList texts;
      for (int i = 0; i < t.Elements; ++i) {
        cipStringHeader sh;
        if (Err err = sh.Read(e))
          return Errorf(Kind::Malformed, err,
                        "couldn't unpack string header for tag {} element {}: {}", Name{desc()}, i,
                        W{err});
        auto len = sh.dataLen(kStringChars);
        if (!len)
          return Errorf(Kind::Malformed, len.err(), "problem reading tag {} element {}: {}",
                        Name{desc()}, i, W{len.err()});
        std::string chars(kStringChars, '\0');
        if (Err err = e.ReadFull(std::span(reinterpret_cast<uint8_t*>(chars.data()), chars.size())))
          return Errorf(Kind::Malformed, err,
                        "couldn't unpack string data for tag {} element {}: {}", Name{desc()}, i,
                        W{err});
        chars.resize(*len);
        texts.emplace_back(std::move(chars));
      }
      out.emplace_back(std::move(texts));
    } else if (t.Elements != 1) {
      ValueList vs;
      for (int i = 0; i < t.Elements; ++i) {
        auto v = readValue(got, e);
        if (!v)
          return Errorf(Kind::Inherit, v.err(), "problem reading tag {}: {}", Name{desc()},
                        W{v.err()});
        vs.push_back(std::move(*v));
      }
      out.emplace_back(std::move(vs));
    } else if (t.TagType.code == kTypeBOOL && got.code != kTypeBOOL && bit &&
               got.code != kTypeStruct) {
      auto v = readValue(got, e);
      if (!v)
        return Errorf(Kind::Inherit, v.err(), "problem reading tag {}: {}", Name{desc()},
                      W{v.err()});
      // A bit the tag's value lacks is a refusal of the list's request, so the caller may
      // read its tags one by one.
      auto b = getBit(got, *v, paths[m]->BitPosition);
      if (!b)
        return Errorf(Kind::Local, b.err(), "problem reading tag {}: {}", Name{desc()}, W{b.err()});
      out.emplace_back(*b);
    } else if (t.TagType.code == kTypeString) {
      cipStringHeader sh;
      if (Err err = sh.Read(e))
        return Errorf(Kind::Malformed, err, "couldn't unpack string struct header. {}", W{err});
      auto len = sh.dataLen(static_cast<int64_t>(e.Remaining()));
      if (!len)
        return Errorf(Kind::Malformed, len.err(), "problem reading tag {}: {}", Name{desc()},
                      W{len.err()});
      std::string s(*len, '\0');
      if (Err err = e.ReadFull(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())))
        return Errorf(Kind::Malformed, err, "couldn't unpack struct data. {}", W{err});
      out.emplace_back(std::move(s));
    } else if (got.code != kTypeStruct) {
      auto v = readValue(got, e);
      if (!v)
        return Errorf(Kind::Inherit, v.err(), "problem reading tag {}: {}", Name{desc()},
                      W{v.err()});
      out.push_back(std::move(*v));
    } else {
      uint16_t handle = 0;
      if (Err err = e.ReadLE(handle))
        return Errorf(Kind::Malformed, err, "couldn't unpack struct header. {}", W{err});
      if (handle == kStringHandle && atomicSample(t.Struct)) {
        // A STRING polled with a numeric type reads as its text, never as a number.
        uint32_t len = 0;
        if (Err err = e.ReadLE(len))
          return Errorf(Kind::Malformed, err, "couldn't unpack struct header. {}", W{err});
        cipStringHeader sh;
        sh.Length = len;
        // The embedded reply's own bytes end at end.
        const int64_t avail = static_cast<int64_t>(end) - static_cast<int64_t>(e.Pos);
        auto n2 = sh.dataLen(avail);
        if (!n2)
          return Errorf(Kind::Malformed, n2.err(), "problem reading tag {}: {}", Name{desc()},
                        W{n2.err()});
        std::string s(e.Data.begin() + static_cast<ptrdiff_t>(e.Pos),
                      e.Data.begin() + static_cast<ptrdiff_t>(e.Pos + *n2));
        out.emplace_back(std::move(s));
      } else {
        const size_t to = std::max(e.Pos, end);
        out.emplace_back(ByteString(e.Data.begin() + static_cast<ptrdiff_t>(e.Pos),
                                    e.Data.begin() + static_cast<ptrdiff_t>(to)));
      }
    }
  }
  return out;
}

}  // namespace kel::platform::cip
