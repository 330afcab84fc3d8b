// The audited recipe changes: each reads what it changes inside its transaction, so the
// row before, the write and the audit entry agree.
#include "internal/recipes/changes.hpp"

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/recipes/load.hpp"
#include "internal/recipes/versions.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes {

namespace {

kel::Err noView() { return kel::Err::Of(core::Error("FORBIDDEN", std::string(kNoView))); }

// An empty Sees means no limit. It has to be tested first, as calling an empty std::function
// throws.
bool sees(const Editor& by, const Template& t) { return !by.Sees || by.Sees(t); }

// The live recipe, finished with its template.
kel::Err readRecipe(const core::Context& ctx, store::Q& q, int64_t id, Recipe& rec, Template& t) {
  auto got = getRecipe(ctx, q, id, true);
  if (!got) return got.err();
  auto tpl = GetTemplate(ctx, q, got->TemplateID);
  if (!tpl) return tpl.err();
  // The outputs are set only after both reads succeed, so a failure leaves them untouched. Finish
  // comes last because it needs the template.
  rec = std::move(*got);
  t = std::move(*tpl);
  rec.Finish(t);
  return {};
}

// readRecipe, refused when the editor cannot see the recipe's machine.
kel::Err readVisible(const core::Context& ctx, store::Q& q, const Editor& by, int64_t id,
                     Recipe& rec, Template& t) {
  // The recipe must be read first, since the decision needs its template. On a refusal rec and t
  // are already filled, so callers must return on the error and not use them.
  if (kel::Err err = readRecipe(ctx, q, id, rec, t)) return err;
  return sees(by, t) ? kel::Err{} : noView();
}

// Inside a transaction: saves v (a new row when id is 0), reads it back into after and
// audits the change of entity with the row before and after.
template <class T>
kel::Err saveAudited(const core::Context& ctx, store::Tx& tx, const std::string& user,
                     const char* entity, int64_t id, const T& v, T& after,
                     Result<T> (*get)(const core::Context&, store::Q&, int64_t),
                     Result<int64_t> (*save)(const core::Context&, store::Q&, T)) {
  // Stays empty for a new row, so the audit entry has no state before.
  std::optional<std::string> before;
  if (id != 0) {
    // Read before the save, while the old values are still there. An id that does not exist ends
    // here with the error of get, before anything is written.
    auto old = get(ctx, tx, id);
    if (!old) return old.err();
    before = core::JSONText(*old);
  }
  auto saved = save(ctx, tx, v);
  if (!saved) return saved.err();
  // Uses the id that save returned, because for a new row the id passed in is 0. Reading back puts
  // the stored form into the audit entry and the result, not the form the caller sent.
  auto got = get(ctx, tx, *saved);
  if (!got) return got.err();
  after = std::move(*got);
  return store::Audit(ctx, tx, user, id != 0 ? "update" : "create", entity, after.ID, before,
                      core::JSONText(after));
}

// Deletes row id of entity in one audited transaction.
template <class T>
kel::Err deleteAudited(const core::Context& ctx, store::Q& db, const std::string& user,
                       const char* entity, int64_t id,
                       Result<T> (*get)(const core::Context&, store::Q&, int64_t),
                       kel::Err (*del)(const core::Context&, store::Q&, int64_t)) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Read first for two reasons: the audit entry needs the row's last state, and a missing row is
    // reported before del runs.
    auto old = get(ctx, tx, id);
    if (!old) return old.err();
    if (kel::Err err = del(ctx, tx, id)) return err;
    return store::Audit(ctx, tx, user, "delete", entity, id, core::JSONText(*old), std::nullopt);
  });
}

// The store's statements, named apart from the audited changes of the same name.
using getTemplateFn = Result<Template> (*)(const core::Context&, store::Q&, int64_t);
using saveTemplateFn = Result<int64_t> (*)(const core::Context&, store::Q&, Template);
using deleteFn = kel::Err (*)(const core::Context&, store::Q&, int64_t);
using getRuleFn = Result<Rule> (*)(const core::Context&, store::Q&, int64_t);
using saveRuleFn = Result<int64_t> (*)(const core::Context&, store::Q&, Rule);

