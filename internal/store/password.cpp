// The verifier of a role password, made by libpq over a connection of its own.
#include "internal/store/password.hpp"

#include "internal/store/pgconn.hpp"

namespace kel::store {

Result<std::string> ScramVerifier(const core::Context& ctx, std::string_view url,
                                  std::string_view password, std::string_view role) {
  Result<detail::ConnConfig> cfg = detail::ParseURL(url, nullptr);
  if (!cfg) return cfg.err();
  Result<std::unique_ptr<detail::Session>> s = detail::Session::Connect(ctx, *cfg);
  if (!s) return s.err();
  return (*s)->EncryptPassword(password, role);
}

}  // namespace kel::store
