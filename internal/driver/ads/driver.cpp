// The ADS driver's exchanges: one request at a time under the driver lock, symbol
// handles cached per connection, item reads by sum read in batches, writes by handle,
// the symbol upload for browsing, and the mapping of failures to operator sentences.
#include <fmt/format.h>

#include "internal/core/gofmt.hpp"
#include "internal/driver/ads/ads.hpp"
#include "internal/driver/fault.hpp"
#include "internal/platform/ads/wire.hpp"

namespace kel::driver::ads {

namespace wire = platform::ads;

namespace {

// Carries out reads, writes and browsing over one connection, where methods ending in Locked
// expect the caller to hold mu_. A call connects, turns names into handles, and sends its requests
// through requestLocked, which frames them and waits for the matching reply. Handles are cached
// under the upper-cased name, because the PLC ignores case, and are looked up again once when the
// PLC calls them stale. Failures go two ways: a code that answers one request stays with its item
// or call and keeps the link, while a transport failure or link code goes through failLocked.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Codes a handle can meet after the PLC program has changed. Callers drop the cached handle and
// look the name up once more before they report the error.
bool staleHandle(uint32_t code) {
  return code == wire::kErrSymbolNotFound || code == wire::kErrSymbolVersionInvalid;
}

// An ADS code that answers one request (not a link code); the code in *code.
bool answeredCode(const kel::Err& err, uint32_t* code) {
  // The order matters: AdsCodeOf fills *code, which IsLinkCode then reads. False covers both a
  // plain transport error and a link code, and callers treat the two alike.
  return wire::AdsCodeOf(err, code) && !wire::IsLinkCode(*code);
}

// The words of the bytes a PLC holds for the item (size bytes).
Result<std::vector<uint16_t>> fromPLC(const Item& item, std::span<const uint8_t> b) {
  // Expects exactly the item's size in bytes, as setValue passes it; b[0] for a BOOL relies on
  // that.
  const std::string& t = item.DataType.Name();
  // Any non-zero byte counts as true, so a PLC byte of 7 becomes the word 1.
  if (t == "BOOL") return ToWords(item, decode::Value(b[0] != 0));
  if (t == "STRING") {
    size_t n = 0;
    while (n < b.size() && b[n] != 0) ++n;
    // A text with no zero byte ends at the area's end and is then cut to the tag's length: "AB"
    // read with length 1 gives "A". A negative length means no cut.
    if (item.StringLength >= 0 && n > static_cast<size_t>(item.StringLength))
      n = static_cast<size_t>(item.StringLength);
    return ToWords(item, decode::Value(std::string(reinterpret_cast<const char*>(b.data()), n)));
  }
  // The PLC sends the lowest byte first, while the codec wants the highest word first. The bytes
  // 04 03 02 01 give n = 2: k = 0 reads at offset 2 and yields 0x0102, k = 1 reads at 0 and yields
  // 0x0304.
  const size_t n = b.size() / 2;
  std::vector<uint16_t> words(n);
  for (size_t k = 0; k < n; ++k) {
    const size_t at = (n - 1 - k) * 2;
    words[k] = static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
  }
  return words;
}

// The bytes to write for the item's codec words.
Result<std::vector<uint8_t>> toPLC(const Item& item, std::span<const uint16_t> words) {
  const std::string& t = item.DataType.Name();
  if (t == "BOOL") {
    if (words.empty()) return kel::Err::New("no value");
    // Only the lowest bit of the first word counts, so the PLC gets exactly 0 or 1.
    return std::vector<uint8_t>{static_cast<uint8_t>((words[0] & 1) ? 1 : 0)};
  }
  if (t == "STRING") {
    // The words are decoded to text first and sent as its bytes plus one zero, without padding to
    // the declared length: "AB" goes out as 41 42 00.
    auto v = FromWords(item, words);
    if (!v) return v.err();
    if (!v->IsString()) return kel::Err::New("no text");
    std::vector<uint8_t> out(v->String().begin(), v->String().end());
    out.push_back(0);
    return out;
  }
  std::vector<uint8_t> out;
  out.reserve(words.size() * 2);
  // Mirror of the word order in fromPLC: last word first, low byte first, so {0xAABB, 0xCCDD}
  // becomes DD CC BB AA. The test-and-decrement form lets the unsigned k reach 0 without wrapping.
  for (size_t k = words.size(); k-- > 0;) {
    out.push_back(static_cast<uint8_t>(words[k]));
    out.push_back(static_cast<uint8_t>(words[k] >> 8));
  }
  return out;
}

void setValue(const Item& item, const std::string& address, std::span<const uint8_t> bytes,
              uint32_t size, ItemValue& out) {
  // Must come before first(size), which is undefined when the span is shorter than that. Bytes
  // beyond size are ignored.
  if (bytes.size() < size) {
    out.Err = ItemError(std::string(kCodeIllegalDataValue),
                        fmt::format("{}: the PLC sent less than the tag's type holds. Check the "
                                    "data type.",
                                    address));
    return;
  }
  auto w = fromPLC(item, bytes.first(size));
  if (!w) {
    out.Err = ItemError(std::string(kCodeIllegalDataValue),
                        fmt::format("{}: {}", address, w.err().Text()));
    return;
  }
  out.Words = std::move(*w);
  out.Err = {};
}

// The length-prefixed data of a Read or Read Write reply.
Result<std::vector<uint8_t>> lengthPrefixed(std::vector<uint8_t> reply) {
  if (reply.size() < 4) return wire::ErrShortReply();
  const uint32_t n = wire::U32(reply, 0);
  // The size is compared after subtracting the prefix, which the check above makes safe from
  // underflow; adding 4 to n instead could wrap in 32 bits. Bytes after the stated length are
  // dropped.
  if (reply.size() - 4 < n) return wire::ErrShortReply();
  return std::vector<uint8_t>(reply.begin() + 4, reply.begin() + 4 + n);
}

}  // namespace

Driver::Driver(MachineConfig cfg) : ItemFrame(ItemProtocolOf(kProtocol), std::move(cfg)) {}

Driver::~Driver() = default;

// Handles are released on the way by beforeCloseLocked, and a failure there is not passed on: the
// result is an empty Err whatever happens.
kel::Err Driver::Close() {
  ItemFrame::Close();
  return {};
}

// --- Exchanges ------------------------------------------------------------------------

Result<std::vector<uint8_t>> Driver::requestLocked(const core::Context& ctx, uint16_t cmd,
                                                   std::span<const uint8_t> data,
                                                   uint32_t readLength) {
  if (!conn_) return wire::ErrNotConnected();
  // A new number for each request is how ReadReply tells the answer from a stray frame or an
  // answer to an earlier request.
  ++invoke_;
  wire::AmsHeader h;
  h.target = target_;
  h.targetPort = targetPort_;
  h.source = source_;
  h.sourcePort = sourcePort_;
  h.command = cmd;
  h.state = wire::kStateRequest;
  h.invoke = invoke_;
  const std::vector<uint8_t> frame = wire::BuildFrame(h, data);
  // One Exchange spans the write and the read, so both run under the same context and timeout, and
  // a failure of either goes through Fix.
  platform::netx::Exchange x(*conn_, ctx, Timeout());
  if (auto w = conn_->Write(frame); !w) return x.Fix(w.err());
  // The limit comes from the command and the length asked for, so a reply that claims far more
  // than it could hold is refused.
  auto r = wire::ReadReply(*conn_, invoke_, wire::ReplyLimit(cmd, readLength));
  if (!r) return x.Fix(r.err());
  return r;
}

Result<std::vector<uint8_t>> Driver::readLocked(const core::Context& ctx, uint32_t group,
                                                uint32_t offset, uint32_t length) {
  std::vector<uint8_t> req;
  wire::PutU32(req, group);
  wire::PutU32(req, offset);
  wire::PutU32(req, length);
  // The length goes out in the request and also sets the reply limit; the two must agree.
  auto r = requestLocked(ctx, wire::kCmdRead, req, length);
  if (!r) return r.err();
  return lengthPrefixed(std::move(*r));
}

kel::Err Driver::writeLocked(const core::Context& ctx, uint32_t group, uint32_t offset,
                             std::span<const uint8_t> bytes) {
  std::vector<uint8_t> req;
  wire::PutU32(req, group);
  wire::PutU32(req, offset);
  wire::PutU32(req, static_cast<uint32_t>(bytes.size()));
  req.insert(req.end(), bytes.begin(), bytes.end());
  // A write has no data to hand back, so only the error is kept, empty on success.
  return requestLocked(ctx, wire::kCmdWrite, req).err();
}

Result<std::vector<uint8_t>> Driver::readWriteLocked(const core::Context& ctx, uint32_t group,
                                                     uint32_t offset, uint32_t readLength,
                                                     std::span<const uint8_t> bytes) {
  std::vector<uint8_t> req;
  wire::PutU32(req, group);
  wire::PutU32(req, offset);
  wire::PutU32(req, readLength);
  // The read length comes before the write length, so the data starts at byte 16 here, against
  // byte 12 in a plain write.
  wire::PutU32(req, static_cast<uint32_t>(bytes.size()));
  req.insert(req.end(), bytes.begin(), bytes.end());
  auto r = requestLocked(ctx, wire::kCmdReadWrite, req, readLength);
  if (!r) return r.err();
  return lengthPrefixed(std::move(*r));
}

Result<uint32_t> Driver::handleLocked(const core::Context& ctx, const std::string& name) {
  // " main.Y " arrives here trimmed as "main.Y" and is cached under "MAIN.Y", but the PLC is sent
  // the name as written. Only a good reply is cached, so a refused name is asked for again next
  // time.
  const std::string key = upper(name);
  if (auto it = handles_.find(key); it != handles_.end()) return it->second;
  std::vector<uint8_t> req(name.begin(), name.end());
  req.push_back(0);
  auto r = readWriteLocked(ctx, wire::kGroupHandleByName, 0, 4, req);
  if (!r) return r.err();
  if (r->size() < 4) return wire::ErrShortReply();
  const uint32_t h = wire::U32(*r, 0);
  handles_[key] = h;
  return h;
}

// Leaves handles_ untouched, so that beforeCloseLocked can call it while it walks the map.
kel::Err Driver::releaseLocked(const core::Context& ctx, uint32_t handle) {
  std::vector<uint8_t> req;
  wire::PutU32(req, handle);
  return writeLocked(ctx, wire::kGroupReleaseHandle, 0, req);
}

kel::Err Driver::openLocked(const core::Context& ctx) {
  if (!sourceSet_) IDFromIP(localHost(), &source_);
  // A first harmless request shows at once whether the PLC answers at all, before any handle is
  // asked for.
  return requestLocked(ctx, wire::kCmdReadState, {}).err();
}

std::string Driver::localHost() const {
  std::string host, port;
  if (!conn_ || !platform::netx::SplitHostPort(conn_->LocalAddr(), &host, &port)) return {};
  return host;
}

void Driver::beforeCloseLocked() {
  // A fresh context, so that the releases do not depend on the one of whichever call led to the
  // close.
  const core::Context never;
  for (const auto& [name, handle] : handles_) {
    // A transport failure leaves nothing to release on.
    kel::Err e = releaseLocked(never, handle);
    uint32_t code = 0;
    // A refused release only concerns that one handle, so the loop goes on; any other failure ends
    // it.
    if (e && !answeredCode(e, &code)) break;
  }
}

// --- Item reads -----------------------------------------------------------------------

Result<std::vector<ItemValue>> Driver::ReadItems(const core::Context& ctx,
                                                 std::span<const Item> items) {
  // Taken before the lock, so the time measured includes waiting for other calls and connecting.
  const auto start = clock().Steady();
  std::lock_guard lk(mu_);
  // Connects even when the list is empty or holds only bad names, so such a read still tests the
  // link.
  if (kel::Err e = connectLocked(ctx)) return e;
  // One slot per item, in the caller's order. Queued carries the index, because refused items
  // leave gaps in the queue.
  std::vector<ItemValue> out(items.size());
  std::vector<Queued> queue;
  for (size_t i = 0; i < items.size(); ++i) {
    if (kel::Err e = Parse(items[i].Address)) {
      out[i].Err = ItemError(std::string(kCodeIllegalDataAddress), e.Text());
      continue;
    }
    auto size = DataSize(items[i]);
    if (!size) {
      out[i].Err = ItemError(std::string(kCodeIllegalDataValue), size.err().Text());
      continue;
    }
    queue.push_back({i, std::string(core::TrimSpace(items[i].Address)), *size});
  }
  // With 501 items and a batch of 500, the passes cover 0 to 499 and then item 500 alone. The
  // queue no longer grows from here on, so pointers into it stay valid.
  for (size_t from = 0; from < queue.size(); from += kBatch) {
    const size_t n = std::min(kBatch, queue.size() - from);
    // An error here is not tied to one item: it drops the results gathered so far and fails the
    // whole call. Refused items are already in out.
    if (kel::Err e = readBatchLocked(ctx, items, std::span(queue).subspan(from, n), out))
      return failLocked(e);
  }
  recordSuccessLocked(start);
  return out;
}

kel::Err Driver::readBatchLocked(const core::Context& ctx, std::span<const Item> items,
                                 std::span<Queued> batch, std::vector<ItemValue>& out) {
  std::vector<Queued*> withHandle;
  for (Queued& q : batch) {
    auto h = handleLocked(ctx, q.name);
    uint32_t code = 0;
    if (!h) {
      // Only an answered refusal may be put down to the item; after any other failure the link is
      // in doubt and the batch must stop.
      if (!answeredCode(h.err(), &code)) return h.err();
      out[q.index].Err = Wrapped(code, q.name);
      continue;
    }
    q.handle = *h;
    withHandle.push_back(&q);
  }
  // A sum reply must fit one frame; larger batches are read item by item.
  uint64_t sumLength = 4 * withHandle.size();
  // Each item costs a 4-byte result plus its value, so 500 INT16 items make 2000 + 1000 = 3000
  // bytes.
  for (const Queued* q : withHandle) sumLength += q->size;
  if (withHandle.size() > 1 && !noSum_ && sumLength + 40 <= wire::kMaxAmsLength) {
    kel::Err e = sumReadLocked(ctx, items, withHandle, out);
    uint32_t code = 0;
    // Just this one code leads on to single reads. Success and every other failure return as they
    // are.
    if (!e || !wire::AdsCodeOf(e, &code) || code != wire::kErrServiceNotSupported) return e;
    // Kept for the life of the driver, past a reconnect too, so a PLC without sum reads is asked
    // once.
    noSum_ = true;
  }
  for (Queued* q : withHandle)
    if (kel::Err e = readOneLocked(ctx, items[q->index], *q, out[q->index], false)) return e;
  return {};
}

// Returns an error only when the link is in doubt; a refusal goes into out. The fresh flag marks a
// handle just looked up, which limits the recursion to one more try.
kel::Err Driver::readOneLocked(const core::Context& ctx, const Item& item, Queued& q,
                               ItemValue& out, bool fresh) {
  auto r = readLocked(ctx, wire::kGroupValueByHandle, q.handle, q.size);
  if (r) {
    setValue(item, q.name, *r, q.size, out);
    return {};
  }
  uint32_t code = 0;
  if (!answeredCode(r.err(), &code)) return r.err();
  if (staleHandle(code) && !fresh) {
    // Without the erase, handleLocked would return the same stale handle from the cache.
    handles_.erase(upper(q.name));
    auto h = handleLocked(ctx, q.name);
    if (!h) {
      // Overwrites code, so the item reports why the look-up failed rather than the stale handle
      // that led to it.
      if (!answeredCode(h.err(), &code)) return h.err();
      out.Err = Wrapped(code, q.name);
      return {};
    }
    q.handle = *h;
    return readOneLocked(ctx, item, q, out, true);
  }
  out.Err = Wrapped(code, q.name);
  return {};
}

kel::Err Driver::sumReadLocked(const core::Context& ctx, std::span<const Item> items,
                               std::vector<Queued*>& withHandle, std::vector<ItemValue>& out) {
  // Each request part takes 12 bytes. The reply holds n results of 4 bytes, then n value areas:
  // for three 4-byte items, results at 0, 4 and 8 and values at 12, 16 and 20.
  const size_t n = withHandle.size();
  std::vector<uint8_t> req;
  req.reserve(12 * n);
  uint64_t readLength = 4 * n;
  for (const Queued* q : withHandle) {
    wire::PutU32(req, wire::kGroupValueByHandle);
    wire::PutU32(req, q->handle);
    wire::PutU32(req, q->size);
    readLength += q->size;
  }
  // In a sum read the offset field carries the number of items.
  auto r = readWriteLocked(ctx, wire::kGroupSumRead, static_cast<uint32_t>(n),
                           static_cast<uint32_t>(readLength), req);
  if (!r) return r.err();
  // This single check covers every read and subspan in the loop below.
  if (r->size() < readLength) return wire::ErrShortSumReply();
  std::vector<Queued*> retry;
  size_t pos = 4 * n;
  for (size_t i = 0; i < n; ++i) {
    Queued& q = *withHandle[i];
    const uint32_t result = wire::U32(*r, 4 * i);
    const auto area = std::span<const uint8_t>(*r).subspan(pos, q.size);
    // Moves on whatever the result, because a refused item still takes up its area. Skipping that
    // would shift the values of all later items.
    pos += q.size;
    if (result == 0) {
      setValue(items[q.index], q.name, area, q.size, out[q.index]);
    } else if (staleHandle(result)) {
      retry.push_back(&q);
    } else {
      out[q.index].Err = Wrapped(result, q.name);
    }
  }
  // Stale items are read one by one with fresh set, so a second stale answer becomes the item's
  // error.
  for (Queued* q : retry) {
    handles_.erase(upper(q->name));
    auto h = handleLocked(ctx, q->name);
    uint32_t code = 0;
    if (!h) {
      if (!answeredCode(h.err(), &code)) return h.err();
      out[q->index].Err = Wrapped(code, q->name);
      continue;
    }
    q->handle = *h;
    if (kel::Err e = readOneLocked(ctx, items[q->index], *q, out[q->index], true)) return e;
  }
  return {};
}

// --- Writes and browsing --------------------------------------------------------------

kel::Err Driver::WriteItem(const core::Context& ctx, const Item& item,
                           std::span<const uint16_t> words) {
  const std::string address(core::TrimSpace(item.Address));
  // Address, type and value are checked before the lock, so a bad write never touches the
  // connection.
  if (kel::Err e = Parse(item.Address))
    return ItemError(std::string(kCodeIllegalDataAddress), e.Text());
  auto size = DataSize(item);
  if (!size) return ItemError(std::string(kCodeIllegalDataValue), size.err().Text());
  auto bytes = toPLC(item, words);
  if (!bytes) return ItemError(std::string(kCodeIllegalDataValue), bytes.err().Text());

  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  kel::Err e;
  bool sent = false;  // the value itself went out, not only a handle look-up
  // The second pass happens only after a stale handle. If that is refused as stale too, the loop
  // ends with the code still in e and it is reported below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto h = handleLocked(ctx, address);
    if (!h) {
      e = h.err();
      break;
    }
    // Set before the write, since a write that fails midway may already have reached the PLC.
    sent = true;
    e = writeLocked(ctx, wire::kGroupValueByHandle, *h, *bytes);
    uint32_t code = 0;
    if (!e || !wire::AdsCodeOf(e, &code) || !staleHandle(code)) break;
    handles_.erase(upper(address));
  }
  if (!e) return {};
  uint32_t code = 0;
  // The PLC has answered, so the link stays open and its health is unchanged.
  if (answeredCode(e, &code)) return Wrapped(code, address);
  // Marked as sent, the failure tells the caller that the value may have been applied. A failed
  // first look-up stays unmarked.
  return sent ? MarkSent(failLocked(e)) : failLocked(e);
}