// Overwrites rec with values under action ("overwrite", "restore") and audits it.
kel::Err overwriteAudited(const core::Context& ctx, store::Tx& tx, const Editor& by,
                          const Recipe& before, Template& t, const ValueMap& values,
                          core::WallTime opened, std::string_view action, std::string_view reason,
                          Recipe& out) {
  // before must be the recipe as read in this transaction: its parentValues feed the check and its
  // JSON is the old side of the audit entry. out must be another object, or that old side would be
  // lost when the recipe is read back.
  CheckedValues c = ValidateRecipe(t, before.parentValues, values);
  if (!c.Errors.empty()) return model::AsError(c.Errors);
  // The store's overload, told apart by its arguments. opened is handed on as it came; nothing in
  // this function compares it.
  if (kel::Err err = OverwriteRecipe(ctx, tx, before.ID, c.Store, c.Resolved, t, opened, action,
                                     reason, by.Username))
    return err;
  // Also refreshes t, which is why the template is not passed as const.
  if (kel::Err err = readRecipe(ctx, tx, before.ID, out, t)) return err;
  return store::Audit(ctx, tx, by.Username, "update", "recipe", before.ID, core::JSONText(before),
                      core::JSONText(out));
}

}  // namespace

// ---- templates ----

Result<Template> SaveTemplate(const core::Context& ctx, store::Q& db, const Editor& by,
                              const catalog::Snapshot& snap, Template t) {
  model::Errors errs = t.Validate();
  // Both checks run before a transaction is opened, and their errors are gathered so that the
  // editor gets them all in one answer.
  errs.append(t.CheckTags(snap));
  if (!errs.empty()) return model::AsError(std::move(errs));
  Template after;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) {
    // The casts pick overloads by signature: the SaveTemplate passed on takes a context, a Q and
    // the template, not the five parameters of this function.
    return saveAudited(ctx, tx, by.Username, "recipe_template", t.ID, t, after,
                       static_cast<getTemplateFn>(GetTemplate),
                       static_cast<saveTemplateFn>(SaveTemplate));
  });
  if (e) return e;
  return after;
}

kel::Err DeleteTemplate(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id) {
  return deleteAudited(ctx, db, by.Username, "recipe_template", id,
                       static_cast<getTemplateFn>(GetTemplate),
                       static_cast<deleteFn>(DeleteTemplate));
}

// ---- recipes ----

Result<Recipe> CreateRecipe(const core::Context& ctx, store::Q& db, const Editor& by,
                            int64_t templateID, std::optional<int64_t> parentID,
                            const ValueMap& values, std::string_view reason) {
  Recipe out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto t = GetTemplate(ctx, tx, templateID);
    if (!t) return t.err();
    // The safe form: a change needs at least a view of the machine.
    if (!sees(by, *t)) return noView();
    // No parent leaves this unset, which is not the same as a parent whose values are an empty
    // map.
    std::optional<ValueMap> master;
    if (parentID) {
      // The parent is looked up with the template at hand, and its resolved values become the base
      // that ValidateRecipe checks against.
      auto m = ParentOf(ctx, tx, *t, *parentID);
      if (!m) return m.err();
      master = m->Resolved;
    }
    CheckedValues c = ValidateRecipe(*t, master, values);
    if (!c.Errors.empty()) return model::AsError(c.Errors);
    // Calls the store's overload, which takes the checked values in both forms, Store and
    // Resolved, and not the raw input.
    auto id =
        CreateRecipe(ctx, tx, c.Store, c.Resolved, parentID, *t, "create", reason, by.Username);
    if (!id) return id.err();
    // Only receives the template that readRecipe loads again; out is what counts.
    Template lt;
    if (kel::Err err = readRecipe(ctx, tx, *id, out, lt)) return err;
    return store::Audit(ctx, tx, by.Username, "create", "recipe", *id, std::nullopt,
                        core::JSONText(out));
  });
  // out is returned only when the whole transaction succeeded; otherwise the caller gets just the
  // error.
  if (e) return e;
  return out;
}

