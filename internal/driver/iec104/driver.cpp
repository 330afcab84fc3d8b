// The IEC 104 client driver on the item driver frame.
#include <cfloat>
#include <charconv>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/driver/fault.hpp"
#include "internal/driver/iec104/iec104.hpp"
#include "internal/platform/iec104/netconn.hpp"

namespace kel::driver::iec104 {

namespace {

// The qualifier that asks for a general interrogation of the whole station.
constexpr uint8_t kQOIStation = 20;

// Writes out only on success. Eight digits give at most 99999999, which fits uint32_t, so the
// result of from_chars needs no check. The digit test refuses signs and inner spaces.
bool parseIOA(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < 1 || v > proto::kMaxIOA) return false;
  out = v;
  return true;
}

std::string intText(int64_t v) { return std::to_string(v); }

}  // namespace

Result<Address> ParseAddress(std::string_view address) {
  std::string_view s = core::TrimSpace(address);
  Address a;
  const size_t gt = s.find('>');
  // Only the outer spaces were trimmed, so "1001 > 2001" fails on the space after 1001. A second
  // '>' fails too, as it lands in the command part and is no digit.
  bool ok = gt == std::string_view::npos
                ? parseIOA(s, a.Read)
                : parseIOA(s.substr(0, gt), a.Read) && parseIOA(s.substr(gt + 1), a.Command);
  if (!ok) {
    return NewError(
        std::string(kCodeIllegalDataAddress),
        core::Quote(address) + " is not an IOA: use e.g. 1001, or 1001>2001 to write to IOA 2001");
  }
  if (gt == std::string_view::npos) a.Command = a.Read;
  return a;
}

// Gives 1 whenever the setting is missing, is not a plain whole number or lies outside 1 to 65534.
// "7" gives 7, while "65535", "x" and "-3" give 1.
uint16_t CommonAddress(const MachineConfig& cfg) {
  auto it = cfg.Settings.find("commonAddress");
  if (it == cfg.Settings.end()) return 1;
  const std::string& s = it->second;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || s[0] == '-') return 1;
  if (v < 1 || v > 65534) return 1;
  return static_cast<uint16_t>(v);
}

Driver::Driver(MachineConfig cfg, const core::Clock& clock)
    : ItemFrame(ItemProtocolOf("iec104"), std::move(cfg), clock), ca_(CommonAddress(Config())) {}

// Closes under mu_ but joins after releasing it: a reader may be waiting for mu_ in onASDU(), and
// joining it with the lock held would deadlock.
Driver::~Driver() {
  std::vector<Reader> readers;
  {
    std::lock_guard lk(mu_);
    closeLocked();
    readers = std::move(retired_);
  }
  for (auto& r : readers) r.t.join();
}

namespace {

constexpr TransportSentences kTransport = {
    .Timeout = "No reply from the station. Check the IP address and that it accepts this computer.",
    .Refused = "The station refused the connection on the IEC 104 port.",
    .Unreachable = "The station cannot be reached on the network.",
};

}  // namespace

// The order matters: an error that already carries a driver code passes unchanged, then come the
// link's own time-outs, then socket faults. What is left becomes the unknown code with the
// original text kept.
kel::Err Driver::mapError(const kel::Err& err) const {
  if (kel::Err d = FindDriverError(err)) return d;
  // The link's own waits for the station's confirmations.
  if (Is(err, proto::ErrNoAck()) || Is(err, proto::ErrNoStartDT()))
    return NewError(std::string(kCodeTimeout), std::string(kTransport.Timeout), err);
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  return NewError(std::string(kCodeUnknown), "IEC 104: " + err.Text(), err);
}

// A link that has ended with an error counts as closed although link_ is still set; openLocked()
// clears it away.
bool Driver::isOpenLocked() const { return link_ && !link_->Err(); }

