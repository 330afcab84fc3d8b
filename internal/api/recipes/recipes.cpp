/*
 * Answers the HTTP requests for recipe templates, recipes, versions, loads to the machine,
 * variance, batch records and rules. Register ties route names to the methods, which read the
 * request, call the recipes library and write its result as JSON. Access depends on the template's
 * machine, so handlers that check it must read the template first. Helpers that return nothing or
 * false have already written the answer, and the caller must then return without writing again.
 * Changes get an editor, which carries the user and a test of access to a template.
 */
#include "internal/api/recipes/recipes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/recipes/batch.hpp"
#include "internal/recipes/changes.hpp"
#include "internal/recipes/csv.hpp"
#include "internal/recipes/load.hpp"
#include "internal/recipes/rules.hpp"
#include "internal/recipes/versions.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/users.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::api {

namespace {

// 8 x 1024 x 1024 bytes, applied to each JSON body read in these handlers.
constexpr int64_t kBodyLimit = 8388608;
// Rows at most in a recipe list and in a variance log; exports use their own, larger limit.
constexpr int kListLimit = 200;
constexpr int kBatchLimit = 200;
// The people a template's save names; the rest are counted.
constexpr size_t kAudienceShown = 20;

// Writes one value with the WriteJSON overload for its type; a type without one does not compile.
template <class T>
void answer(Response& w, int status, const T& v) {
  writeJSON(w, status, [&](core::JsonWriter& j) { recipes::WriteJSON(j, v); });
}

// An empty vector gives [], never null, so clients can loop over the answer without a check.
template <class T>
void answerList(Response& w, const std::vector<T>& list) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const T& v : list) recipes::WriteJSON(j, v);
    j.EndArray();
  });
}

// A leading integer as a formatted-input scanner reads it: white space skipped, text
// after the number ignored.
std::optional<int64_t> leadingInt(std::string_view s) {
  // For example, " +12abc" gives 12, while "abc", an empty text and a number beyond 64 bits give
  // nothing.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f'))
    ++i;
  s.remove_prefix(i);
  // std::from_chars accepts a minus sign but no plus sign, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// An absent parameter reads as no number and is refused like 0 or a negative one, so a returned id
// is above 0.
std::optional<int64_t> queryID(Response& w, const Request& r, std::string_view name) {
  auto v = leadingInt(r.Query(name));
  if (!v || *v <= 0) {
    validationError(w, name, "Choose a recipe template");
    return std::nullopt;
  }
  return v;
}

// {version}: a decimal number above 0, else 404 "No such version.".
std::optional<int> versionParam(Response& w, const Request& r) {
  std::string_view s = r.Param("version");
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stricter than leadingInt: the whole segment must be the number, so 3x is no version here.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) {
    writeError(w, "NOT_FOUND", "No such version.");
    return std::nullopt;
  }
  return v;
}

// absent, empty or 0: 1; else 0.01 to 100 inclusive.
std::optional<double> factorOf(std::optional<double> f) {
  if (!f || *f == 0) return 1.0;
  // NaN needs its own test because each comparison with it is false, so it would pass both limits.
  // For example, 0.01 and 100 are accepted, 0.009 and 100.5 are not.
  if (std::isnan(*f) || *f < 0.01 || *f > 100) return std::nullopt;
  return f;
}

// The "updatedAt" of the recipe the user opened; nullopt after the 422.
std::optional<core::WallTime> openedAt(Response& w, const std::string& updatedAt) {
  // The zero time is refused along with unreadable text, so callers get a real moment to compare
  // with the stored one.
  auto opened = core::ParseTime(updatedAt);
  if (!opened || *opened == core::WallTime{}) {
    validationError(w, "updatedAt", "Send the time of the recipe you opened");
    return std::nullopt;
  }
  return *opened;
}

void badFactor(Response& w) { validationError(w, "factor", "Use a factor from 0.01 to 100"); }

// Carries the request's principal over to the write service's user type. The braces fill the
// members by position, so the order here must follow that of writesvc::User.
writesvc::User gateUser(const WritePrincipal& p) {
  return writesvc::User{p.ID, p.Username, p.Admin, p.Role, p.System, p.Remote};
}

// The message of VERSION_CONFLICT when a load finds newer values than the user saw.
const char* kStale =
    "Someone changed this recipe after you opened it. Open it again to see the new values.";

