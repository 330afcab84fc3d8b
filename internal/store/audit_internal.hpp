// What the audit chain shares with the audit queue. Not meant for other packages.
#pragma once

#include <boost/json/value.hpp>

#include <optional>

#include "internal/core/err.hpp"
#include "internal/store/audit.hpp"

namespace kel::store {

// Details as plain JSON values: each given value parsed from its text; absent: {}.
// Errors: "audit details: ...".
Result<boost::json::value> normaliseAuditDetails(const std::optional<AuditDetails>& details);

}  // namespace kel::store
