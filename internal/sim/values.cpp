// Value conversions of the simulator.
#include "internal/sim/values.hpp"

#include <boost/json.hpp>

#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::sim::detail {

std::string ValueText(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Bool:
      return v.Bool() ? "true" : "false";
    case decode::Value::Kind::Int:
      return std::to_string(v.Int());
    case decode::Value::Kind::Uint:
      return std::to_string(v.Uint());
    case decode::Value::Kind::Float:
      return core::FormatFloatV(v.Float());
    case decode::Value::Kind::String:
      return v.String();
    case decode::Value::Kind::None:
      break;
  }
  return "<nil>";
}

double ToFloat(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Bool:
      return v.Bool() ? 1 : 0;
    case decode::Value::Kind::Int:
      return static_cast<double>(v.Int());
    case decode::Value::Kind::Uint:
      return static_cast<double>(v.Uint());
    case decode::Value::Kind::Float:
      return v.Float();
    default:
      return 0;
  }
}

decode::Value FromCalc(const calc::Value& v) {
  switch (v.kind()) {
    case calc::Value::Kind::Bool:
      return decode::Value(v.Bool());
    case calc::Value::Kind::Int:
      return decode::Value(v.Int());
    case calc::Value::Kind::Uint:
      return decode::Value(v.Uint());
    case calc::Value::Kind::Float:
      return decode::Value(v.Float());
    case calc::Value::Kind::String:
      return decode::Value(v.String());
    case calc::Value::Kind::None:
      break;
  }
  return {};
}

calc::Value ToCalc(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Bool:
      return calc::Value(v.Bool());
    case decode::Value::Kind::Int:
      return calc::Value(v.Int());
    case decode::Value::Kind::Uint:
      return calc::Value(v.Uint());
    case decode::Value::Kind::Float:
      return calc::Value(v.Float());
    case decode::Value::Kind::String:
      return calc::Value(v.String());
    case decode::Value::Kind::None:
      break;
  }
  return calc::Value();
}

decode::Value FromJSON(std::string_view json) {
  if (json.empty()) return {};
  core::ParseLimits limits;
  limits.maxBytes = 1 << 20;
  auto doc = core::ParseJSON(json, limits);
  if (!doc) return {};
  const boost::json::value& j = *doc;
  if (j.is_bool()) return decode::Value(j.get_bool());
  if (j.is_string()) return decode::Value(std::string(j.get_string()));
  if (j.is_int64()) return decode::Value(static_cast<double>(j.get_int64()));
  if (j.is_uint64()) return decode::Value(static_cast<double>(j.get_uint64()));
  if (j.is_double()) return decode::Value(j.get_double());
  return {};
}

}  // namespace kel::sim::detail