// Reads "values" of a body as recipe values; false after a 400.
bool readValues(Response& w, const std::string& raw, recipes::ValueMap& out) {
  // Absent or null values are not an error: out stays as the caller made it, which here is an
  // empty map.
  if (raw.empty() || raw == "null") return true;
  auto v = recipes::ValuesFromJSON(raw);
  if (!v) {
    writeError(w, "BAD_REQUEST", "Wrong type for values", "values");
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace

RecipeRoutes::RecipeRoutes(Server& srv, RecipeDeps deps) : srv_(srv), d_(std::move(deps)) {}

// Registers two role filters and then the handlers under their route names. The handlers keep a
// pointer to this object, so it must outlive the route set that calls them.
void RecipeRoutes::Register(RouteSet& s) {
  // Wraps a member function as a handler, so that each route below needs only its name and method.
  auto h = [this](void (RecipeRoutes::*fn)(Response&, Request&)) {
    return [this, fn](Response& w, Request& r) { (this->*fn)(w, r); };
  };
  // Each gate answers with its own sentence: a viewer on an editing route hears that
  // editing is for supervisors, not that recipes are for operators.
  auto gate = [](int rank, const char* refusal) {
    return [rank, refusal](Handler next) -> Handler {
      return [rank, refusal, next](Response& w, Request& r) {
        // Compares ranks, so a higher role passes each lower gate. On a refusal next is not
        // called, and the handler does not run.
        if (auth::RoleRank(currentUser(r).Role) < rank) return writeError(w, "FORBIDDEN", refusal);
        next(w, r);
      };
    };
  };
  s.Filter("requireRecipeOperator",
           gate(1, "Recipes are for operators, supervisors and administrators."));
  s.Filter("requireRecipeEditor",
           gate(2, "Only a supervisor or an administrator can change recipes."));
  s.Handle("listRecipeTemplates", h(&RecipeRoutes::listRecipeTemplates));
  s.Handle("getRecipeTemplate", h(&RecipeRoutes::getRecipeTemplate));
  s.Handle("createRecipeTemplate", h(&RecipeRoutes::createRecipeTemplate));
  s.Handle("updateRecipeTemplate", h(&RecipeRoutes::updateRecipeTemplate));
  s.Handle("deleteRecipeTemplate", h(&RecipeRoutes::deleteRecipeTemplate));
  s.Handle("captureRecipeValues", h(&RecipeRoutes::captureRecipeValues));
  s.Handle("listRecipes", h(&RecipeRoutes::listRecipes));
  s.Handle("exportRecipes", h(&RecipeRoutes::exportRecipes));
  s.Handle("importRecipes", h(&RecipeRoutes::importRecipes));
  s.Handle("getRecipe", h(&RecipeRoutes::getRecipe));
  s.Handle("createRecipe", h(&RecipeRoutes::createRecipe));
  s.Handle("overwriteRecipe", h(&RecipeRoutes::overwriteRecipe));
  s.Handle("deleteRecipe", h(&RecipeRoutes::deleteRecipe));
  s.Handle("undeleteRecipe", h(&RecipeRoutes::undeleteRecipe));
  s.Handle("recipeVersions", h(&RecipeRoutes::recipeVersions));
  s.Handle("restoreRecipeVersion", h(&RecipeRoutes::restoreRecipeVersion));
  s.Handle("reviewRecipeVersion", h(&RecipeRoutes::reviewRecipeVersion));
  s.Handle("previewRecipe", h(&RecipeRoutes::previewRecipe));
  s.Handle("loadRecipeValues", h(&RecipeRoutes::loadRecipeValues));
  s.Handle("recipeVariance", h(&RecipeRoutes::recipeVariance));
  s.Handle("recipeVarianceLog", h(&RecipeRoutes::recipeVarianceLog));
  s.Handle("listBatchRecords", h(&RecipeRoutes::listBatchRecords));
  s.Handle("getBatchRecord", h(&RecipeRoutes::getBatchRecord));
  s.Handle("exportBatchRecords", h(&RecipeRoutes::exportBatchRecords));
  s.Handle("listRecipeRules", h(&RecipeRoutes::listRecipeRules));
  s.Handle("createRecipeRule", h(&RecipeRoutes::createRecipeRule));
  s.Handle("updateRecipeRule", h(&RecipeRoutes::updateRecipeRule));
  s.Handle("deleteRecipeRule", h(&RecipeRoutes::deleteRecipeRule));
}

// --- Access -------------------------------------------------------------------------

int RecipeRoutes::recipeLevel(const Request& r, const recipes::Template& t) const {
  // The user's level on the template's machine: 0 sees nothing, 1 may view, 2 may operate. An
  // administrator has 2 without a lookup. For other users the level is 0 when the access view is
  // not attached yet or the template names no machine, so missing knowledge denies.
  if (currentUser(r).Role == "admin") return 2;
  const RecipeAccess* a = access_.load();
  if (!a || !t.MachineID) return 0;
  return a->AlarmLevel(writer(r), 0, *t.MachineID);
}

// Returns true when the level is enough. On false the 403 is already written, with a sentence that
// depends on whether viewing or operating was asked for.
bool RecipeRoutes::requireRecipeLevel(Response& w, const Request& r, int min,
                                      const recipes::Template& t) {
  if (recipeLevel(r, t) >= min) return true;
  writeError(w, "FORBIDDEN",
             min < 2 ? recipes::kNoView
                     : "You may not operate this machine from any of your screens, so you "
                       "cannot load its recipes.");
  return false;
}

// Sets the machine name from the current catalogue. It is cleared first, so a name from elsewhere
// never stays when the catalogue is not loaded or does not know the machine.
void RecipeRoutes::fillMachine(recipes::Template& t) const {
  t.Machine.clear();
  auto snap = d_.catalog ? d_.catalog() : nullptr;
  if (!snap || !t.MachineID) return;
  if (const catalog::Machine* m = snap->Machine(*t.MachineID)) t.Machine = m->Name;
}

kel::Err RecipeRoutes::loadRecipe(const Request& r, store::Q& q, int64_t id, recipes::Recipe& rec,
                                  recipes::Template& t) const {
  auto got = recipes::getRecipe(r.ctx, q, id, true);
  if (!got) return got.err();
  auto tpl = recipes::GetTemplate(r.ctx, q, got->TemplateID);
  if (!tpl) return tpl.err();
  // The outputs are assigned only after both reads succeeded, so an error leaves the caller's rec
  // and t as they were.
  rec = std::move(*got);
  t = std::move(*tpl);
  rec.Finish(t);
  fillMachine(t);
  return {};
}

// The access test holds the request by reference, so the editor must not be kept after the request
// ends. It asks for level 1, viewing the machine; whether the role may edit is the route filter's
// question.
recipes::Editor RecipeRoutes::editor(const Request& r) const {
  const User& u = currentUser(r);
  return recipes::Editor{u.ID, u.Username,
                         [this, &r](const recipes::Template& t) { return recipeLevel(r, t) >= 1; }};
}

// --- Templates ----------------------------------------------------------------------

void RecipeRoutes::listRecipeTemplates(Response& w, Request& r) {
  auto list = recipes::ListTemplates(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  std::vector<recipes::Template> out;
  for (recipes::Template& t : *list) {
    // Templates of machines the user may not see are left out silently, so the list can be empty
    // without an error.
    if (recipeLevel(r, t) <= 0) continue;
    fillMachine(t);
    out.push_back(std::move(t));
  }
  answerList(w, out);
}

void RecipeRoutes::getRecipeTemplate(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto t = recipes::GetTemplate(r.ctx, *d_.db, *id);
  if (!t) return srv_.fail(w, r, t.err());
  fillMachine(*t);
  answer(w, 200, *t);
}

namespace {

// A body that does not decode: the decoder's sentence and field when it gave one.
void badBody(Response& w, const kel::Err& err) {
  // Only a core::Error carries a sentence and a field; other errors get the general text and no
  // field name.
  const auto* e = kel::As<core::Error>(err);
  writeError(w, "BAD_REQUEST", e ? e->Message : "The request body is not valid JSON",
             e ? e->Field : "");
}

// The tag catalogue a save checks against; nullptr after a 503 while it is not loaded.
std::shared_ptr<const catalog::Snapshot> catalogFor(Response& w, const RecipeDeps& d) {
  // The snapshot is shared, so it stays alive through the whole save even if the catalogue is
  // replaced meanwhile.
  auto snap = d.catalog ? d.catalog() : nullptr;
  if (!snap) writeError(w, "SERVICE_STARTING", "Recipes are not available yet");
  return snap;
}

// The body (within the body limit) decoded by parse; nullopt after the 400.
template <class T>
std::optional<T> decodeBody(Response& w, Request& r, Result<T> (*parse)(std::string_view)) {
  // The empty reader takes no members: this call only reads the body within the limit and checks
  // it, and parse then decodes the text left in r.body.
  if (!readJSONLimit(
          w, r, [](JsonIn&) {}, kBodyLimit))
    return std::nullopt;
  auto body = parse(r.body);
  if (!body) {
    badBody(w, body.err());
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

// Id 0 means a new template; saveRecipeTemplate uses it to choose between 201 and 200.
void RecipeRoutes::createRecipeTemplate(Response& w, Request& r) { saveRecipeTemplate(w, r, 0); }

void RecipeRoutes::updateRecipeTemplate(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  saveRecipeTemplate(w, r, *id);
}

// Shared by create and update. The catalogue is asked for before the body is read, so while it is
// missing the answer is 503 whatever was sent.
void RecipeRoutes::saveRecipeTemplate(Response& w, Request& r, int64_t id) {
  auto snap = catalogFor(w, d_);
  if (!snap) return;
  auto body = decodeBody(w, r, recipes::TemplateFromJSON);
  if (!body) return;
  recipes::Template t = std::move(*body);
  // Set after decoding, so the id of the route wins over one in the body.
  t.ID = id;
  auto after = recipes::SaveTemplate(r.ctx, *d_.db, editor(r), *snap, std::move(t));
  if (!after) return srv_.fail(w, r, after.err());
  fillMachine(*after);
  // Worked out after the save and from the saved template, so it reflects a change of machine.
  // When it cannot be known the save still counts and only the audience key is missing.
  const std::optional<std::vector<audienceMember>> who = audience(r, *after);
  writeJSON(w, id != 0 ? 200 : 201, [&](core::JsonWriter& j) {
    j.BeginObject();
    recipes::WriteMembers(j, *after);
    // Who besides the administrators sees the template now; left out when it is not known.
    if (who) {
      j.Key("audience").BeginObject().Key("people").BeginArray();
      // With 25 people, 20 are listed and more is 5; with 3, all are listed and more is 0.
      const size_t shown = std::min(who->size(), kAudienceShown);
      for (size_t i = 0; i < shown; ++i) {
        const audienceMember& m = (*who)[i];
        j.BeginObject()
            .Field("username", m.username)
            .Field("displayName", m.displayName)
            .Field("role", m.role)
            .Field("level", m.level >= 2 ? "operate" : "view")
            .EndObject();
      }
      j.EndArray().Field("more", static_cast<int64_t>(who->size() - shown)).EndObject();
    }
    j.EndObject();
  });
}

// The supervisors, operators and viewers who see the template by the rule of its machine:
// a shared screen shows the machine to them. Nobody when it names no machine; none when
// the access view or the accounts cannot be read, as the save itself stands.
std::optional<std::vector<RecipeRoutes::audienceMember>> RecipeRoutes::audience(
    const Request& r, const recipes::Template& t) const {
  // The two empty cases differ: no list means the audience is unknown, while an empty list means
  // nobody besides the administrators sees the template.
  const RecipeAccess* a = access_.load();
  if (!a) return std::nullopt;
  std::vector<audienceMember> out;
  if (!t.MachineID) return out;
  auto users = store::ListUsers(r.ctx, *d_.db);
  if (!users) return std::nullopt;
  for (const store::User& u : *users) {
    // Disabled accounts see nothing, and administrators see each template anyway, so neither is
    // listed.
    if (u.Disabled || u.Role == auth::kRoleAdmin) continue;
    // The level is asked for the listed account, not for the user who is saving.
    const int level = a->AlarmLevel(WritePrincipal{u.ID, u.Username, false, u.Role, false, false},
                                    0, *t.MachineID);
    if (level > 0) out.push_back({u.Username, u.DisplayName, u.Role, level});
  }
  return out;
}

void RecipeRoutes::deleteRecipeTemplate(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Permission on the template's machine is not tested here; the editor takes that test into
  // DeleteTemplate.
  if (kel::Err e = recipes::DeleteTemplate(r.ctx, *d_.db, editor(r), *id))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

// --- Recipes ------------------------------------------------------------------------

namespace {

// A live value as a recipe stores it: integers as floats, floats of number fields
// rounded to six decimals (halves away from zero), the rest unchanged.
recipes::Value capturedValue(const decode::Value& v, const recipes::Field& f) {
  // For example, the integer 7 becomes 7.0, and 12.3456789 in a number field becomes 12.345679
  // (times a million, rounded to 12345679, divided again).
  if (v.IsInt()) return recipes::Value(static_cast<double>(v.Int()));
  if (v.IsUint()) return recipes::Value(static_cast<double>(v.Uint()));
  if (v.IsFloat() && f.Kind == "number") return recipes::Value(std::round(v.Float() * 1e6) / 1e6);
  return v;
}

}  // namespace

// Reads the present machine values for a template's fields so that a user can make a recipe of
// them. Nothing is stored: the answer holds the values and the keys that could not be read.
void RecipeRoutes::captureRecipeValues(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto t = recipes::GetTemplate(r.ctx, *d_.db, *id);
  if (!t) return srv_.fail(w, r, t.err());
  if (!requireRecipeLevel(w, r, 1, *t)) return;
  recipes::ValueMap values;
  std::vector<std::string> missing;
  for (const recipes::Field& f : t->Fields) {
    // A field without a tag has no live value to read, so it appears neither in values nor in
    // missing.
    if (!f.TagID) continue;
    // Without a live cache each tagged field lands in missing, and the answer is still 200. A
    // value of other than good quality is treated like an absent one.
    auto v = d_.live ? d_.live->Latest(*f.TagID) : std::nullopt;
    if (v && v->Q == live::kGood)
      values[f.Key] = capturedValue(v->V, f);
    else
      missing.push_back(f.Key);
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("values");
    // In template field order, as the fields are listed.
    j.BeginObject();
    for (const recipes::Field& f : t->Fields)
      if (auto it = values.find(f.Key); it != values.end()) {
        j.Key(f.Key);
        recipes::WriteValue(j, it->second);
      }
    j.EndObject().Key("missing").BeginArray();
    for (const std::string& k : missing) j.String(k);
    j.EndArray().EndObject();
  });
}

void RecipeRoutes::listRecipes(Response& w, Request& r) {
  auto tid = queryID(w, r, "template");
  if (!tid) return;
  auto t = recipes::GetTemplate(r.ctx, *d_.db, *tid);
  if (!t) return srv_.fail(w, r, t.err());
  // The check needs the template's machine, which is why the template is read before the recipes
  // are listed.
  if (!requireRecipeLevel(w, r, 1, *t)) return;
  auto list = recipes::ListRecipes(r.ctx, *d_.db, r.Query("q"), r.Query("deleted") == "true",
                                   kListLimit, *t);
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

void RecipeRoutes::exportRecipes(Response& w, Request& r) {
  constexpr int kFileLimit = 100000;
  auto tid = queryID(w, r, "template");
  if (!tid) return;
  auto t = recipes::GetTemplate(r.ctx, *d_.db, *tid);
  if (!t) return srv_.fail(w, r, t.err());
  if (!requireRecipeLevel(w, r, 1, *t)) return;
  // One row more than the file holds tells a cut file from a whole one.
  auto list = recipes::ListRecipes(r.ctx, *d_.db, "", false, kFileLimit + 1, *t);
  if (!list) return srv_.fail(w, r, list.err());
  // With a query limit of 100001, a result of 100001 rows means that more exist than the file may
  // hold. It is refused rather than cut, so a user never takes a partial file for a full one.
  if (list->size() > static_cast<size_t>(kFileLimit))
    return writeError(w, "VALIDATION_FAILED",
                      "This template has more than 100000 recipes, too many for one file.");
  // The file is built in memory before any header is sent, so a failure while writing can still be
  // answered as an error.
  std::string file;
  kel::Err e = recipes::WriteCSV(*t, *list, [&file](std::string_view chunk) -> kel::Err {
    file.append(chunk);
    return {};
  });
  if (e) return srv_.fail(w, r, e);
  std::string name = t->Name;
  // The name goes inside a quoted header value, so quotes, slashes and control characters become
  // underscores: A/B "1" turns into A_B _1_. The cast to unsigned matters where char is signed,
  // because bytes of non-ASCII letters would otherwise be negative and count as control
  // characters.
  for (char& c : name)
    if (c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 32) c = '_';
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"recipes_" + name + ".csv\"");
  w.WriteHeader(200);
  w.Write(file);
}

// Passes the CSV text to the import and answers its result. The apply flag stays false unless the
// body sets it, so a request that leaves it out never asks for changes to be applied.
void RecipeRoutes::importRecipes(Response& w, Request& r) {
  int64_t templateID = 0;
  std::string csv, reason;
  bool apply = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Int("templateId", templateID)
                .Str("csv", csv)
                .Bool("apply", apply)
                .Str("reason", reason);
          },
          kBodyLimit))
    return;
  auto result = recipes::ImportRecipes(r.ctx, *d_.db, editor(r), templateID, csv, reason, apply);
  if (!result) return srv_.fail(w, r, result.err());
  answer(w, 200, *result);
}

void RecipeRoutes::getRecipe(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  recipes::Recipe rec;
  recipes::Template t;
  // Recipe and template come together because access is decided by the template's machine, not by
  // the recipe itself.
  if (kel::Err e = loadRecipe(r, *d_.db, *id, rec, t)) return srv_.fail(w, r, e);
  if (!requireRecipeLevel(w, r, 1, t)) return;
  answer(w, 200, rec);
}

void RecipeRoutes::createRecipe(Response& w, Request& r) {
  int64_t templateID = 0;
  // Optional, so a body without parentId is told apart from one that sends a number.
  std::optional<int64_t> parentID;
  std::string raw, reason;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Int("templateId", templateID)
                .Int("parentId", parentID)
                .Raw("values", raw)
                .Str("reason", reason);
          },
          kBodyLimit))
    return;
  recipes::ValueMap values;
  // The values are kept as raw text while the body is read and decoded here, so a wrong type is
  // reported on the values field.
  if (!readValues(w, raw, values)) return;
  auto out = recipes::CreateRecipe(r.ctx, *d_.db, editor(r), templateID, parentID, values, reason);
  if (!out) return srv_.fail(w, r, out.err());
  answer(w, 201, *out);
}

