// The outside-database routes over package sqlconn.
#include "internal/api/sqlconn/sqlconn.hpp"

#include <libpq-fe.h>

#include <boost/json.hpp>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {
namespace {

using sqlconn::Connection;

constexpr std::string_view kOwnMessage =
    "This is Kelvanor's own database, which cannot be connected here.";
constexpr std::string_view kOwnUnknown =
    "Kelvanor could not check that this is not its own database. Try again in a moment.";

int defaultPort(std::string_view engine) {
  if (engine == "postgres") return 5432;
  if (engine == "sqlserver") return 1433;
  if (engine == "mysql") return 3306;
  if (engine == "oracle") return 1521;
  return 0;
}

std::string normHost(std::string_view h) {
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string out(h);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.empty() || out == "::1" || out == "127.0.0.1" || out == "localhost" ||
      out.starts_with("/"))
    return "\x01local";
  return out;
}

void readConnection(JsonIn& in, Connection& c) {
  in.Int("id", c.ID)
      .Str("name", c.Name)
      .Str("engine", c.Engine)
      .Str("host", c.Host)
      .Int("port", c.Port)
      .Str("database", c.Database)
      .Str("username", c.Username)
      .Str("password", c.Password)
      .Str("tls", c.TLS)
      .Bool("allowWrite", c.AllowWrite)
      .Str("writeRole", c.WriteRole);
}

std::string connectionJSON(const Connection& c) {
  Connection shown = c;
  shown.Password.clear();
  std::string out;
  core::JsonWriter j(out);
  sqlconn::WriteJSON(j, shown);
  return out;
}

sqlconn::Fields readFields(const boost::json::value* v) {
  sqlconn::Fields out;
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->as_object()) out.emplace_back(std::string(kv.key()), kv.value());
  return out;
}

bool readWriteRequest(Response& w, Request& r, sqlconn::WriteRequest& req, bool* confirm) {
  return readJSONLimit(
      w, r,
      [&](JsonIn& in) {
        in.Str("schema", req.Schema).Str("table", req.Table).Str("version", req.Version);
        if (confirm) in.Bool("confirm", *confirm);
        req.Key = readFields(in.Get("key"));
        req.Values = readFields(in.Get("values"));
      },
      kMaxJSONBody);
}

// The values of the named columns of a shown row.
void auditRow(core::JsonWriter& j, const std::optional<sqlconn::ShownRow>& row,
              const sqlconn::WriteRequest& req) {
  if (!row) {
    j.Null();
    return;
  }
  auto named = [&](const std::string& k) {
    for (const auto& f : req.Key)
      if (f.first == k) return true;
    for (const auto& f : req.Values)
      if (f.first == k) return true;
    return false;
  };
  j.BeginObject();
  for (const auto& [k, v] : *row)
    if (named(k)) j.Key(k).Raw(v);
  j.EndObject();
}

}  // namespace

OwnDatabase OwnDatabaseOf(std::string_view url) {
  OwnDatabase out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(url).c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return out;
  std::string user;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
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
  if (out.port <= 0) out.port = 5432;
  if (out.database.empty()) out.database = user;
  return out;
}

SQLRoutes::SQLRoutes(Server& srv, SQLDeps deps) : srv_(srv), d_(std::move(deps)) {
  if (!d_.sealer) d_.sealer = srv_.sqlSealer();
}

