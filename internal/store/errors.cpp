// The store's error values and the recognition of unique violations and of an
// unreachable database.
#include "internal/store/errors.hpp"

#include <array>

namespace kel::store {

// Builds the store's shared error values and classifies failures by looking in an error's chain
// for a PgError or a ConnError. The SQLSTATE tells an unreachable database from a refused
// statement and picks out unique violations. ConflictFromUnique then turns such a violation into a
// Conflict through a table of rules, and hands back an error that fits no rule as it came.
std::string PgError::Text() const {
  return (Severity.empty() ? std::string("ERROR") : Severity) + ": " + Message + " (SQLSTATE " +
         Code + ")";
}

const kel::Err& NotFound() {
  static const kel::Err e = Err::New("not found");
  return e;
}

const kel::Err& NoRows() {
  static const kel::Err e = Err::New("no rows in result set");
  return e;
}

const kel::Err& CannotBegin() {
  static const kel::Err e = Err::New("q cannot begin a transaction");
  return e;
}

const kel::Err& PoolClosed() {
  static const kel::Err e = Err::Of(ConnError("database pool closed"));
  return e;
}

std::string SQLState(const kel::Err& err) {
  const PgError* pg = As<PgError>(err);
  return pg ? pg->Code : std::string();
}

bool IsUnavailable(const kel::Err& err) {
  // A ConnError carries no SQLSTATE, so its type alone settles the answer before any code is
  // looked at.
  if (As<ConnError>(err)) return true;
  const PgError* pg = As<PgError>(err);
  if (!pg) return false;
  const std::string& c = pg->Code;
  return c.starts_with("08") || c == "57P01" || c == "57P02" || c == "57P03";
}

std::optional<std::string> UniqueViolation(const kel::Err& err) {
  const PgError* pg = As<PgError>(err);
  // A violation that arrives without a constraint name still gives a value, an empty string, so
  // callers must test the optional and not the text.
  if (!pg || pg->Code != "23505") return std::nullopt;
  return pg->ConstraintName;
}

namespace {

constexpr std::array<UniqueRule, 6> kStoreRules{{
    {"users_email_key", "users", "EMAIL_TAKEN", "email",
     "Another user already has this email address"},
    {"", "users", "NAME_TAKEN", "username", "This username is already taken"},
    {"lines_name_ci", "lines", "VALIDATION_FAILED", "name", "A line with this name already exists"},
    {"machines_name_ci", "machines", "VALIDATION_FAILED", "name", "Name already taken"},
    {"tags_machine_name_ci", "tags", "VALIDATION_FAILED", "",
     "Tag names must be unique within the machine"},
    {"data_tables_name_key", "data_tables", "VALIDATION_FAILED", "name",
     "A data table with this name already exists"},
}};

}  // namespace

std::span<const UniqueRule> StoreUniqueRules() { return kStoreRules; }

kel::Err ConflictFromUnique(kel::Err err, std::span<const UniqueRule> rules) {
  const PgError* pg = As<PgError>(err);
  if (!pg || pg->Code != "23505") return err;
  for (const UniqueRule& r : rules)
    if (r.constraint == pg->ConstraintName)
      return NewConflict(std::string(r.code), std::string(r.field), std::string(r.message));
  // Table-wide rules get their turn only after every named rule has failed, so their place in the
  // list does not matter. A violation of users_email_key gives EMAIL_TAKEN, while one of another
  // constraint on users falls through to NAME_TAKEN.
  for (const UniqueRule& r : rules)
    if (r.constraint.empty() && r.table == pg->TableName)
      return NewConflict(std::string(r.code), std::string(r.field), std::string(r.message));
  return err;
}

}  // namespace kel::store