void RecipeRoutes::overwriteRecipe(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::string raw, reason, updatedAt;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Raw("values", raw).Str("reason", reason).Str("updatedAt", updatedAt);
          },
          kBodyLimit))
    return;
  recipes::ValueMap values;
  if (!readValues(w, raw, values)) return;
  // The time the user's copy was last changed is required and goes into OverwriteRecipe with the
  // new values, so the overwrite is tied to the recipe as the user saw it.
  auto opened = openedAt(w, updatedAt);
  if (!opened) return;
  auto out = recipes::OverwriteRecipe(r.ctx, *d_.db, editor(r), *id, values, reason, *opened);
  if (!out) return srv_.fail(w, r, out.err());
  answer(w, 200, *out);
}

void RecipeRoutes::deleteRecipe(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = recipes::DeleteRecipe(r.ctx, *d_.db, editor(r), *id)) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void RecipeRoutes::undeleteRecipe(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto out = recipes::UndeleteRecipe(r.ctx, *d_.db, editor(r), *id);
  if (!out) return srv_.fail(w, r, out.err());
  answer(w, 200, *out);
}

// --- Versions -----------------------------------------------------------------------

void RecipeRoutes::recipeVersions(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The recipe is read only to find its template, whose machine decides whether the history may be
  // shown.
  auto rec = recipes::getRecipe(r.ctx, *d_.db, *id, false);
  if (!rec) return srv_.fail(w, r, rec.err());
  auto t = recipes::GetTemplate(r.ctx, *d_.db, rec->TemplateID);
  if (!t) return srv_.fail(w, r, t.err());
  if (!requireRecipeLevel(w, r, 1, *t)) return;
  auto list = recipes::ListVersions(r.ctx, *d_.db, *id);
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

void RecipeRoutes::restoreRecipeVersion(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto version = versionParam(w, r);
  if (!version) return;
  std::string reason, updatedAt;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("reason", reason).Str("updatedAt", updatedAt); },
          kBodyLimit))
    return;
  // Restoring replaces the current values just as an overwrite does, so it asks for the same time
  // of the opened recipe.
  auto opened = openedAt(w, updatedAt);
  if (!opened) return;
  auto out = recipes::RestoreVersion(r.ctx, *d_.db, editor(r), *id, *version, reason, *opened);
  if (!out) return srv_.fail(w, r, out.err());
  answer(w, 200, *out);
}

