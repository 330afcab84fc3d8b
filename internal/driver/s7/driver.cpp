// The S7 driver: connection through the S7 client, STRING lengths, item reads packed
// into read var jobs, and single-item writes.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/driver/s7/s7.hpp"
#include "internal/platform/s7/pdu.hpp"

namespace kel::driver::s7 {

namespace {

namespace ps7 = platform::s7;
using decode::Type;

// Bytes of a read var reply and request that an entry's data never gets: headers and
// one item of each (P - 30 bytes are left for the data of one entry).
constexpr int kEntryOverhead = 30;

// A whole number as the setting holds it (no trimming); fallback when absent or not
// a number.
int setting(const MachineConfig& cfg, const char* key, int fallback) {
  auto it = cfg.Settings.find(key);
  if (it == cfg.Settings.end()) return fallback;
  std::string_view s = it->second;
  // std::from_chars accepts a minus sign but no plus sign, so a plus is taken off first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed: 2x, an empty text and a number too large for int all give
  // the fallback.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return fallback;
  return v;
}

// Describes n bytes that lie offset bytes into the item at a. WriteItem passes 0 for n and sets
// amount itself once the data is built.
ps7::Entry entryAt(const Address& a, uint32_t offset, uint16_t n) {
  ps7::Entry e;
  e.area = a.area;
  e.db = a.db;
  e.start = a.start + offset;
  e.amount = n;
  // A bit entry has its own transport and counts one bit, whatever n says.
  if (a.size == 'X') {
    e.transport = ps7::kTransportBit;
    e.bit = a.bit;
    e.amount = 1;
  }
  return e;
}

// Whether taking one more entry of n bytes keeps a job of `taken` entries whose
// replies need `replyBytes` within the PDU.
bool fits(size_t taken, size_t replyBytes, size_t n, int pdu) {
  // Three limits hold at once: the number of entries, the size of the request with one more entry,
  // and the size of the reply with n more bytes of data.
  const size_t p = static_cast<size_t>(pdu);
  return taken < ps7::kMaxItems && ps7::ReadRequestFrame(taken + 1) <= p &&
         ps7::kReadReplyBase + replyBytes + ps7::ReadReplyItem(n) <= p;
}

}  // namespace

// Cuts each item into chunks and fills jobs in item order, opening a new job when the next chunk
// does not fit. With a PDU of 240 a chunk holds at most 210 bytes, so an item of 500 becomes 210,
// 210 and 80 at offsets 0, 210 and 420. A size of 0 yields no chunk. The PDU must exceed
// kEntryOverhead, or the offset would not advance; ReadItems checks that first.
std::vector<std::vector<Chunk>> planReads(std::span<const int64_t> sizes, int pdu) {
  const int64_t most = pdu - kEntryOverhead;
  std::vector<std::vector<Chunk>> jobs;
  size_t reply = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    for (int64_t off = 0; off < sizes[i]; off += most) {
      const Chunk c{i, static_cast<uint32_t>(off),
                    static_cast<uint16_t>(std::min<int64_t>(most, sizes[i] - off))};
      // jobs.empty() is tested first because back() needs an element.
      if (jobs.empty() || !fits(jobs.back().size(), reply, c.n, pdu)) {
        jobs.emplace_back();
        reply = 0;
      }
      jobs.back().push_back(c);
      reply += ps7::ReadReplyItem(c.n);
    }
  }
  return jobs;
}

namespace {

// Both conditions count: an error of another kind is still handled as a connection or PLC failure,
// even if the context has ended meanwhile.
bool ctxEnded(const core::Context& ctx, const kel::Err& err) {
  return ctx.Done() && (Is(err, core::Canceled()) || Is(err, core::DeadlineExceeded()));
}

}  // namespace

Driver::Driver(MachineConfig cfg, const core::Clock& clock)
    : ItemFrame(ItemProtocolOf(kProtocol), cfg, clock),
      rack_(setting(cfg, "rack", 0)),
      slot_(setting(cfg, "slot", 1)) {}

Driver::~Driver() = default;

