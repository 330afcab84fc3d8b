// Tags across machines: the list the tag pickers offer, and the retained values of
// internal tags that the simulator host keeps across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/decode/datatype.hpp"
#include "internal/model/model.hpp"
#include "internal/store/db.hpp"

namespace kel::store {

// A tag with the name of its machine.
struct TagRef : model::Tag {
  std::string MachineName;
};

// One entry of the tag picker.
struct PickerTag {
  int64_t ID = 0;
  std::string Name;
  std::string FullName;  // machine name, ".", tag name
  int64_t MachineID = 0;
  std::string MachineName;
  std::optional<int64_t> LineID;
  std::string LineName;  // empty when the machine has no line
  int64_t GroupID = 0;
  model::RegisterType RegisterType;
  int64_t Address = 0;  // shown form: stored address plus the machine's address base
  decode::DataType DataType;
  bool Scaled = false;  // scale is not 1 or offset is not 0
  std::string Unit;
  std::vector<std::string> Tables;  // data tables with a column for the tag, sorted
};
void WriteJSON(core::JsonWriter& w, const PickerTag& t);

// The tags the pickers offer. machineID 0 means any machine; lineID restricts to one
// line, unassignedOnly to machines without one; a non-empty search matches tag or
// machine names containing it (ignoring case, "%" and "_" taken literally);
// writableOnly keeps the tags a write can reach. Ordered by line, machine, group,
// address and bit.
Result<std::vector<PickerTag>> ListTags(const core::Context& ctx, Q& q, int64_t machineID,
                                        std::optional<int64_t> lineID, bool unassignedOnly,
                                        std::string_view search, bool writableOnly);

// Retained values of internal tags: tag id to the value as JSON text.
using InternalValueMap = std::map<int64_t, std::string>;

// Stores every value in one statement; an unchanged value keeps the time of its last
// change, and values of tags deleted meanwhile are left out.
kel::Err SaveInternalValues(const core::Context& ctx, Q& q, const InternalValueMap& values);
// The saved values of every tag of the machine (JSON text as the database writes it).
Result<InternalValueMap> InternalValues(const core::Context& ctx, Q& q, int64_t machineID);

}  // namespace kel::store
