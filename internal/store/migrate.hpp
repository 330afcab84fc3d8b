// The schema migration runner. A migration is a numbered SQL file
// (00022_system_events.sql) with an up section and a down section, each opened by a
// marker line; statements end at a line whose last character is a semicolon, and a
// statement that holds semicolons of its own (a function body, a DO block) stands
// between a block-begin and a block-end marker. Markers:
//
//   -- kel:up
//   -- kel:down
//   -- kel:begin
//   -- kel:end
//
// Each file runs in its own transaction together with the row that records it in the
// version table. A session advisory lock held for the whole run keeps two servers from
// migrating one database at once.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/embed.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::store {

// The runner's version table: id (identity), version_id, is_applied, tstamp. Created on
// first use with a row for version 0.
inline constexpr std::string_view kVersionTable = "kel_schema_version";
// Key of the session advisory lock held while migrating.
inline constexpr int64_t kMigrateLockKey = 0x4B454C4D;

struct Migration {
  int64_t version = 0;
  std::string file;  // 00022_system_events.sql
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// One file: its name gives the version; its text the two sections.
Result<Migration> ParseMigration(std::string_view file, std::string_view text);
// Every .sql file of a folder, in ascending version order; a version used twice is an
// error.
Result<std::vector<Migration>> ParseMigrations(const std::vector<core::EmbeddedFile>& files);
// The program's own migrations, parsed once.
Result<std::vector<Migration>> EmbeddedMigrations();

// A row of the version table.
struct VersionRow {
  int64_t id = 0;
  int64_t version = 0;
  bool applied = false;
  core::WallTime at;
};

// The version table in id order; empty when the table does not exist yet.
Result<std::vector<VersionRow>> MigrationHistory(const core::Context& ctx, Q& q);

// Applies, in ascending order, every migration not yet applied whose version is at most
// upTo; gives the versions applied. A pending migration numbered below the newest
// applied one fails the run before anything is applied.
Result<std::vector<int64_t>> MigrateUp(const core::Context& ctx, Pool& pool,
                                       const std::vector<Migration>& migrations,
                                       int64_t upTo = std::numeric_limits<int64_t>::max());
// Runs the down sections of the applied migrations above downTo, newest first; gives the
// versions reverted. For tests and repair: the program itself only moves forward.
Result<std::vector<int64_t>> MigrateDown(const core::Context& ctx, Pool& pool,
                                         const std::vector<Migration>& migrations, int64_t downTo);

// The embedded migrations applied: "migrations: ..." when they cannot be read,
// "migrate: ..." when one fails (the ones before it stay applied).
kel::Err Migrate(const core::Context& ctx, Pool& pool);

}  // namespace kel::store
