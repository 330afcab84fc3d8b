// Databases for tests on the run's PostgreSQL server (KEL_TEST_PG). One template
// database per set of migrations is migrated once, under an advisory lock, and every
// test clones it (CREATE DATABASE ... TEMPLATE), so no test runs the migrations itself;
// each clone is dropped by the value that made it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/store.hpp"

namespace kel::store {
struct AuditEntry;
struct AuditFilter;
}  // namespace kel::store

namespace kel::pgtest {

// The admin connection URL of the test server; an error naming KEL_TEST_PG when it is
// unset, so database tests fail loudly instead of skipping.
Result<std::string> AdminURL();

// The URL of database name on the server of url (URL or key=value form).
std::string URLFor(std::string_view url, std::string_view name);

// A database made for one test; dropped (with any connections left to it) when the
// value is destroyed.
class Database {
 public:
  Database(std::string name, std::string url, std::string adminURL);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }

 private:
  std::string name_, url_, adminURL_;
};

// A new database holding the whole migrated schema.
Result<std::unique_ptr<Database>> FreshDatabase();
// A new database with no schema at all, for tests of the migrations themselves.
Result<std::unique_ptr<Database>> EmptyDatabase();

// The template of the embedded migrations: "kel_tpl_" and a hash of the files, so a
// template of older files is never reused.
std::string TemplateName();

// A clone of template tpl, which is made first (by build, given its URL) when it does
// not exist; safe when several processes ask at once. FreshDatabase is
// CloneOf(TemplateName(), run the migrations).
Result<std::unique_ptr<Database>> CloneOf(const std::string& tpl,
                                          const std::function<kel::Err(const std::string&)>& build);

// Drops a database left by a crashed test or a template no longer wanted.
kel::Err DropDatabase(std::string_view name);

// The audit log, one line per entry in id order: user id ("-" for none), user name,
// action, entity, entity id ("-" for none) and details as PostgreSQL prints jsonb. A
// failed read fails the test.
std::vector<std::string> AuditLines(const core::Context& ctx, store::Q& q);

// An operation's error as a test compares it: "none", "not found" for the store's,
// "CODE field: message" (field left out when none) for a refusal or a conflict, the
// first "field: message" of a list of field errors, else the error's text.
std::string Describe(const kel::Err& err);

// A fixture: a fresh migrated database and a store open on it for every test.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  store::Pool& pool() { return st->Pool(); }
  // The audit log's rows (of f), newest first; a failed read fails the test. The caller
  // includes internal/store/audit.hpp.
  std::vector<store::AuditEntry> auditLog();
  std::vector<store::AuditEntry> auditLog(const store::AuditFilter& f);
  // The one value of a query that gives one row, as text (a failure is the test's).
  std::string queryText(std::string_view sql);

  core::Context ctx;
  std::unique_ptr<Database> db;
  std::unique_ptr<store::Store> st;
};

}  // namespace kel::pgtest
