/*
 * Reads, checks and stores the rules that tie a template's recipes to a selector tag, and turns
 * tag values and recipe names into text for matching. RuleFromJSON builds a rule from a request
 * body, Rule::Validate fills in default times and checks it against the catalog and the template,
 * and SaveRule writes it. SaveRule does no checking of its own beyond the unique name, so the
 * object that Validate has adjusted is the one to pass on. The queries run on the caller's
 * interface, and a missing row is reported as store::NotFound().
 */
#include "internal/recipes/rules.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/recipes/names.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes {

namespace json = boost::json;

namespace {

// The column order must match the argument order in scanRule, which reads by position. The
// trailing space lets callers append a WHERE or ORDER BY clause directly.
constexpr std::string_view kRuleCols =
    "SELECT id, name, template_id, selector_tag_id, enabled, debounce_ms, cooldown_ms, "
    "last_value, last_at, last_result, last_message FROM recipe_rules ";

kel::Err scanRule(const store::Row& row, Rule& r) {
  return row.Scan(r.ID, r.Name, r.TemplateID, r.SelectorTagID, r.Enabled, r.DebounceMs,
                  r.CooldownMs, r.LastValue, r.LastAt, r.LastResult, r.LastMessage);
}

// Ranks the confirmation levels so that they can be compared. Any other text, "none" included,
// ranks 0.
int weight(std::string_view c) {
  if (c == "confirm") return 1;
  if (c == "confirm_with_reason") return 2;
  if (c == "confirm_with_password") return 3;
  return 0;
}

}  // namespace

// Collects the errors per field and also changes the rule: times left at 0 are replaced by their
// defaults, so it must run before the rule is saved.
model::Errors Rule::Validate(const catalog::Snapshot& snap, const Template& t) {
  model::Errors errs;
  if (!ValidName(core::TrimSpace(Name)))
    errs.add("name", "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores");
  // Zero means "not given" and becomes the default before the range check, so it passes. A
  // negative time is left alone and is refused below.
  if (DebounceMs == 0) DebounceMs = 2000;
  if (CooldownMs == 0) CooldownMs = 10000;
  if (DebounceMs < 500 || DebounceMs > 60000) errs.add("debounceMs", "Use 500 to 60000 ms");
  if (CooldownMs < 1000 || CooldownMs > 3600000) errs.add("cooldownMs", "Use 1000 to 3600000 ms");
  // The checks below dereference the selector tag, so the method stops here. Errors for "enabled"
  // show up once a tag has been chosen.
  if (!SelectorTagID) {
    errs.add("selectorTagId", "Choose the tag that selects the recipe");
    return errs;
  }
  const catalog::Tag* tag = snap.Tag(*SelectorTagID);
  // The order matters: the tag and the template's machine are tested for absence before they are
  // used. An unknown tag, a system tag and a tag of another machine get the same message.
  if (!tag || tag->System || !t.MachineID || tag->MachineID != *t.MachineID)
    errs.add("selectorTagId", "Choose a tag of the template's machine");
  else if (tag->DataType.Id() == decode::Type::BOOL)
    errs.add("selectorTagId", "An on/off tag cannot name a recipe: use a text or number tag");
  // A disabled rule may be saved for a template that cannot be loaded by rule; these conditions
  // apply once it is enabled.
  if (Enabled) {
    if (!t.InterlockTagID)
      errs.add("enabled",
               "This template has no running check, so a rule cannot load it: nobody would see "
               "whether the machine is running");
    // Rank 2 is "confirm_with_reason", so that and "confirm_with_password" are refused, while a
    // plain "confirm" is accepted.
    if (weight(strictestConfirm(snap, t)) >= 2)
      errs.add("enabled",
               "This template has tags that need a person's reason or signature, so a rule "
               "cannot load it");
  }
  return errs;
}

// Finds the highest-ranked confirmation among the tags of the template's fields. Fields without a
// tag, and tags absent from the snapshot, are skipped; if nothing ranks above 0 the result is
// "none".
std::string strictestConfirm(const catalog::Snapshot& snap, const Template& t) {
  std::string best = "none";
  for (const Field& f : t.Fields) {
    if (!f.TagID) continue;
    const catalog::Tag* tag = snap.Tag(*f.TagID);
    if (tag && weight(tag->ConfirmRequired) > weight(best)) best = tag->ConfirmRequired;
  }
  return best;
}

// Gives the text by which a tag value names a recipe: an integer 7 becomes "7" and a string is
// trimmed. Infinity, NaN and kinds not handled here give empty text.
std::string selectorText(const decode::Value& v) {
  if (v.IsFloat()) return std::isfinite(v.Float()) ? core::FormatFloatF(v.Float()) : std::string();
  if (v.IsString()) return Trim(v.String());
  if (v.IsInt()) return std::to_string(v.Int());
  if (v.IsUint()) return std::to_string(v.Uint());
  return {};
}

// Turns a display name into the form of a stored identity key: "P-100-S / B" becomes "p-100-s",
// the byte 0x1f, then "b". The split needs the spaces around the slash, so "A/B" stays one part,
// "a/b".
std::string masterKey(std::string_view name) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t at = name.find(" / ", start);
    const std::string_view part =
        name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    out += Lower(core::TrimSpace(part));
    // The last part has no separator after it, so the loop ends here, after that part was added. A
    // name without " / " therefore still yields one part.
    if (at == std::string_view::npos) break;
    out += '\x1f';
    start = at + 3;
  }
  return out;
}

