#include "internal/pgtest/pgtest.hpp"

#include <cstdlib>

namespace kel::pgtest {

Result<std::string> AdminURL() {
  const char* url = std::getenv("KEL_TEST_PG");
  if (!url || !*url) return Err::New("KEL_TEST_PG is not set: run the tests through scripts/test");
  return std::string(url);
}

}  // namespace kel::pgtest
