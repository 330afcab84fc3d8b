// Helpers the package's own files share; Boost.JSON may appear here, as only the
// package's .cpp files include this header.
#pragma once

#include <boost/json/value.hpp>

#include "internal/recipes/templates.hpp"

namespace kel::recipes::detail {

// A JSON value as a recipe value: integers become floats, objects and arrays OtherValue.
Value FromJSONValue(const boost::json::value& v);
// A JSON object as recipe values.
Result<ValueMap> ValuesFromDOM(const boost::json::value& v);

}  // namespace kel::recipes::detail