// Needs mu_. The current reader is set aside rather than joined, because it may be waiting for mu_
// itself. One whose done flag is set has left Run(), so joining it here cannot deadlock.
void Driver::retireLocked() {
  if (reader_.t.joinable()) retired_.push_back(std::move(reader_));
  reader_ = {};
  // Readers that have finished are joined now, so the list stays short.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->done->load()) {
      it->t.join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

kel::Err Driver::closeTransportLocked() {
  if (link_) {
    link_->Close();
    link_.reset();
    ++gen_;  // what the closed link still delivers is dropped
    retireLocked();
  }
  // Wakes a WriteItem() in its read-back wait, so that it notices the ended link.
  cv_.notify_all();
  return ItemFrame::closeTransportLocked();
}

kel::Err Driver::openLocked(const core::Context&) {
  // A failed link is forgotten; objects of an earlier link are too.
  if (link_) {
    link_.reset();
    retireLocked();
  }
  // Reads must not serve values from before the reconnect. Until the station answers the new
  // interrogation, items report DEVICE_BUSY.
  values_.clear();
  waiters_.clear();
  // The callback below keeps this number by value, and onASDU() compares it with gen_ under mu_.
  // Every open or close raises gen_, which makes late objects of an older link recognisable.
  const uint64_t gen = ++gen_;
  link_ = std::make_shared<proto::Link>(
      std::make_shared<proto::NetConn>(std::move(conn_)), Timeout(),
      [this, gen](proto::ASDU a) { onASDU(gen, std::move(a)); }, nullptr, timing_, clock());
  // The flag is shared because the thread can outlive reader_, which is moved to retired_. The
  // thread also holds its own reference to the link, so resetting link_ does not destroy a link
  // that is still in Run().
  auto done = std::make_shared<std::atomic<bool>>(false);
  reader_ = {std::thread([link = link_, done] {
               link->Run();
               done->store(true);
             }),
             done};
  // The reader is started first, since Start() waits for the station's answer. On failure link_
  // stays set, and the next open or close retires its reader.
  if (kel::Err e = link_->Start(Timeout())) return e;
  proto::ASDU gi{proto::kCIcNa1, proto::kCotActivation, false, ca_, {{0, proto::kCIcNa1}},
                 kQOIStation};
  // The answers arrive later through onASDU(); nothing here waits for them, so a read right after
  // connecting may find no values yet.
  return link_->Send(gi);
}

// Runs for each object the link delivers and sorts it two ways: a command confirmation goes to the
// write waiting on that IOA, monitored values go to the store that ReadItems() reads.
void Driver::onASDU(uint64_t gen, proto::ASDU a) {
  std::lock_guard lk(mu_);
  if (gen != gen_) return;  // a link that has been replaced
  if (proto::CommandType(a.Type)) {
    // Only the activation confirmation settles a write; other causes, such as the termination that
    // may follow, are dropped.
    if (a.COT != proto::kCotActCon || a.Points.size() != 1) return;
    auto it = waiters_.find(a.Points[0].IOA);
    if (it == waiters_.end()) return;
    Confirmation& c = *it->second;
    // Lock order is mu_ first, then the slot's lock. Code that holds a slot's lock must therefore
    // never ask for mu_.
    std::lock_guard ck(c.mu);
    // The first confirmation stands, so a repeated one cannot change negative while WriteItem()
    // reads it.
    if (c.has) return;
    c.has = true;
    c.negative = a.Negative;
    c.cv.notify_all();
    return;
  }
  // Drops the station's echo of the interrogation and values for another common address, which
  // would otherwise overwrite ours under the same IOA.
  if (a.Type == proto::kCIcNa1 || a.CA != ca_) return;
  for (const proto::Point& p : a.Points) values_[p.IOA] = p;
  ++changed_;
  cv_.notify_all();
}

// Asks the station nothing beyond the connect: values come from what it has already sent. A failed
// connection fails the whole call, while a bad address, a missing value or an unfit type marks
// only its own item.
Result<std::vector<ItemValue>> Driver::ReadItems(const core::Context& ctx,
                                                 std::span<const Item> items) {
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  std::vector<ItemValue> out(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const Item& item = items[i];
    auto addr = ParseAddress(item.Address);
    if (!addr) {
      out[i].Err = addr.err();
      continue;
    }
    auto it = values_.find(addr->Read);
    if (it == values_.end()) {
      out[i].Err = ItemError(std::string(kCodeDeviceBusy),
                             fmt::format("The station has not sent IOA {}. Check the IOA and the "
                                         "common address.",
                                         addr->Read));
      continue;
    }
    if (it->second.Invalid) {
      out[i].Err = ItemError(std::string(kCodeDeviceFailure),
                             fmt::format("The station marks IOA {} as invalid.", addr->Read));
      continue;
    }
    const double v = it->second.Value;
    decode::Value val;
    switch (item.DataType.Id()) {
      case decode::Type::INT16:
      case decode::Type::INT32:
      case decode::Type::INT64:
      case decode::Type::UINT16:
      case decode::Type::UINT32:
      case decode::Type::UINT64: {
        // Truncated toward zero; the station's values fit well inside 64 bits.
        double t = std::trunc(v);
        // Written as a negated range so that NaN, which fails both comparisons, also becomes 0.
        // The limit lies just under 2^63 (about 9.22e18), which keeps the cast defined. 12.7 has
        // become 12 by now.
        if (!(t >= -9.2e18 && t <= 9.2e18)) t = 0;
        val = static_cast<int64_t>(t);
        break;
      }
      case decode::Type::BOOL:
        val = v != 0;
        break;
      case decode::Type::STRING:
        out[i].Err = ItemError(std::string(kCodeIllegalDataValue),
                               "IEC 104 values are numbers: choose a number or BOOL");
        // Goes on to the next item of the loop, past ToWords(), so the error stays and no words
        // are set.
        continue;
      default:
        val = v;
        break;
    }
    auto words = ToWords(item, val);
    if (!words) {
      out[i].Err = FindDriverError(words.err())
                       ? words.err()
                       : ItemError(std::string(kCodeIllegalDataValue), words.err().Text());
      continue;
    }
    out[i].Words = std::move(*words);
  }
  // Set even when single items failed: it tells of the connection, not of the values.
  health_.Connected = true;
  health_.LastSuccess = clock().Now();
  return out;
}

namespace {

struct Command {
  uint8_t type = 0;
  double value = 0;
};

kel::Err notExact(const std::string& asked, const std::string& got) {
  return ItemError(std::string(kCodeIllegalDataValue),
                   fmt::format("{} cannot be sent exactly as an IEC 104 set-point (the station "
                               "would get {}).",
                               asked, got));
}

// A whole number as a short-float set-point: only when the single holds it exactly.
Result<Command> wholeAsFloat(double asDouble, const std::string& asked) {
  // Goes to single and back and compares: 16777216 survives, 16777217 comes back as 16777216 and
  // is refused with both numbers in the text.
  const float f = static_cast<float>(asDouble);
  if (static_cast<double>(f) != asDouble) {
    return notExact(asked, core::FormatFloatF(static_cast<double>(f)));
  }
  return Command{proto::kCSeNc1, asDouble};
}

// Chooses by the kind of the decoded value: on/off becomes a single command, INT16 a scaled
// set-point, every other number a short float.
Result<Command> chooseCommand(const Item& item, const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Bool:
      return Command{proto::kCScNa1, v.Bool() ? 1.0 : 0.0};
    case decode::Value::Kind::Int: {
      const int64_t n = v.Int();
      if (item.DataType.Name() == "INT16") {
        // The second number shows what 16 bits would make of the value: 40000 would turn into
        // -25536.
        if (n < -32768 || n > 32767) return notExact(intText(n), intText(int16_t(n)));
        return Command{proto::kCSeNb1, static_cast<double>(n)};
      }
      return wholeAsFloat(static_cast<double>(n), intText(n));
    }
    case decode::Value::Kind::Uint:
      return wholeAsFloat(static_cast<double>(v.Uint()), std::to_string(v.Uint()));
    case decode::Value::Kind::Float: {
      const double d = v.Float();
      // Unlike whole numbers, floats need not be exact: 0.1 passes. Only infinities, NaN and
      // values beyond a single's range, such as 1e300, are refused.
      if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) {
        return ItemError(std::string(kCodeIllegalDataValue),
                         core::FormatFloatV(d) + " cannot be sent as an IEC 104 set-point.");
      }
      return Command{proto::kCSeNc1, d};
    }
    default:
      return ItemError(std::string(kCodeIllegalDataValue),
                       "IEC 104 commands are numbers or on/off.");
  }
}

}  // namespace

