#include "internal/pgtest/pgtest.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/core/core.hpp"
#include "internal/core/random.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/migrate.hpp"
#include "internal/store/migrations.hpp"

namespace kel::pgtest {
namespace {

using namespace std::chrono_literals;

// Advisory lock of the admin database that guards making templates: shared while
// cloning, exclusive while building.
constexpr int64_t kTemplateLockKey = 0x4B454C54;
// Test databases older than this belong to runs that crashed.
constexpr int64_t kStaleSeconds = 3600;
constexpr const char* kTestPrefix = "kel_t_";

// One session on the admin database (the connection goes before its pool).
struct Admin {
  std::unique_ptr<store::Pool> pool;
  std::unique_ptr<store::Conn> conn;
};

Result<Admin> adminSession(const core::Context& ctx) {
  auto url = AdminURL();
  if (!url) return url.err();
  auto p = store::Pool::Open(*url, {.maxConns = 1});
  if (!p) return p.err();
  Admin a;
  a.pool = std::move(*p);
  auto c = a.pool->Acquire(ctx);
  if (!c) return c.err();
  a.conn = std::move(*c);
  return a;
}

bool exists(const core::Context& ctx, store::Q& q, const std::string& name, kel::Err* err) {
  bool found = false;
  *err = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", {name})
             .Scan(found);
  return found;
}

// CREATE DATABASE and ALTER DATABASE refuse while another session is still connected to
// the source; a session that just closed may take a moment to go.
kel::Err execBusyRetry(const core::Context& ctx, store::Q& q, const std::string& sql) {
  for (int i = 0;; ++i) {
    auto r = q.Exec(ctx, sql);
    if (r) return {};
    if (store::SQLState(r.err()) != "55006" || i >= 200) return r.err();
    std::this_thread::sleep_for(25ms);
  }
}

std::string newName() {
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{}{}_{}_{}", kTestPrefix, now, ::getpid(), core::RandomHex(4));
}

// Drops test databases of runs that ended without cleaning up.
void dropStale(const core::Context& ctx, store::Q& q) {
  auto rows =
      q.Query(ctx, "SELECT datname FROM pg_database WHERE starts_with(datname, $1)", {kTestPrefix});
  if (!rows) return;
  std::vector<std::string> stale;
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  while (rows->Next()) {
    std::string name;
    if (rows->Scan(name)) continue;
    long long made = std::atoll(name.c_str() + std::string_view(kTestPrefix).size());
    if (made > 0 && now - made > kStaleSeconds) stale.push_back(name);
  }
  rows->Close();
  for (const auto& n : stale) {
    if (auto id = store::QuoteIdent(n))
      (void)q.Exec(ctx, "DROP DATABASE IF EXISTS " + *id + " WITH (FORCE)");
  }
}

kel::Err lock(const core::Context& ctx, store::Q& q, bool shared) {
  auto r =
      q.Exec(ctx, shared ? "SELECT pg_advisory_lock_shared($1)" : "SELECT pg_advisory_lock($1)",
             {kTemplateLockKey});
  return r ? kel::Err() : r.err();
}

kel::Err unlock(const core::Context& ctx, store::Q& q, bool shared) {
  auto r =
      q.Exec(ctx, shared ? "SELECT pg_advisory_unlock_shared($1)" : "SELECT pg_advisory_unlock($1)",
             {kTemplateLockKey});
  return r ? kel::Err() : r.err();
}

kel::Err build(const core::Context& ctx, store::Q& q, const std::string& admin,
               const std::string& tpl, const std::function<kel::Err(const std::string&)>& fn) {
  dropStale(ctx, q);
  const std::string tmp = tpl + "_build";
  auto tmpID = store::QuoteIdent(tmp);
  auto tplID = store::QuoteIdent(tpl);
  if (!tmpID) return tmpID.err();
  if (!tplID) return tplID.err();
  // A build that crashed half way leaves its folder behind; the final name is only
  // given to a complete template.
  if (kel::Err e = execBusyRetry(ctx, q, "DROP DATABASE IF EXISTS " + *tmpID + " WITH (FORCE)"))
    return e;
  if (kel::Err e = execBusyRetry(ctx, q, "CREATE DATABASE " + *tmpID + " TEMPLATE template0"))
    return e;
  if (kel::Err e = fn(URLFor(admin, tmp))) {
    (void)execBusyRetry(ctx, q, "DROP DATABASE IF EXISTS " + *tmpID + " WITH (FORCE)");
    return Err::Wrap(e, "build template {}", tpl);
  }
  return execBusyRetry(ctx, q, "ALTER DATABASE " + *tmpID + " RENAME TO " + *tplID);
}

}  // namespace

Result<std::string> AdminURL() {
  const char* url = std::getenv("KEL_TEST_PG");
  if (!url || !*url) return Err::New("KEL_TEST_PG is not set: run the tests through scripts/test");
  return std::string(url);
}

std::string URLFor(std::string_view url, std::string_view name) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return fmt::format("{} dbname={}", url, name);
  size_t start = scheme + 3;
  size_t pathAt = url.find_first_of("/?", start);
  if (pathAt == std::string_view::npos) return fmt::format("{}/{}", url, name);
  size_t queryAt = url.find('?', pathAt);
  std::string_view query = queryAt == std::string_view::npos ? "" : url.substr(queryAt);
  return fmt::format("{}/{}{}", url.substr(0, pathAt), name, query);
}

