// What each machine's OEE is computed from (its tags, ideal rate, planned shifts, stop
// reasons), the plant's colour thresholds and the pick lists of the configuration screen.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/oee/calc.hpp"

namespace kel::store {
class Q;
}

namespace kel::oee {

// (field, message); both empty when valid.
using Problem = std::pair<std::string, std::string>;

struct Config {
  int64_t MachineID = 0;
  int64_t RunningTagID = 0;
  int64_t CountTagID = 0;
  bool CountIsGood = false;
  int64_t RejectTagID = 0;
  double IdealPerHour = 0;
  std::optional<std::vector<std::string>> PlannedShifts;
  int64_t ReasonTagID = 0;
  std::optional<std::map<std::string, std::string>> ReasonCodes;
  int MinStopMinutes = 0;
  std::string UpdatedBy;

  Problem Validate(const std::vector<std::string>& shiftNames) const;
  oee::Inputs Inputs() const;
};
void WriteJSON(core::JsonWriter& w, const Config& c);

struct Settings {
  double Good = 85;
  double Fair = 60;
  Problem Validate() const;
};
void WriteJSON(core::JsonWriter& w, const Settings& s);

struct Machine {
  int64_t MachineID = 0;
  std::string Name;
  std::optional<int64_t> LineID;
  std::string LineName;
  bool Enabled = false;
  Config Conf;  // not written
};
void WriteJSON(core::JsonWriter& w, const Machine& m);
void WriteFields(core::JsonWriter& w, const Machine& m);

struct TagOption {
  int64_t ID = 0;
  std::string Machine;
  std::string Name;
  std::string DataType;
  std::string Unit;
  bool Logged = false;
};
void WriteJSON(core::JsonWriter& w, const TagOption& t);

// Decodes a reason-code object; what decoded before a bad entry stays.
void decodeReasons(std::string_view json, std::map<std::string, std::string>& out);

Result<std::vector<Config>> List(const core::Context& ctx, store::Q& q);
// NOT_FOUND "OEE is not set up for this machine." when it has none.
Result<Config> Get(const core::Context& ctx, store::Q& q, int64_t machineID);
kel::Err Put(const core::Context& ctx, store::Q& q, const Config& c);
// The store's not-found error when the machine has none.
kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t machineID);
// Never fails: the defaults 85/60 on any problem.
Settings GetSettings(const core::Context& ctx, store::Q& q);
kel::Err PutSettings(const core::Context& ctx, store::Q& q, const Settings& s);
Result<std::vector<Machine>> Machines(const core::Context& ctx, store::Q& q);
Result<std::vector<TagOption>> Tags(const core::Context& ctx, store::Q& q);

}  // namespace kel::oee