void SQLRoutes::Register(RouteSet& s) {
  auto h = [this](void (SQLRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Filter("requireSQLReader", [](Handler next) -> Handler {
    return [next = std::move(next)](Response& w, Request& r) {
      if (auth::RoleRank(currentUser(r).Role) > 1) return next(w, r);
      writeError(w, "FORBIDDEN", "Outside databases are for supervisors and administrators.");
    };
  });
  s.Handle("listSQLConnections", h(&SQLRoutes::listSQLConnections));
  s.Handle("createSQLConnection", h(&SQLRoutes::createSQLConnection));
  s.Handle("testSQLConnection", h(&SQLRoutes::testSQLConnection));
  s.Handle("updateSQLConnection", h(&SQLRoutes::updateSQLConnection));
  s.Handle("deleteSQLConnection", h(&SQLRoutes::deleteSQLConnection));
  s.Handle("sqlConnections", h(&SQLRoutes::sqlConnections));
  s.Handle("sqlTables", h(&SQLRoutes::sqlTables));
  s.Handle("sqlColumns", h(&SQLRoutes::sqlColumns));
  s.Handle("sqlRead", h(&SQLRoutes::sqlRead));
  s.Handle("sqlPreviewWrite", h(&SQLRoutes::sqlPreviewWrite));
  s.Handle("sqlWrite", h(&SQLRoutes::sqlWrite));
}

Result<SQLRoutes::ClientPtr> SQLRoutes::open(const Connection& c) const {
  if (d_.open) return d_.open(c);
  return sqlconn::Open(c);
}

bool SQLRoutes::sqlOwnDatabase(const Connection& c) const {
  if (c.Engine != "postgres" || !d_.db) return false;
  return normHost(c.Host) == normHost(d_.own.host) && c.Port == d_.own.port &&
         c.Database == d_.own.database;
}

Result<std::pair<std::string, std::string>> SQLRoutes::ownIdentity(const core::Context& ctx) {
  if (d_.ownIdentity) return d_.ownIdentity(ctx);
  std::string sys, name;
  store::RowResult row = d_.db->QueryRow(
      ctx, "SELECT system_identifier::text, current_database()::text FROM pg_control_system()");
  if (kel::Err e = row.Scan(sys, name)) return e;
  return std::make_pair(std::move(sys), std::move(name));
}

SQLRoutes::Cluster SQLRoutes::sameCluster(const core::Context& ctx, sqlconn::Client& c) {
  if (c.Dialect().engine != "postgres" || !d_.db) return Cluster::other;
  std::optional<std::pair<std::string, std::string>> own;
  {
    std::lock_guard lk(idMu_);
    // Only a success is kept: after a failure the next request asks again, and until
    // then nothing is let through on the host rule alone.
    if (!ownID_) {
      auto id = ownIdentity(ctx);
      if (!id) {
        srv_.log().Warn("own database identity", {{"err", id.err().Text()}});
        return Cluster::unknown;
      }
      ownID_ = std::move(*id);
    }
    own = ownID_;
  }
  std::optional<std::pair<std::string, std::string>> theirs = c.Identity(ctx);
  return theirs && *theirs == *own ? Cluster::own : Cluster::other;
}

bool SQLRoutes::sqlCheck(Response& w, const Connection& c) {
  if (auto [field, message] = c.Validate(); !field.empty()) {
    validationError(w, field, message);
    return false;
  }
  if (sqlOwnDatabase(c)) {
    validationError(w, "database", kOwnMessage);
    return false;
  }
  return true;
}

kel::Err SQLRoutes::sqlSecretErr(const kel::Err& err) const {
  if (!err || !err.Text().starts_with("sqlconn:")) return err;
  srv_.log().Warn("sql connection password", {{"err", err.Text()}});
  return Refuse("EXTERNAL_DB_ERROR",
                "The stored password cannot be read. Edit the connection and enter it again.");
}

bool SQLRoutes::sqlKeepPassword(Response& w, Request& r, const Connection& c) {
  Result<Connection> stored = sqlconn::Get(r.ctx, *d_.db, c.ID);
  if (!stored) {
    srv_.fail(w, r, stored.err());
    return false;
  }
  if (stored->PasswordSet && !c.SameServer(*stored)) {
    validationError(w, "password",
                    "Enter the password again: the engine, server, port, user or TLS setting "
                    "changed");
    return false;
  }
  return true;
}

void SQLRoutes::listSQLConnections(Response& w, Request& r) {
  Result<std::vector<Connection>> list = sqlconn::List(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const Connection& c : *list) sqlconn::WriteJSON(j, c);
    j.EndArray();
  });
}

void SQLRoutes::createSQLConnection(Response& w, Request& r) { saveSQLConnection(w, r, 0); }

void SQLRoutes::updateSQLConnection(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  saveSQLConnection(w, r, *id);
}

void SQLRoutes::saveSQLConnection(Response& w, Request& r, int64_t id) {
  Connection c;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { readConnection(in, c); }, kMaxJSONBody))
    return;
  c.ID = id;
  if (c.Port == 0) c.Port = defaultPort(c.Engine);
  if (!sqlCheck(w, c)) return;
  if (id != 0 && c.Password.empty() && !sqlKeepPassword(w, r, c)) return;
  const User& u = currentUser(r);
  std::string stored;
  int64_t storedID = 0;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    std::optional<std::string> before;
    if (id != 0) {
      Result<Connection> old = sqlconn::Get(r.ctx, tx, id);
      if (!old) return old.err();
      before = connectionJSON(*old);
    }
    Result<int64_t> saved = sqlconn::Save(r.ctx, tx, *d_.sealer, c);
    if (!saved) return saved.err();
    storedID = *saved;
    Result<Connection> back = sqlconn::Get(r.ctx, tx, storedID);
    if (!back) return back.err();
    stored = connectionJSON(*back);
    return store::Audit(store::WithAuditUser(r.ctx, u.ID), tx, u.Username,
                        id == 0 ? "create" : "update", "sql_connection", storedID, before, stored,
                        srv_.clock());
  });
  if (e) return srv_.fail(w, r, sqlSecretErr(e));
  writeJSON(w, id == 0 ? 201 : 200, stored);
}