Database::Database(std::string name, std::string url, std::string adminURL)
    : name_(std::move(name)), url_(std::move(url)), adminURL_(std::move(adminURL)) {}

Database::~Database() {
  if (kel::Err e = DropDatabase(name_))
    std::fprintf(stderr, "pgtest: dropping %s: %s\n", name_.c_str(), e.Text().c_str());
}

kel::Err DropDatabase(std::string_view name) {
  auto id = store::QuoteIdent(name);
  if (!id) return id.err();
  core::Context ctx;
  auto a = adminSession(ctx);
  if (!a) return a.err();
  return execBusyRetry(ctx, *a->conn, "DROP DATABASE IF EXISTS " + *id + " WITH (FORCE)");
}

std::string TemplateName() {
  // FNV-1a over every file's name and bytes.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    h ^= 0xff;
    h *= 1099511628211ULL;
  };
  for (const core::EmbeddedFile& f : store::migrations::EmbeddedFiles()) {
    mix(f.path);
    mix(f.data);
  }
  return fmt::format("kel_tpl_{:016x}", h);
}

Result<std::unique_ptr<Database>> CloneOf(const std::string& tpl,
                                          const std::function<kel::Err(const std::string&)>& fn) {
  auto admin = AdminURL();
  if (!admin) return admin.err();
  core::Context ctx;
  auto a = adminSession(ctx);
  if (!a) return a.err();
  store::Conn& c = *a->conn;
  // The admin session holds the lock; closing it (on any way out) releases the lock.
  c.Discard();
  auto tplID = store::QuoteIdent(tpl);
  if (!tplID) return tplID.err();
  const std::string name = newName();
  auto nameID = store::QuoteIdent(name);
  if (!nameID) return nameID.err();
  // A file copy of the template's folder takes half the time of the default, which writes
  // every page of it to the WAL; a test run clones the template hundreds of times.
  const std::string create =
      "CREATE DATABASE " + *nameID + " TEMPLATE " + *tplID + " STRATEGY FILE_COPY";

  if (kel::Err e = lock(ctx, c, true)) return e;
  kel::Err err;
  bool ready = exists(ctx, c, tpl, &err);
  if (err) return err;
  if (ready) {
    if (kel::Err e = execBusyRetry(ctx, c, create)) return e;
    (void)unlock(ctx, c, true);
    return std::make_unique<Database>(name, URLFor(*admin, name), *admin);
  }
  if (kel::Err e = unlock(ctx, c, true)) return e;
  if (kel::Err e = lock(ctx, c, false)) return e;
  ready = exists(ctx, c, tpl, &err);
  if (err) return err;
  if (!ready)
    if (kel::Err e = build(ctx, c, *admin, tpl, fn)) return e;
  if (kel::Err e = execBusyRetry(ctx, c, create)) return e;
  (void)unlock(ctx, c, false);
  return std::make_unique<Database>(name, URLFor(*admin, name), *admin);
}

