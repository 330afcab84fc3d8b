// Recipe templates: the fields a recipe of one machine holds, their checks (the
// template's own rules, its tags against the catalog, a set of values against the
// fields), the recipe identity and display name, and the template store. Functions take
// the caller's query interface and write no audit entries; saves and deletes run inside
// the caller's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/decode/value.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/db.hpp"

namespace kel::core {
class JsonWriter;
}
namespace kel::catalog {
class Snapshot;
}

namespace kel::recipes {

// --- Values -------------------------------------------------------------------------

// One recipe value: a text, a number (always a 64-bit float) or on/off. The write gate's
// values take it as it is. Read from JSON, a JSON object or array value becomes
// OtherValue(), which no field accepts.
using Value = decode::Value;
// Recipe values by field key, in byte order of the keys.
using ValueMap = std::map<std::string, Value, std::less<>>;

Value OtherValue();
bool IsOther(const Value& v);
// Absent (none), or a text empty after trimming.
bool IsBlank(const Value& v);
// Same JSON type and equal (a boolean never equals a number).
bool SameValue(const Value& a, const Value& b);

// A JSON object of values: numbers become floats, null none. A document that is not an
// object is an error.
Result<ValueMap> ValuesFromJSON(std::string_view json);
void WriteJSON(core::JsonWriter& w, const ValueMap& v);
std::string ValuesJSON(const ValueMap& v);
// A recipe value as JSON; none and non-finite numbers as null.
void WriteValue(core::JsonWriter& w, const Value& v);

// --- Templates ----------------------------------------------------------------------

struct Option {
  std::string Label;
  recipes::Value Value;  // on/off or a number; anything else fails validation
};

struct Field {
  std::string Key;
  std::string Label;
  std::string Kind;  // "text", "number" or "choice"
  std::string Unit;
  std::optional<int64_t> TagID;
  bool TagRequired = false;  // read only: a tag was given at the last save
  bool IsKey = false;
  bool Scalable = false;
  std::optional<double> Min;
  std::optional<double> Max;
  std::string MinField;
  std::string MaxField;
  std::vector<Option> Options;

  // Whether v equals the value of one of the options (same JSON type).
  bool hasOption(const Value& v) const;
};

struct Template {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> MachineID;
  std::string Machine;  // output only, from the catalog
  std::optional<int64_t> InterlockTagID;
  bool InterlockRequired = false;  // read only
  bool ApprovalRequired = false;
  std::vector<Field> Fields;
  int64_t RecipeCount = 0;  // read only
  core::WallTime CreatedAt{};
  core::WallTime UpdatedAt{};

  // The template's own rules, every failure in check order.
  model::Errors Validate() const;
  // The machine and the tags against the catalog.
  model::Errors CheckTags(const catalog::Snapshot& snap) const;
  // The clean values (blank values left out, key texts trimmed) and every failure.
  std::pair<ValueMap, model::Errors> ValidateValues(const ValueMap& values) const;
  // The identity stored in key_norm: the key fields' texts trimmed and lower-cased,
  // joined by the byte 0x1F.
  std::string KeyNorm(const ValueMap& values) const;
  // The key fields' texts trimmed, joined by " / ".
  std::string DisplayName(const ValueMap& values) const;
  // The key fields' labels joined by " and ".
  std::string keyLabels() const;
  // The first key field's key; empty when there is none.
  std::string firstKey() const;
  bool HasScalable() const;
  // The field with this key (exact); null when there is none.
  const Field* FieldByKey(std::string_view key) const;
};

// JSON keys as the API sends them (machine and recipeCount included).
void WriteJSON(core::JsonWriter& w, const Template& t);
// The members of WriteJSON's object without its braces, for an answer that adds its own.
void WriteMembers(core::JsonWriter& w, const Template& t);
void WriteJSON(core::JsonWriter& w, const Field& f);
// A template body. machine, recipeCount, interlockRequired and tagRequired are ignored.
// A member of the wrong JSON type is a BAD_REQUEST core::Error "Wrong type for <path>"
// with the path as field.
Result<Template> TemplateFromJSON(std::string_view json);

// --- Template store -----------------------------------------------------------------

// Live templates with fields and recipe counts, by lower-case name.
Result<std::vector<Template>> ListTemplates(const core::Context& ctx, store::Q& q);
// One live template; store::NotFound() when unknown or deleted.
Result<Template> GetTemplate(const core::Context& ctx, store::Q& q, int64_t id);
// Creates (ID 0) or replaces the live template; re-keys its recipes. The caller has run
// Validate and CheckTags and holds a transaction.
Result<int64_t> SaveTemplate(const core::Context& ctx, store::Q& q, Template t);
// Soft-deletes a template without live recipes and rules. Inside a transaction.
kel::Err DeleteTemplate(const core::Context& ctx, store::Q& q, int64_t id);

// The fields by template id, each group in position order; id 0 reads every template's.
Result<std::map<int64_t, std::vector<Field>>> loadFields(const core::Context& ctx, store::Q& q,
                                                         int64_t templateID);
// Recomputes the identity of every live recipe of the template.
kel::Err rekey(const core::Context& ctx, store::Q& q, int64_t templateID, const Template& t);
// Whether any key field's value is blank.
bool anyBlank(const ValueMap& values, const Template& t);
// Rules of the template, enabled or not.
Result<int64_t> ruleCount(const core::Context& ctx, store::Q& q, int64_t templateID);

}  // namespace kel::recipes