void SQLRoutes::deleteSQLConnection(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  const User& u = currentUser(r);
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    Result<Connection> old = sqlconn::Get(r.ctx, tx, *id);
    if (!old) return old.err();
    if (kel::Err err = sqlconn::Delete(r.ctx, tx, *id)) return err;
    return store::Audit(store::WithAuditUser(r.ctx, u.ID), tx, u.Username, "delete",
                        "sql_connection", *id, connectionJSON(*old), std::nullopt, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void SQLRoutes::testSQLConnection(Response& w, Request& r) {
  Connection c;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { readConnection(in, c); }, kMaxJSONBody))
    return;
  if (c.Port == 0) c.Port = defaultPort(c.Engine);
  if (!sqlCheck(w, c)) return;
  if (c.ID != 0 && c.Password.empty()) {
    if (!sqlKeepPassword(w, r, c)) return;
    Result<Connection> stored = sqlconn::GetWithPassword(r.ctx, *d_.db, *d_.sealer, c.ID);
    if (!stored) return srv_.fail(w, r, sqlSecretErr(stored.err()));
    c.Password = stored->Password;
  }
  Result<ClientPtr> client = open(c);
  if (!client) return srv_.fail(w, r, client.err());
  kel::Err e = (*client)->Ping(r.ctx);
  const Cluster same = e ? Cluster::other : sameCluster(r.ctx, **client);
  (*client)->Close();
  if (same == Cluster::own) return validationError(w, "database", kOwnMessage);
  if (same == Cluster::unknown) return writeError(w, "DATABASE_UNAVAILABLE", kOwnUnknown);
  if (!e) return writeJSON(w, 200, R"({"ok":true})");
  if (const core::Error* ce = kel::As<core::Error>(e)) {
    return writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject().Field("ok", false).Field("message", ce->Message).EndObject();
    });
  }
  srv_.fail(w, r, e);
}

std::optional<std::pair<SQLRoutes::ClientPtr, Connection>> SQLRoutes::sqlClient(Response& w,
                                                                                Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return std::nullopt;
  Result<Connection> c = sqlconn::GetWithPassword(r.ctx, *d_.db, *d_.sealer, *id);
  if (!c) {
    srv_.fail(w, r, sqlSecretErr(c.err()));
    return std::nullopt;
  }
  if (sqlOwnDatabase(*c)) {
    writeError(w, "FORBIDDEN", kOwnMessage);
    return std::nullopt;
  }
  Result<ClientPtr> client = open(*c);
  if (!client) {
    srv_.fail(w, r, client.err());
    return std::nullopt;
  }
  if (const Cluster same = sameCluster(r.ctx, **client); same != Cluster::other) {
    (*client)->Close();
    if (same == Cluster::own)
      writeError(w, "FORBIDDEN", kOwnMessage);
    else
      writeError(w, "DATABASE_UNAVAILABLE", kOwnUnknown);
    return std::nullopt;
  }
  return std::make_pair(std::move(*client), std::move(*c));
}

std::optional<std::pair<SQLRoutes::ClientPtr, Connection>> SQLRoutes::sqlWriter(Response& w,
                                                                                Request& r) {
  auto c = sqlClient(w, r);
  if (!c) return c;
  if (!c->second.AllowWrite) {
    c->first->Close();
    writeError(w, "FORBIDDEN",
               "Writing is turned off for this connection. An administrator can turn it on.");
    return std::nullopt;
  }
  if (auth::RoleRank(currentUser(r).Role) < auth::RoleRank(c->second.WriteRole)) {
    c->first->Close();
    writeError(w, "FORBIDDEN",
               "Only a " + c->second.WriteRole + " may write through this connection.");
    return std::nullopt;
  }
  return c;
}

void SQLRoutes::sqlConnections(Response& w, Request& r) {
  Result<std::vector<Connection>> list = sqlconn::List(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  const int rank = auth::RoleRank(currentUser(r).Role);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const Connection& c : *list)
      j.BeginObject()
          .Field("id", c.ID)
          .Field("name", c.Name)
          .Field("engine", c.Engine)
          .Field("canWrite", c.AllowWrite && rank >= auth::RoleRank(c.WriteRole))
          .EndObject();
    j.EndArray();
  });
}

void SQLRoutes::sqlTables(Response& w, Request& r) {
  auto c = sqlClient(w, r);
  if (!c) return;
  Result<std::vector<sqlconn::Table>> t = c->first->Tables(r.ctx);
  if (!t) {
    srv_.fail(w, r, t.err());
  } else {
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginArray();
      for (const sqlconn::Table& x : *t) sqlconn::WriteJSON(j, x);
      j.EndArray();
    });
  }
  c->first->Close();
}

