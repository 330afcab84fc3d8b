// The fake device: memory, script and call log behind one lock; drivers over it keep
// their own Health as the reference driver does.
#include "internal/driver/fake/fake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/core/gofmt.hpp"
#include "internal/decode/spec.hpp"

namespace kel::driver::fake {

// The switch has no default, so a compiler can warn about an enumerator that lacks a name. The "?"
// is reached just by a value cast from outside the enum.
std::string_view CallName(Call c) noexcept {
  switch (c) {
    case Call::Connect:
      return "Connect";
    case Call::Close:
      return "Close";
    case Call::ReadRange:
      return "ReadRange";
    case Call::WriteRange:
      return "WriteRange";
    case Call::WriteMasked:
      return "WriteMasked";
    case Call::ReadItems:
      return "ReadItems";
    case Call::WriteItem:
      return "WriteItem";
    case Call::Browse:
      return "Browse";
  }
  return "?";
}

namespace {

constexpr std::string_view kCoil = "coil";
constexpr std::string_view kDiscreteInput = "discrete_input";
constexpr std::string_view kHoldingRegister = "holding_register";
constexpr std::string_view kInputRegister = "input_register";

// The two groups decide which memory a type lives in: bit types in bits_, word types in words_.
// Reads accept all four names, while writeMemory takes just kCoil and kHoldingRegister.
bool isBits(std::string_view t) { return t == kCoil || t == kDiscreteInput; }
bool isWords(std::string_view t) { return t == kHoldingRegister || t == kInputRegister; }

// Carries the TIMEOUT code but wraps the context's error, so a caller can still tell a
// cancellation from a slow device by matching the cause.
kel::Err cancelled(kel::Err cause) {
  return NewError(std::string(kCodeTimeout),
                  "The request was cancelled before the device answered.", std::move(cause));
}

kel::Err timedOut(core::Duration timeout) {
  return NewError(
      std::string(kCodeTimeout),
      fmt::format("The device did not answer within {} ms.",
                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
}

// Reports a script mistake: the queued answer holds another type than the call returns. enter has
// already taken it off the queue, so the next call of that kind goes on with the answer behind it.
kel::Err misfit(Call c) {
  return NewError(std::string(kCodeUnknown),
                  fmt::format("fake: the queued answer does not fit {}.", CallName(c)));
}

kel::Err noType(std::string_view t) {
  return NewError(std::string(kCodeIllegalFunction),
                  fmt::format("The device has no register type {}.", core::Quote(t)));
}

// Whether n addresses from start stay inside the 16-bit address space.
bool fits(uint16_t start, size_t n) { return n <= 65536 - size_t{start}; }

kel::Err outside(uint16_t start, size_t n) {
  return NewError(std::string(kCodeIllegalDataAddress),
                  fmt::format("{} addresses from {} run past the last address.", n, start));
}

}  // namespace

// --- Device -------------------------------------------------------------------------

Device::Device(const core::Clock& clock) : clock_(clock) {}

// Stores word i at start + i and stops at the end of the address space, so the cast never wraps
// round to address 0. The type name is not checked here: an unknown one gets its own map, which
// drivers refuse to read.
void Device::SetWords(std::string_view registerType, uint16_t start, std::vector<uint16_t> words) {
  std::lock_guard lk(mu_);
  auto& m = words_[std::string(registerType)];
  for (size_t i = 0; i < words.size() && fits(start, i + 1); ++i)
    m[static_cast<uint16_t>(start + i)] = words[i];
}

void Device::SetBits(std::string_view registerType, uint16_t start, std::vector<bool> bits) {
  std::lock_guard lk(mu_);
  auto& m = bits_[std::string(registerType)];
  for (size_t i = 0; i < bits.size() && fits(start, i + 1); ++i)
    m[static_cast<uint16_t>(start + i)] = bits[i];
}

// Returns n values whatever is stored: gaps, an unknown type and positions past address 65535 keep
// the initial 0. It takes mu_ itself, so a caller must not hold that lock already.
std::vector<uint16_t> Device::Words(std::string_view registerType, uint16_t start, size_t n) const {
  std::lock_guard lk(mu_);
  std::vector<uint16_t> out(n, 0);
  auto it = words_.find(registerType);
  if (it == words_.end()) return out;
  for (size_t i = 0; i < n && fits(start, i + 1); ++i)
    if (auto w = it->second.find(static_cast<uint16_t>(start + i)); w != it->second.end())
      out[i] = w->second;
  return out;
}

std::vector<bool> Device::Bits(std::string_view registerType, uint16_t start, size_t n) const {
  std::lock_guard lk(mu_);
  std::vector<bool> out(n, false);
  auto it = bits_.find(registerType);
  if (it == bits_.end()) return out;
  for (size_t i = 0; i < n && fits(start, i + 1); ++i)
    if (auto b = it->second.find(static_cast<uint16_t>(start + i)); b != it->second.end())
      out[i] = b->second;
  return out;
}

void Device::SetItem(std::string address, std::vector<uint16_t> words) {
  std::lock_guard lk(mu_);
  // The error goes first because the next line moves address away. Both changes happen under one
  // lock, so no read sees the new words still hidden by the old error.
  itemErrors_.erase(address);
  items_[std::move(address)] = std::move(words);
}

void Device::SetItemError(std::string address, kel::Err err) {
  std::lock_guard lk(mu_);
  // Words stored for the address stay in items_, and ItemWords still returns them; readItems just
  // looks at the errors first.
  itemErrors_[std::move(address)] = std::move(err);
}

std::optional<std::vector<uint16_t>> Device::ItemWords(std::string_view address) const {
  std::lock_guard lk(mu_);
  if (auto it = items_.find(address); it != items_.end()) return it->second;
  return std::nullopt;
}

void Device::SetBrowse(std::string path, std::vector<BrowseNode> nodes) {
  std::lock_guard lk(mu_);
  browse_[std::move(path)] = std::move(nodes);
}

void Device::Push(Call kind, Answer answer) {
  std::lock_guard lk(mu_);
  // Queues are per kind, indexed by the enum value, which is why kCallKinds has to grow along with
  // Call.
  queue_[static_cast<size_t>(kind)].push_back(std::move(answer));
}

void Device::SetError(Call kind, kel::Err err) {
  std::lock_guard lk(mu_);
  // An empty Err is stored like any other; enter tests it as false and goes on to the queue, which
  // is how the standing error is lifted.
  sticky_[static_cast<size_t>(kind)] = std::move(err);
}

void Device::SetLatency(core::Duration d) {
  std::lock_guard lk(mu_);
  // Overwrites latencies set earlier for single kinds, so a test that wants an exception has to
  // set it after this call.
  latency_.fill(d);
}

void Device::SetLatency(Call kind, core::Duration d) {
  std::lock_guard lk(mu_);
  latency_[static_cast<size_t>(kind)] = d;
}

// The function is held through a shared pointer so that enter can take a reference under the lock
// and run it afterwards. Replacing the hook meanwhile does not destroy one that is still running.
// An empty fn removes it.
void Device::OnCall(std::function<void(const CallRecord&)> fn) {
  std::lock_guard lk(mu_);
  onCall_ =
      fn ? std::make_shared<const std::function<void(const CallRecord&)>>(std::move(fn)) : nullptr;
}

std::vector<CallRecord> Device::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

size_t Device::CallCount(Call kind) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const CallRecord& c) { return c.Kind == kind; }));
}

