// The traffic tracer and the driver wrappers that feed it. Outside a capture window a
// traced call costs two clock readings, one lock and a few counter updates; texts are
// built only for exchanges that enter the log.
#include "internal/driver/tracer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/core/gofmt.hpp"

namespace kel::driver {

namespace {

constexpr std::string_view kOpConnect = "connect";
constexpr std::string_view kOpRead = "read";
constexpr std::string_view kOpWrite = "write";

std::string valueText(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::None:
      return "<nil>";
    case decode::Value::Kind::Bool:
      return v.Bool() ? "true" : "false";
    case decode::Value::Kind::Int:
      return fmt::format("{}", v.Int());
    case decode::Value::Kind::Uint:
      return fmt::format("{}", v.Uint());
    case decode::Value::Kind::Float:
      return core::FormatFloatV(v.Float());
    case decode::Value::Kind::String:
      return v.String();
  }
  // Reached for a kind outside the cases above; the text is then empty.
  return {};
}

// The default text of a list: its elements separated by single spaces in brackets.
template <class T>
std::string listText(const std::vector<T>& list, size_t limit) {
  // A cut list carries no mark: 50 words under a limit of 40 print as 40 words.
  const size_t n = std::min(list.size(), limit);
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    if constexpr (std::is_same_v<T, bool>) {
      out += list[i] ? "true" : "false";
    } else {
      fmt::format_to(std::back_inserter(out), "{}", list[i]);
    }
  }
  out += ']';
  return out;
}

std::string rawText(const RawRange& r) {
  if (!r.Bits.empty()) return listText(r.Bits, Tracer::kMaxShown);
  return listText(r.Words, Tracer::kMaxShown);
}

std::string itemNames(std::span<const Item> items) {
  std::string out;
  const size_t n = std::min(items.size(), Tracer::kMaxShown);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += items[i].Address;
  }
  // The number is the total, not the remainder: 45 items give 40 names followed by a count of 45.
  if (items.size() > Tracer::kMaxShown)
    fmt::format_to(std::back_inserter(out), " \u2026 {} items", items.size());
  return out;
}

std::string itemValues(std::span<const Item> items, const std::vector<ItemValue>& values) {
  std::string out;
  // The answer can be shorter than the request, and indexing by items alone would then read past
  // the end of values. Three items with two values print two entries.
  const size_t n = std::min({items.size(), values.size(), Tracer::kMaxShown});
  for (size_t i = 0; i < n; ++i) {
    if (i) out += "; ";
    const Item& item = items[i];
    const ItemValue& v = values[i];
    out += item.Address;
    // A failed item sits inside a successful read, so its error goes into the reply text: the bare
    // message of an Error, the full text of anything else.
    if (v.Err) {
      const Error* d = kel::As<Error>(v.Err);
      out += ": ";
      out += d ? d->Message : v.Err.Text();
      continue;
    }
    Result<decode::Value> value = FromWords(item, v.Words);
    if (!value) {
      out += ": ?";
      continue;
    }
    out += " = ";
    out += valueText(*value);
  }
  return out;
}

}  // namespace

Tracer::Tracer(const core::Clock& clock) : clock_(clock) { stats_.Since = clock_.Now(); }

std::shared_ptr<Tracer> NewTracer(const core::Clock& clock) {
  return std::make_shared<Tracer>(clock);
}

void Tracer::SetSecrets(std::vector<std::string> values) {
  // An empty secret must go: hide would find it at each position and insert the marker without
  // end, since the text grows by as much as the search moves on.
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  // Longest first, so a secret that contains another is hidden whole.
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::lock_guard lk(mu_);
  secrets_ = std::move(values);
}

namespace {

// Works through the secrets in the order given. Each search resumes behind the marker just
// written, so a secret that is part of the marker text is not found in it again and the loop ends.
void hide(std::string& text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kHidden = "(hidden)";
  for (const std::string& s : secrets) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kHidden.size()))
      text.replace(at, s.size(), kHidden);
  }
}

}  // namespace