Result<std::unique_ptr<Database>> FreshDatabase() {
  return CloneOf(TemplateName(), [](const std::string& url) -> kel::Err {
    core::Context ctx;
    auto pool = store::Pool::Open(url, {.maxConns = 2});
    if (!pool) return pool.err();
    kel::Err e = store::Migrate(ctx, **pool);
    (*pool)->Close();
    return e;
  });
}

Result<std::unique_ptr<Database>> EmptyDatabase() {
  auto admin = AdminURL();
  if (!admin) return admin.err();
  core::Context ctx;
  auto a = adminSession(ctx);
  if (!a) return a.err();
  const std::string name = newName();
  auto id = store::QuoteIdent(name);
  if (!id) return id.err();
  if (kel::Err e = execBusyRetry(ctx, *a->conn, "CREATE DATABASE " + *id + " TEMPLATE template0"))
    return e;
  return std::make_unique<Database>(name, URLFor(*admin, name), *admin);
}

std::vector<std::string> AuditLines(const core::Context& ctx, store::Q& q) {
  std::vector<std::string> out;
  auto rows = q.Query(ctx,
                      "SELECT coalesce(user_id::text, '-') || ' ' || username || ' ' || action || "
                      "' ' || entity || ' ' || coalesce(entity_id, '-') || ' ' || details::text "
                      "FROM audit_log ORDER BY id");
  EXPECT_TRUE(rows) << rows.err().Text();
  if (!rows) return out;
  while (rows->Next()) {
    std::string line;
    EXPECT_FALSE(rows->Scan(line));
    out.push_back(std::move(line));
  }
  EXPECT_FALSE(rows->Error());
  return out;
}

std::string Describe(const kel::Err& err) {
  if (!err) return "none";
  if (kel::Is(err, store::NotFound())) return "not found";
  auto refusal = [](const std::string& code, const std::string& field, const std::string& msg) {
    return code + (field.empty() ? "" : " " + field) + ": " + msg;
  };
  if (const auto* c = kel::As<core::Error>(err)) return refusal(c->Code, c->Field, c->Message);
  if (const auto* c = kel::As<store::Conflict>(err)) return refusal(c->Code, c->Field, c->Message);
  if (const auto* m = kel::As<model::Errors>(err)) return m->Text();
  return err.Text();
}

std::string DBTest::queryText(std::string_view sql) {
  std::string v;
  kel::Err e = pool().QueryRow(ctx, sql).Scan(v);
  EXPECT_FALSE(e) << sql << ": " << e.Text();
  return v;
}

void DBTest::SetUp() {
  auto d = FreshDatabase();
  ASSERT_TRUE(d) << d.err().Text();
  db = std::move(*d);
  auto s = store::Store::Open(ctx, db->URL());
  ASSERT_TRUE(s) << s.err().Text();
  st = std::move(*s);
}

std::vector<store::AuditEntry> DBTest::auditLog() { return auditLog(store::AuditFilter{}); }

std::vector<store::AuditEntry> DBTest::auditLog(const store::AuditFilter& f) {
  auto page = store::ListAudit(ctx, pool(), f);
  EXPECT_TRUE(page) << page.err().Text();
  return page ? page->Entries : std::vector<store::AuditEntry>{};
}

void DBTest::TearDown() {
  if (st) st->Close();
  st.reset();
  db.reset();
}

}  // namespace kel::pgtest
