// The recipe API: templates for administrators; recipes, versions and approval,
// previews and loads, the deviation view and batch records for operators and
// supervisors. Role gates by rank, and per machine the level the user's screens give.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/recipes/batch.hpp"
#include "internal/recipes/changes.hpp"
#include "internal/recipes/monitor.hpp"
#include "internal/recipes/recipes.hpp"

namespace kel::store {
class Q;
}
namespace kel::catalog {
class Snapshot;
}
namespace kel::writesvc {
class Service;
}

namespace kel::api {

class RouteSet;

// The access view as the recipe routes ask it: a user's level on a machine (tag id 0):
// 0 none, 1 view, 2 operate.
class RecipeAccess {
 public:
  virtual ~RecipeAccess() = default;
  virtual int AlarmLevel(const WritePrincipal& u, int64_t tagID, int64_t machineID) const = 0;
};

struct RecipeDeps {
  store::Q* db = nullptr;  // the pool
  // The catalog's current snapshot; none, or a null snapshot, while the server starts.
  std::function<std::shared_ptr<const catalog::Snapshot>()> catalog;
  writesvc::Service* writes = nullptr;         // none: previews and loads answer 503
  recipes::Monitor* monitor = nullptr;         // none: an empty variance list
  const recipes::MonitorLive* live = nullptr;  // none: a capture finds no value
};

class RecipeRoutes {
 public:
  // srv and everything in deps must outlive the value.
  RecipeRoutes(Server& srv, RecipeDeps deps);
  RecipeRoutes(const RecipeRoutes&) = delete;
  RecipeRoutes& operator=(const RecipeRoutes&) = delete;

  void Register(RouteSet& s);
  // The access view once it is built; null: none (only administrators reach machines).
  void SetAccess(const RecipeAccess* a) { access_.store(a); }

  void listRecipeTemplates(Response& w, Request& r);
  void getRecipeTemplate(Response& w, Request& r);
  void createRecipeTemplate(Response& w, Request& r);
  void updateRecipeTemplate(Response& w, Request& r);
  void deleteRecipeTemplate(Response& w, Request& r);
  void captureRecipeValues(Response& w, Request& r);
  void listRecipes(Response& w, Request& r);
  void exportRecipes(Response& w, Request& r);
  void importRecipes(Response& w, Request& r);
  void getRecipe(Response& w, Request& r);
  void createRecipe(Response& w, Request& r);
  void overwriteRecipe(Response& w, Request& r);
  void deleteRecipe(Response& w, Request& r);
  void undeleteRecipe(Response& w, Request& r);
  void recipeVersions(Response& w, Request& r);
  void restoreRecipeVersion(Response& w, Request& r);
  void reviewRecipeVersion(Response& w, Request& r);
  void previewRecipe(Response& w, Request& r);
  void loadRecipeValues(Response& w, Request& r);
  void recipeVariance(Response& w, Request& r);
  void recipeVarianceLog(Response& w, Request& r);
  void listBatchRecords(Response& w, Request& r);
  void getBatchRecord(Response& w, Request& r);
  void exportBatchRecords(Response& w, Request& r);
  void listRecipeRules(Response& w, Request& r);
  void createRecipeRule(Response& w, Request& r);
  void updateRecipeRule(Response& w, Request& r);
  void deleteRecipeRule(Response& w, Request& r);

  int recipeLevel(const Request& r, const recipes::Template& t) const;

 private:
  bool requireRecipeLevel(Response& w, const Request& r, int min, const recipes::Template& t);
  void saveRecipeTemplate(Response& w, Request& r, int64_t id);
  void saveRecipeRule(Response& w, Request& r, int64_t id);
  // The filter of the batch-record list and file; false after a 422.
  bool batchFilter(Response& w, const Request& r, recipes::BatchFilter& f);
  // The live recipe with its finished name and its template with its machine name.
  kel::Err loadRecipe(const Request& r, store::Q& q, int64_t id, recipes::Recipe& rec,
                      recipes::Template& t) const;
  // The signed-in user as the recipe changes take it, seeing the machines of level 1 up.
  // The value refers to r.
  recipes::Editor editor(const Request& r) const;
  void fillMachine(recipes::Template& t) const;

  Server& srv_;
  RecipeDeps d_;
  struct audienceMember {
    std::string username, displayName, role;
    int level = 0;
  };
  std::optional<std::vector<audienceMember>> audience(const Request& r,
                                                      const recipes::Template& t) const;

  std::atomic<const RecipeAccess*> access_{nullptr};
};

}  // namespace kel::api