// The frame gets a copy before dial_ takes the function by move. dialLocked hands dial_ to the
// client it builds.
void Driver::SetDial(platform::netx::DialFunc dial) {
  ItemFrame::SetDial(dial);
  std::lock_guard lk(mu_);
  dial_ = std::move(dial);
}

kel::Err Driver::dialLocked(const core::Context& ctx) {
  // The declared STRING lengths belong to one connection; a new one learns them again.
  strMax_.reset();
  client_ = std::make_unique<ps7::Client>(TargetText(Config()), rack_, slot_, dial_);
  client_->SetTimeout(Timeout());
  client_->SetRequestedPDU(requestedPDU_);
  // Connecting as a whole may take three times the timeout set for the client, or less if ctx ends
  // earlier.
  auto [cctx, cancel] = core::WithTimeout(ctx, 3 * Timeout());
  kel::Err e = client_->Connect(cctx);
  cancel();
  return e;
}

// Without a client this succeeds and does nothing. The client is dropped even when Close reports
// an error.
kel::Err Driver::closeTransportLocked() {
  if (!client_) return {};
  kel::Err e = client_->Close();
  client_.reset();
  return e;
}

// Gathers the STRING addresses whose declared length is not known yet, each once, so two items at
// one address cost one query. An address that does not parse is passed over here and reported per
// item by ReadItems.
kel::Err Driver::learnStrings(const core::Context& ctx, std::span<const Item> items) {
  if (!strMax_) strMax_.emplace();
  std::vector<Address> queue;
  for (const Item& it : items) {
    if (it.DataType.Id() != Type::STRING) continue;
    auto a = parse(it.Address);
    if (!a || a->size != 'B' || strMax_->count(*a)) continue;
    if (std::find(queue.begin(), queue.end(), *a) == queue.end()) queue.push_back(*a);
  }
  return learn(ctx, queue);
}

// Needs an open client and mu_ held by the caller. It reads the two header bytes at each address
// and keeps the first, the declared length.
kel::Err Driver::learn(const core::Context& ctx, std::span<const Address> queue) {
  if (!strMax_) strMax_.emplace();
  const int pdu = client_->PDULength();
  for (size_t at = 0; at < queue.size();) {
    std::vector<ps7::Entry> job;
    size_t reply = 0;
    // An empty job takes its first entry without the size test, so at moves forward in every
    // round.
    while (at + job.size() < queue.size() && (job.empty() || fits(job.size(), reply, 2, pdu))) {
      job.push_back(entryAt(queue[at + job.size()], 0, 2));
      reply += ps7::ReadReplyItem(2);
    }
    kel::Err e = client_->MultiRead(ctx, job);
    if (e) {
      // A failed job ends in one of three ways. An ended context is returned as such, a failure
      // without an answer from the PLC goes to failLocked, and an answered refusal leaves these
      // addresses without a length and goes on.
      if (ctxEnded(ctx, e)) {
        if (!client_->Connected()) closeLocked();
        return ctx.Err();
      }
      kel::Err mapped = mapError(e);
      if (!As<Error>(mapped)->Answered()) return failLocked(e);
    } else {
      // An entry with an error or without data is left out of the map, which ReadItems and
      // declared take to mean that there is no STRING at that address.
      for (size_t i = 0; i < job.size(); ++i)
        if (job[i].error.empty() && !job[i].data.empty())
          (*strMax_)[queue[at + i]] = job[i].data[0];
    }
    at += job.size();
  }
  return {};
}