Result<Recipe> OverwriteRecipe(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                               const ValueMap& values, std::string_view reason,
                               core::WallTime opened) {
  Recipe out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    Recipe before;
    Template t;
    // Visibility is checked inside the transaction that writes, on the same read that supplies the
    // old side of the audit entry.
    if (kel::Err err = readVisible(ctx, tx, by, id, before, t)) return err;
    return overwriteAudited(ctx, tx, by, before, t, values, opened, "overwrite", reason, out);
  });
  if (e) return e;
  return out;
}

kel::Err DeleteRecipe(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    Recipe before;
    Template t;
    // Has to come before the delete, since readRecipe finds live recipes only and could not supply
    // the old state afterwards.
    if (kel::Err err = readVisible(ctx, tx, by, id, before, t)) return err;
    if (kel::Err err = DeleteRecipe(ctx, tx, id, by.Username)) return err;
    return store::Audit(ctx, tx, by.Username, "delete", "recipe", id, core::JSONText(before),
                        std::nullopt);
  });
}

Result<Recipe> UndeleteRecipe(const core::Context& ctx, store::Q& db, const Editor& by,
                              int64_t id) {
  Recipe out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The false lifts the restriction to live recipes, which readVisible always applies. That is
    // why the template read and the visibility check are spelled out here.
    auto rec = getRecipe(ctx, tx, id, false);
    if (!rec) return rec.err();
    auto t = GetTemplate(ctx, tx, rec->TemplateID);
    if (!t) return t.err();
    if (!sees(by, *t)) return noView();
    if (kel::Err err = UndeleteRecipe(ctx, tx, *t, *rec)) return err;
    Template lt;
    // The ordinary live read works again from here on, and it gives the finished recipe for the
    // audit entry and the answer.
    if (kel::Err err = readRecipe(ctx, tx, id, out, lt)) return err;
    // Audited with no state before, as in a create: until now there was no live recipe.
    return store::Audit(ctx, tx, by.Username, "undelete", "recipe", id, std::nullopt,
                        core::JSONText(out));
  });
  if (e) return e;
  return out;
}

Result<Recipe> RestoreVersion(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                              int version, std::string reason, core::WallTime opened) {
  // Blanks count as no reason: "  " with version 3 gives "Restored version 3". The reason is taken
  // by value so it can be replaced here.
  if (core::TrimSpace(reason).empty()) reason = fmt::format("Restored version {}", version);
  Recipe out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    Recipe before;
    Template t;
    if (kel::Err err = readVisible(ctx, tx, by, id, before, t)) return err;
    auto v = GetVersion(ctx, tx, id, version);
    if (!v) return v.err();
    // Old values take the same path as a fresh overwrite, so they are checked against the present
    // template and parent values. A version that was valid when saved can therefore be refused
    // now.
    return overwriteAudited(ctx, tx, by, before, t, v->Values, opened, "restore", reason, out);
  });
  if (e) return e;
  return out;
}

Result<Recipe> ReviewVersion(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                             int version, bool approve, std::string_view note) {
  Recipe out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    Recipe cur;
    Template t;
    if (kel::Err err = readVisible(ctx, tx, by, id, cur, t)) return err;
    if (kel::Err err = Review(ctx, tx, t, cur, by.Username, version, approve, note)) return err;
    // Read again because cur holds the state before the review.
    if (kel::Err err = readRecipe(ctx, tx, id, out, t)) return err;
    std::string noteJSON;
    // The note is free text and the details hold JSON, so it is quoted and escaped first; the
    // version goes in as a plain number.
    core::AppendJSONString(noteJSON, note);
    return store::AppendAudit(
        ctx, tx,
        {.UserID = by.ID,
         .Username = by.Username,
         .Action = approve ? "recipe_approve" : "recipe_reject",
         .Entity = "recipe",
         .EntityID = std::to_string(id),
         .Details = store::AuditDetails{{"version", std::to_string(version)}, {"note", noteJSON}}});
  });
  if (e) return e;
  return out;
}

