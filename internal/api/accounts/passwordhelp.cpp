// Password help: the sign-in screen's own hint, a person's request for a new password,
// and the administrators' list and decision (a one-time password handed over in
// person, or a refusal).
#include <thread>

#include "internal/accounts/links.hpp"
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
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

using namespace std::chrono_literals;

// Byte limits for the two request bodies. The hint request carries only a username; the help
// request adds a free-text note and gets twice the room.
constexpr int64_t kHintBody = 1024;
constexpr int64_t kHelpBody = 2048;
constexpr core::Duration kRelayHelpTimeout = 30s;

}  // namespace

// The limiter is asked before the body is read, so a blocked address costs neither parsing nor a
// lookup. A missing username is not refused here: it stays empty and goes to HintFor like any
// other.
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
  const std::string hint = accounts::HintFor(r.ctx, *d_.db, username);
  writeJSON(w, 200, [&](core::JsonWriter& j) { j.BeginObject().Field("hint", hint).EndObject(); });
}

// Records the request, then tells the administrators and, if asked to, the relay. The caller gets
// the same 202 whether or not an account was found; only a failure of AskPasswordHelp itself is
// reported.
void Accounts::askPasswordHelp(Response& w, Request& r) {
  if (accountLimited(w, r)) return;
  accounts::HelpRequest q;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("username", q.Username).Str("note", q.Note); }, kHelpBody))
    return;
  // These three come from the connection and the server's set-up, never from the body, which
  // supplies only the username and the note.
  q.IP = clientIP(r);
  q.Remote = viaRelay(r);
  q.RelayUp = static_cast<bool>(d_.relayPasswordHelp);
  Result<accounts::HelpAsked> asked = accounts::AskPasswordHelp(r.ctx, env(), std::move(q));
  if (!asked) return srv_.fail(w, r, asked.err());
  // A failed lookup is logged and does not change the answer, so this log line is the only trace
  // of it in this handler.
  if (asked->LookupError)
    srv_.log().ErrorCtx(r.ctx, "password help lookup", {{"err", asked->LookupError}});
  if (asked->Account) {
    // The mails go out under a context that outlives the request's cancellation, so a client that
    // hangs up does not stop them halfway through the list.
    tellAdminsPasswordHelp(core::WithoutCancel(r.ctx), asked->Note, *asked->Account);
    // The relay call may take up to 30 seconds, so it runs on its own thread and the answer does
    // not wait for it.
    if (asked->ToRelay) startRelayHelp(r.ctx, asked->Account->Username, asked->Note);
  }
  writeJSON(w, 202, [](core::JsonWriter& j) { j.BeginObject().Field("ok", true).EndObject(); });
}

// Sends one mail per administrator address. It returns nothing: if the addresses cannot be read no
// mail goes out, and a failed delivery does not stop the next one, since the request itself is
// already recorded.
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

// The request's context is deliberately unused, because it ends with the request; the work hangs
// on bgCtx_ instead. Both strings are taken by value and moved into the thread, so nothing points
// back into the request.
void Accounts::startRelayHelp(const core::Context&, std::string username, std::string note) {
  {
    // Counted before the thread starts. Counting inside the thread would leave a gap in which a
    // waiter sees zero while work is about to begin.
    std::lock_guard lk(bgMu_);
    ++bgRunning_;
  }
  // The thread is detached and uses this object, so the object must not go away while bgRunning_
  // is above zero.
  std::thread([this, username = std::move(username), note = std::move(note)] {
    auto [c, cancel] = core::WithTimeout(bgCtx_, kRelayHelpTimeout);
    kel::Err e = d_.relayPasswordHelp(c, username, note);
    cancel();
    if (e) srv_.log().Warn("password help not sent to Tolvane", {{"err", e}});
    // This comes after the last use of srv_. Notifying while the lock is held means a waiter
    // cannot see zero and let bgDone_ be destroyed before notify_all has run.
    std::lock_guard lk(bgMu_);
    --bgRunning_;
    bgDone_.notify_all();
  }).detach();
}

void Accounts::listPasswordRequests(Response& w, Request& r) {
  // The asker is an inner join, so every row has an account to show. The decider is a left join
  // because a pending request has none, and COALESCE turns that NULL into an empty string for the
  // plain string it is scanned into.
  std::string sql =
      "SELECT p.id, p.user_id, u.username, u.display_name, u.role, p.note, p.ip, p.status, "
      "p.sent_to_tolvane, p.created_at, COALESCE(d.username, ''), p.decided_at "
      "FROM password_requests p JOIN users u ON u.id = p.user_id "
      "LEFT JOIN users d ON d.id = p.decided_by ";
  // Anything but "all", a missing status included, lists only pending requests. The query value is
  // compared and never becomes part of the SQL.
  if (r.Query("status") != "all") sql += "WHERE p.status = 'pending' ";
  // The id settles the order of requests made at the same instant. Only the newest 200 are
  // returned.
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
  // All rows are collected before anything is written, so a failure halfway can still be answered
  // as an error instead of a cut-off list.
  std::vector<row> list;
  while (rows->Next()) {
    row x;
    // The arguments follow the column order of the SELECT; a change to one needs the same change
    // to the other.
    if (kel::Err e = rows->Scan(x.id, x.userID, x.username, x.displayName, x.role, x.note, x.ip,
                                x.status, x.sent, x.created, x.decidedBy, x.decided)) {
      srv_.fail(w, r, e);
      return;
    }
    list.push_back(std::move(x));
  }
  // Next() returning false may mean the end or a failure, and only this check tells them apart.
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

// Builds the handler for either decision, with approve fixed when the handler is made. A refusal
// answers 204 with no body, while an approval returns the one-time password and when it runs out.
Handler Accounts::decidePasswordRequest(bool approve) {
  return [this, approve](Response& w, Request& r) {
    std::optional<int64_t> id = idParam(w, r, "id");
    if (!id) return;
    Result<accounts::HelpDecision> d =
        accounts::DecidePasswordRequest(r.ctx, env(), accountActor(r), *id, approve);
    if (!d) return srv_.fail(w, r, d.err());
    if (!approve) return w.WriteHeader(204);
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject()
          .Field("username", d->Username)
          .Field("oneTimePassword", d->OneTimePassword)
          .Field("oneTimeUntil", core::FormatTime(d->OneTimeUntil))
          .EndObject();
    });
  };
}

}  // namespace kel::api
