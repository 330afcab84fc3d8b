/*
 * Manages API keys for administrators and serves the read-only endpoints that outside programs
 * call with such a key. Register binds the handlers to route names and offers requireAPIKey as a
 * filter. That filter checks the key and puts an identity into the request context, which later
 * handlers read through currentUser. Facts about the broker, the OPC UA server and the alarms come
 * from optional hooks in the dependencies, and an unset hook gives default or empty values instead
 * of an error.
 */
#include "internal/api/accounts/apikeys.hpp"

#include "internal/accounts/apikeys.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/apikeys.hpp"

namespace kel::api {

namespace {

// Includes the space, so the key starts right after it.
constexpr std::string_view kBearer = "Bearer ";

// Writes null for a missing time instead of leaving the field out, so a key object always has the
// same time fields.
void optionalTime(core::JsonWriter& j, std::string_view key,
                  const std::optional<core::WallTime>& t) {
  j.Key(key);
  if (t)
    j.String(core::FormatTime(*t));
  else
    j.Null();
}

// The plain key is passed only when it has just been created; listing leaves it empty, and then
// the field is absent.
void writeKey(core::JsonWriter& j, const store::APIKey& k, std::string_view key = {}) {
  j.BeginObject()
      .Field("id", k.ID)
      .Field("name", k.Name)
      .Field("prefix", k.Prefix)
      .Field("createdBy", k.CreatedBy)
      .Field("createdAt", core::FormatTime(k.CreatedAt));
  optionalTime(j, "expiresAt", k.ExpiresAt);
  optionalTime(j, "lastUsedAt", k.LastUsedAt);
  optionalTime(j, "revokedAt", k.RevokedAt);
  if (!key.empty()) j.Field("key", key);
  j.EndObject();
}

}  // namespace

APIKeys::APIKeys(Server& srv, APIKeyDeps deps) : srv_(srv), d_(std::move(deps)) {}

void APIKeys::Register(RouteSet& s) {
  // Turns a member function into a route handler. The result holds this, so the APIKeys object
  // must outlive the routes.
  auto h = [this](void (APIKeys::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("listAPIKeys", h(&APIKeys::listAPIKeys));
  s.Handle("createAPIKey", h(&APIKeys::createAPIKey));
  s.Handle("revokeAPIKey", h(&APIKeys::revokeAPIKey));
  s.Handle("mqttInfo", h(&APIKeys::mqttInfo));
  s.Handle("opcuaServerInfo", h(&APIKeys::opcuaServerInfo));
  s.Handle("extInfo", h(&APIKeys::extInfo));
  s.Handle("extAlarms", h(&APIKeys::extAlarms));
  s.Filter("requireAPIKey", [this](Handler next) { return requireAPIKey(std::move(next)); });
}

Handler APIKeys::requireAPIKey(Handler next) {
  return [this, next = std::move(next)](Response& w, Request& r) {
    // Checked before the key, because the identity given below has the administrator role: this
    // line is what keeps a key to reading.
    if (r.method != "GET" && r.method != "HEAD") {
      writeError(w, "METHOD_NOT_ALLOWED", "The API only reads.");
      return;
    }
    std::string_view auth = r.header.Get("Authorization");
    // The second test runs only if the first matched, so the header has at least the length of
    // kBearer and substr cannot throw. The scheme is compared with its exact case.
    if (auth.substr(0, kBearer.size()) != kBearer ||
        auth.substr(kBearer.size(), store::kAPIKeyMark.size()) != store::kAPIKeyMark) {
      writeError(w, "UNAUTHENTICATED", "Send an API key: Authorization: Bearer tlv_…");
      return;
    }
    // Two outcomes are kept apart: an error means the check itself failed, while an empty name
    // means the key is not accepted.
    Result<std::string> name = checkAPIKey(r.ctx, auth.substr(kBearer.size()));
    if (!name) {
      srv_.fail(w, r, name.err());
      return;
    }
    if (name->empty()) {
      writeError(w, "UNAUTHENTICATED", "This API key is not valid, has expired or was revoked.");
      return;
    }
    User u;
    // The prefix marks the caller as a key: one named "scada" appears as "api:scada", also in the
    // client field of extInfo.
    u.Username = "api:" + *name;
    u.Role = std::string(auth::kRoleAdmin);
    r.ctx = WithIdentity(r.ctx, std::move(u), Session{});
    next(w, r);
  };
}

Result<std::string> APIKeys::checkAPIKey(const core::Context& ctx, std::string_view key) {
  return store::CheckAPIKey(ctx, *d_.db, key, srv_.clock().Now());
}

void APIKeys::listAPIKeys(Response& w, Request& r) {
  Result<std::vector<store::APIKey>> keys = store::ListAPIKeys(r.ctx, *d_.db);
  if (!keys) {
    srv_.fail(w, r, keys.err());
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const store::APIKey& k : *keys) writeKey(j, k);
    j.EndArray();
  });
}

void APIKeys::createAPIKey(Response& w, Request& r) {
  std::string name;
  // Stays unset when the body has no expiresAt, which is passed on as it is.
  std::optional<std::string> expiresAt;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("name", name).Str("expiresAt", expiresAt); },
          kMaxJSONBody))
    return;
  Result<accounts::NewKey> made =
      accounts::CreateAPIKey(r.ctx, *d_.db, currentUser(r).Username, name, expiresAt, srv_.clock());
  if (!made) return srv_.fail(w, r, made.err());
  // The only answer that contains the plain key.
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeKey(j, made->Stored, made->Key); });
}

