// Loading a recipe: which version is loaded, the plan of values scaled by a batch
// factor with what blocks or warns, the hand-over to the write gate, and the
// bookkeeping after it (last-loaded stamp, active recipe, end of an open variance, batch
// record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log.hpp"
#include "internal/recipes/recipes.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::recipes {

// What the loader tells after recording a new active recipe: the monitor reloads.
class Invalidator {
 public:
  virtual ~Invalidator() = default;
  // Safe from any task.
  virtual void Invalidate() = 0;
};

// Values of scalable number fields times factor, rounded to six decimals (halves away
// from zero); a factor of exactly 1 changes nothing.
ValueMap Scaled(const Template& t, const ValueMap& values, double factor);

// The recipe as a load would use it, and why it is blocked or warned about.
struct Effect {
  recipes::Recipe Recipe;
  std::vector<writesvc::LoadProblem> Blockers;
  std::vector<writesvc::LoadProblem> Warnings;
};
// With approval: the approved versions of the recipe and of its master.
Result<Effect> Effective(const core::Context& ctx, store::Q& q, const Template& t,
                         const recipes::Recipe& r);
// The plan of the recipe as loaded.
writesvc::LoadPlan Plan(const recipes::Recipe& loaded, const Template& t, double factor);

struct Planned {
  recipes::Recipe Recipe;  // as loaded
  writesvc::LoadPlan Plan;
};
Result<Planned> PlanFor(const core::Context& ctx, store::Q& q, const Template& t,
                        const recipes::Recipe& r, double factor);

// What a loader works with.
struct LoaderDeps {
  store::Q* DB = nullptr;
  writesvc::Service* Writes = nullptr;
  Invalidator* Monitor = nullptr;     // may be absent
  const core::Logger* Log = nullptr;  // may be absent
};

// The loading service; holds no state of its own.
class Loader {
 public:
  // Everything in d must outlive the loader.
  explicit Loader(const LoaderDeps& d) : d_(d) {}

  // t carries Machine, the machine's current name. Never fails: refusals and failures
  // are in the result.
  writesvc::LoadResult Load(const core::Context& ctx, const writesvc::User& u,
                            const recipes::Recipe& r, const Template& t, std::string_view reason,
                            std::string_view password, std::string_view rule, double factor) const;

 private:
  kel::Err setActive(const core::Context& ctx, std::string_view user, const recipes::Recipe& loaded,
                     const Template& t, const writesvc::LoadResult& res) const;
  void warn(std::string_view msg, int64_t recipeID, const kel::Err& err) const;
  // The batch record of a planned load; the id even when only its audit entry failed.
  std::pair<int64_t, kel::Err> record(const core::Context& ctx, const writesvc::User& u,
                                      const recipes::Recipe& loaded, const Template& t,
                                      const writesvc::LoadPlan& plan,
                                      const writesvc::LoadResult& res, core::WallTime start,
                                      std::string_view reason, std::string_view rule) const;

  LoaderDeps d_;
};

// A recipe value as the write gate takes it, and back.
writesvc::Any ToAny(const Value& v);

}  // namespace kel::recipes