Result<ImportResult> ImportRecipes(const core::Context& ctx, store::Q& db, const Editor& by,
                                   int64_t templateID, std::string_view csv,
                                   std::string_view reason, bool apply) {
  // Rolls a preview back: the import saves as it checks.
  static const kel::Err kPreviewOnly = kel::Err::New("import preview: nothing kept");
  // Lives outside the transaction and is filled through a reference, so the counts survive a
  // rollback.
  ImportResult result;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto t = GetTemplate(ctx, tx, templateID);
    if (!t) return t.err();
    // The same gate as every other recipe change, before the file is read or anything kept.
    if (!sees(by, *t)) return noView();
    // Import gets this as a callback, so the audit entries are written in the same transaction and
    // vanish with it in a preview. A null before means there is no earlier state to record.
    auto save = [&](int64_t id, std::string_view action, const Recipe* before,
                    const Recipe& after) -> kel::Err {
      return store::Audit(
          ctx, tx, by.Username, action, "recipe", id,
          before ? std::optional<std::string>(core::JSONText(*before)) : std::nullopt,
          core::JSONText(after));
    };
    if (kel::Err err =
            Import(ctx, tx, csv, save, *t, {"import", std::string(reason), by.Username}, result))
      return err;
    // Returning an error is what makes InTx roll back. The summary entry below is therefore
    // written only for an import that is kept.
    if (!apply) return kPreviewOnly;
    return store::AppendAudit(
        ctx, tx,
        {.UserID = by.ID,
         .Username = by.Username,
         .Action = "import",
         .Entity = "recipe_template",
         .EntityID = std::to_string(templateID),
         .Details = store::AuditDetails{{"create", std::to_string(result.Create)},
                                        {"overwrite", std::to_string(result.Change)},
                                        {"unchanged", std::to_string(result.Same)}}});
  });
  // A preview and a refused import both end in a rollback but are answers, not failures: the
  // caller gets the result. Other errors are passed on.
  if (e && !kel::Is(e, kPreviewOnly) && !kel::Is(e, ErrImportRefused())) return e;
  return result;
}

// ---- rules ----

Result<Rule> SaveRule(const core::Context& ctx, store::Q& db, const Editor& by,
                      const catalog::Snapshot& snap, Rule rule, Invalidator* monitor) {
  Rule after;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto t = GetTemplate(ctx, tx, rule.TemplateID);
    // Only a template that is not there is the rule's fault; a database that fails is not.
    if (!t && !kel::Is(t.err(), store::NotFound())) return t.err();
    if (!t) {
      // Without its template the rule is still validated, against an empty one, so its other
      // faults are reported together with the missing template.
      model::Errors errs;
      errs.add("templateId", "Choose a recipe template");
      errs.append(rule.Validate(snap, Template{}));
      return model::AsError(std::move(errs));
    }
    model::Errors errs = rule.Validate(snap, *t);
    if (!errs.empty()) return model::AsError(std::move(errs));
    return saveAudited(ctx, tx, by.Username, "recipe_rule", rule.ID, rule, after,
                       static_cast<getRuleFn>(GetRule), static_cast<saveRuleFn>(SaveRule));
  });
  if (e) return e;
  // Only after the transaction has succeeded; a reload started earlier could still read the old
  // rules. The monitor may be null.
  if (monitor) monitor->Invalidate();
  return after;
}

kel::Err DeleteRule(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                    Invalidator* monitor) {
  kel::Err e = deleteAudited(ctx, db, by.Username, "recipe_rule", id,
                             static_cast<getRuleFn>(GetRule), static_cast<deleteFn>(DeleteRule));
  // A failed delete leaves the stored rules as they were, so no reload is asked for.
  if (!e && monitor) monitor->Invalidate();
  return e;
}

}  // namespace kel::recipes
