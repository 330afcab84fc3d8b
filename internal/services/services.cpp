#include "internal/services/services.hpp"

#include <system_error>
#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::services {

const Err& ErrNoSuchService() {
  static const Err e = Err::New("no such service");
  return e;
}

const Err& ErrShuttingDown() {
  static const Err e = Err::New("the server is shutting down");
  return e;
}

const Err& ErrStillStopping() {
  static const Err e = Err::New("the service is still stopping");
  return e;
}

void WriteJSON(core::JsonWriter& w, const Status& s) {
  w.BeginObject()
      .Field("id", s.id)
      .Field("state", s.state)
      .Field("since", core::FormatTime(s.since));
  if (!s.stoppedBy.empty()) w.Field("stoppedBy", s.stoppedBy);
  if (s.lastStoppedAt) w.Field("lastStoppedAt", core::FormatTime(*s.lastStoppedAt));
  w.EndObject();
}

// One launch of a service: its own cancel, and a done signal (a context cancelled
// once the run's thread has finished with the item).
struct Manager::Run {
  core::Context ctx;
  core::CancelFunc cancel;
  core::Context done;
  core::CancelFunc signalDone;
  std::thread thread;
};

struct Manager::Item {
  Spec spec;
  State state = State::Stopped;
  core::WallTime since{};
  std::string stoppedBy;
  std::optional<core::WallTime> lastStop;
  std::shared_ptr<Run> run;  // the current or last run; null before the first launch
};

namespace {

// Runs fn(0..n-1) at the same time, one thread each, and waits for all. Where a thread
// cannot be made, that call runs here instead.
void parallel(size_t n, const std::function<void(size_t)>& fn) {
  std::vector<std::thread> ts;
  ts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      ts.emplace_back([&fn, i] { fn(i); });
    } catch (const std::system_error&) {
      fn(i);
    }
  }
  for (std::thread& t : ts) t.join();
}

Err firstErr(const std::vector<Err>& errs) {
  for (const Err& e : errs)
    if (e) return e;
  return {};
}

}  // namespace

Manager::Manager(core::Logger log, RecordFunc record, ManagerOptions opt)
    : log_(std::move(log)),
      record_(std::move(record)),
      clock_(opt.clock ? *opt.clock : core::RealClock()),
      stopWait_(opt.stopWait) {}

Manager::~Manager() { Close(); }

std::string_view Manager::stateName(State s) {
  switch (s) {
    case State::Running:
      return "running";
    case State::Stopping:
      return "stopping";
    case State::Stopped:
      return "stopped";
  }
  return "stopped";
}

