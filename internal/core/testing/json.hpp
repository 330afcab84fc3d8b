// JSON texts of tests read back as values.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string_view>

#include "internal/core/jsonvalue.hpp"

namespace kel::testing {

// The array a text holds; any other text fails the test and gives an empty array.
inline boost::json::array ParseArray(std::string_view s) {
  auto v = core::ParseJSON(s);
  EXPECT_TRUE(v && v->is_array()) << s;
  return v && v->is_array() ? v->as_array() : boost::json::array();
}

}  // namespace kel::testing