void RecipeRoutes::reviewRecipeVersion(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto version = versionParam(w, r);
  if (!version) return;
  std::string decision, note;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("decision", decision).Str("note", note); }, kBodyLimit))
    return;
  // Only the two exact words are accepted. Without this check any other text would count as a
  // rejection below, because the call passes only whether it equals approve.
  if (decision != "approve" && decision != "reject")
    return validationError(w, "decision", "Approve or reject");
  auto out =
      recipes::ReviewVersion(r.ctx, *d_.db, editor(r), *id, *version, decision == "approve", note);
  if (!out) return srv_.fail(w, r, out.err());
  answer(w, 200, *out);
}

// --- Preview and load ---------------------------------------------------------------

void RecipeRoutes::previewRecipe(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Checked before any database read: without the write service the planned values cannot be
  // compared with the machine.
  if (!d_.writes) return writeError(w, "SERVICE_STARTING", "Control is not available yet.");
  recipes::Recipe rec;
  recipes::Template t;
  if (kel::Err e = loadRecipe(r, *d_.db, *id, rec, t)) return srv_.fail(w, r, e);
  // Seeing the machine is enough for a preview, as nothing is written; loadRecipeValues asks for
  // level 2.
  if (!requireRecipeLevel(w, r, 1, t)) return;
  std::optional<double> asked;
  if (const std::string q = r.Query("factor"); !q.empty()) {
    double f = 0;
    // The whole text must be a number, so 2x is refused. from_chars also reads nan and inf, and
    // those are refused by factorOf.
    auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), f);
    if (ec != std::errc() || p != q.data() + q.size()) return badFactor(w);
    asked = f;
  }
  auto factor = factorOf(asked);
  if (!factor) return badFactor(w);
  auto planned = recipes::PlanFor(r.ctx, *d_.db, t, rec, *factor);
  if (!planned) return srv_.fail(w, r, planned.err());
  // Checks the plan as the requesting user. The current and new values, blockers and warnings of
  // the answer come from this result.
  writesvc::LoadCheck check = d_.writes->CheckValues(gateUser(writer(r)), planned->Plan);
  // Needed for fields that have no item in the check, whose new value the write service does not
  // supply.
  const recipes::ValueMap scaled = recipes::Scaled(t, planned->Recipe.Resolved, *factor);
  // Ready means no blocker and no item with a code. Warnings do not count, so a recipe can be
  // ready and still show some.
  bool ready = check.Blockers.empty();
  for (const auto& c : check.Items) ready = ready && c.Code.empty();
  const std::set<std::string> inherited(planned->Recipe.Inherited.begin(),
                                        planned->Recipe.Inherited.end());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("blockers").BeginArray();
    for (const auto& b : check.Blockers) writesvc::WriteJSON(j, b);
    j.EndArray();
    j.Field("confirm", check.Confirm).Field("factor", *factor).Field("machine", check.Machine);
    j.Field("ready", ready).Key("recipe");
    recipes::WriteJSON(j, planned->Recipe);
    j.Key("rows").BeginArray();
    // One row per template field, in template order. The check's item is found by key and may be
    // missing; then c is null and the row falls back on the recipe's own data.
    for (const recipes::Field& f : t.Fields) {
      const writesvc::LoadItemCheck* c = nullptr;
      for (const auto& it : check.Items)
        if (it.Key == f.Key) c = &it;
      j.BeginObject()
          .Field("key", f.Key)
          .Field("label", f.Label)
          .Field("unit", f.Unit)
          .Field("tag", c ? c->Tag : std::string());
      // Marks a field that has neither a tag nor a check item, so its value lives only in the
      // recipe.
      if (!c && !f.TagID) j.Field("stored", true);
      j.Field("source", inherited.contains(f.Key) ? "master" : "own").Key("base");
      auto base = planned->Recipe.Resolved.find(f.Key);
      // A field the recipe gives no value is written as a default Value, so each row has the same
      // base key.
      recipes::WriteValue(j,
                          base == planned->Recipe.Resolved.end() ? recipes::Value() : base->second);
      j.Field("scalable", f.Scalable).Key("current");
      if (c)
        writesvc::WriteJSON(j, c->Current);
      else
        j.Null();
      j.Key("new");
      if (c) {
        writesvc::WriteJSON(j, c->New);
      } else {
        auto s = scaled.find(f.Key);
        recipes::WriteValue(j, s == scaled.end() ? recipes::Value() : s->second);
      }
      j.Field("changed", c ? c->Changed : false);
      if (c && !c->Message.empty()) j.Field("message", c->Message);
      j.EndObject();
    }
    j.EndArray().Key("warnings").BeginArray();
    for (const auto& x : check.Warnings) writesvc::WriteJSON(j, x);
    j.EndArray().EndObject();
  });
}

