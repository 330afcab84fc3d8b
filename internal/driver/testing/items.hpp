// Shorthands of the drivers' tests: an item to read, and the driver error inside an Err.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/driver/driver.hpp"

namespace kel::driver::testing {

inline Item item(std::string addr, std::string type, int64_t len = 0) {
  return Item{std::move(addr), decode::DataType(type), len};
}

// The driver::Error in e; an e without one fails the test and gives an empty error.
inline const Error& derr(const Err& e) {
  static const Error none("", "");
  const auto* d = As<Error>(e);
  EXPECT_NE(d, nullptr) << e.Text();
  return d ? *d : none;
}

}  // namespace kel::driver::testing