// The predicate recounts the log on each wake-up and once more at the deadline. Since it counts
// what is in calls_, ClearCalls starts the count again at zero.
bool Device::WaitForCalls(Call kind, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const auto& c) { return c.Kind == kind; })) >= n;
  });
}

void Device::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

uint64_t Device::DriversMade() const {
  std::lock_guard lk(mu_);
  return made_;
}

std::optional<MachineConfig> Device::LastConfig() const {
  std::lock_guard lk(mu_);
  return lastConfig_;
}

// Numbers drivers from 1 in the order they are made; Link stores the result and stamps it on its
// call records.
uint64_t Device::attach(const MachineConfig& cfg) {
  std::lock_guard lk(mu_);
  lastConfig_ = cfg;
  return ++made_;
}

// Runs in three phases: log under the lock, hook and latency without it, script under the lock
// again. Holding mu_ throughout would deadlock a hook that calls SetWords and would block the test
// while a call sleeps. An empty return with *answer unset tells the caller to serve from memory.
kel::Err Device::enter(const core::Context* ctx, CallRecord rec, core::Duration timeout,
                       std::optional<Answer>* answer) {
  // Taken before rec is moved into the log; the index is needed again for the script.
  const size_t k = static_cast<size_t>(rec.Kind);
  core::Duration latency{0};
  std::shared_ptr<const std::function<void(const CallRecord&)>> hook;
  std::optional<CallRecord> copy;
  {
    std::lock_guard lk(mu_);
    rec.At = clock_.Now();
    hook = onCall_;
    // The hook gets a copy, because rec is moved into calls_ and a reference into that vector
    // could dangle once another call is logged or the log is cleared.
    if (hook) copy = rec;
    calls_.push_back(std::move(rec));
    // Read before the hook runs, so a SetLatency made inside the hook takes effect from the next
    // call. Errors and answers the hook scripts do count for this call, as they are looked up
    // later.
    latency = latency_[k];
  }
  cv_.notify_all();
  if (hook) (*hook)(*copy);

  // Close passes no context and so skips cancellation and latency altogether. For the others the
  // check comes after the hook, so a hook that cancels the context stops this very call.
  if (ctx) {
    if (ctx->Done()) return cancelled(ctx->Err());
    if (latency > core::Duration::zero()) {
      // A zero timeout means no limit. The comparison is strict: with a timeout of 1 s, a latency
      // of 1 s succeeds, while 5 s sleeps for 1 s and then fails.
      const bool late = timeout > core::Duration::zero() && latency > timeout;
      if (!clock_.Sleep(*ctx, late ? timeout : latency)) return cancelled(ctx->Err());
      if (late) return timedOut(timeout);
    }
  }

  // Cancelled and late calls have returned by now, so they leave the queue untouched and their
  // answer goes to the next call that gets this far.
  std::lock_guard lk(mu_);
  // Returned before the queue is touched, so answers queued behind a standing error are kept until
  // it is lifted.
  if (sticky_[k]) return sticky_[k];
  auto& q = queue_[k];
  if (q.empty()) return {};
  Answer a = std::move(q.front());
  q.pop_front();
  // Covers the empty Err too: it uses up one place in the queue and returns success without a
  // ready answer, which makes the caller serve from memory.
  if (const kel::Err* e = std::get_if<kel::Err>(&a)) return *e;
  // Close passes no place for an answer, so a queued value that is not an error is dropped there.
  if (answer) *answer = std::move(a);
  return {};
}

