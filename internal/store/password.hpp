// Role passwords for statements: the verifier that libpq makes of a password, so that a
// statement setting a role's password carries no password (a statement log shows none).
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {

// The SCRAM-SHA-256 verifier of password for role, as PQencryptPasswordConn makes it
// (the password prepared as the server prepares it at sign-in) over a connection to url.
Result<std::string> ScramVerifier(const core::Context& ctx, std::string_view url,
                                  std::string_view password, std::string_view role);

}  // namespace kel::store
