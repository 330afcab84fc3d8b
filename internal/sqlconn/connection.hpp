// Outside SQL connections as stored in sql_connections, their checks, and the Sealer
// that keeps each connection's password sealed at rest (AES-256-GCM, key from the server
// secret and a fixed label).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace kel::store {
class Q;
}

namespace kel::sqlconn {

struct Connection {
  int64_t ID = 0;
  std::string Name;
  std::string Engine;
  std::string Host;
  int Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;  // only on input and from GetWithPassword
  bool PasswordSet = false;
  std::string TLS;
  bool AllowWrite = false;
  std::string WriteRole;
  core::WallTime CreatedAt{};
  core::WallTime UpdatedAt{};

  // The JSON key of the first broken rule and its sentence; both empty when valid.
  std::pair<std::string, std::string> Validate() const;
  // Whether a stored password may still serve the edited connection.
  bool SameServer(const Connection& other) const;
};

// The connection's JSON; "password" only when not empty.
void WriteJSON(core::JsonWriter& j, const Connection& c);

class Sealer {
 public:
  Sealer() = default;
  bool HasKey() const { return key_.has_value(); }
  Result<std::vector<uint8_t>> seal(std::string_view password) const;
  Result<std::string> open(const std::vector<uint8_t>& sealed) const;

 private:
  friend Sealer NewSealer(std::string_view secret);
  std::optional<std::array<uint8_t, 32>> key_;
};

// An empty secret gives a Sealer without a key.
Sealer NewSealer(std::string_view secret);

Result<std::vector<Connection>> List(const core::Context& ctx, store::Q& q);
Result<Connection> Get(const core::Context& ctx, store::Q& q, int64_t id);
Result<Connection> GetWithPassword(const core::Context& ctx, store::Q& q, const Sealer& sealer,
                                   int64_t id);
// Inserts when c.ID is 0, else updates that row; does not validate.
Result<int64_t> Save(const core::Context& ctx, store::Q& q, const Sealer& sealer,
                     const Connection& c);
kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t id);

}  // namespace kel::sqlconn
