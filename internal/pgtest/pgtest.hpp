// Access to the throwaway PostgreSQL server of the test run (KEL_TEST_PG).
#pragma once

#include <string>

#include "internal/core/err.hpp"

namespace kel::pgtest {

// The admin connection URL of the test server; an error naming KEL_TEST_PG when it is
// unset, so database tests fail loudly instead of skipping.
Result<std::string> AdminURL();

}  // namespace kel::pgtest
