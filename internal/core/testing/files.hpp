// Whole files read in tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kel::testing {

// The file's bytes; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kel::testing