// --- Drivers ------------------------------------------------------------------------

// The part every fake driver shares: one link to the device and its Health.
class Link {
 public:
  // Relies on the members being declared in the order dev_, cfg_, id_: attach needs the first two
  // already initialised.
  Link(std::shared_ptr<Device> dev, MachineConfig cfg)
      : dev_(std::move(dev)), cfg_(std::move(cfg)), id_(dev_->attach(cfg_)) {}

  // Marks the link as down even when a scripted error is returned, and leaves the error fields and
  // the count alone. Closing twice is fine, since Connected is not consulted.
  kel::Err Close() {
    CallRecord rec = newRecord(Call::Close);
    kel::Err err = dev_->enter(nullptr, std::move(rec), {}, nullptr);
    std::lock_guard lk(mu_);
    health_.Connected = false;
    return err;
  }

  driver::Health Health() const {
    std::lock_guard lk(mu_);
    return health_;
  }

  kel::Err Connect(const core::Context& ctx) {
    // Connect has no result value, so a queued answer that is not an Err cannot fit. Without one
    // there is nothing to do, and exchange marks the link as connected.
    return exchange(ctx, newRecord(Call::Connect), [](std::optional<Answer>& ready) {
      return ready ? misfit(Call::Connect) : kel::Err();
    });
  }

  // A ready answer is handed back without checking r, so a test can return data for a range that
  // the memory would refuse. Only readMemory validates the range and its type.
  Result<RawRange> ReadRange(const core::Context& ctx, const Range& r) {
    CallRecord rec = newRecord(Call::ReadRange);
    rec.Read = r;
    RawRange out;
    kel::Err err = exchange(ctx, std::move(rec), [&](std::optional<Answer>& ready) -> kel::Err {
      if (ready) {
        RawRange* given = std::get_if<RawRange>(&*ready);
        if (!given) return misfit(Call::ReadRange);
        out = std::move(*given);
        // A default time means that the test gave none. A time that was set is kept, which allows
        // stale answers.
        if (out.ReadAt == core::WallTime{}) out.ReadAt = dev_->clock_.Now();
        return {};
      }
      return readMemory(r, out);
    });
    if (err) return err;
    return out;
  }