Result<std::vector<BrowseNode>> Driver::Browse(const core::Context& ctx, std::string_view) {
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  auto table = [&]() -> Result<std::vector<uint8_t>> {
    auto info = readLocked(ctx, wire::kGroupUploadInfo, 0, 8);
    if (!info) return info.err();
    if (info->size() < 8) return wire::ErrShortReply();
    // The second 32-bit field of the upload info is the table's size in bytes, which becomes the
    // length to read.
    return readLocked(ctx, wire::kGroupUpload, 0, wire::U32(*info, 4));
  }();
  if (!table) {
    uint32_t code = 0;
    if (answeredCode(table.err(), &code)) return Wrapped(code);
    return failLocked(table.err());
  }
  return ParseSymbols(*table);
}

// --- Failures -------------------------------------------------------------------------

bool Driver::inDoubt(const kel::Err& failure, const Error&) const {
  // An answer proves the PLC dealt with the request. Link codes count as doubt, like a time-out.
  uint32_t code = 0;
  return !answeredCode(failure, &code);
}

kel::Err Driver::mapError(const kel::Err& err) const {
  // The order decides the sentence: a ready driver error passes unchanged, then an ADS code, then
  // a transport fault.
  if (kel::Err d = FindDriverError(err)) return d;
  if (uint32_t code = 0; wire::AdsCodeOf(err, &code)) return Wrapped(code);
  // A PLC without a route for this computer closes the connection at once.
  static constexpr TransportSentences kTransport = {
      .Timeout =
          "No reply from the PLC. Check the address, the AMS Net ID and that this computer "
          "has an AMS route to the PLC.",
      .Refused = "The connection was refused. Check the port (48898) and that TwinCAT is running.",
      .Unreachable = "The PLC cannot be reached on the network.",
      .Closed =
          "The PLC closed the connection. Add an AMS route for this computer in TwinCAT, "
          "and check the source AMS Net ID.",
      .ClosedCode = kCodeConnectionRefused,
  };
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  // Last resort: the raw text is kept for the operator, e.g. "ADS: something odd".
  return NewError(std::string(kCodeUnknown), "ADS: " + err.Text(), err);
}

}  // namespace kel::driver::ads
