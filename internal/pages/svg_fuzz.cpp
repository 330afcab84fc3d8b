// libFuzzer entry point for the SVG rewrite of uploaded drawings. What it keeps must read
// again as SVG, and a second rewrite (which may only move the namespace to the front) is
// the last: a stored drawing never turns into one the rewrite would refuse or change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pages/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = kel::pages::SanitizeSVG(in);
  if (!out) return 0;
  auto again = kel::pages::SanitizeSVG(*out);
  if (!again) std::abort();
  auto third = kel::pages::SanitizeSVG(*again);
  if (!third || *third != *again) std::abort();
  return 0;
}
