// Parsing of one part of a tag name (indexes, bit number) and its symbolic segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::cip {

struct tagPartDescriptor {
  std::string FullPath;
  std::string BasePath;
  std::vector<uint32_t> ArrayIDs;
  bool HasBit = false;
  int BitNumber = 0;
  // Fills the descriptor from one part's text; the indexes read before a failure stay.
  Err Parse(std::string_view part);
};

// The symbolic segment of text (0x91, length, name, pad).
Result<std::vector<uint8_t>> marshalIOIPart(std::string_view text);

}  // namespace kel::platform::cip
