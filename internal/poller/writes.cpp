// The write queue: Submit on the caller's side, and on the runner's side the taking,
// refusing and execution of queued writes with their read-back.
#include "internal/poller/writes.hpp"

#include <algorithm>
#include <utility>

#include "internal/core/core.hpp"
#include "internal/core/supervise.hpp"
#include "internal/poller/runner.hpp"

namespace kel::poller {

namespace detail {

// --- Requests and the queue -----------------------------------------------------------

void writeReq::answer(WriteResult r) {
  {
    // The reply is stored before Notify, so a waiter that wakes finds it. The lock ends first,
    // which lets that waiter lock mu_ in take without waiting for this thread.
    std::lock_guard lk(mu_);
    if (reply_) return;
    reply_ = std::move(r);
  }
  replied.Notify();
}

std::optional<WriteResult> writeReq::take() {
  std::lock_guard lk(mu_);
  // The exchange empties the slot, so an answer is handed out once. nullopt means that no answer
  // has come yet or that it was taken already.
  return std::exchange(reply_, std::nullopt);
}

bool writeQueue::tryPush(std::shared_ptr<writeReq> r) {
  {
    std::lock_guard lk(mu_);
    // A full queue is reported, not waited for; Submit keeps its own pointer to the request and
    // tries again when freed fires.
    if (items_.size() >= Poller::kQueueSize) return false;
    items_.push_back(std::move(r));
  }
  pushed.Notify();
  return true;
}

std::shared_ptr<writeReq> writeQueue::tryPop() {
  std::shared_ptr<writeReq> r;
  {
    std::lock_guard lk(mu_);
    if (items_.empty()) return nullptr;
    r = std::move(items_.front());
    items_.pop_front();
  }
  // Reached only when a request was removed, and after the unlock, so that a Submit waiting for a
  // place can push at once.
  freed.Notify();
  return r;
}

bool writeQueue::empty() const {
  std::lock_guard lk(mu_);
  return items_.empty();
}

// A snapshot: another thread may push or pop as soon as the lock is released, which is why tryPush
// and tryPop check again under their own lock.
size_t writeQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

// --- Refusals -------------------------------------------------------------------------

namespace {

kel::Err refusal(std::string_view code, std::string_view message) {
  return core::E(std::string(code), std::string(message));
}

constexpr std::string_view kCancelledText =
    "The write was cancelled before it reached the machine.";
constexpr std::string_view kOutcomeUnknownText =
    "The machine did not answer in time. The write may have been applied: check the machine.";

}  // namespace

kel::Err notPolled() {
  return refusal(kMachineOffline, "The machine is not being polled (disabled or not configured).");
}
kel::Err machineOffline() { return refusal(kMachineOffline, "The machine is offline."); }
kel::Err stoppedPolling() { return refusal(kMachineOffline, "The machine stopped polling."); }
kel::Err queueFull() {
  return refusal(kQueueFull, "Too many writes are waiting for this machine.");
}
// With a reason, the context's error is wrapped, so a caller can still match it beneath
// WRITE_NOT_SENT. An empty reason gives the bare refusal.
kel::Err notSentCancelled(const kel::Err& reason) {
  if (!reason) return refusal(kWriteNotSent, kCancelledText);
  return core::EWrap(reason, std::string(kWriteNotSent), std::string(kCancelledText));
}
kel::Err notSentSettingsChanged() {
  return refusal(kWriteNotSent,
                 "The machine's settings changed while the write waited, so it was not sent. "
                 "Check the value and try again.");
}
kel::Err outcomeUnknown() { return refusal(kWriteOutcomeUnknown, kOutcomeUnknownText); }
kel::Err afterWrite(kel::Err err) {
  // A time-out after the request left says nothing of whether the device applied it.
  if (err && driver::CodeView(err) == driver::kCodeTimeout && driver::RequestSent(err))
    return core::EWrap(std::move(err), std::string(kWriteOutcomeUnknown),
                       std::string(kOutcomeUnknownText));
  // A time-out before sending keeps its own code, and so does a refusal after sending, since the
  // device has then answered. An empty err passes through as success.
  return err;
}
kel::Err writesDisabled() {
  return refusal(kWritesDisabled,
                 "This server is not the Active server, so the write was not sent.");
}
kel::Err driverFault() {
  return refusal(kDriverError, "The write failed inside the driver. Check the machine.");
}

// --- Runner side ----------------------------------------------------------------------

namespace {

WriteResult failed(kel::Err e) {
  WriteResult r;
  r.Err = std::move(e);
  return r;
}

}  // namespace

// Serves queued writes until the queue is empty or ctx ends; what remains after ctx ends is left
// to endWrites. The result is true even when the requests taken were abandoned or failed.
bool runner::drainWrites(const core::Context& ctx) {
  bool any = false;
  while (!ctx.Done()) {
    std::shared_ptr<writeReq> r = writes_->tryPop();
    if (!r) break;
    handle(ctx, r);
    any = true;
  }
  return any;
}

// Claims the request before answering. When a caller gives up at the same moment, one side wins
// the state change; if this one does, gaveUp finds kAbandoned and waits for the answer stored
// here.
void runner::refuse(writeReq& r, const kel::Err& why) {
  // A request the caller abandoned has its answer already.
  if (r.move(kAbandoned)) r.answer(failed(why));
}

void runner::refuseQueued(const kel::Err& why) {
  while (std::shared_ptr<writeReq> r = writes_->tryPop()) refuse(*r, why);
}

// Settles what becomes of the writes still queued when the runner ends. With handover and
// dropQueue they pass through handle, which refuses them only if ctx has ended; with a live ctx it
// would send them.
void runner::endWrites(const core::Context& ctx) {
  if (!handover.load()) {
    refuseQueued(stoppedPolling());
  } else if (dropQueue.load()) {
    while (std::shared_ptr<writeReq> r = writes_->tryPop()) handle(ctx, r);
  }
  // Otherwise the queue passes whole to the replacement runner.
}

void runner::handle(const core::Context& ctx, const std::shared_ptr<writeReq>& r) {
  // The state change stands last because it has an effect: it must not happen unless both other
  // conditions hold, or a write that should run would be marked abandoned.
  if (ctx.Done() && dropQueue.load() && r->move(kAbandoned)) {
    r->answer(failed(notSentSettingsChanged()));
    return;
  }
  // After this change the caller can no longer withdraw the write: a move to kAbandoned fails, and
  // a caller that leaves now is told that the outcome is unknown.
  if (!r->move(kTaken)) {
    r->answer(failed(notSentCancelled({})));  // nobody reads it
    return;
  }
  r->answer(executeSafe(ctx, *r));
}

// Turns an exception into an answer, so that the caller is not left waiting and the runner can go
// on with the next request.
WriteResult runner::executeSafe(const core::Context& ctx, writeReq& r) {
  try {
    // Asked just before execution and not in Submit, so a permission lost while the write waited
    // still counts. A job without Allowed may run.
    if (r.job.Allowed && !r.job.Allowed()) return failed(writesDisabled());
    return execute(ctx, r);
  } catch (...) {
    log_.Error("write panicked",
               {{"address", r.job.Address}, {"panic", core::PanicText(std::current_exception())}});
    return failed(driverFault());
  }
}

WriteResult runner::execute(const core::Context& ctx, writeReq& r) {
  // A write that has started is completed even while the runner is being stopped or
  // replaced; the driver's time-out bounds it.
  const core::Context wctx = core::WithoutCancel(ctx);
  const WriteJob& job = r.job;
  WriteResult res;
  auto finish = [&]() -> WriteResult {
    // Counted from the start of Submit, so the time spent waiting for a place and in the queue is
    // included.
    res.Latency = clock_.Steady() - r.queued;
    // Moves res out through the captured reference, so finish may run only once per write and must
    // be the last use of res.
    return std::move(res);
  };

  // Submit checked this too, but the machine may have gone offline while the write was queued.
  if (offline.load()) {
    res.Err = machineOffline();
    return finish();
  }
  if (job.Item) {
    executeItem(wctx, job, res);
    return finish();
  }
  // Must precede the cast to 16 bits, which would turn 65536 into address 0. Item jobs have left
  // by now, as they carry their own address.
  if (job.Address < 0 || job.Address > 65535) {
    res.Err = kel::Err::Newf("write address {} is outside 0-65535", job.Address);
    return finish();
  }
  const auto address = static_cast<uint16_t>(job.Address);
  const std::string& type = job.RegisterType.Name();
  size_t count = 1;
  kel::Err err;
  // The bit index counts only for holding registers; with another register type the job goes out
  // as a plain range write.
  if (job.BitIndex >= 0 && job.RegisterType == model::kHoldingRegister) {
    err = writeBit(wctx, job);
  } else {
    err = drv_->WriteRange(wctx, driver::WriteRange{type, address, job.Words, job.Bits});
    // The longer of the two lists gives the number of addresses written. The floor of 1 keeps the
    // subtraction below from wrapping at address 0 with empty lists.
    count = std::max({job.Words.size(), job.Bits.size(), size_t{1}});
  }
  if (err) {
    // Logged before err is moved away, and with the driver's own code, which afterWrite may
    // replace for the caller.
    log_.Warn("write failed",
              {{"address", job.Address}, {"type", type}, {"code", driver::CodeOf(err)}});
    res.Err = afterWrite(std::move(err));
    return finish();
  }
  // The range includes its last address: two words at 3 give 3 + 2 - 1 = 4. Without the cap, a sum
  // of 65536 would become 0 in the cast.
  const size_t last = std::min<size_t>(size_t{address} + count - 1, 65535);
  // A failed read-back is only logged: the write itself succeeded, so Err stays empty and ReadBack
  // keeps its default.
  auto back = drv_->ReadRange(wctx, driver::Range{type, address, static_cast<uint16_t>(last)});
  if (back)
    res.ReadBack = std::move(*back);
  else
    log_.Warn("read-back after write failed", {{"address", job.Address}, {"err", back.err()}});
  return finish();
}

kel::Err runner::writeBit(const core::Context& ctx, const WriteJob& job) {
  // Relies on execute for the lower bound of BitIndex and for the address range; the upper bound
  // keeps the shift within one 16-bit register.
  if (job.Bits.size() != 1 || job.BitIndex > 15)
    return kel::Err::New("bit write needs one value and a bit index 0-15");
  const auto address = static_cast<uint16_t>(job.Address);
  // Bit 3 gives m = 0x0008 and an AND mask of 0xFFF7. The casts cut the result back to 16 bits,
  // since the operators work on int.
  const auto m = static_cast<uint16_t>(1u << job.BitIndex);
  const bool on = job.Bits[0];
  if (job.Mask)
    return drv_->WriteMasked(ctx, address, static_cast<uint16_t>(~m), on ? m : uint16_t{0});
  // Read, change, write: bits the device changes in between are overwritten.
  auto cur =
      drv_->ReadRange(ctx, driver::Range{std::string(model::kHoldingRegister), address, address});
  if (!cur) return cur.err();
  if (cur->Words.empty()) return kel::Err::Newf("the device returned no register for {}", address);
  const uint16_t w = cur->Words[0];
  // Setting bit 3 in 0x0101 gives 0x0109; clearing bit 0 in 0x0109 gives 0x0108. The other bits go
  // back as they were read.
  const auto next = static_cast<uint16_t>(on ? (w | m) : (w & ~m));
  return drv_->WriteRange(
      ctx, driver::WriteRange{std::string(model::kHoldingRegister), address, {next}, {}});
}

void runner::executeItem(const core::Context& ctx, const WriteJob& job, WriteResult& res) {
  if (!items_) {
    res.Err = driver::ErrNotSupported();
    return;
  }
  const driver::Item& item = *job.Item;
  if (kel::Err e = items_->WriteItem(ctx, item, job.Words)) {
    log_.Warn("write failed", {{"item", item.Address}, {"code", driver::CodeOf(e)}});
    res.Err = afterWrite(std::move(e));
    return;
  }
  auto back = items_->ReadItems(ctx, std::span(&item, 1));
  // Gathers the three ways a read-back can fail: the call, the number of values and the item's own
  // error. The size is checked before the first value is touched.
  kel::Err bad;
  if (!back)
    bad = back.err();
  else if (back->size() != 1)
    bad = kel::Err::Newf("driver returned {} values for 1 items", back->size());
  else if ((*back)[0].Err)
    bad = (*back)[0].Err;
  if (bad) {
    log_.Warn("read-back after write failed", {{"item", item.Address}, {"err", bad}});
    return;
  }
  res.ReadBack.Words = std::move((*back)[0].Words);
  res.ReadBack.ReadAt = clock_.Now();
}

}  // namespace detail

// --- Caller side ------------------------------------------------------------------------

namespace {

using detail::kAbandoned;
using detail::writeReq;

WriteResult refused(kel::Err e) {
  WriteResult r;
  r.Err = std::move(e);
  return r;
}

// The caller's context ended while its write waited for its outcome.
WriteResult gaveUp(const core::Context& ctx, writeReq& req) {
  // An answer that has arrived wins over the cancellation, so a finished write is not reported as
  // cancelled.
  if (auto rep = req.take()) return std::move(*rep);
  // Winning this change guarantees that the write is never sent: handle cannot take the request
  // any more and drops it.
  if (req.move(kAbandoned)) return refused(detail::notSentCancelled(ctx.Err()));
  if (auto rep = req.take()) return std::move(*rep);  // finished a moment ago
  if (req.state.load() == kAbandoned) {
    // The runner refused it a moment ago; its answer follows at once.
    for (;;) {
      // Uses a fresh context because ctx has ended and would end each Wait at once. The Waiter
      // exists before take is tried, so a reply that comes in between still wakes it.
      detail::Waiter w(core::Context(), {&req.replied});
      if (auto rep = req.take()) return std::move(*rep);
      w.Wait(core::RealClock(), std::nullopt);
    }
  }
  // The runner has taken the request and will finish it, but its answer will go unread.
  return refused(detail::outcomeUnknown());
}

}  // namespace

Poller::runnerPtr Poller::findQueue(int64_t id) const {
  std::shared_lock lk(qmu_);
  auto it = queues_.find(id);
  return it == queues_.end() ? nullptr : it->second;
}

WriteResult Poller::Submit(const core::Context& ctx, int64_t machineID, WriteJob job) {
  const core::Clock& clock = *s_->clock;
  auto req = std::make_shared<writeReq>();
  req->job = std::move(job);
  req->queued = clock.Steady();
  // One deadline for the whole search: moving on to a replacement runner does not start the time
  // again.
  const core::SteadyTime placeBy = req->queued + kPlaceWait;

  // Find the runner and a place in its queue.
  runnerPtr r;
  for (bool queued = false; !queued;) {
    r = findQueue(machineID);
    if (!r) return refused(detail::notPolled());
    if (r->offline.load()) return refused(detail::machineOffline());
    for (;;) {
      // Built anew on each pass and before the checks, because events keep no state: a place freed
      // between check and sleep would otherwise be missed.
      detail::Waiter w(ctx, {&r->writes()->freed, &r->doneEvent(), &queuesChanged_});
      if (ctx.Done()) return refused(detail::notSentCancelled(ctx.Err()));
      if (r->ended()) {
        if (!r->handover.load()) return refused(detail::stoppedPolling());
        // Replaced: look again once the map shows the replacement.
        if (findQueue(machineID) != r) break;
      } else if (r->writes()->tryPush(req)) {
        queued = true;
        break;
      }
      // Checked after tryPush has failed, so a place that frees up right at the deadline is still
      // used.
      if (clock.Steady() >= placeBy) return refused(detail::queueFull());
      w.Wait(clock, placeBy);
    }
  }

  // Wait for the outcome.
  bool passedOn = false;
  for (;;) {
    // Once passedOn is set, the old runner's end no longer matters, and only the reply or the end
    // of ctx finishes the wait.
    detail::Waiter w(ctx, {&req->replied, &r->doneEvent()});
    if (auto rep = req->take()) return std::move(*rep);
    if (ctx.Done()) return gaveUp(ctx, *req);
    if (!passedOn && r->ended()) {
      if (r->handover.load() && !r->dropQueue.load()) {
        passedOn = true;  // the replacement serves the queue now
      } else {
        // The runner may have answered and ended after the first take above; a real result must
        // win over a refusal.
        if (auto rep = req->take()) return std::move(*rep);
        if (req->move(kAbandoned))
          return refused(r->dropQueue.load() ? detail::notSentSettingsChanged()
                                             : detail::stoppedPolling());
        // Taken: the outcome is unknown. Refused by the runner: its answer follows.
        if (req->state.load() != kAbandoned) return refused(detail::outcomeUnknown());
      }
    }
    w.Wait(clock, std::nullopt);
  }
}

}  // namespace kel::poller
