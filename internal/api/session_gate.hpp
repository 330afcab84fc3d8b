// The session gate's state, private to the API core (session.cpp, session_watch.cpp):
// what the server remembers of sessions, whether the database answers, and the
// sign-outs waiting for it, kept in the data folder until the database has taken them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/session_memory.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"

namespace kel::api {

// Departs from keeping no session state in memory, for outages only: a session this
// server verified lately is admitted on that verification while the database does not
// answer (SessionMemory), and a sign-out the database did not take yet is kept here and
// in the data folder, refused meanwhile, and made by a task of its own when the
// database answers.
struct Server::Gate {
  // lastAnswer: when the database last answered any statement of this server (the
  // pool's), on the steady clock; none where not known. endedFile: where sign-outs
  // waiting for the database are kept; none: in memory only.
  // ping: one exchange with the database, asked once a second while it is away; none:
  // the requests' own reads find out when it is back.
  Gate(SessionStore* s, const core::Clock& c, core::Logger l,
       std::function<std::optional<core::SteadyTime>()> lastAnswer,
       std::function<kel::Err(const core::Context&)> ping, std::string endedFile);
  ~Gate();

  SessionMemory memory;
  SessionStore* const sessions;
  const core::Clock& clock;
  const core::Logger log;

  // --- Whether the database answers ---
  // Away since a session read found no database, until the database answers anything.
  bool stillAway();
  void wentAway();
  // The database answered: the outage is over, a waiting sign-out is tried at once.
  void back();
  // While away: whether this request reads the database. With a ping, never (the gate
  // asks the database itself); else at most one at a time and about once a second.
  // Clear probing when the read has answered.
  bool probeDue();
  std::atomic<bool> probing{false};
  // The remembered session, when it may stand in now.
  std::optional<SessionMemory::Entry> recall(std::string_view id);
  std::optional<core::SteadyTime> lastAnswer() const;

  // --- Sign-outs the database has not taken ---
  // Keeps the sign-out (in the data folder first) and starts its task.
  void queueSignOut(const std::string& id, const std::string& root, core::WallTime until);
  // Deletes one sign-out's family now: the ids deleted, or the failure.
  Result<std::vector<std::string>> deleteFamily(const core::Context& ctx, const std::string& id);

 private:
  struct pendingEnd {
    std::string id;
    std::string root;
    core::WallTime until{};
  };
  void signOuts();
  void startLocked();
  void probe();
  // The file holds exactly pending_ (called with mu held).
  void writeLocked();
  void load();

  const std::function<std::optional<core::SteadyTime>()> lastAnswer_;
  const std::function<kel::Err(const core::Context&)> ping_;
  const std::string endedFile_;
  std::atomic<bool> away_{false};
  std::atomic<core::SteadyTime::rep> awaySince_{0};  // on the steady clock
  std::mutex probeMu_;
  core::SteadyTime lastProbe_{};

  core::Context stopCtx_;
  core::CancelFunc stop_;
  std::mutex mu_;
  std::vector<pendingEnd> pending_;  // sign-outs the database has not taken
  bool running_ = false;
  std::thread task_;
  core::CancelFunc wake_;  // ends the task's present wait
  bool probing_ = false;   // the prober runs
  std::thread prober_;
};

}  // namespace kel::api