Manager::Item* Manager::findLocked(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

Err Manager::guardLocked(const Item& it) const {
  if (!it.spec.Guard) return {};
  // A guard that faults refuses the stop: stopping blind would be the unsafe choice.
  try {
    return it.spec.Guard();
  } catch (...) {
    return Err::Newf("the stop check of {} failed: {}", it.spec.ID,
                     core::PanicText(std::current_exception()));
  }
}

Err Manager::launchLocked(Item& it) {
  // Only called once the previous run is done, so its thread ends at once.
  if (it.run && it.run->thread.joinable()) it.run->thread.join();
  auto run = std::make_shared<Run>();
  // Not derived from any caller's context: only Stop, Halt and Close end a run.
  std::tie(run->ctx, run->cancel) = core::WithCancel(core::Context::Background());
  std::tie(run->done, run->signalDone) = core::WithCancel(core::Context::Background());
  try {
    run->thread = std::thread([this, item = &it, run] { runTask(item, run); });
  } catch (const std::system_error& e) {
    return Err::Newf("start service {}: {}", it.spec.ID, e.what());
  }
  it.run = std::move(run);
  it.state = State::Running;
  it.since = clock_.Now();
  it.stoppedBy.clear();
  return {};
}

void Manager::runTask(Item* it, std::shared_ptr<Run> run) {
  core::Recover(log_, it->spec.ID,
                [&] { core::Supervise(run->ctx, log_, it->spec.ID, it->spec.Run, clock_); });
  {
    std::lock_guard lk(mu_);
    // A run that returned by itself leaves "running": the state follows the operations.
    if (it->run == run && it->state == State::Stopping) {
      it->state = State::Stopped;
      it->since = clock_.Now();
    }
  }
  run->signalDone();
}

Err Manager::waitStopped(const std::shared_ptr<Run>& run) const {
  clock_.Sleep(run->done, stopWait_);
  return run->done.Done() ? Err() : ErrStillStopping();
}

Err Manager::Add(std::string id, RunFunc run, GuardFunc guard) {
  std::lock_guard lk(mu_);
  if (items_.count(id)) return Err::Newf("service {} is registered already", id);
  auto item = std::make_unique<Item>();
  item->spec = Spec{id, std::move(run), std::move(guard)};
  item->since = clock_.Now();
  Item& ref = *item;
  items_.emplace(id, std::move(item));
  order_.push_back(id);
  if (closed_) return {};
  return launchLocked(ref);
}

Err Manager::Stop(std::string_view id, std::string_view user) {
  std::shared_ptr<Run> run;
  bool byThisCall = false;
  {
    std::lock_guard lk(mu_);
    Item* it = findLocked(id);
    if (!it) return ErrNoSuchService();
    if (closed_) return ErrShuttingDown();
    if (it->state == State::Stopped) return {};
    run = it->run;
    if (it->state == State::Running) {
      if (Err e = guardLocked(*it)) return e;
      const core::WallTime now = clock_.Now();
      it->lastStop = now;
      it->state = State::Stopping;
      it->since = now;
      it->stoppedBy = std::string(user);
      // The run had already returned by itself: nothing is left to wait for.
      if (run->done.Done()) it->state = State::Stopped;
      byThisCall = true;
    }
  }
  if (byThisCall) {
    // Cancelling runs the run's own done callbacks; never under our lock.
    run->cancel();
    log_.Info("service stopped by a user", {{"service", id}, {"user", user}});
    if (record_) core::Recover(log_, "service events", [&] { record_(id, "stopped", user); });
  }
  // A stop already under way is waited for like our own, so no caller hears "done"
  // before the run has ended.
  return waitStopped(run);
}

Err Manager::Start(std::string_view id, std::string_view user) {
  {
    std::lock_guard lk(mu_);
    Item* it = findLocked(id);
    if (!it) return ErrNoSuchService();
    if (closed_) return ErrShuttingDown();
    if (it->state == State::Running) return {};
    if (it->run && !it->run->done.Done()) return ErrStillStopping();
    if (Err e = launchLocked(*it)) return e;
  }
  log_.Info("service started by a user", {{"service", id}, {"user", user}});
  if (record_) core::Recover(log_, "service events", [&] { record_(id, "started", user); });
  return {};
}

Err Manager::Restart(std::string_view id, std::string_view user) {
  if (Err e = Stop(id, user)) return e;
  return Start(id, user);
}

Err Manager::StopAll(std::string_view user) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrShuttingDown();
    ids = order_;
    for (const std::string& id : ids) {
      const Item* it = findLocked(id);
      if (it->state == State::Running)
        if (Err e = guardLocked(*it)) return e;
    }
  }
  std::vector<Err> errs(ids.size());
  parallel(ids.size(), [&](size_t i) { errs[i] = Stop(ids[i], user); });
  return firstErr(errs);
}

Err Manager::StartAll(std::string_view user) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    ids = order_;
  }
  std::vector<Err> errs(ids.size());
  parallel(ids.size(), [&](size_t i) { errs[i] = Start(ids[i], user); });
  return firstErr(errs);
}

Err Manager::RestartAll(std::string_view user) {
  Err stopped = StopAll(user);
  // A refusal (or the shut-down) starts nothing. A stop that outlasted its wait still
  // lets the others start again; that service answers "still stopping" itself.
  if (stopped && !Is(stopped, ErrStillStopping())) return stopped;
  Err started = StartAll(user);
  return started ? started : stopped;
}

std::vector<Status> Manager::List() const {
  std::lock_guard lk(mu_);
  std::vector<Status> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) {
    const Item* it = findLocked(id);
    out.push_back(
        Status{id, std::string(stateName(it->state)), it->since, it->stoppedBy, it->lastStop});
  }
  return out;
}

void Manager::Halt(std::string_view id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    Item* it = findLocked(id);
    if (!it || !it->run) return;
    run = it->run;
  }
  run->cancel();
  run->done.Wait();
}

void Manager::Close() {
  std::lock_guard closing(closeMu_);
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, it] : items_)
      if (it->run) runs.push_back(it->run);
  }
  for (const auto& r : runs) r->cancel();
  for (const auto& r : runs) r->done.Wait();
  // Every run is done and no new one can start, so the threads end without the lock.
  for (const auto& r : runs)
    if (r->thread.joinable()) r->thread.join();
}

}  // namespace kel::services
