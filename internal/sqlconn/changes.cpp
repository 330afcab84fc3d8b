// Connection saves and deletes and row writes, with their audit entries.
#include "internal/sqlconn/changes.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>

#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::sqlconn {
namespace {

// An engine not listed gives 0, so CheckConnection leaves the port at 0 for Validate to judge.
int defaultPort(std::string_view engine) {
  if (engine == "postgres") return 5432;
  if (engine == "sqlserver") return 1433;
  if (engine == "mysql") return 3306;
  if (engine == "oracle") return 1521;
  return 0;
}

// Makes a key for comparing hosts, not an address to connect to: "[::1]" loses its brackets and
// becomes the local marker, "DB1.Local" becomes "db1.local".
std::string normHost(std::string_view h) {
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string out(h);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // An empty host or a path means a Unix socket to libpq, so both count as this machine. The
  // marker's leading control byte keeps it apart from any ordinary host name.
  if (out.empty() || out == "::1" || out == "127.0.0.1" || out == "localhost" ||
      out.starts_with("/"))
    return "\x01local";
  return out;
}

// The stored form as the audit log keeps it: never the password.
std::string connectionJSON(const Connection& c) {
  Connection shown = c;
  shown.Password.clear();
  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, shown);
  return out;
}

// The values of the named columns of a shown row.
void auditRow(core::JsonWriter& j, const std::optional<ShownRow>& row, const WriteRequest& req) {
  // No row is written as null, which differs from {}, a row without any of the named columns.
  if (!row) {
    j.Null();
    return;
  }
  // Only columns the request names, as key or value, are logged; the rest of the row stays out of
  // the audit entry.
  auto named = [&](const std::string& k) {
    for (const auto& f : req.Key)
      if (f.first == k) return true;
    for (const auto& f : req.Values)
      if (f.first == k) return true;
    return false;
  };
  j.BeginObject();
  // Values are copied in unquoted, so they must already be JSON text.
  for (const auto& [k, v] : *row)
    if (named(k)) j.Key(k).Raw(v);
  j.EndObject();
}

std::string jsonString(const std::string& s) {
  std::string out;
  core::JsonWriter(out).String(s);
  return out;
}

// Builds the entry for both the write and its failed commit, so the two differ only in action.
// Details takes JSON text, which is why plain strings go through jsonString while before and after
// go in as they are.
store::AuditEvent writeEvent(std::string action, const Actor& by, const Connection& c,
                             const WriteRequest& req, const Change& ch) {
  store::AuditEvent ev;
  ev.UserID = by.ID;
  ev.Username = by.Username;
  ev.Action = std::move(action);
  ev.Entity = "sql_connection";
  ev.EntityID = std::to_string(c.ID);
  std::string before, after;
  {
    core::JsonWriter j(before);
    auditRow(j, ch.Before, req);
  }
  {
    core::JsonWriter j(after);
    auditRow(j, std::optional<ShownRow>(ch.After), req);
  }
  ev.Details = store::AuditDetails{{"connection", jsonString(c.Name)},
                                   {"schema", jsonString(req.Schema)},
                                   {"table", jsonString(req.Table)},
                                   {"mode", jsonString(ch.Mode)},
                                   {"before", before},
                                   {"after", after}};
  return ev;
}

}  // namespace

// Text that libpq can't parse gives the defaults: empty host, port 5432, no database name.
OwnDatabase OwnDatabaseOf(std::string_view url) {
  OwnDatabase out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(url).c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return out;
  std::string user;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // libpq lists every option it knows; those the text leaves out have a null value.
    if (!o->val) continue;
    const std::string_view k = o->keyword;
    if (k == "host")
      out.host = o->val;
    else if (k == "port")
      out.port = std::atoi(o->val);
    else if (k == "dbname")
      out.database = o->val;
    else if (k == "user")
      user = o->val;
  }
  PQconninfoFree(opts);
  // Also covers a port that is not a number, which atoi reads as 0.
  if (out.port <= 0) out.port = 5432;
  if (out.database.empty()) out.database = user;
  return out;
}

bool IsOwnDatabase(const Connection& c, const OwnDatabase& own) {
  return c.Engine == "postgres" && normHost(c.Host) == normHost(own.host) && c.Port == own.port &&
         c.Database == own.database;
}

