// The history routes' part of the run: the API area and the tasks of its background
// exports.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/state.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"

namespace kel::api {
class History;
}  // namespace kel::api

namespace kel::app {

// Export tasks are started from request threads, each on its own thread; finished ones
// are joined at the next start, the rest at the stop after their context is cancelled.
struct historyState {
  historyState();
  ~historyState();
  std::unique_ptr<api::History> routes;
  core::Context ctx;
  core::CancelFunc cancel;

  void spawn(const core::Logger& log, std::string name,
             std::function<void(const core::Context&)> fn);
  void stop();

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;
  std::vector<Task> tasks;
};

}  // namespace kel::app
