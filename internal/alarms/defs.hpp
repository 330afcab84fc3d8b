// Alarm definitions: what the engine watches (a tag against a setpoint or its quality,
// or whether a machine answers), their validation and the table alarm_defs. The store
// functions never signal the engine; callers do after a change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::core {
class JsonWriter;
}
namespace kel::store {
class Q;
class Row;
}  // namespace kel::store

namespace kel::alarms {

struct Def {
  int64_t ID = 0;
  int64_t TagID = 0;      // 0 for a comm definition
  int64_t MachineID = 0;  // the watched machine of a comm definition; 0 otherwise
  std::string Name;
  std::string Condition;  // gt ge lt le eq ne bad comm
  double Setpoint = 0;
  double Deadband = 0;
  int DelayMs = 0;
  int Priority = 0;  // 1 critical .. 4 low
  std::string Message;
  bool Enabled = false;
  std::string Category;  // "alarm", "fault"; empty counts as "alarm"
  // Read-only, filled by the reads: "machine.tag" (the machine's name for comm) and the
  // tag's unit.
  std::string Tag;
  std::string Unit;

  std::string_view categoryOr() const {
    return Category.empty() ? std::string_view("alarm") : std::string_view(Category);
  }
  // The first field at fault and a sentence for the user; both empty when valid. Checks
  // nothing in the database or the catalogue.
  std::pair<std::string, std::string> Validate() const;
};

// JSON keys in field order; machineId left out when 0, tag and unit when empty.
void WriteJSON(core::JsonWriter& w, const Def& d);
std::string ToJSON(const Def& d);

// Unicode code points of UTF-8 text (each invalid byte counts as one).
size_t CodePoints(std::string_view s);

// Every definition whose machine exists, disabled ones included, ordered by machine
// name, tag name (none first), definition name, each in lower case.
Result<std::vector<Def>> ListDefs(const core::Context& ctx, store::Q& q);
// One definition; store::NotFound() when there is none.
Result<Def> GetDef(const core::Context& ctx, store::Q& q, int64_t id);
// Inserts d (its ID ignored); the new id.
Result<int64_t> CreateDef(const core::Context& ctx, store::Q& q, const Def& d);
// Rewrites the row of d.ID; store::NotFound() when there is none.
kel::Err UpdateDef(const core::Context& ctx, store::Q& q, const Def& d);
kel::Err DeleteDef(const core::Context& ctx, store::Q& q, int64_t id);

}  // namespace kel::alarms
