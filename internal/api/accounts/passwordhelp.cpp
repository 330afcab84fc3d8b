// Password help: the sign-in screen's own hint, a person's request for a new password,
// and the administrators' list and decision (a one-time password handed over in
// person, or a refusal).
#include <thread>

#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/accounts/useradmin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/ascii.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/links.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kHintBody = 1024;
constexpr int64_t kHelpBody = 2048;
constexpr size_t kMaxNote = 500;
constexpr int kOneTimeLength = 10;
constexpr core::Duration kOneTimeValid = 24h;
constexpr core::Duration kRelayHelpTimeout = 30s;

// The account named by a typed user name; NotFound() for a name no text column can hold.
Result<store::User> byName(const core::Context& ctx, store::Q& q, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return store::NotFound();
  return store::GetUserByName(ctx, q, name);
}

}  // namespace

void Accounts::passwordHint(Response& w, Request& r) {
  RateLimiter::Decision d = srv_.hintLimiter().allow(clientIP(r));
  if (!d.allowed) {
    tooManyAttempts(w, d.wait);
    return;
  }
  std::string username;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("username", username); }, kHintBody))
    return;
  const std::string name(core::TrimSpace(username));
  std::string hint;
  if (!name.empty() && name.find('@') == std::string::npos) {
    Result<store::User> u = byName(r.ctx, *d_.db, name);
    if (u && !u->Disabled && !u->IsKiosk && u->AuthSource != "directory") hint = u->PasswordHint;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) { j.BeginObject().Field("hint", hint).EndObject(); });
}

void Accounts::askPasswordHelp(Response& w, Request& r) {
  if (accountLimited(w, r)) return;
  std::string username, note;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("username", username).Str("note", note); }, kHelpBody))
    return;
  username = std::string(core::TrimSpace(username));
  note = std::string(core::TrimSpace(note));
  if (username.empty()) {
    validationError(w, "username", "Enter your user ID");
    return;
  }
  if (runeCount(note) > kMaxNote) {
    validationError(w, "note", "Keep the note under 500 characters");
    return;
  }
  auto accepted = [&] {
    writeJSON(w, 202, [](core::JsonWriter& j) { j.BeginObject().Field("ok", true).EndObject(); });
  };
  Result<store::User> found = byName(r.ctx, *d_.db, username);
  if (!found) {
    if (!kel::Is(found.err(), store::NotFound()))
      srv_.log().ErrorCtx(r.ctx, "password help lookup", {{"err", found.err()}});
    accepted();
    return;
  }
  const store::User& u = *found;
  if (u.Disabled || u.IsKiosk || u.AuthSource == "directory" || u.AccessUntil) {
    accepted();
    return;
  }
  const bool toTolvane = u.Role == auth::kRoleAdmin && static_cast<bool>(d_.relayPasswordHelp);
  const std::string ip = clientIP(r);
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    // One pending request per person: asking again refreshes it.
    auto res = tx.Exec(r.ctx,
                       "INSERT INTO password_requests (user_id, note, ip, sent_to_tolvane) "
                       "VALUES ($1, $2, $3, $4) "
                       "ON CONFLICT (user_id) WHERE status = 'pending' DO UPDATE SET "
                       "note = EXCLUDED.note, ip = EXCLUDED.ip, created_at = now(), "
                       "sent_to_tolvane = password_requests.sent_to_tolvane OR "
                       "EXCLUDED.sent_to_tolvane",
                       {u.ID, note, ip, toTolvane});
    if (!res) return res.err();
    store::AuditDetails details{{"ip", jsonString(ip)},
                                {"toTolvane", toTolvane ? "true" : "false"}};
    if (viaRelay(r)) details["remote"] = "true";
    return store::AppendAudit(
        r.ctx, tx,
        {u.ID, u.Username, "password_help_requested", "user", idStr(u.ID), std::move(details)},
        srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  tellAdminsPasswordHelp(core::WithoutCancel(r.ctx), note, u);
  if (toTolvane) startRelayHelp(r.ctx, u.Username, note);
  accepted();
}

void Accounts::tellAdminsPasswordHelp(const core::Context& ctx, std::string_view note,
                                      const store::User& u) {
  Result<std::vector<std::string>> admins = store::AdminEmails(ctx, *d_.db);
  if (!admins) return;
  const std::string own = core::AsciiLower(u.Email);
  MailData data{{"name", mailName(u)},
                {"username", u.Username},
                {"site", d_.site},
                {"note", std::string(note)}};
  for (const std::string& a : *admins) {
    if (core::AsciiLower(a) == own) continue;
    (void)deliverMail(ctx, "password_help", a, data);
  }
}

void Accounts::startRelayHelp(const core::Context&, std::string username, std::string note) {
  {
    std::lock_guard lk(bgMu_);
    ++bgRunning_;
  }
  std::thread([this, username = std::move(username), note = std::move(note)] {
    auto [c, cancel] = core::WithTimeout(bgCtx_, kRelayHelpTimeout);
    kel::Err e = d_.relayPasswordHelp(c, username, note);
    cancel();
    if (e) srv_.log().Warn("password help not sent to Tolvane", {{"err", e}});
    std::lock_guard lk(bgMu_);
    --bgRunning_;
    bgDone_.notify_all();
  }).detach();
}

