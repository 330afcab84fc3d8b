// Shorthands of the drivers' tests: an item to read, its value, and the driver error
// inside an Err.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/driver/driver.hpp"

namespace kel::driver::testing {

inline Item item(std::string addr, std::string type, int64_t len = 0) {
  return Item{std::move(addr), decode::DataType(type), len};
}

// The value of one item read through d; none for a failed read or an item error.
inline decode::Value ReadValue(ItemDriver& d, const Item& it) {
  auto r = d.ReadItems(core::Context(), std::span(&it, 1));
  if (!r || (*r)[0].Err) return {};
  auto v = FromWords(it, (*r)[0].Words);
  return v ? *v : decode::Value();
}

// The driver::Error in e; an e without one fails the test and gives an empty error.
inline const Error& derr(const Err& e) {
  static const Error none("", "");
  const auto* d = As<Error>(e);
  EXPECT_NE(d, nullptr) << e.Text();
  return d ? *d : none;
}

}  // namespace kel::driver::testing
