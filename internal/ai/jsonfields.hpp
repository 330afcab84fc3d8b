// JSON reading helpers the model peers' clients share.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace kel::ai::detail {

// The text under k, or "" when it is missing or not a text.
inline std::string str(const boost::json::object& o, std::string_view k) {
  const boost::json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace kel::ai::detail
