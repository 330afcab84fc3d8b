// A failed turn in words for the person.
#pragma once

#include <string>

#include "internal/core/err.hpp"

namespace kel::ai {

struct FriendlyText {
  std::string code, message;
  bool show = false;  // false: the turn was stopped, nothing to show
};

FriendlyText Friendly(const kel::Err& err);

}  // namespace kel::ai
