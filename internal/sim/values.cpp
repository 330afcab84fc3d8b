// Value conversions of the simulator.
#include "internal/sim/values.hpp"

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"

namespace kel::sim::detail {

double ToFloat(const decode::Value& v) { return decode::NumberOf(v).value_or(0); }

decode::Value FromJSON(std::string_view json) {
  if (json.empty()) return {};
  core::ParseLimits limits;
  // Caps the text at 1,048,576 bytes.
  limits.maxBytes = 1 << 20;
  auto doc = core::ParseJSON(json, limits);
  if (!doc) return {};
  const boost::json::value& j = *doc;
  if (j.is_bool()) return decode::Value(j.get_bool());
  if (j.is_string()) return decode::Value(std::string(j.get_string()));
  // Integers become doubles, so beyond 2^53 neighbours can merge: 9007199254740993 turns into
  // 9007199254740992.
  if (j.is_int64()) return decode::Value(static_cast<double>(j.get_int64()));
  // Reached for whole numbers too large for int64, which the parser keeps as unsigned.
  if (j.is_uint64()) return decode::Value(static_cast<double>(j.get_uint64()));
  if (j.is_double()) return decode::Value(j.get_double());
  return {};
}

}  // namespace kel::sim::detail
