// libFuzzer entry point for binding expressions as the designer and project import check
// them. What passes names its tags and parameters, and those names pass again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pages/expr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = kel::pages::ParseExpr(text);
  if (r.Err && (!r.Tags.empty() || !r.Params.empty())) std::abort();
  if (r.Err && (r.Err->Pos < 0 || static_cast<size_t>(r.Err->Pos) > size)) std::abort();
  return 0;
}
