// A scripted back end for tests: records each statement with its parameters and answers
// from the test's script.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/sqlconn/client.hpp"

namespace kel::sqlconn::testing {

struct Script {
  std::vector<std::pair<std::string, Params>> log;  // every statement, in order
  // Rows for a query; empty rows by default.
  std::function<Result<std::vector<RowValues>>(const std::string&, const Params&)> query;
  // Affected rows for an exec; 1 by default.
  std::function<Result<int64_t>(const std::string&, const Params&)> exec;
  kel::Err commitErr;
};

class FakeSession final : public Session {
 public:
  explicit FakeSession(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<int64_t> Exec(const core::Context&, const std::string& sql, const Params& a) override {
    s_->log.emplace_back(sql, a);
    return s_->exec ? s_->exec(sql, a) : Result<int64_t>(1);
  }
  Result<std::vector<RowValues>> Query(const core::Context&, const std::string& sql,
                                       const Params& a, size_t maxRows) override {
    s_->log.emplace_back(sql, a);
    if (!s_->query) return std::vector<RowValues>{};
    Result<std::vector<RowValues>> r = s_->query(sql, a);
    if (r && r->size() > maxRows) r->resize(maxRows);
    return r;
  }
  kel::Err Begin(const core::Context&, bool ro) override {
    s_->log.emplace_back(ro ? "BEGIN READ ONLY" : "BEGIN", Params{});
    return {};
  }
  kel::Err Commit(const core::Context&) override {
    s_->log.emplace_back("COMMIT", Params{});
    return s_->commitErr;
  }
  kel::Err Rollback(const core::Context&) override {
    s_->log.emplace_back("ROLLBACK", Params{});
    return {};
  }
  kel::Err Ping(const core::Context&) override { return {}; }
  bool Broken() const override { return false; }

 private:
  std::shared_ptr<Script> s_;
};

class FakeDriver final : public Driver {
 public:
  explicit FakeDriver(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<Session>> Connect(const core::Context&) override {
    return std::unique_ptr<Session>(new FakeSession(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

// The administrator of the test MariaDB that scripts/test starts (KEL_TEST_MARIADB:
// user:password@host:port); none when it is not set.
inline std::optional<Connection> MariaDBAdmin() {
  const char* env = std::getenv("KEL_TEST_MARIADB");
  if (!env || !*env) return std::nullopt;
  const std::string url = env;
  const size_t colon = url.find(':'), at = url.rfind('@'), port = url.rfind(':');
  if (colon == std::string::npos || at == std::string::npos || port < at) return std::nullopt;
  return Connection{0,
                    "admin",
                    "mysql",
                    url.substr(at + 1, port - at - 1),
                    std::atoi(url.substr(port + 1).c_str()),
                    "mysql",
                    url.substr(0, colon),
                    url.substr(colon + 1, at - colon - 1),
                    true,
                    "off",
                    true,
                    "admin"};
}

// Runs one statement as c on a connection of its own.
inline kel::Err ExecAs(const Connection& c, const std::string& sql) {
  Result<std::unique_ptr<Driver>> d = openDriver(c);
  if (!d) return d.err();
  Result<std::unique_ptr<Session>> s = (*d)->Connect(core::Context());
  if (!s) return s.err();
  return (*s)->Exec(core::Context(), sql, {}).err();
}

// A SQL Server table dbo.t (k int key, v nvarchar, b varbinary) and a view dbo.w.
inline std::shared_ptr<Script> sqlServerScript(std::vector<RowValues> rows, bool withKey = true) {
  auto s = std::make_shared<Script>();
  s->query = [rows, withKey](const std::string& sql,
                             const Params&) -> Result<std::vector<RowValues>> {
    if (sql.starts_with("SELECT table_schema"))
      return std::vector<RowValues>{
          {Value::OfText("dbo"), Value::OfText("t"), Value::OfText("BASE TABLE")},
          {Value::OfText("dbo"), Value::OfText("w"), Value::OfText("view")}};
    if (sql.starts_with("SELECT column_name"))
      return std::vector<RowValues>{
          {Value::OfText("k"), Value::OfText("int"), Value::OfText("NO")},
          {Value::OfText("v"), Value::OfText("nvarchar"), Value::OfText("YES")},
          {Value::OfText("b"), Value::OfText("varbinary"), Value::OfText("YES")}};
    if (sql.starts_with("SELECT kcu"))
      return withKey ? std::vector<RowValues>{{Value::OfText("k")}} : std::vector<RowValues>{};
    if (sql.starts_with("SELECT COUNT"))
      return std::vector<RowValues>{{Value::OfInt(Value::Kind::Int32, 7)}};
    return rows;
  };
  return s;
}

inline RowValues row(int64_t k, std::string v) {
  return {Value::OfInt(Value::Kind::Int32, k), Value::OfText(std::move(v)), Value::OfBytes("xy")};
}

// A valid connection: postgres at db.local:5432, database plant, user kel with password
// pw1, TLS verified, writing on for supervisors.
inline Connection PlantDB() {
  return {0,     "Plant DB", "postgres", "db.local", 5432, "plant",
          "kel", "pw1",      false,      "verify",   true, "supervisor"};
}

// The core::Error inside e, or null.
inline const core::Error* coreErr(const kel::Err& e) { return kel::As<core::Error>(e); }

}  // namespace kel::sqlconn::testing