void APIKeys::revokeAPIKey(Response& w, Request& r) {
  std::optional<int64_t> id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err err =
          accounts::RevokeAPIKey(r.ctx, *d_.db, currentUser(r).Username, *id, srv_.clock()))
    return srv_.fail(w, r, err);
  w.WriteHeader(204);
}

void APIKeys::mqttInfo(Response& w, Request&) {
  // Without a broker hook the answer is still 200, with the default facts.
  BrokerFacts b = d_.broker ? d_.broker() : BrokerFacts{};
  std::string spark = d_.sparkplugTopic ? d_.sparkplugTopic() : std::string();
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("running", b.running)
        .Field("tcpListen", b.tcpListen)
        .Field("clients", b.clients)
        .Field("username", d_.mqttUsername)
        .Field("tagTopic", "uns/" + srv_.site() + "/<line>/<machine>/<tag>")
        .Field("statusTopic", "sys/machines/<machine>/status")
        .Field("sparkplugTopic", spark)
        .EndObject();
  });
}

void APIKeys::opcuaServerInfo(Response& w, Request&) {
  OPCUAFacts o = d_.opcua ? d_.opcua() : OPCUAFacts{};
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("running", o.running)
        .Field("endpoint", o.endpoint)
        .Field("security", o.security)
        .Field("tags", o.tags)
        .EndObject();
  });
}

void APIKeys::extInfo(Response& w, Request& r) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("site", srv_.site())
        .Field("version", srv_.build().version)
        .Field("time", core::FormatTime(srv_.clock().Now()))
        .Field("client", currentUser(r).Username)
        .EndObject();
  });
}

void APIKeys::extAlarms(Response& w, Request& r) {
  // Remains the answer when no alarm hook is set.
  std::string list = "[]";
  if (d_.alarms) {
    Result<std::string> l = d_.alarms(r.ctx);
    if (!l) {
      srv_.fail(w, r, l.err());
      return;
    }
    list = std::move(*l);
  }
  // Raw puts the text in unchanged, so the hook has to return valid JSON.
  writeJSON(w, 200,
            [&](core::JsonWriter& j) { j.BeginObject().Key("alarms").Raw(list).EndObject(); });
}

}  // namespace kel::api