// Address, value and command type are settled before the connection is touched, so a bad request
// costs no traffic. Then it registers a slot, sends, waits for the confirmation and finally gives
// the read value a moment to follow.
kel::Err Driver::WriteItem(const core::Context& ctx, const Item& item,
                           std::span<const uint16_t> words) {
  auto addr = ParseAddress(item.Address);
  if (!addr) return addr.err();
  auto value = FromWords(item, words);
  if (!value) {
    return FindDriverError(value.err())
               ? value.err()
               : ItemError(std::string(kCodeIllegalDataValue), value.err().Text());
  }
  auto cmd = chooseCommand(item, *value);
  if (!cmd) return cmd.err();

  auto slot = std::make_shared<Confirmation>();
  std::shared_ptr<proto::Link> link;
  {
    std::lock_guard lk(mu_);
    if (kel::Err e = connectLocked(ctx)) return e;
    // Registered before sending, or a quick confirmation would find no waiter and be lost. The
    // copy of link_ keeps the link alive once mu_ is released.
    waiters_[addr->Command] = slot;
    link = link_;
  }
  struct Unregister {
    Driver* d;
    uint32_t ioa;
    std::shared_ptr<Confirmation> slot;
    ~Unregister() {
      std::lock_guard lk(d->mu_);
      auto it = d->waiters_.find(ioa);
      // Removes the entry only if it is still this write's own; a later write to the same IOA may
      // have put its slot there.
      if (it != d->waiters_.end() && it->second == slot) d->waiters_.erase(it);
    }
  } unregister{this, addr->Command, slot};

  proto::ASDU a{
      cmd->type, proto::kCotActivation, false, ca_, {{addr->Command, cmd->type, cmd->value}}, 0};
  if (kel::Err e = link->Send(a)) {
    std::lock_guard lk(mu_);
    return failLocked(e);
  }

  // Wake the waits below when the caller gives up or the link fails. These run on the
  // thread that ends the link, which may hold mu_ (Close): they take only the slot's lock.
  // The read-back wait is woken without its lock; a missed wake there costs at most its
  // short deadline.
  auto wake = [this, slot] {
    {
      // With the lock taken, the wake cannot fall between the waiter's check of its conditions and
      // its sleep, where it would be lost.
      std::lock_guard ck(slot->mu);
      slot->cv.notify_all();
    }
    cv_.notify_all();
  };
  auto ctxReg = ctx.OnDone(wake);
  auto linkReg = link->Done().OnDone(wake);

  bool confirmed = false;
  {
    std::unique_lock ck(slot->mu);
    // One fixed deadline for the whole loop, so spurious wakes do not prolong the wait.
    const auto until = std::chrono::steady_clock::now() + Timeout();
    while (!slot->has && !ctx.Done() && !link->Err()) {
      if (slot->cv.wait_until(ck, until) == std::cv_status::timeout) break;
    }
    // Read again after the loop, so a confirmation that arrives just as the deadline passes still
    // counts.
    confirmed = slot->has;
  }
  // The slot's lock was released at the end of the block above; taking mu_ while holding it would
  // break the order onASDU() uses.
  std::unique_lock lk(mu_);
  if (!confirmed) {
    if (ctx.Done()) return ctx.Err();
    // The command went out: the station may carry it out though no confirmation came.
    if (kel::Err le = link->Err()) return MarkSent(failLocked(le));
    return MarkSent(failLocked(NewError(
        std::string(kCodeTimeout),
        fmt::format("The station did not confirm the command to IOA {}.", addr->Command))));
  }
  // Needs no slot lock: has was seen under it, and onASDU() leaves the slot alone once has is set.
  if (slot->negative) {
    return failLocked(
        NewError(std::string(kCodeNotSupported),
                 fmt::format("The station refused the command to IOA {}.", addr->Command)));
  }
  // The confirmation decides; a short wait lets the read-back see the new value.
  const auto readBack = std::chrono::steady_clock::now() + Timeout() / 2;
  // Every way out of this loop is a success. It ends when the read IOA shows the written value,
  // when the caller gives up, when the link fails or after half the time-out.
  for (;;) {
    auto it = values_.find(addr->Read);
    if (it != values_.end() && it->second.Value == cmd->value) break;
    if (ctx.Done() || link->Err()) break;
    if (cv_.wait_until(lk, readBack) == std::cv_status::timeout) break;
  }
  return {};
}

// Hands ParseAddress() to the registry as the address check, so addresses are judged there by the
// rules that reads and writes apply.
kel::Err Register(Registry& registry) {
  return RegisterItemDriver(
      registry, "iec104",
      [](const MachineConfig& cfg) -> Result<std::unique_ptr<driver::Driver>> {
        return std::unique_ptr<driver::Driver>(std::make_unique<Driver>(cfg));
      },
      [](std::string_view address) -> kel::Err { return ParseAddress(address).err(); });
}

}  // namespace kel::driver::iec104