  kel::Err WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                       uint16_t orMask) {
    CallRecord rec = newRecord(Call::WriteMasked);
    rec.Address = address;
    rec.AndMask = andMask;
    rec.OrMask = orMask;
    return exchange(ctx, std::move(rec), [&](std::optional<Answer>& ready) -> kel::Err {
      if (ready) return misfit(Call::WriteMasked);
      // Read, change and write happen under one lock; going through Words and SetWords would let
      // another driver's write slip in between and be lost.
      std::lock_guard lk(dev_->mu_);
      uint16_t& w = dev_->words_[std::string(kHoldingRegister)][address];
      // Bits set in andMask keep their old value, the others come from orMask. With w = 0x00F0,
      // andMask = 0xFFF7 and orMask = 0x0008: 0x00F0 | (0x0008 & 0x0008) = 0x00F8. The cast is
      // needed because the operators promote to int.
      w = static_cast<uint16_t>((w & andMask) | (orMask & ~andMask));
      return {};
    });
  }

  // The parameter type is qualified because inside this class the plain name means the method.
  kel::Err WriteRange(const core::Context& ctx, const driver::WriteRange& w) {
    CallRecord rec = newRecord(Call::WriteRange);
    rec.Write = w;
    return exchange(ctx, std::move(rec), [&](std::optional<Answer>& ready) -> kel::Err {
      if (ready) return misfit(Call::WriteRange);
      return writeMemory(w);
    });
  }

  // Errors of single items travel in their ItemValue and do not fail the call, so Health counts it
  // as a success. The record copies the items, since the span belongs to the caller and the log
  // outlives the call.
  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx, std::span<const Item> items) {
    CallRecord rec = newRecord(Call::ReadItems);
    rec.Items.assign(items.begin(), items.end());
    std::vector<ItemValue> out;
    kel::Err err = exchange(ctx, std::move(rec), [&](std::optional<Answer>& ready) -> kel::Err {
      if (ready) {
        auto* given = std::get_if<std::vector<ItemValue>>(&*ready);
        if (!given) return misfit(Call::ReadItems);
        out = std::move(*given);
        return {};
      }
      out = readItems(items);
      return {};
    });
    if (err) return err;
    return out;
  }

  kel::Err WriteItem(const core::Context& ctx, const Item& item, std::span<const uint16_t> words) {
    CallRecord rec = newRecord(Call::WriteItem);
    rec.Items = {item};
    rec.Words.assign(words.begin(), words.end());
    return exchange(ctx, std::move(rec), [&](std::optional<Answer>& ready) -> kel::Err {
      if (ready) return misfit(Call::WriteItem);
      std::lock_guard lk(dev_->mu_);
      // Replaces the old words whole, without checking them against the item's type or length. An
      // error set by SetItemError stays in force, so reads go on answering it.
      dev_->items_[item.Address].assign(words.begin(), words.end());
      return {};
    });
  }

  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) {
    CallRecord rec = newRecord(Call::Browse);
    rec.Path = path;
    std::vector<BrowseNode> out;
    kel::Err err = exchange(ctx, std::move(rec), [&](std::optional<Answer>& ready) -> kel::Err {
      if (ready) {
        auto* given = std::get_if<std::vector<BrowseNode>>(&*ready);
        if (!given) return misfit(Call::Browse);
        out = std::move(*given);
        return {};
      }
      std::lock_guard lk(dev_->mu_);
      // A path that was never set gives an empty list, not an error.
      if (auto it = dev_->browse_.find(path); it != dev_->browse_.end()) out = it->second;
      return {};
    });
    if (err) return err;
    return out;
  }

 private:
  // Leaves At unset; enter fills it under the device's lock.
  CallRecord newRecord(Call kind) const {
    CallRecord rec;
    rec.Kind = kind;
    rec.Driver = id_;
    return rec;
  }

  // One exchange: the device's script first, then serve; Health follows the outcome as
  // the reference driver keeps it.
  template <class F>
  kel::Err exchange(const core::Context& ctx, CallRecord rec, F&& serve) {
    const core::SteadyTime t0 = dev_->clock_.Steady();
    std::optional<Answer> ready;
    kel::Err err = dev_->enter(&ctx, std::move(rec), cfg_.Timeout, &ready);
    if (!err) err = serve(ready);
    std::lock_guard lk(mu_);
    if (err) {
      const Error* d = kel::As<Error>(err);
      // An error the device itself answered proves the link works, so Connected keeps its value:
      // true stays true, and a link that was down is not raised. Other errors, including those
      // that are not an Error, drop it.
      if (!d || !d->Answered()) health_.Connected = false;
      health_.LastError = d ? d->Message : err.Text();
      health_.ErrorCode = CodeOf(err);
      ++health_.ErrorCount;
      return err;
    }
    // Success leaves LastError, ErrorCode and ErrorCount standing, so they describe the last
    // failure and the running total.
    health_.Connected = true;
    health_.LastSuccess = dev_->clock_.Now();
    // Measured on the steady clock from before enter, so it covers the hook and the scripted
    // latency: 250 ms advanced on a ManualClock gives 250.
    health_.LatencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(dev_->clock_.Steady() - t0).count();
    return {};
  }

  // Checks the order of the range before its type, so a range wrong in both ways reports
  // ILLEGAL_DATA_VALUE. The device's lock must not be held here, as Bits and Words take it
  // themselves.
  kel::Err readMemory(const Range& r, RawRange& out) const {
    if (r.End < r.Start)
      return NewError(std::string(kCodeIllegalDataValue),
                      fmt::format("The range {}\u2013{} ends before it starts.", r.Start, r.End));
    const bool bits = isBits(r.RegisterType);
    if (!bits && !isWords(r.RegisterType)) return noType(r.RegisterType);
    // Both ends are included: 9 to 12 gives 4. Widening first matters for 0 to 65535, whose 65536
    // addresses do not fit in 16 bits.
    const size_t n = size_t{r.End} - size_t{r.Start} + 1;
    if (bits) {
      out.Bits = dev_->Bits(r.RegisterType, r.Start, n);
    } else {
      out.Words = dev_->Words(r.RegisterType, r.Start, n);
    }
    out.ReadAt = dev_->clock_.Now();
    return {};
  }

  kel::Err writeMemory(const driver::WriteRange& w) const {
    const bool coils = w.RegisterType == kCoil;
    if (!coils && w.RegisterType != kHoldingRegister) return noType(w.RegisterType);
    // Only the list that belongs to the type counts. A coil write that carries its value in Words
    // has n = 0 and is refused as empty.
    const size_t n = coils ? w.Bits.size() : w.Words.size();
    if (n == 0) return NewError(std::string(kCodeIllegalDataValue), "The write carries no values.");
    // Refuses the whole write before anything is stored. SetBits and SetWords would silently drop
    // the tail: two words at 65535 would store the first one.
    if (!fits(w.Start, n)) return outside(w.Start, n);
    if (coils) {
      dev_->SetBits(kCoil, w.Start, w.Bits);
    } else {
      dev_->SetWords(kHoldingRegister, w.Start, w.Words);
    }
    return {};
  }

  // Returns one value per item, in the order asked. One lock spans the whole batch, so its values
  // come from the same moment; it looks into the maps directly because ItemWords would lock again.
  std::vector<ItemValue> readItems(std::span<const Item> items) const {
    std::vector<ItemValue> out(items.size());
    std::lock_guard lk(dev_->mu_);
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      if (auto e = dev_->itemErrors_.find(item.Address); e != dev_->itemErrors_.end()) {
        out[i].Err = e->second;
      } else if (auto it = dev_->items_.find(item.Address); it != dev_->items_.end()) {
        out[i].Words = it->second;
      } else {
        // Never written: zeros of the item's size (one word for an unknown type).
        decode::Spec spec;
        spec.DataType = item.DataType;
        spec.StringLength = item.StringLength;
        // The lower bound gives an item at least one word when its type has no known size, and the
        // upper bound limits what a huge string length can allocate.
        out[i].Words.assign(static_cast<size_t>(std::clamp<int64_t>(spec.Registers(), 1, 4096)), 0);
      }
    }
    return out;
  }

  std::shared_ptr<Device> dev_;
  const MachineConfig cfg_;
  const uint64_t id_;
  mutable std::mutex mu_;
  driver::Health health_;
};

