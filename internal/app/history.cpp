// The history reading routes over the pool: rows, CSV, tag history, values, XY, the
// export record, table views and status behind the access view, and background
// exports in the data folder's exports folder, each job a supervised task of its own
// that the stop cancels and waits for.
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/history/history.hpp"
#include "internal/app/history.hpp"
#include "internal/app/logging.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/steps.hpp"
#include "internal/core/supervise.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manager.hpp"

namespace kel::app {

historyState::historyState() = default;
historyState::~historyState() = default;

void historyState::spawn(const core::Logger& log, std::string name,
                         std::function<void(const core::Context&)> fn) {
  std::lock_guard lock(mu);
  std::erase_if(tasks, [](Task& k) {
    if (!k.done->load()) return false;
    k.t.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back({std::thread([c = ctx, &log, name = std::move(name), fn = std::move(fn), done] {
                     core::Supervise(c, log, name, fn);
                     done->store(true);
                   }),
                   done});
}

void historyState::stop() {
  if (cancel) cancel();
  std::vector<Task> all;
  {
    std::lock_guard lock(mu);
    all.swap(tasks);
  }
  for (Task& k : all) k.t.join();
}

void StartHistory(const StepEnv& env, runState& s) {
  s.history = std::make_unique<historyState>();
  historyState& h = *s.history;
  h.routes = std::make_unique<api::History>(*s.server, api::HistoryDeps{&s.st->Pool()});
  h.routes->Register(s.routes);
  h.routes->RegisterViews(s.routes);
  if (s.pages && s.pages->history) h.routes->SetAccess(s.pages->history.get());
  if (s.logging && s.logging->manager) h.routes->SetTables(s.logging->manager.get());

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  h.ctx = ctx;
  h.cancel = cancel;
  if (!env.dataDir.empty()) {
    api::ExportOptions eo;
    eo.dir = (std::filesystem::path(env.dataDir) / "exports").string();
    eo.spawn = [&h, &log = env.log](std::string name,
                                    std::function<void(const core::Context&)> fn) {
      h.spawn(log, std::move(name), std::move(fn));
    };
    h.routes->EnableExports(std::move(eo));
    if (Err e = h.routes->FailStaleExports(env.ctx))
      env.log.Warn("stale export jobs", {{"err", e.Text()}});
    h.routes->RegisterExports(s.routes);
  }
  // Arranged after the jobs' stop and before the listeners', so it runs once requests
  // have ended and before the pool closes.
  s.end.Add([&h] { h.stop(); });
}

}  // namespace kel::app
