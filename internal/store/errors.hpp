// The error values of package store: PostgreSQL server errors with their diagnostic
// fields, lost connections, the shared not-found and no-rows errors, and Conflict, the
// refusal caused by data already stored (made from unique violations by constraint name).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::store {

// An error reported by the PostgreSQL server, with the fields of its ErrorResponse.
struct PgError final : ErrorValue {
  std::string Severity;  // ERROR, FATAL, PANIC
  std::string Code;      // SQLSTATE, five characters
  std::string Message;
  std::string Detail;
  std::string Hint;
  std::string SchemaName;
  std::string TableName;
  std::string ColumnName;
  std::string DataTypeName;
  std::string ConstraintName;

  // "ERROR: message (SQLSTATE 23505)"
  std::string Text() const override;
};

// A connection that broke, or could not be made: no server answer to go by.
struct ConnError final : ErrorValue {
  std::string Message;
  explicit ConnError(std::string m) : Message(std::move(m)) {}
  std::string Text() const override { return Message; }
};

// "not found": the row an operation names by id does not exist.
const kel::Err& NotFound();
// "no rows in result set": QueryRow's Scan when the query returned nothing.
const kel::Err& NoRows();
// "q cannot begin a transaction": InTx on a Q that is neither pool, connection nor
// transaction.
const kel::Err& CannotBegin();
// "database pool closed" (a ConnError, so it counts as unavailable).
const kel::Err& PoolClosed();

// The SQLSTATE of the first server error in err's chain; empty when there is none.
std::string SQLState(const kel::Err& err);

// Whether err means the database cannot be reached now rather than that it refused the
// statement: a broken or failed connection, SQLSTATE class 08 (connection exception),
// or 57P01 to 57P03 (the server is shutting down or starting).
bool IsUnavailable(const kel::Err& err);

// The constraint (or unique index) name when err is or wraps a unique violation
// (SQLSTATE 23505); nothing for every other error.
std::optional<std::string> UniqueViolation(const kel::Err& err);

// A refusal caused by data already stored. Its text is "CODE: message".
struct Conflict final : ErrorValue {
  std::string Code;     // NAME_TAKEN, EMAIL_TAKEN, VALIDATION_FAILED, ...
  std::string Field;    // JSON path of the field at fault; may be empty
  std::string Message;  // one sentence for the person
  std::string Details;  // JSON text; empty when none

  Conflict(std::string code, std::string field, std::string message, std::string details = {})
      : Code(std::move(code)),
        Field(std::move(field)),
        Message(std::move(message)),
        Details(std::move(details)) {}
  std::string Text() const override { return Code + ": " + Message; }
};

inline kel::Err NewConflict(std::string code, std::string field, std::string message,
                            std::string details = {}) {
  return kel::Err::Of(
      Conflict(std::move(code), std::move(field), std::move(message), std::move(details)));
}

// Turns the unique violation of one constraint into a Conflict. A rule with an empty
// constraint matches every other unique constraint of its table.
struct UniqueRule {
  std::string_view constraint;
  std::string_view table;
  std::string_view code;
  std::string_view field;
  std::string_view message;
};

// The rules of the store's own tables (users, lines, machines, tags, data tables).
std::span<const UniqueRule> StoreUniqueRules();

// The Conflict of the first rule that names err's violated constraint; err unchanged
// when err is no unique violation or no rule names it.
kel::Err ConflictFromUnique(kel::Err err, std::span<const UniqueRule> rules = StoreUniqueRules());

}  // namespace kel::store