void SQLRoutes::sqlColumns(Response& w, Request& r) {
  auto c = sqlClient(w, r);
  if (!c) return;
  Result<std::vector<sqlconn::Column>> cols =
      c->first->Columns(r.ctx, r.Query("schema"), r.Query("table"));
  if (!cols) {
    srv_.fail(w, r, cols.err());
  } else {
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginArray();
      for (const sqlconn::Column& x : *cols) sqlconn::WriteJSON(j, x);
      j.EndArray();
    });
  }
  c->first->Close();
}

void SQLRoutes::sqlRead(Response& w, Request& r) {
  sqlconn::Query q;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("schema", q.Schema)
                .Str("table", q.Table)
                .StrList("columns", q.Columns)
                .Str("sort", q.Sort)
                .Bool("desc", q.Desc)
                .Int("page", q.Page)
                .Int("pageSize", q.PageSize)
                .Array("filters", [&](JsonIn& f) {
                  sqlconn::Filter x;
                  f.Str("column", x.Column).Str("op", x.Op);
                  if (const boost::json::value* v = f.Get("value")) x.Value = *v;
                  if (const boost::json::value* v = f.Get("value2")) x.Value2 = *v;
                  q.Filters.push_back(std::move(x));
                });
          },
          kMaxJSONBody))
    return;
  auto c = sqlClient(w, r);
  if (!c) return;
  Result<sqlconn::ReadResult> res = c->first->Read(r.ctx, q);
  if (!res) {
    srv_.fail(w, r, res.err());
  } else {
    writeJSON(w, 200, [&](core::JsonWriter& j) { sqlconn::WriteJSON(j, *res); });
  }
  c->first->Close();
}

void SQLRoutes::sqlPreviewWrite(Response& w, Request& r) {
  sqlconn::WriteRequest req;
  if (!readWriteRequest(w, r, req, nullptr)) return;
  auto c = sqlWriter(w, r);
  if (!c) return;
  Result<sqlconn::Change> ch = c->first->Preview(r.ctx, req);
  if (!ch) {
    srv_.fail(w, r, ch.err());
  } else {
    writeJSON(w, 200, [&](core::JsonWriter& j) { sqlconn::WriteJSON(j, *ch); });
  }
  c->first->Close();
}

void SQLRoutes::sqlWrite(Response& w, Request& r) {
  sqlconn::WriteRequest req;
  bool confirm = false;
  if (!readWriteRequest(w, r, req, &confirm)) return;
  if (!confirm)
    return writeError(w, "CONFIRMATION_REQUIRED", "Confirm this: it changes the outside database.",
                      "confirm");
  auto c = sqlWriter(w, r);
  if (!c) return;
  const User& u = currentUser(r);
  const Connection& conn = c->second;
  std::optional<sqlconn::Change> remembered;
  auto event = [&](std::string action, const sqlconn::Change& ch) {
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = std::move(action);
    ev.Entity = "sql_connection";
    ev.EntityID = std::to_string(conn.ID);
    auto json = [](const std::string& s) {
      std::string out;
      core::JsonWriter j(out);
      j.String(s);
      return out;
    };
    std::string before, after;
    {
      core::JsonWriter j(before);
      auditRow(j, ch.Before, req);
    }
    {
      core::JsonWriter j(after);
      auditRow(j, std::optional<sqlconn::ShownRow>(ch.After), req);
    }
    ev.Details = store::AuditDetails{
        {"connection", json(conn.Name)}, {"schema", json(req.Schema)}, {"table", json(req.Table)},
        {"mode", json(ch.Mode)},         {"before", before},           {"after", after}};
    return ev;
  };
  Result<sqlconn::Change> ch = c->first->Apply(
      r.ctx,
      [&](const sqlconn::Change& change) -> kel::Err {
        remembered = change;
        return store::AppendAudit(r.ctx, *d_.db, event("sql_write", change), srv_.clock());
      },
      req);
  if (!ch) {
    if (remembered &&
        ch.err().Text().find("the database refused to commit the write") != std::string::npos) {
      auto [actx, cancel] = core::WithTimeout(core::WithoutCancel(r.ctx), std::chrono::seconds(15));
      if (kel::Err e = store::AppendAudit(actx, *d_.db, event("sql_write_failed", *remembered),
                                          srv_.clock()))
        srv_.log().Error("audit sql write failure", {{"err", e.Text()}});
      cancel();
    }
    srv_.fail(w, r, ch.err());
  } else {
    writeJSON(w, 200, [&](core::JsonWriter& j) { sqlconn::WriteJSON(j, *ch); });
  }
  c->first->Close();
}

}  // namespace kel::api