void WriteJSON(core::JsonWriter& w, const Rule& r) {
  w.BeginObject();
  w.Field("id", r.ID).Field("name", r.Name).Field("templateId", r.TemplateID).Key("selectorTagId");
  if (r.SelectorTagID)
    w.Int(*r.SelectorTagID);
  else
    w.Null();
  w.Field("enabled", r.Enabled)
      .Field("debounceMs", r.DebounceMs)
      .Field("cooldownMs", r.CooldownMs)
      .Field("lastValue", r.LastValue)
      .Key("lastAt");
  if (r.LastAt)
    w.String(core::FormatTime(*r.LastAt));
  else
    w.Null();
  w.Field("lastResult", r.LastResult).Field("lastMessage", r.LastMessage);
  w.EndObject();
}

// Reads just the members an editor may set; an id or last result in the body is ignored, so the
// caller has to set the ID for an update. A missing or null member keeps the default of Rule. One
// wrong member is reported by name.
Result<Rule> RuleFromJSON(std::string_view text) {
  auto doc = core::ParseJSON(text);
  if (!doc || !doc->is_object())
    return core::FieldErr("BAD_REQUEST", "", "The request body is not valid JSON");
  const json::object& o = doc->get_object();
  Rule r;
  std::string bad;
  auto get = [&](std::string_view k) -> const json::value* {
    auto it = o.find(k);
    return it == o.end() || it->value().is_null() ? nullptr : &it->value();
  };
  // Checks the 32-bit range before the cast, so 3000000000 is refused instead of being cut to
  // another number. A fraction such as 2.5 is refused too.
  auto whole = [&](std::string_view k, auto& out) {
    const json::value* v = get(k);
    if (!v) return;
    if (v->is_int64() && v->get_int64() >= INT32_MIN && v->get_int64() <= INT32_MAX)
      out = static_cast<std::remove_reference_t<decltype(out)>>(v->get_int64());
    else if (bad.empty())
      bad = std::string(k);
  };
  if (const json::value* v = get("name")) {
    if (v->is_string())
      r.Name = std::string(v->get_string());
    else
      bad = "name";
  }
  if (const json::value* v = get("templateId")) {
    if (v->is_int64())
      r.TemplateID = v->get_int64();
    else if (bad.empty())
      bad = "templateId";
  }
  if (const json::value* v = get("selectorTagId")) {
    if (v->is_int64())
      r.SelectorTagID = v->get_int64();
    else if (bad.empty())
      bad = "selectorTagId";
  }
  if (const json::value* v = get("enabled")) {
    if (v->is_bool())
      r.Enabled = v->get_bool();
    else if (bad.empty())
      bad = "enabled";
  }
  whole("debounceMs", r.DebounceMs);
  whole("cooldownMs", r.CooldownMs);
  if (!bad.empty()) return core::FieldErr("BAD_REQUEST", bad, "Wrong type for " + bad);
  return r;
}

Result<std::vector<Rule>> ListRules(const core::Context& ctx, store::Q& q) {
  auto rows = q.Query(ctx, std::string(kRuleCols) + "ORDER BY lower(name), id");
  if (!rows) return rows.err();
  std::vector<Rule> out;
  while (rows->Next()) {
    Rule r;
    if (kel::Err e = scanRule(rows->Current(), r)) return e;
    out.push_back(std::move(r));
  }
  // Next also ends the loop when the query fails midway; without this check a partial list would
  // pass as complete.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Rule> GetRule(const core::Context& ctx, store::Q& q, int64_t id) {
  auto row = q.QueryRow(ctx, std::string(kRuleCols) + "WHERE id = $1", {id});
  // No row can mean a failed query or an unknown id, so the query's own error goes first.
  if (!row.Found()) return row.Error() ? row.Error() : store::NotFound();
  Rule r;
  if (kel::Err e = scanRule(row.Current(), r)) return e;
  return r;
}

// Inserts when the ID is 0 and updates otherwise, returning the rule's id either way. The update
// leaves the last value, time, result and message as they are.
Result<int64_t> SaveRule(const core::Context& ctx, store::Q& q, Rule r) {
  r.Name = Trim(r.Name);
  // Both the insert and the update can break the unique name. That error becomes a refusal on the
  // name field, and other errors pass through unchanged.
  auto taken = [](kel::Err e) {
    if (store::UniqueViolation(e))
      return store::NewConflict("VALIDATION_FAILED", "name",
                                "A rule with this name already exists");
    return e;
  };
  if (r.ID != 0) {
    auto tag = q.Exec(
        ctx,
        "UPDATE recipe_rules SET name = $2, template_id = $3, selector_tag_id = $4, "
        "enabled = $5, debounce_ms = $6, cooldown_ms = $7, updated_at = now() "
        "WHERE id = $1",
        {r.ID, r.Name, r.TemplateID, r.SelectorTagID, r.Enabled, r.DebounceMs, r.CooldownMs});
    if (!tag) return taken(tag.err());
    // An update that matches no row is not an SQL error, so the count is what reveals that the
    // rule is gone.
    if (tag->rowsAffected == 0) return store::NotFound();
    return r.ID;
  }
  int64_t id = 0;
  kel::Err e =
      q.QueryRow(ctx,
                 "INSERT INTO recipe_rules (name, template_id, selector_tag_id, enabled, "
                 "debounce_ms, cooldown_ms) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
                 {r.Name, r.TemplateID, r.SelectorTagID, r.Enabled, r.DebounceMs, r.CooldownMs})
          .Scan(id);
  if (e) return taken(e);
  return id;
}

kel::Err DeleteRule(const core::Context& ctx, store::Q& q, int64_t id) {
  auto tag = q.Exec(ctx, "DELETE FROM recipe_rules WHERE id = $1", {id});
  if (!tag) return tag.err();
  if (tag->rowsAffected == 0) return store::NotFound();
  return {};
}

}  // namespace kel::recipes
