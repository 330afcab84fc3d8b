// The recipe deviation monitor: once a second it compares each template's active recipe
// (the values of the last load) with the live values of its tags, keeps the per-template
// states for the API, and opens and ends entries of the variance log. It runs as the
// managed service "recipes"; the same tick runs the recipe rules.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <thread>
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/live/live.hpp"
#include "internal/recipes/load.hpp"
#include "internal/recipes/rules.hpp"

namespace kel::catalog {
class Snapshot;
}

namespace kel::recipes {

class MonitorCatalog {
 public:
  virtual ~MonitorCatalog() = default;
  virtual std::shared_ptr<const catalog::Snapshot> Snapshot() const = 0;
};

class MonitorLive {
 public:
  virtual ~MonitorLive() = default;
  virtual std::optional<live::Value> Latest(int64_t tagID) const = 0;
  virtual bool Online(int64_t machineID) const = 0;
};

struct VarianceField {
  std::string Key;
  std::string Label;
  std::string Unit;
  std::string Tag;
  Value Recipe;
  Value Live;
  std::string State = "unknown";  // "match", "differs" or "unknown"
};

struct Variance {
  int64_t TemplateID = 0;
  std::string Template;
  int64_t RecipeID = 0;
  std::string Recipe;
  int Version = 0;
  bool Complete = true;
  core::WallTime LoadedAt{};
  std::string LoadedBy;
  std::string State = "ok";  // "ok", "variance" or "unknown"
  std::optional<core::WallTime> Since;
  std::vector<VarianceField> Fields;
};

struct VarianceEntry {
  int64_t ID = 0;
  int64_t TemplateID = 0;
  int64_t RecipeID = 0;
  std::string Recipe;
  int Version = 0;
  std::vector<VarianceField> Fields;
  core::WallTime StartedAt{};
  std::optional<core::WallTime> EndedAt;
  std::string EndedHow;
};

void WriteJSON(core::JsonWriter& w, const VarianceField& f);
void WriteJSON(core::JsonWriter& w, const Variance& v);
void WriteJSON(core::JsonWriter& w, const VarianceEntry& e);

// The template's variance log, newest first, at most limit rows.
Result<std::vector<VarianceEntry>> VarianceLog(const core::Context& ctx, store::Q& q,
                                               int64_t templateID, int limit);

// What the monitor works with.
struct MonitorDeps {
  store::Q* DB = nullptr;
  const MonitorCatalog* Catalog = nullptr;
  const MonitorLive* Live = nullptr;
  const core::Logger* Log = nullptr;
  // The write gate the rules load through; none: no rule fires.
  writesvc::Service* Writes = nullptr;
  core::Duration Hold{0};  // 0 or less: 5 s
  const core::Clock* Clock = &core::RealClock();
};

class Monitor final : public Invalidator {
 public:
  // Everything in d must outlive the monitor. The rules load through a loader of the
  // monitor's own, which tells the monitor of each new active recipe.
  explicit Monitor(const MonitorDeps& d);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor() override;

  // Ticks every second until ctx ends; then waits for rule firings and clears the
  // states.
  void Run(const core::Context& ctx);
  // One tick at the instant now.
  void Step(const core::Context& ctx, core::WallTime now);
  void Invalidate() override { stale_.store(true); }
  // Waits until no rule firing is in flight, emptying the finished queue meanwhile.
  void Wait();
  // By template name (byte order).
  std::vector<Variance> States() const;
  // Recipes whose logged variance has lasted at least d.
  std::vector<std::string> Stuck(core::WallTime now, core::Duration d) const;

 private:
  struct activeRecipe {
    Template tpl;
    int64_t recipeID = 0;
    std::string recipe;
    int version = 0;
    bool complete = true;
    ValueMap values;
    core::WallTime loadedAt{};
    std::string loadedBy;
    core::WallTime diffSince{};
    core::WallTime okSince{};
  };
  struct openVariance {
    int64_t id = 0;
    core::WallTime started{};
    std::string keys;
  };
  struct ruleState {
    Rule rule;
    bool started = false;
    std::string seen;
    core::WallTime changedAt{};
    std::string handled;
    core::WallTime lastFire{};
    bool busy = false;
  };

  kel::Err reload(const core::Context& ctx, core::WallTime now);
  Variance compare(const catalog::Snapshot& snap, const activeRecipe& a) const;
  void track(const core::Context& ctx, activeRecipe& a, Variance& v, core::WallTime now);
  void audit(const core::Context& ctx, std::string_view action, const activeRecipe& a,
             const std::string* fields);
  void warn(const kel::Err& err) const;
  core::Duration hold() const;
  kel::Err reloadRules(const core::Context& ctx);
  void stepRules(const core::Context& ctx, core::WallTime now);
  void drainRuleDone();
  // One firing's outcome: "loaded", "failed" or "refused", and its message.
  std::pair<std::string, std::string> fire(const core::Context& ctx, const Rule& r,
                                           const std::string& text);
  void refuseAudit(const core::Context& ctx, const Rule& r, int64_t recipeID,
                   const std::string& text, const std::string& message);
  // Frees the rules whose ids were taken from the finished queue.
  void markDone(const std::vector<int64_t>& ids);

  MonitorDeps d_;
  std::optional<recipes::Loader> loader_;  // with a write gate only

  std::atomic<bool> stale_{true};
  bool loaded_ = false;
  core::WallTime lastLoad_{};
  std::map<int64_t, activeRecipe> actives_;
  std::map<int64_t, openVariance> opens_;
  std::map<int64_t, ruleState> rules_;

  // Rule firings in flight and the ids of those finished (at most kRuleDoneCap).
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::deque<int64_t> ruleDone_;
  int inFlight_ = 0;
  std::vector<std::thread> firings_;  // started and joined by the monitor's task

  mutable std::shared_mutex mu_;
  std::map<int64_t, Variance> states_;
};

// Whether the live value counts as the recipe's value on this tag.
bool sameValue(const Value& recipe, const Value& live, const catalog::Tag& tag);
// Each differing field's key followed by a line feed, from the stored JSON list.
std::string fieldKeys(std::string_view fieldsJSON);

}  // namespace kel::recipes
