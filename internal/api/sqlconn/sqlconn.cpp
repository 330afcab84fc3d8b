// The outside-database routes over package sqlconn.
#include "internal/api/sqlconn/sqlconn.hpp"

#include <boost/json.hpp>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/sqlconn/changes.hpp"
#include "internal/store/db.hpp"

namespace kel::api {
namespace {

using sqlconn::Connection;

using sqlconn::kOwnMessage;
// Sent when sameCluster answers unknown. Trying again makes sense because the next request reads
// the own identity afresh.
constexpr std::string_view kOwnUnknown =
    "Kelvanor could not check that this is not its own database. Try again in a moment.";

// The id in the body matters to the test route, which looks up a stored password by it;
// saveSQLConnection overwrites it.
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

// Keeps the JSON values as they are, in the order of the body. A missing member or one that is not
// an object gives an empty list and is not reported on the reader.
sqlconn::Fields readFields(const boost::json::value* v) {
  sqlconn::Fields out;
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->as_object()) out.emplace_back(std::string(kv.key()), kv.value());
  return out;
}

sqlconn::Actor actorOf(const Request& r) {
  const User& u = currentUser(r);
  return {u.ID, u.Username, u.Role};
}

// False means the answer has been written and the handler must just return. Preview passes null
// for confirm, so that member is not looked at there.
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

}  // namespace

// The sealer is held by plain pointer, so whoever supplies it must keep it alive as long as these
// routes.
SQLRoutes::SQLRoutes(Server& srv, SQLDeps deps) : srv_(srv), d_(std::move(deps)) {
  if (!d_.sealer) d_.sealer = srv_.sqlSealer();
}

// The handlers capture this, so the object must outlive the route set it registers in.
void SQLRoutes::Register(RouteSet& s) {
  // Turns a member function into a handler, so that each route below needs just its name and its
  // method.
  auto h = [this](void (SQLRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  // sqlTables, sqlColumns and sqlRead do not look at the role themselves; they count on this gate
  // having run.
  s.Filter("requireSQLReader", [](Handler next) -> Handler {
    return [next = std::move(next)](Response& w, Request& r) {
      // A plain user's role ranks at 1 or below and gets the 403 without next being called; a
      // supervisor's ranks above it.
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

// PostgreSQL gives the system identifier to a whole cluster, and all its databases share it, so
// the database name is needed beside it to tell them apart. Without the hook d_.db must be set,
// which sameCluster checks first.
Result<std::pair<std::string, std::string>> SQLRoutes::ownIdentity(const core::Context& ctx) {
  if (d_.ownIdentity) return d_.ownIdentity(ctx);
  std::string sys, name;
  store::RowResult row = d_.db->QueryRow(
      ctx, "SELECT system_identifier::text, current_database()::text FROM pg_control_system()");
  if (kel::Err e = row.Scan(sys, name)) return e;
  return std::make_pair(std::move(sys), std::move(name));
}

// Needs a client that can already answer queries. Own means that both the identifier and the name
// match; another database on the same server is other.
SQLRoutes::Cluster SQLRoutes::sameCluster(const core::Context& ctx, sqlconn::Client& c) {
  if (c.Dialect().engine != "postgres" || !d_.db) return Cluster::other;
  std::optional<std::pair<std::string, std::string>> own;
  {
    // The lock stays held during the query, so requests arriving together at the start do not each
    // read the identity.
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
    // Copied out so that the lock is free again before the outside server, which may be slow, is
    // asked.
    own = ownID_;
  }
  std::optional<std::pair<std::string, std::string>> theirs = c.Identity(ctx);
  // A client that gives no identity counts as other, while a failed read of the own identity gives
  // unknown.
  return theirs && *theirs == *own ? Cluster::own : Cluster::other;
}

// Errors whose text starts with "sqlconn:" go to the log, and the user gets a message saying what
// to do. Anything else, no error included, passes through unchanged. A change of that prefix in
// the package would switch this off.
kel::Err SQLRoutes::sqlSecretErr(const kel::Err& err) const {
  if (!err || !err.Text().starts_with("sqlconn:")) return err;
  srv_.log().Warn("sql connection password", {{"err", err.Text()}});
  return Refuse("EXTERNAL_DB_ERROR",
                "The stored password cannot be read. Edit the connection and enter it again.");
}

void SQLRoutes::listSQLConnections(Response& w, Request& r) {
  Result<std::vector<Connection>> list = sqlconn::List(r.ctx, *d_.db);
  // The list is complete before the answer starts, so a failure can still get its own status.
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const Connection& c : *list) sqlconn::WriteJSON(j, c);
    j.EndArray();
  });
}

// Id 0 marks a new connection; saveSQLConnection picks the status by it.
void SQLRoutes::createSQLConnection(Response& w, Request& r) { saveSQLConnection(w, r, 0); }

void SQLRoutes::updateSQLConnection(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  // idParam has answered the request when it gives nothing, so the handlers return without
  // writing.
  if (!id) return;
  saveSQLConnection(w, r, *id);
}

void SQLRoutes::saveSQLConnection(Response& w, Request& r, int64_t id) {
  Connection c;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { readConnection(in, c); }, kMaxJSONBody))
    return;
  // The id of the path wins over one in the body, so a PUT changes the connection it was addressed
  // to.
  c.ID = id;
  Result<Connection> stored =
      sqlconn::SaveConnection(r.ctx, *d_.db, *d_.sealer, actorOf(r), c, d_.own, srv_.clock());
  if (!stored) return srv_.fail(w, r, sqlSecretErr(stored.err()));
  // Answers with the record as stored, not as sent: a port left out, for instance, comes back
  // filled in.
  writeJSON(w, id == 0 ? 201 : 200, [&](core::JsonWriter& j) { sqlconn::WriteJSON(j, *stored); });
}

void SQLRoutes::deleteSQLConnection(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = sqlconn::DeleteConnection(r.ctx, *d_.db, actorOf(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

// Tries the connection as posted, without saving it. The order is the check of the fields, the
// opening, the ping and then the identity, and the client is closed before any of the outcomes is
// answered.
void SQLRoutes::testSQLConnection(Response& w, Request& r) {
  Connection c;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { readConnection(in, c); }, kMaxJSONBody))
    return;
  // Refuses bad fields and the own database by its host before anything is opened.
  if (kel::Err e = sqlconn::CheckConnection(r.ctx, *d_.db, c, d_.own)) return srv_.fail(w, r, e);
  if (c.ID != 0 && c.Password.empty()) {
    Result<Connection> stored = sqlconn::GetWithPassword(r.ctx, *d_.db, *d_.sealer, c.ID);
    if (!stored) return srv_.fail(w, r, sqlSecretErr(stored.err()));
    c.Password = stored->Password;
  }
  Result<ClientPtr> client = open(c);
  if (!client) return srv_.fail(w, r, client.err());
  kel::Err e = (*client)->Ping(r.ctx);
  // After a failed ping there is nothing to ask for an identity; other lets the ping's own error
  // through to the answers below.
  const Cluster same = e ? Cluster::other : sameCluster(r.ctx, **client);
  (*client)->Close();
  // Comes before the ok answer, since the own database answers a ping as well as any other.
  if (same == Cluster::own) return validationError(w, "database", kOwnMessage);
  if (same == Cluster::unknown) return writeError(w, "DATABASE_UNAVAILABLE", kOwnUnknown);
  if (!e) return writeJSON(w, 200, R"({"ok":true})");
  // A database that refuses has still answered the question of the test, so its message goes out
  // with status 200 and ok false. Errors of another type take the usual failure path.
  if (const core::Error* ce = kel::As<core::Error>(e)) {
    return writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject().Field("ok", false).Field("message", ce->Message).EndObject();
    });
  }
  srv_.fail(w, r, e);
}