// Writes a recipe to the machine. Cheap refusals come first: confirmation, write service, factor.
// Then follow the recipe, the operate level and the comparison with what the user saw. Only when
// all pass does the loader run.
void RecipeRoutes::loadRecipeValues(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  bool confirm = false;
  std::string updatedAt, reason, password;
  int64_t parentVersion = 0;
  std::optional<double> asked;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Bool("confirm", confirm)
                .Str("updatedAt", updatedAt)
                .Int("parentVersion", parentVersion)
                .Float("factor", asked)
                .Str("reason", reason)
                .Str("password", password);
          },
          kBodyLimit))
    return;
  if (!confirm)
    return writeError(w, "CONFIRMATION_REQUIRED",
                      "Confirm loading the recipe: it changes the machine.", "confirm");
  if (!d_.writes) return writeError(w, "SERVICE_STARTING", "Control is not available yet.");
  auto factor = factorOf(asked);
  if (!factor) return badFactor(w);
  recipes::Recipe rec;
  recipes::Template t;
  if (kel::Err e = loadRecipe(r, *d_.db, *id, rec, t)) return srv_.fail(w, r, e);
  // Loading changes the machine, so viewing rights are not enough here.
  if (!requireRecipeLevel(w, r, 2, t)) return;
  auto eff = recipes::Effective(r.ctx, *d_.db, t, rec);
  if (!eff) return srv_.fail(w, r, eff.err());
  auto opened = core::ParseTime(updatedAt);
  // The load goes on only if the recipe and its parent are as the user saw them, since a changed
  // parent can change inherited values. For example, with parentVersion 3 sent and the parent now
  // at 4, the load is refused. An unreadable updatedAt counts as a conflict too, and a
  // parentVersion left out is compared as 0.
  if (!opened || *opened != rec.UpdatedAt || parentVersion != eff->Recipe.ParentVersion)
    return writeError(w, "VERSION_CONFLICT", kStale);
  const recipes::Loader loader({d_.db, d_.writes, d_.monitor, &srv_.log()});
  // The answer is 200 whatever the loader reports; a client must read the result in the body to
  // learn how the load went.
  writesvc::LoadResult res =
      loader.Load(r.ctx, gateUser(writer(r)), rec, t, reason, password, "", *factor);
  writeJSON(w, 200, [&](core::JsonWriter& j) { writesvc::WriteJSON(j, res); });
}