void Accounts::listPasswordRequests(Response& w, Request& r) {
  std::string sql =
      "SELECT p.id, p.user_id, u.username, u.display_name, u.role, p.note, p.ip, p.status, "
      "p.sent_to_tolvane, p.created_at, COALESCE(d.username, ''), p.decided_at "
      "FROM password_requests p JOIN users u ON u.id = p.user_id "
      "LEFT JOIN users d ON d.id = p.decided_by ";
  if (r.Query("status") != "all") sql += "WHERE p.status = 'pending' ";
  sql += "ORDER BY p.created_at DESC, p.id DESC LIMIT 200";
  Result<store::Rows> rows = d_.db->Query(r.ctx, sql);
  if (!rows) {
    srv_.fail(w, r, rows.err());
    return;
  }
  struct row {
    int64_t id = 0, userID = 0;
    std::string username, displayName, role, note, ip, status, decidedBy;
    bool sent = false;
    core::WallTime created{};
    std::optional<core::WallTime> decided;
  };
  std::vector<row> list;
  while (rows->Next()) {
    row x;
    if (kel::Err e = rows->Scan(x.id, x.userID, x.username, x.displayName, x.role, x.note, x.ip,
                                x.status, x.sent, x.created, x.decidedBy, x.decided)) {
      srv_.fail(w, r, e);
      return;
    }
    list.push_back(std::move(x));
  }
  if (kel::Err e = rows->Error()) {
    srv_.fail(w, r, e);
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const row& x : list) {
      j.BeginObject()
          .Field("id", x.id)
          .Field("userId", x.userID)
          .Field("username", x.username)
          .Field("displayName", x.displayName)
          .Field("role", x.role)
          .Field("note", x.note)
          .Field("ip", x.ip)
          .Field("status", x.status)
          .Field("sentToTolvane", x.sent)
          .Field("createdAt", core::FormatTime(x.created))
          .Field("decidedBy", x.decidedBy)
          .Key("decidedAt");
      if (x.decided)
        j.String(core::FormatTime(*x.decided));
      else
        j.Null();
      j.EndObject();
    }
    j.EndArray();
  });
}

Handler Accounts::decidePasswordRequest(bool approve) {
  return [this, approve](Response& w, Request& r) {
    std::optional<int64_t> id = idParam(w, r, "id");
    if (!id) return;
    const User& me = currentUser(r);
    int64_t personID = 0;
    std::string username, password;
    core::WallTime until{};
    kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
      std::string status;
      kel::Err e = tx.QueryRow(r.ctx,
                               "SELECT user_id, status FROM password_requests WHERE id = $1 "
                               "FOR UPDATE",
                               {*id})
                       .Scan(personID, status);
      if (kel::Is(e, store::NoRows())) return store::NotFound();
      if (e) return e;
      if (status != "pending")
        return store::NewConflict("ALREADY_DECIDED", "",
                                  "This request was already " + status + ".");
      if (personID == me.ID)
        return store::NewConflict(
            "OWN_REQUEST", "",
            "This is your own request: change your password from the user menu instead.");
      Result<store::User> person = store::GetUser(r.ctx, tx, personID);
      if (!person) return person.err();
      username = person->Username;
      if (approve) {
        password = auth::RandomPassword(kOneTimeLength);
        Result<std::string> hash = d_.hasher->HashPassword(password);
        if (!hash) return hash.err();
        until = srv_.clock().Now() + kOneTimeValid;
        if (kel::Err e2 = store::SetOneTimePassword(r.ctx, tx, personID, *hash, until)) return e2;
        if (kel::Err e2 = srv_.EndUserSessions(r.ctx, tx, personID)) return e2;
      }
      auto res = tx.Exec(r.ctx,
                         "UPDATE password_requests SET status = $2, decided_by = $3, "
                         "decided_at = now() WHERE id = $1",
                         {*id, std::string(approve ? "approved" : "rejected"), me.ID});
      if (!res) return res.err();
      store::AuditDetails details{{"username", jsonString(username)},
                                  {"request", std::to_string(*id)},
                                  {"oneTime", approve ? "true" : "false"}};
      return store::AppendAudit(
          r.ctx, tx,
          {me.ID, me.Username, approve ? "password_reset" : "password_help_rejected", "user",
           idStr(personID), std::move(details)},
          srv_.clock());
    });
    if (err) {
      srv_.fail(w, r, err);
      return;
    }
    if (!approve) {
      w.WriteHeader(204);
      return;
    }
    unlockAccount(personID);
    accountChanged(r.ctx, personID);
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject()
          .Field("username", username)
          .Field("oneTimePassword", password)
          .Field("oneTimeUntil", core::FormatTime(until))
          .EndObject();
    });
  };
}

}  // namespace kel::api
