// The test seam of App: what the application tests hook into its run.
#pragma once

#include <functional>

#include "internal/api/routes.hpp"
#include "internal/app/app.hpp"
#include "internal/app/listeners.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::app {

// Static setters that reach into an App's private state and replace its hooks, its pair pointer
// and its write access. They only store what they are given, so a hook has effect only if it is
// set before the run reads it. Setting the same hook again replaces the earlier function.
class AppTestPeer {
 public:
  static void OnStarted(App& a, std::function<void()> fn) { a.hooks_.started = std::move(fn); }
  static void OnReleaseHolds(App& a, std::function<void(const core::Context&, core::Duration)> fn) {
    a.hooks_.releaseHolds = std::move(fn);
  }
  static void OnListening(App& a, std::function<void(Listeners&)> fn) {
    a.hooks_.listening = std::move(fn);
  }
  static void UseWriteAccess(App& a, writesvc::Access* access) { a.hooks_.writeAccess = access; }
  static void OnRouted(App& a, std::function<void(const api::RouteSet&)> fn) {
    a.hooks_.routed = std::move(fn);
  }
  static void SetPair(App& a, pair* p) { a.pair_ = p; }
  // An empty function leaves the guard's disk reading unreplaced, and a null clock selects the
  // real one. The clock is kept as a raw pointer, so it must outlive the guard job.
  static void UseDisk(App& a, std::function<Result<double>()> used, const core::Clock* clock) {
    a.hooks_.diskUsedPercent = std::move(used);
    a.hooks_.diskGuardClock = clock;
  }
};

}  // namespace kel::app