// --- Variance -----------------------------------------------------------------------

void RecipeRoutes::recipeVariance(Response& w, Request& r) {
  // Shows the monitor's current states, limited to templates the user may see. Without a monitor
  // the answer is an empty list, not an error.
  std::vector<recipes::Variance> out;
  std::optional<int64_t> only;
  // Only a parameter that is present is checked, so leaving it out means all visible templates,
  // while a bad one gets 422.
  if (!r.Query("template").empty()) {
    only = queryID(w, r, "template");
    if (!only) return;
  }
  if (d_.monitor) {
    auto list = recipes::ListTemplates(r.ctx, *d_.db);
    if (!list) return srv_.fail(w, r, list.err());
    // The visible ids are collected once, so access is asked per template and not again for each
    // state.
    std::set<int64_t> seen;
    for (const recipes::Template& t : *list)
      if (recipeLevel(r, t) > 0) seen.insert(t.ID);
    for (recipes::Variance& v : d_.monitor->States())
      if (seen.contains(v.TemplateID) && (!only || v.TemplateID == *only))
        out.push_back(std::move(v));
  }
  answerList(w, out);
}

void RecipeRoutes::recipeVarianceLog(Response& w, Request& r) {
  auto tid = queryID(w, r, "template");
  if (!tid) return;
  auto t = recipes::GetTemplate(r.ctx, *d_.db, *tid);
  if (!t) return srv_.fail(w, r, t.err());
  // The log is tied to one template, so a single check covers all of its rows.
  if (!requireRecipeLevel(w, r, 1, *t)) return;
  auto list = recipes::VarianceLog(r.ctx, *d_.db, *tid, kListLimit);
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

// --- Batch records ------------------------------------------------------------------

namespace {

// Filter numbers are never refused: missing or unreadable text counts as 0.
int64_t numberOr0(std::string_view s) { return leadingInt(s).value_or(0); }

}  // namespace

// Fills the filter shared by the list and the export of batch records. On false the error is
// already written.
bool RecipeRoutes::batchFilter(Response& w, const Request& r, recipes::BatchFilter& f) {
  f.TemplateID = numberOr0(r.Query("template"));
  f.RecipeID = numberOr0(r.Query("recipe"));
  f.Result = r.Query("result");
  f.Search = r.Query("q");
  const int64_t limit = numberOr0(r.Query("limit"));
  // 50 stays 50, while 500 and -1 both become 200. A missing limit goes on as 0.
  f.Limit = limit > kBatchLimit || limit < 0 ? kBatchLimit : static_cast<int>(limit);
  // Clamped while still 64 bits wide, so a huge offset ends at INT32_MAX instead of wrapping when
  // it is cast to int.
  f.Offset = static_cast<int>(std::clamp<int64_t>(numberOr0(r.Query("offset")), 0, INT32_MAX));
  for (auto [key, dst] : {std::pair<const char*, core::WallTime*>{"from", &f.From},
                          std::pair<const char*, core::WallTime*>{"to", &f.To}}) {
    const std::string v = r.Query(key);
    // An absent bound leaves the filter's own default, so that side of the range is not set by the
    // request.
    if (v.empty()) continue;
    auto t = core::ParseTime(v);
    if (!t) {
      validationError(w, key, "Use an RFC 3339 time");
      return false;
    }
    *dst = *t;
  }
  // Records only of templates (deleted ones too) whose machine the user may see.
  if (currentUser(r).Role != "admin") {
    // For other users than administrators the filter gets the ids of the visible templates. It is
    // set even when the list is empty, which is the case of a user who sees no machine.
    std::vector<int64_t> ids;
    auto rows = d_.db->Query(r.ctx, "SELECT id, machine_id FROM recipe_templates");
    if (!rows) {
      srv_.fail(w, r, rows.err());
      return false;
    }
    while (rows->Next()) {
      recipes::Template t;
      // Only id and machine are read, which is all that recipeLevel needs from a template.
      if (kel::Err e = rows->Scan(t.ID, t.MachineID)) {
        srv_.fail(w, r, e);
        return false;
      }
      if (recipeLevel(r, t) >= 1) ids.push_back(t.ID);
    }
    // The loop also ends when reading fails, so without this check a broken read would pass for a
    // complete list.
    if (kel::Err e = rows->Error()) {
      srv_.fail(w, r, e);
      return false;
    }
    f.Templates = std::move(ids);
  }
  return true;
}

void RecipeRoutes::listBatchRecords(Response& w, Request& r) {
  recipes::BatchFilter f;
  if (!batchFilter(w, r, f)) return;
  auto list = recipes::ListBatch(r.ctx, *d_.db, f);
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

void RecipeRoutes::exportBatchRecords(Response& w, Request& r) {
  constexpr int kFileLimit = 100000;
  recipes::BatchFilter f;
  if (!batchFilter(w, r, f)) return;
  // One row more than the file holds tells a cut file from a whole one.
  f.Limit = kFileLimit + 1;
  // Replaces the page the query asked for: an export starts at the first match and ignores limit
  // and offset, while the other filters still apply.
  f.Offset = 0;
  auto list = recipes::ListBatch(r.ctx, *d_.db, f);
  if (!list) return srv_.fail(w, r, list.err());
  if (list->size() > static_cast<size_t>(kFileLimit))
    return writeError(w, "VALIDATION_FAILED",
                      "More than 100000 batch records match. Choose a shorter time range.");
  std::string file;
  kel::Err e = recipes::WriteBatchCSV(
      [&file](std::string_view chunk) -> kel::Err {
        file.append(chunk);
        return {};
      },
      *list);
  if (e) return srv_.fail(w, r, e);
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"recipe_batch_records.csv\"");
  w.WriteHeader(200);
  w.Write(file);
}

void RecipeRoutes::getBatchRecord(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto rec = recipes::GetBatch(r.ctx, *d_.db, *id);
  if (!rec) return srv_.fail(w, r, rec.err());
  if (currentUser(r).Role != "admin") {
    recipes::Template t;
    t.ID = rec->TemplateID;
    auto row = d_.db->QueryRow(r.ctx, "SELECT machine_id FROM recipe_templates WHERE id = $1",
                               {rec->TemplateID});
    // A template that is not found, or a failed read, leaves the machine empty. recipeLevel then
    // gives 0, so the record is withheld.
    if (row.Found()) (void)row.Scan(t.MachineID);
    // Answers as if the record did not exist, so a user without access cannot learn which ids are
    // in use.
    if (recipeLevel(r, t) < 1) return srv_.fail(w, r, store::NotFound());
  }
  answer(w, 200, *rec);
}

// --- Rules --------------------------------------------------------------------------

void RecipeRoutes::listRecipeRules(Response& w, Request& r) {
  auto list = recipes::ListRules(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

void RecipeRoutes::createRecipeRule(Response& w, Request& r) { saveRecipeRule(w, r, 0); }

void RecipeRoutes::updateRecipeRule(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  saveRecipeRule(w, r, *id);
}

// Shared by create (id 0, answer 201) and update (answer 200), with the same order as saving a
// template: catalogue, body, then the id of the route over the decoded one.
void RecipeRoutes::saveRecipeRule(Response& w, Request& r, int64_t id) {
  auto snap = catalogFor(w, d_);
  if (!snap) return;
  auto body = decodeBody(w, r, recipes::RuleFromJSON);
  if (!body) return;
  recipes::Rule rule = std::move(*body);
  rule.ID = id;
  // The monitor goes along with the save and may be null, as recipeVariance allows for.
  auto after = recipes::SaveRule(r.ctx, *d_.db, editor(r), *snap, std::move(rule), d_.monitor);
  if (!after) return srv_.fail(w, r, after.err());
  answer(w, id != 0 ? 200 : 201, *after);
}

void RecipeRoutes::deleteRecipeRule(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Takes the monitor too, as SaveRule does, so both ways of changing rules can reach it.
  if (kel::Err e = recipes::DeleteRule(r.ctx, *d_.db, editor(r), *id, d_.monitor))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