// Called once the device call has returned. The text callables run while mu_ is held, so they must
// not call back into the tracer.
void Tracer::record(std::string_view op, core::SteadyTime start, int64_t count, const kel::Err& err,
                    detail::TextFn request, detail::TextFn reply) {
  // Read before taking the lock, so time spent waiting for mu_ is not charged to the device.
  const core::SteadyTime end = clock_.Steady();
  const core::Duration elapsed = end - start;
  const int64_t ms =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  std::lock_guard lk(mu_);
  ++stats_.Requests;
  totalMs_ += ms;
  stats_.LastMs = ms;
  stats_.MaxMs = std::max(stats_.MaxMs, ms);
  // Failed reads count too, with the size they asked for. The count passed for other operations is
  // ignored.
  if (op == kOpRead) {
    ++reads_;
    items_ += count;
  } else if (op == kOpWrite) {
    ++stats_.Writes;
  }
  std::string_view code;
  if (err) {
    code = CodeView(err);
    ++stats_.Errors;
    if (auto it = stats_.ErrorCodes.find(code); it != stats_.ErrorCodes.end()) {
      ++it->second;
    } else {
      stats_.ErrorCodes.emplace(std::string(code), 1);
    }
  }
  // The end of the call decides: a call begun before the window opened is logged if it finishes
  // inside, and one ending exactly at until_ is not. With no window until_ is min(), and no end
  // time lies below that.
  if (!(end < until_)) return;

  Exchange x;
  x.Seq = ++seq_;
  // The steady clock has no date, so the wall time of the start is worked out backwards from now.
  x.Ts = clock_.Now() - std::chrono::duration_cast<core::WallTime::duration>(elapsed);
  x.Op = op;
  x.Request = request();
  x.Code = code;
  x.Ms = ms;
  // The reply must not be built on failure, because the builders of the read calls dereference a
  // result that then holds no value.
  if (err) {
    x.Error = err.Text();
  } else if (reply) {
    x.Reply = reply();
  }
  hide(x.Request, secrets_);
  hide(x.Reply, secrets_);
  hide(x.Error, secrets_);
  log_.push_back(std::move(x));
  while (log_.size() > kMaxLog) log_.pop_front();
}

void Tracer::Capture(bool on) {
  const core::SteadyTime now = clock_.Steady();
  const core::WallTime wall = clock_.Now();
  std::lock_guard lk(mu_);
  // Closing clears the log as well, whereas a window that runs out leaves its entries readable.
  // seq_ is left alone, so a client polling with its last number still gets the entries of the
  // next window.
  log_.clear();
  if (on) {
    until_ = now + kWindow;
    untilWall_ = wall + std::chrono::duration_cast<core::WallTime::duration>(kWindow);
  } else {
    until_ = core::SteadyTime::min();
    untilWall_ = {};
  }
}

Stats Tracer::Stats() const {
  const core::SteadyTime now = clock_.Steady();
  std::lock_guard lk(mu_);
  driver::Stats s = stats_;
  // Averages are derived from the sums on each call: 21 ms over 5 requests gives 4.2. The guards
  // avoid a division by zero.
  s.AvgMs = s.Requests ? static_cast<double>(totalMs_) / static_cast<double>(s.Requests) : 0;
  s.ItemsPerRead = reads_ ? static_cast<double>(items_) / static_cast<double>(reads_) : 0;
  // Nothing resets until_ when a window runs out, so expiry is found here by comparing times.
  if (now < until_) {
    s.Capturing = true;
    s.CaptureUntil = untilWall_;
  }
  return s;
}

// Numbering starts at 1, so afterSeq 0 asks for the whole log. Entries pushed out of the log
// between two calls are lost to the reader.
std::vector<Exchange> Tracer::Traffic(uint64_t afterSeq) const {
  std::lock_guard lk(mu_);
  // Sequence numbers grow along the log.
  auto from = std::upper_bound(log_.begin(), log_.end(), afterSeq,
                               [](uint64_t s, const Exchange& x) { return s < x.Seq; });
  return std::vector<Exchange>(from, log_.end());
}

// --- Wrappers -----------------------------------------------------------------------

namespace detail {

// Hands each result of the wrapped driver back unchanged. The text lambdas capture by reference,
// which holds because record runs them before it returns.
class tracedDriver final : public Driver {
 public:
  tracedDriver(std::unique_ptr<Driver> d, std::shared_ptr<Tracer> t)
      : d_(std::move(d)), t_(std::move(t)) {}

  kel::Err Close() override { return d_->Close(); }
  driver::Health Health() const override { return d_->Health(); }

  kel::Err Connect(const core::Context& ctx) override {
    const core::SteadyTime s = t_->begin();
    kel::Err err = d_->Connect(ctx);
    // A connect that works leaves no trace.
    if (err) {
      auto req = [] { return std::string(kOpConnect); };
      t_->record(kOpConnect, s, 0, err, req);
    }
    return err;
  }

