// Recipe rules: a selector tag of the template's machine names a recipe, and when its
// reading changes and stays, the monitor loads that recipe without a person. Only
// templates whose loads need no person may have enabled rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/decode/value.hpp"
#include "internal/model/errors.hpp"
#include "internal/recipes/templates.hpp"
#include "internal/store/db.hpp"

namespace kel::catalog {
class Snapshot;
}

namespace kel::recipes {

struct Rule {
  int64_t ID = 0;
  std::string Name;
  int64_t TemplateID = 0;
  std::optional<int64_t> SelectorTagID;
  bool Enabled = false;
  int DebounceMs = 0;
  int CooldownMs = 0;
  // Read only: the last firing.
  std::string LastValue;
  std::optional<core::WallTime> LastAt;
  std::string LastResult;  // "loaded", "failed" or "refused"
  std::string LastMessage;

  // Sets the default debounce and cooldown; every failure in check order.
  model::Errors Validate(const catalog::Snapshot& snap, const Template& t);
};

void WriteJSON(core::JsonWriter& w, const Rule& r);
// A rule body; the last… members are ignored. A wrong JSON type is a BAD_REQUEST
// core::Error "Wrong type for <key>".
Result<Rule> RuleFromJSON(std::string_view json);

// By lower-case name; an empty list when there are none.
Result<std::vector<Rule>> ListRules(const core::Context& ctx, store::Q& q);
Result<Rule> GetRule(const core::Context& ctx, store::Q& q, int64_t id);
Result<int64_t> SaveRule(const core::Context& ctx, store::Q& q, Rule r);
kel::Err DeleteRule(const core::Context& ctx, store::Q& q, int64_t id);

// The strictest confirmation the template's tags ask for.
std::string strictestConfirm(const catalog::Snapshot& snap, const Template& t);
// A selector reading as text: floats plain and shortest, texts trimmed, integers in
// decimal, anything else empty.
std::string selectorText(const decode::Value& v);
// A display name back to an identity: split at " / ", each part trimmed and lower-cased,
// joined by 0x1F.
std::string masterKey(std::string_view name);

}  // namespace kel::recipes
