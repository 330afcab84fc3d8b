// The background context of tests that never cancel.
#pragma once

#include "internal/core/context.hpp"

namespace kel::testing {

inline const core::Context kBg;

}  // namespace kel::testing