// A fault of one item goes into its own ItemValue and the others are still read; connection
// failures and an ended context end the whole call.
Result<std::vector<ItemValue>> Driver::ReadItems(const core::Context& ctx,
                                                 std::span<const Item> items) {
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  const int pdu = client_->PDULength();
  // Keeps planReads from being called with a chunk size of zero or less.
  if (!items.empty() && pdu <= kEntryOverhead)
    return failLocked(
        Err::Newf("the PLC's PDU of {} bytes leaves no room for data", client_->PDULength()));
  if (kel::Err e = learnStrings(ctx, items)) return e;

  std::vector<ItemValue> out(items.size());
  std::vector<Address> addrs(items.size());
  // Starts at zero, and an item refused below stays at zero, so no chunk is planned for it.
  std::vector<int64_t> sizes(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    auto a = parse(it.Address);
    if (!a) {
      out[i].Err = ItemError(std::string(kCodeIllegalDataAddress), a.err().Text());
      continue;
    }
    auto n = bytesFor(*a, it.DataType, it.StringLength);
    if (!n) {
      out[i].Err = ItemError(std::string(kCodeIllegalDataValue), n.err().Text());
      continue;
    }
    sizes[i] = *n;
    if (it.DataType.Id() == Type::STRING) {
      auto m = strMax_->find(*a);
      if (m == strMax_->end()) {
        out[i].Err = ItemError(std::string(kCodeIllegalDataAddress),
                               fmt::format("The PLC has no STRING at {}.", it.Address));
        // The size was already set from bytesFor, so it is cleared to keep this item out of the
        // plan.
        sizes[i] = 0;
        continue;
      }
      // Reads no further than the PLC's declared length: declared 20 and configured 80 give
      // min(22, 82), so 22 bytes.
      sizes[i] = std::min<int64_t>(m->second + 2, *n);
    }
    addrs[i] = *a;
  }
  std::vector<std::vector<uint8_t>> bufs(items.size());
  for (size_t i = 0; i < items.size(); ++i) bufs[i].resize(static_cast<size_t>(sizes[i]));

  const core::SteadyTime start = clock().Steady();
  for (const std::vector<Chunk>& taken : planReads(sizes, pdu)) {
    // Checked between jobs, so a cancelled read sends no further request.
    if (ctx.Done()) return ctx.Err();
    std::vector<ps7::Entry> job;
    job.reserve(taken.size());
    // Entry k of the job belongs to chunk k of taken; the copy loop below relies on that order.
    for (const Chunk& c : taken) job.push_back(entryAt(addrs[c.item], c.offset, c.n));
    kel::Err e = client_->MultiRead(ctx, job);
    if (e) {
      if (ctxEnded(ctx, e)) {
        if (!client_->Connected()) closeLocked();
        return ctx.Err();
      }
      kel::Err mapped = mapError(e);
      if (!As<Error>(mapped)->Answered()) return failLocked(e);
      // A refusal the PLC answered fails the items of this job alone, and an item that failed
      // earlier keeps its first error.
      for (const Chunk& c : taken)
        if (!out[c.item].Err) out[c.item].Err = mapped;
      continue;
    }
    for (size_t k = 0; k < job.size(); ++k) {
      const Chunk& c = taken[k];
      // An item split into several chunks is given up at its first bad chunk.
      if (out[c.item].Err) continue;
      if (!job[k].error.empty()) {
        out[c.item].Err = itemError(job[k].fault, job[k].error);
        continue;
      }
      std::vector<uint8_t>& buf = bufs[c.item];
      // The copy is bounded by both the space left in the buffer and the bytes received.
      const size_t room = buf.size() - c.offset;
      std::copy_n(job[k].data.begin(), std::min(room, job[k].data.size()), buf.begin() + c.offset);
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (out[i].Err || bufs[i].empty()) continue;
    auto w = toWords(items[i], addrs[i], bufs[i]);
    if (!w)
      out[i].Err = ItemError(std::string(kCodeIllegalDataValue), w.err().Text());
    else
      out[i].Words = std::move(*w);
  }
  recordSuccessLocked(start);
  return out;
}

// Takes mu_ itself, so WriteItem calls it before its own lock. The length comes from the map when
// known and is otherwise learned with a single query.
Result<int> Driver::declared(const core::Context& ctx, const Address& a) {
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  if (!strMax_ || !strMax_->count(a))
    if (kel::Err e = learn(ctx, std::span(&a, 1))) return e;
  if (!strMax_) return Err::New("no STRING");
  auto m = strMax_->find(a);
  if (m == strMax_->end()) return Err::New("no STRING");
  return m->second;
}

// The item is checked and encoded before the write is sent, so a bad address, type or value fails
// without a request. A STRING may need one read first, for its declared length.
kel::Err Driver::WriteItem(const core::Context& ctx, const Item& item,
                           std::span<const uint16_t> words) {
  auto a = parse(item.Address);
  if (!a) return ItemError(std::string(kCodeIllegalDataAddress), a.err().Text());
  auto n = bytesFor(*a, item.DataType, item.StringLength);
  if (!n) return ItemError(std::string(kCodeIllegalDataValue), n.err().Text());
  auto v = FromWords(item, words);
  if (!v) return ItemError(std::string(kCodeIllegalDataValue), v.err().Text());

  const Type t = item.DataType.Id();
  ps7::Entry e = entryAt(*a, 0, 0);
  if (t == Type::BOOL) {
    e.data = {static_cast<uint8_t>(v->IsBool() && v->Bool() ? 1 : 0)};
  } else if (t == Type::STRING) {
    auto m = declared(ctx, *a);
    if (!m) {
      // A connection that would not open is that failure (recorded already).
      if (const Error* de = As<Error>(m.err()); de && !de->Answered()) return m.err();
      if (ctxEnded(ctx, m.err())) return m.err();
      return ItemError(std::string(kCodeIllegalDataAddress),
                       fmt::format("The PLC has no STRING at {}.", item.Address));
    }
    const std::string text = v->IsString() ? v->String() : std::string();
    // A text that is too long is refused, not cut.
    if (text.size() > static_cast<size_t>(*m))
      return ItemError(std::string(kCodeIllegalDataValue),
                       fmt::format("The PLC's STRING holds at most {} characters.", *m));
    // The header is written along with the text: hi into a STRING declared 20 goes out as 20, 2,
    // h, i. The first byte repeats the declared length, so it stays as it was.
    e.data.push_back(static_cast<uint8_t>(*m));
    e.data.push_back(static_cast<uint8_t>(text.size()));
    e.data.insert(e.data.end(), text.begin(), text.end());
  } else if (a->size == 'B') {
    const int64_t x = v->IsUint() ? static_cast<int64_t>(v->Uint()) : v->IsInt() ? v->Int() : 0;
    // The low byte is the two's complement form, so -1 is sent as 0xFF.
    e.data = {static_cast<uint8_t>(x & 0xFF)};
  } else {
    // The loop below takes one word for every two bytes, so too few words would be read past their
    // end.
    if (words.size() * 2 < static_cast<size_t>(*n))
      return ItemError(std::string(kCodeIllegalDataValue),
                       fmt::format("{} words for {} bytes", words.size(), *n));
    for (int64_t i = 0; i < *n / 2; ++i) {
      // High byte first, the reverse of the pairing in toWords: 0x05DC goes out as 05 DC.
      e.data.push_back(static_cast<uint8_t>(words[i] >> 8));
      e.data.push_back(static_cast<uint8_t>(words[i]));
    }
  }
  e.amount = static_cast<uint16_t>(e.data.size());

  std::lock_guard lk(mu_);
  // declared released the lock after its own work, so the connection is ensured again here.
  if (kel::Err ce = connectLocked(ctx)) return ce;
  std::vector<ps7::Entry> job = {std::move(e)};
  // Connected, the job goes out: whatever fails now, the CPU may have taken it.
  if (kel::Err we = client_->MultiWrite(ctx, job)) return MarkSent(failLocked(we));
  // Here the PLC has answered and refused the entry, so the error is not marked as sent.
  if (!job[0].error.empty()) return failLocked(itemError(job[0].fault, job[0].error));
  return {};
}

Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg) {
  return std::unique_ptr<driver::Driver>(new Driver(cfg));
}

// The address check handed to the registry is parse itself, so an address is judged there by the
// same grammar as in a read or write; a valid one gives an empty error.
kel::Err Register(driver::Registry& registry) {
  return RegisterItemDriver(registry, kProtocol, New,
                            [](std::string_view address) { return parse(address).err(); });
}

}  // namespace kel::driver::s7