  Result<RawRange> ReadRange(const core::Context& ctx, const Range& r) override {
    const core::SteadyTime s = t_->begin();
    Result<RawRange> res = d_->ReadRange(ctx, r);
    auto req = [&] { return fmt::format("{} {}\u2013{}", r.RegisterType, r.Start, r.End); };
    auto rep = [&] { return rawText(*res); };
    // Both ends of a range are included, so 10 to 12 counts 3.
    t_->record(kOpRead, s, int64_t{r.End} - int64_t{r.Start} + 1, res.err(), req, rep);
    return res;
  }

  kel::Err WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                       uint16_t orMask) override {
    const core::SteadyTime s = t_->begin();
    kel::Err err = d_->WriteMasked(ctx, address, andMask, orMask);
    auto req = [&] {
      return fmt::format("mask write {} and={:#x} or={:#x}", address, andMask, orMask);
    };
    t_->record(kOpWrite, s, 0, err, req);
    return err;
  }

  kel::Err WriteRange(const core::Context& ctx, const driver::WriteRange& w) override {
    const core::SteadyTime s = t_->begin();
    kel::Err err = d_->WriteRange(ctx, w);
    auto req = [&] {
      const size_t all = static_cast<size_t>(-1);
      return fmt::format("{} {} = {}", w.RegisterType, w.Start,
                         w.Bits.empty() ? listText(w.Words, all) : listText(w.Bits, all));
    };
    t_->record(kOpWrite, s, 0, err, req);
    return err;
  }

  Tracer& tracer() { return *t_; }

 private:
  std::unique_ptr<Driver> d_;
  std::shared_ptr<Tracer> t_;
};

// Leaves the plain Driver calls to a tracedDriver, which records them, and traces the item calls
// itself with the same tracer, so no call is recorded twice.
class tracedItemDriver final : public ItemDriver {
 public:
  // items is d seen as an ItemDriver.
  tracedItemDriver(std::unique_ptr<Driver> d, ItemDriver* items, std::shared_ptr<Tracer> t)
      : base_(std::move(d), std::move(t)), items_(items) {}

  kel::Err Close() override { return base_.Close(); }
  driver::Health Health() const override { return base_.Health(); }
  kel::Err Connect(const core::Context& ctx) override { return base_.Connect(ctx); }
  Result<RawRange> ReadRange(const core::Context& ctx, const Range& r) override {
    return base_.ReadRange(ctx, r);
  }
  kel::Err WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                       uint16_t orMask) override {
    return base_.WriteMasked(ctx, address, andMask, orMask);
  }
  kel::Err WriteRange(const core::Context& ctx, const driver::WriteRange& w) override {
    return base_.WriteRange(ctx, w);
  }

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override {
    Tracer& t = base_.tracer();
    const core::SteadyTime s = t.begin();
    Result<std::vector<ItemValue>> res = items_->ReadItems(ctx, items);
    auto req = [&] { return itemNames(items); };
    auto rep = [&] { return itemValues(items, *res); };
    t.record(kOpRead, s, static_cast<int64_t>(items.size()), res.err(), req, rep);
    return res;
  }

  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override {
    Tracer& t = base_.tracer();
    const core::SteadyTime s = t.begin();
    kel::Err err = items_->WriteItem(ctx, item, words);
    // A failed decode affects the log text alone; the write has already been made with the words
    // as given.
    auto req = [&] {
      Result<decode::Value> v = FromWords(item, words);
      if (!v) return item.Address + " = ?";
      return item.Address + " = " + valueText(*v);
    };
    t.record(kOpWrite, s, 1, err, req);
    return err;
  }

 private:
  tracedDriver base_;
  ItemDriver* items_;  // the driver base_ owns
};

}  // namespace detail

std::unique_ptr<Driver> Trace(std::unique_ptr<Driver> d, std::shared_ptr<Tracer> t) {
  if (!d || !t) return d;
  // The cast has to come before d is moved. Moving the unique_ptr changes the owner and not the
  // object's address, so items stays valid while the wrapper holds the driver.
  if (auto* items = dynamic_cast<ItemDriver*>(d.get()))
    return std::make_unique<detail::tracedItemDriver>(std::move(d), items, std::move(t));
  return std::make_unique<detail::tracedDriver>(std::move(d), std::move(t));
}

}  // namespace kel::driver