// Gives an open client with its connection, which the caller must close. With nothing returned,
// the answer is already written and no client is left open.
std::optional<std::pair<SQLRoutes::ClientPtr, Connection>> SQLRoutes::sqlClient(Response& w,
                                                                                Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return std::nullopt;
  Result<Connection> c = sqlconn::GetWithPassword(r.ctx, *d_.db, *d_.sealer, *id);
  if (!c) {
    srv_.fail(w, r, sqlSecretErr(c.err()));
    return std::nullopt;
  }
  // The rule on the stored fields costs no connection, so it runs first; it cannot see through
  // another name for the same host.
  if (sqlconn::IsOwnDatabase(*c, d_.own)) {
    writeError(w, "FORBIDDEN", kOwnMessage);
    return std::nullopt;
  }
  Result<ClientPtr> client = open(*c);
  if (!client) {
    srv_.fail(w, r, client.err());
    return std::nullopt;
  }
  // The second check works on the connected server and catches what the first one missed. Unknown
  // is refused too, with a message that invites another try.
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
  // The client is already open at this point, so a refusal must close it before returning.
  if (kel::Err e = sqlconn::CheckWriter(c->second, currentUser(r).Role)) {
    c->first->Close();
    srv_.fail(w, r, e);
    return std::nullopt;
  }
  return c;
}

// The short list for readers: no host, database or user name, unlike listSQLConnections.
void SQLRoutes::sqlConnections(Response& w, Request& r) {
  Result<std::vector<Connection>> list = sqlconn::List(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  // canWrite needs both the connection's switch and a rank at least that of its write role: with
  // the write role admin, a supervisor sees false.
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
  // Both outcomes run on to the Close at the end; an early return here would skip it.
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
  // Schema and table come from the query string, since this route has no body.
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
  // The body is read before sqlClient runs, so a malformed one costs no outside connection.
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
                  // Filter values stay JSON, whatever their type; one left out keeps the default
                  // of Filter.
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

// Shows the change without making it. The version in the answer is what sqlWrite must get back to
// notice that the row changed in between.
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
  // Asked before any connection is opened; the last argument names the body member the client has
  // to set.
  if (!confirm)
    return writeError(w, "CONFIRMATION_REQUIRED", "Confirm this: it changes the outside database.",
                      "confirm");
  auto c = sqlClient(w, r);
  if (!c) return;
  // WriteRow gets both databases, because the audit entry goes into the server's own one and the
  // row into the outside one. If the entry cannot be written, the outside row stays as it was.
  Result<sqlconn::Change> ch = sqlconn::WriteRow(r.ctx, *d_.db, *c->first, actorOf(r), c->second,
                                                 req, srv_.clock(), srv_.log());
  if (!ch) {
    srv_.fail(w, r, ch.err());
  } else {
    writeJSON(w, 200, [&](core::JsonWriter& j) { sqlconn::WriteJSON(j, *ch); });
  }
  c->first->Close();
}

}  // namespace kel::api