kel::Err CheckConnection(const core::Context& ctx, store::Q& db, Connection& c,
                         const OwnDatabase& own) {
  // Has to come first: IsOwnDatabase compares port numbers, so a port left at 0 would not match
  // the own database's 5432.
  if (c.Port == 0) c.Port = defaultPort(c.Engine);
  if (auto [field, message] = c.Validate(); !field.empty()) return model::Invalid(field, message);
  if (IsOwnDatabase(c, own)) return model::Invalid("database", std::string(kOwnMessage));
  // A new connection or a newly typed password has no stored password to protect, so the lookup is
  // skipped.
  if (c.ID == 0 || !c.Password.empty()) return {};
  Result<Connection> stored = Get(ctx, db, c.ID);
  if (!stored) return stored.err();
  // A stored password may only be reused where it was entered for; changing the name alone passes.
  if (stored->PasswordSet && !c.SameServer(*stored))
    return model::Invalid("password",
                          "Enter the password again: the engine, server, port, user or TLS setting "
                          "changed");
  return {};
}

Result<Connection> SaveConnection(const core::Context& ctx, store::Q& db, const Sealer& sealer,
                                  const Actor& by, Connection c, const OwnDatabase& own,
                                  const core::Clock& clock) {
  if (kel::Err e = CheckConnection(ctx, db, c, own)) return e;
  const bool create = c.ID == 0;
  Connection stored;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Read inside the transaction before Save overwrites it. For a new connection it stays empty,
    // so the entry has no earlier state.
    std::optional<std::string> before;
    if (!create) {
      Result<Connection> old = Get(ctx, tx, c.ID);
      if (!old) return old.err();
      before = connectionJSON(*old);
    }
    Result<int64_t> saved = Save(ctx, tx, sealer, c);
    if (!saved) return saved.err();
    // Read back so that the caller and the audit entry get what was really stored, including a new
    // connection's id.
    Result<Connection> back = Get(ctx, tx, *saved);
    if (!back) return back.err();
    stored = std::move(*back);
    stored.Password.clear();
    // An error here fails the transaction, so no save remains without its entry.
    return store::Audit(store::WithAuditUser(ctx, by.ID), tx, by.Username,
                        create ? "create" : "update", "sql_connection", stored.ID, before,
                        connectionJSON(stored), clock);
  });
  if (e) return e;
  return stored;
}

kel::Err DeleteConnection(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                          const core::Clock& clock) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Read first because the entry needs the contents after the row is gone; an unknown id also
    // fails here.
    Result<Connection> old = Get(ctx, tx, id);
    if (!old) return old.err();
    if (kel::Err err = Delete(ctx, tx, id)) return err;
    return store::Audit(store::WithAuditUser(ctx, by.ID), tx, by.Username, "delete",
                        "sql_connection", id, connectionJSON(*old), std::nullopt, clock);
  });
}

kel::Err CheckWriter(const Connection& c, std::string_view role) {
  // Checked before the role, so even the highest role is refused while writing is off.
  if (!c.AllowWrite)
    return core::E("FORBIDDEN",
                   "Writing is turned off for this connection. An administrator can turn it on.");
  if (auth::RoleRank(role) < auth::RoleRank(c.WriteRole))
    return core::E("FORBIDDEN", "Only a " + c.WriteRole + " may write through this connection.");
  return {};
}

Result<Change> WriteRow(const core::Context& ctx, store::Q& db, Client& client, const Actor& by,
                        const Connection& c, const WriteRequest& req, const core::Clock& clock,
                        const core::Logger& log) {
  if (kel::Err e = CheckWriter(c, by.Role)) return e;
  // Carries the change out of the callback, since a failed Apply returns only an error. It is set
  // before the audit attempt.
  std::optional<Change> remembered;
  Result<Change> ch = client.Apply(
      ctx,
      [&](const Change& change) -> kel::Err {
        remembered = change;
        return store::AppendAudit(ctx, db, writeEvent("sql_write", by, c, req, change), clock);
      },
      req);
  // Only a refused commit gets the second entry. It is recognised by its message, so this text
  // must stay in step with the client's wording. If Apply failed before the callback ran, there is
  // no change to describe.
  if (!ch && remembered &&
      ch.err().Text().find("the database refused to commit the write") != std::string::npos) {
    // The caller's context may already be cancelled, which would lose the entry; detaching it and
    // allowing 15 seconds keeps the attempt alive but bounded.
    auto [actx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(15));
    if (kel::Err e = store::AppendAudit(
            actx, db, writeEvent("sql_write_failed", by, c, req, *remembered), clock))
      log.Error("audit sql write failure", {{"err", e.Text()}});
    cancel();
  }
  // The caller gets Apply's own result even when the follow-up entry could not be written.
  return ch;
}

}  // namespace kel::sqlconn