namespace {

// The calls every fake driver forwards to its link; Base is the driver interface.
template <class Base>
class linked : public Base {
 public:
  linked(std::shared_ptr<Device> dev, MachineConfig cfg) : link_(std::move(dev), std::move(cfg)) {}

  kel::Err Close() override { return link_.Close(); }
  kel::Err Connect(const core::Context& ctx) override { return link_.Connect(ctx); }
  driver::Health Health() const override { return link_.Health(); }
  Result<RawRange> ReadRange(const core::Context& ctx, const Range& r) override {
    return link_.ReadRange(ctx, r);
  }
  kel::Err WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                       uint16_t orMask) override {
    return link_.WriteMasked(ctx, address, andMask, orMask);
  }
  kel::Err WriteRange(const core::Context& ctx, const driver::WriteRange& w) override {
    return link_.WriteRange(ctx, w);
  }

 protected:
  Link link_;
};

using registerDriver = linked<driver::Driver>;

// Browser is a second, separate base, so a caller holding an ItemDriver reaches Browse through a
// dynamic_cast.
class itemDriver final : public linked<driver::ItemDriver>, public driver::Browser {
 public:
  using linked::linked;

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override {
    return link_.ReadItems(ctx, items);
  }
  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override {
    return link_.WriteItem(ctx, item, words);
  }
  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) override {
    return link_.Browse(ctx, path);
  }
};

}  // namespace

std::unique_ptr<driver::Driver> NewDriver(std::shared_ptr<Device> dev, MachineConfig cfg) {
  return std::make_unique<registerDriver>(std::move(dev), std::move(cfg));
}

std::unique_ptr<driver::ItemDriver> NewItemDriver(std::shared_ptr<Device> dev, MachineConfig cfg) {
  return std::make_unique<itemDriver>(std::move(dev), std::move(cfg));
}

// The returned factory holds a share of the device and passes a copy of it on each call, so it can
// be used repeatedly and its drivers all work on the same memory and log.
driver::Factory FactoryOf(std::shared_ptr<Device> dev, Kind kind) {
  return [dev = std::move(dev), kind](const MachineConfig& cfg) -> Result<std::unique_ptr<Driver>> {
    // The item driver is turned into a Driver pointer first, because that is what the result
    // holds; the object stays an item driver underneath.
    if (kind == Kind::Items) return std::unique_ptr<Driver>(NewItemDriver(dev, cfg));
    return NewDriver(dev, cfg);
  };
}

// --- Network ------------------------------------------------------------------------

Network::Network(const core::Clock& clock, Kind kind) : clock_(clock), kind_(kind) {}

// Search and insertion share one lock, so two tasks asking for a new host at once get the same
// device. The map keeps its own share, so the memory and log outlast the drivers made over it.
std::shared_ptr<Device> Network::At(std::string_view host) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(host);
  if (it == devices_.end())
    it = devices_.emplace(std::string(host), std::make_shared<Device>(clock_)).first;
  return it->second;
}

// Affects only drivers still to be made; those already handed out keep working. Lifting a refusal
// that was never set does nothing.
void Network::FailNew(std::string host, kel::Err err) {
  std::lock_guard lk(mu_);
  if (err) {
    failNew_[std::move(host)] = std::move(err);
  } else {
    failNew_.erase(host);
  }
}

driver::Factory Network::Factory(std::shared_ptr<Network> net) {
  return [net = std::move(net)](const MachineConfig& cfg) -> Result<std::unique_ptr<Driver>> {
    {
      // The inner block releases the lock before At is called, which takes the same non-recursive
      // mutex. Checking for a refusal first also means a refused attempt neither makes a device
      // nor counts in DriversMade.
      std::lock_guard lk(net->mu_);
      if (auto it = net->failNew_.find(cfg.Host); it != net->failNew_.end()) return it->second;
    }
    return FactoryOf(net->At(cfg.Host), net->kind_)(cfg);
  };
}

}  // namespace kel::driver::fake
