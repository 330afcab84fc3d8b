// Session cookies, the request identity and idle sign-out: a signed token in the
// cookie names a sessions row; every request of the signed-in groups reads it again,
// so both servers of a pair and any number of request threads see the same sessions.
// What a session may do is decided by admit alone, for a row just read and for one this
// server remembers through an outage; every end of a session goes through here too.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "internal/api/api.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/session_gate.hpp"
#include "internal/core/supervise.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/sessions.hpp"

namespace kel::api {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

const char userKey = 0;
const char sessionKey = 0;

constexpr auto kRenewAfter = seconds(15);
constexpr auto kKioskMaxAge = std::chrono::hours(24 * 30);
constexpr auto kIdleGrace = std::chrono::minutes(1);
// A session read waits no longer for the database: a request that cannot be told who
// it is answers 503 instead of holding a worker.
constexpr auto kSessionReadLimit = std::chrono::seconds(2);
constexpr std::string_view kNoDatabase =
    "The server cannot reach its database; live values return when it does";

// What a remembered verification admits: the client's start (who is signed in), the
// live channel and the health view. Everything else needs the database anyway.
bool rememberedAllowed(std::string_view path) {
  if (path.substr(0, 7) == "/api/v1") path.remove_prefix(7);
  return path == "/auth/me" || path == "/ws" || path == "/health";
}

// The sign-out ends a session whatever the database would say: while the database is
// away it makes no probe.
bool signOutPath(std::string_view path) {
  if (path.substr(0, 7) == "/api/v1") path.remove_prefix(7);
  return path == "/auth/logout";
}

bool noDatabase(const kel::Err& e) {
  return store::IsUnavailable(e) || kel::Is(e, core::DeadlineExceeded());
}

// The form of the ids this server makes (NewSessionID): 48 lower-case hex characters.
// A token signed for anything else names no session of ours.
bool wellFormedID(std::string_view id) {
  return id.size() == 48 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The cookie date of RFC 9110 5.6.7 (IMF-fixdate), always in GMT.
std::string httpDate(core::WallTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// The session tokens a thread verified lately, by server: a signed token never
// changes, so a request that brings one back skips its decoding and MAC, and only its
// expiry is checked again. The session row is still read for every request, so a
// sign-out or a disabled account takes effect at once.
struct verifiedToken {
  uint64_t server = 0;
  std::string token;
  auth::SessionToken parsed;
};
constexpr size_t kVerifiedSlots = 64;
thread_local std::array<verifiedToken, kVerifiedSlots> tlVerified;

// Compares the whole of equal-length texts, so the time taken tells nothing of where
// a guessed token first differs from one remembered.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace

uint64_t Server::nextSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// --- Identity in the request context ---------------------------------------------

core::Context WithIdentity(const core::Context& ctx, User u, Session s) {
  // Audit rows written for the request name the signed-in account.
  core::Context c = store::WithAuditUser(ctx, u.ID);
  return core::WithValue(core::WithValue(c, &userKey, std::move(u)), &sessionKey, std::move(s));
}

const User& currentUser(const Request& r) {
  static const User nobody;
  const User* u = r.ctx.ValueAs<User>(&userKey);
  return u ? *u : nobody;
}

const Session& currentSession(const Request& r) {
  static const Session none;
  const Session* s = r.ctx.ValueAs<Session>(&sessionKey);
  return s ? *s : none;
}

WritePrincipal writer(const Request& r) {
  const User& u = currentUser(r);
  return WritePrincipal{u.ID, u.Username, u.Role == auth::kRoleAdmin, u.Role, false, viaRelay(r)};
}

std::string slotOf(const Request& r) {
  std::string slot(r.header.Get("X-Session-Slot"));
  if (slot.empty()) slot = r.Query("slot");
  return auth::ValidSlot(slot) ? slot : std::string();
}

bool mustChangeAllowed(std::string_view path) {
  if (path.substr(0, 7) == "/api/v1") path.remove_prefix(7);
  return path == "/auth/me" || path == "/auth/logout" || path == "/auth/change-password";
}

// --- Cookies and sessions ----------------------------------------------------------

core::Duration Server::sessionTTL() const {
  return sessionHours_ <= 0 ? std::chrono::hours(12) : std::chrono::hours(sessionHours_);
}

kel::Err Server::setCookie(Response& w, const Request& r, std::string_view name,
                           std::string_view sessionID, int64_t userID,
                           core::WallTime expiry) const {
  if (!tokens_) return kel::Err::New("session tokens are not configured");
  Result<std::string> token = tokens_->Issue(sessionID, userID, expiry);
  if (!token) return token.err();
  int64_t maxAge = duration_cast<seconds>(expiry - clock_->Now()).count();
  std::string c(name);
  c += '=';
  c += *token;
  c += "; Path=/; Expires=";
  c += httpDate(expiry);
  c += "; Max-Age=";
  c += std::to_string(std::max<int64_t>(1, maxAge));
  c += "; HttpOnly";
  if (r.tls) c += "; Secure";
  c += "; SameSite=Strict";
  w.Header().Add("Set-Cookie", c);
  return {};
}

void Server::clearCookie(Response& w, const Request& r) const {
  std::string c = auth::CookieFor(slotOf(r));
  c += "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  w.Header().Add("Set-Cookie", c);
}

kel::Err Server::newSession(Response& w, const Request& r, const User& u) {
  if (!sessions_) return kel::Err::New("sessions are not configured");
  std::string id = auth::NewSessionID();
  core::WallTime expiry = clock_->Now() + sessionTTL();
  if (kel::Err err = sessions_->CreateSession(r.ctx, id, u.ID, expiry, clientIP(r))) return err;
  std::string slot = slotOf(r);
  if (!slot.empty()) {
    if (kel::Err err = setCookie(w, r, auth::CookieFor(slot), id, u.ID, expiry)) return err;
  }
  // A sign-in in a tab with a slot also becomes the browser's default sign-in.
  return setCookie(w, r, auth::CookieFor(""), id, u.ID, expiry);
}

// --- The admission rule ------------------------------------------------------------

Server::Admission Server::admit(const Session& s, const User& u, const AdmitFor& a) const {
  const core::WallTime now = clock_->Now();
  // A support account's sessions end with its access.
  if (u.AccessUntil && !(now < *u.AccessUntil)) return {"UNAUTHENTICATED"};
  if (s.ExpiresAt < now || u.Disabled || s.UserID != a.tokenUser) return {"UNAUTHENTICATED"};
  if (u.IsKiosk && now - s.CreatedAt > kKioskMaxAge) return {"UNAUTHENTICATED", true};
  if (idledOut(s.LastSeen, u)) return {"SESSION_IDLE", true};
  // A live connection stays only as the account it connected as.
  if (a.connectedAs && (u.Role != a.connectedAs->Role || u.IsKiosk != a.connectedAs->IsKiosk))
    return {"UNAUTHENTICATED"};
  if (u.MustChangePassword && !mustChangeAllowed(a.path)) return {"PASSWORD_CHANGE_REQUIRED"};
  if (s.Remembered && !rememberedAllowed(a.path)) return {"DATABASE_UNAVAILABLE"};
  return {};
}

// --- The request's session ---------------------------------------------------------

Server::SessionCheck Server::sessionUser(const Request& r, bool touch) {
  SessionCheck out;
  auto refuse = [&out](std::string code) {
    out.refusal = std::move(code);
    return out;
  };
  std::string cookie = r.Cookie(auth::CookieFor(slotOf(r)));
  if (cookie.empty() || !tokens_ || !sessions_) return refuse("UNAUTHENTICATED");
  verifiedToken& slot = tlVerified[std::hash<std::string_view>{}(cookie) % kVerifiedSlots];
  if (slot.server != serial_ || !sameToken(slot.token, cookie) ||
      !(clock_->Now() < slot.parsed.Expiry)) {
    Result<auth::SessionToken> parsed = tokens_->Parse(cookie);
    if (!parsed) return refuse("UNAUTHENTICATED");
    slot.server = serial_;
    slot.token = cookie;
    slot.parsed = std::move(*parsed);
  }
  // A copy, as the slot belongs to whatever this thread verifies next.
  const auth::SessionToken tok = slot.parsed;
  if (!wellFormedID(tok.SessionID)) return refuse("UNAUTHENTICATED");
  out.tokenID = tok.SessionID;
  out.tokenUser = tok.UserID;
  Gate& g = *gate_;
  const core::SteadyTime began = clock_->Steady();
  // Signed out here: refused before the database has taken it, and whatever it says.
  if (g.memory.Ended(tok.SessionID, {}, began)) return refuse("UNAUTHENTICATED");
  Result<std::pair<Session, User>> su =
      kel::Err::Of(store::ConnError("the database did not answer a session read just now"));
  // While the database is away, only a probe reads it, one at a time and about once a
  // second; the other requests go on what is remembered, and the first answer of the
  // database (to a probe or to any other statement) ends the outage.
  bool probe = false, read = true;
  if (g.stillAway()) {
    read = probe = !signOutPath(r.path) && g.probeDue();
    if (!read)
      if (auto e = g.recall(tok.SessionID))
        su = std::make_pair(std::move(e->session), std::move(e->user));
  }
  std::optional<core::WallTime> renewedTo;
  if (read) {
    const core::WallTime at = clock_->Now();
    const SessionTouch renew{touch && r.header.Get("X-User-Activity") == "1", at - kRenewAfter, at,
                             at + sessionTTL(), tok.UserID};
    auto [rctx, cancel] = core::WithTimeout(r.ctx, kSessionReadLimit);
    Result<std::pair<Session, User>> got = [&]() -> Result<std::pair<Session, User>> {
      if (!touch) return sessions_->GetSessionUser(rctx, tok.SessionID);
      Result<SessionRead> t = sessions_->GetSessionUserTouch(rctx, tok.SessionID, renew);
      if (!t) return t.err();
      if (t->touched) renewedTo = renew.expiry;
      return std::make_pair(std::move(t->session), std::move(t->user));
    }();
    cancel();
    if (probe) g.probing = false;
    if (got || kel::Is(got.err(), store::NotFound())) {
      // An answer, found or not: the database is back.
      g.back();
      su = std::move(got);
      if (su) su->first.Read = began;
    } else if (noDatabase(got.err())) {
      g.wentAway();
      if (auto e = g.recall(tok.SessionID)) {
        su = std::make_pair(std::move(e->session), std::move(e->user));
      } else {
        su = std::move(got);
      }
    } else {
      su = std::move(got);
    }
  }
  if (!su) {
    if (kel::Is(su.err(), store::NotFound())) {
      g.memory.Forget(tok.SessionID);
      return refuse("UNAUTHENTICATED");
    }
    out.err = su.err();
    return out;
  }
  auto& [sess, user] = *su;
  const bool remembered = sess.Remembered;
  // Another session of a family signed out here.
  if (g.memory.Ended(sess.ID, sess.ParentID, began)) return refuse("UNAUTHENTICATED");
  const Admission a = admit(sess, user, {tok.UserID, r.path});
  if (!a.signedIn()) {
    g.memory.Forget(sess.ID);
    if (a.endRow && !remembered) (void)sessions_->DeleteSession(r.ctx, sess.ID);
    return refuse(a.code);
  }
  out.denied = a.code;
  if (!remembered) {
    if (renewedTo) {
      // The cookie follows only a touch that was made.
      out.renewedTo = renewedTo;
      sess.LastSeen = clock_->Now();
      sess.ExpiresAt = std::max(sess.ExpiresAt, *renewedTo);
    }
    g.memory.Remember(sess, user, began, clock_->Steady());
  }
  out.session = std::move(sess);
  out.user = std::move(user);
  return out;
}

Middleware Server::requireAuth() {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Response& w, Request& r) {
      SessionCheck sc = sessionUser(r, true);
      if (sc.err && noDatabase(sc.err) && rememberedAllowed(r.path)) {
        // The page shows this and tries again by itself.
        writeError(w, "DATABASE_UNAVAILABLE", kNoDatabase);
        return;
      }
      if (sc.err) {
        fail(w, r, sc.err);
        return;
      }
      if (!sc.refusal.empty()) {
        clearCookie(w, r);
        writeError(w, "UNAUTHENTICATED",
                   sc.refusal == "SESSION_IDLE"
                       ? "You were signed out after a period of inactivity. Please sign in again."
                       : "Please sign in.");
        return;
      }
      if (sc.denied == "DATABASE_UNAVAILABLE") {
        writeError(w, "DATABASE_UNAVAILABLE", kNoDatabase);
        return;
      }
      // Renewed with the read of the session: the cookie follows.
      if (sc.renewedTo) {
        if (kel::Err err = setCookie(w, r, auth::CookieFor(slotOf(r)), sc.session.ID, sc.user.ID,
                                     *sc.renewedTo)) {
          fail(w, r, err);
          return;
        }
      }
      if (sc.denied == "PASSWORD_CHANGE_REQUIRED") {
        writeError(w, "PASSWORD_CHANGE_REQUIRED", "Change your password to continue.");
        return;
      }
      r.ctx = WithIdentity(r.ctx, std::move(sc.user), std::move(sc.session));
      next(w, r);
    };
  };
}

// --- Live connections --------------------------------------------------------------

Server::Recheck Server::recheckSession(const core::Context& ctx, const Session& known,
                                       const User& knownUser, const User& connectedAs,
                                       std::string_view path, core::Duration limit) const {
  Recheck out;
  Gate& g = *gate_;
  const core::SteadyTime began = clock_->Steady();
  // A support account's access that has run out never comes back for its sessions (a
  // new grant ends them): nothing need be asked of the database for it.
  if (!sessions_ || g.memory.Ended(known.ID, known.ParentID, began) ||
      (knownUser.AccessUntil && !(clock_->Now() < *knownUser.AccessUntil))) {
    out.code = "UNAUTHENTICATED";
    return out;
  }
  auto [rctx, cancel] = core::WithTimeout(ctx, limit);
  Result<std::pair<Session, User>> su = sessions_->GetSessionUser(rctx, known.ID);
  cancel();
  if (su) {
    out.confirmed = true;
    g.back();
    out.session = std::move(su->first);
    out.session.Read = began;
    out.user = std::move(su->second);
  } else if (kel::Is(su.err(), store::NotFound())) {
    g.back();
    g.memory.Forget(known.ID);
    out.code = "UNAUTHENTICATED";
    out.accountChanged = g.memory.AccountChangedSince(known.UserID, known.Read);
    return out;
  } else {
    if (noDatabase(su.err())) g.wentAway();
    if (auto e = g.recall(known.ID)) {
      out.session = std::move(e->session);
      out.user = std::move(e->user);
    } else if (g.memory.StillTrue(known, g.lastAnswer())) {
      // Nothing newer than what the connection knows, and nothing heard since that
      // could have changed it: the rule holds it to that.
      out.session = known;
      out.user = knownUser;
      out.session.Remembered = true;
    } else {
      // Ended or changed as far as this server heard, or read before it could hear of
      // every change: the connection does not ride on it.
      out.code =
          g.memory.Trusted(known.Read, g.lastAnswer()) ? "UNAUTHENTICATED" : "DATABASE_UNAVAILABLE";
      g.memory.Forget(known.ID);
      return out;
    }
  }
  if (g.memory.Ended(out.session.ID, out.session.ParentID, began)) {
    out.code = "UNAUTHENTICATED";
    return out;
  }
  out.code = admit(out.session, out.user, {connectedAs.ID, path, &connectedAs}).code;
  if (!out.code.empty()) {
    out.accountChanged = g.memory.AccountChangedSince(known.UserID, known.Read);
    g.memory.Forget(known.ID);
  } else if (out.confirmed) {
    g.memory.Remember(out.session, out.user, began, clock_->Steady());
  }
  return out;
}

bool Server::heardOfSince(const Session& s) const { return gate_->memory.HeardOf(s); }

// --- Ends of sessions ----------------------------------------------------------------

std::optional<Server::SignedOut> Server::signOut(const core::Context& ctx, const SessionCheck& sc) {
  // Nothing to end: no session of ours, or one that admits nobody any more.
  if (sc.tokenID.empty() || !sc.refusal.empty()) return std::nullopt;
  // Refused from now on here, whatever the database does meanwhile.
  Gate& g = *gate_;
  const core::SteadyTime now = clock_->Steady();
  g.memory.End(sc.tokenID, sc.err ? std::string() : sc.session.ParentID, now + sessionTTL(), now);
  SignedOut out;
  out.userID = sc.err ? sc.tokenUser : sc.user.ID;
  if (!g.stillAway() && !sc.err) {
    Result<std::vector<std::string>> ids = g.deleteFamily(ctx, sc.tokenID);
    if (ids) {
      out.sessions = std::move(*ids);
      return out;
    }
    if (!noDatabase(ids.err()))
      log_.ErrorCtx(ctx, "sign-out not stored, tried again", {{"err", ids.err()}});
  }
  // The database does not answer: its rows go when it does, and the sign-out is kept in
  // the data folder before it is answered, so that a restart meanwhile keeps it too.
  g.queueSignOut(sc.tokenID, sc.err ? std::string() : sc.session.ParentID,
                 clock_->Now() + sessionTTL());
  out.sessions = {sc.tokenID};
  return out;
}

kel::Err Server::EndUserSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                                 std::string_view keepID) {
  AccountChanged(userID);
  return store::DeleteUserSessions(ctx, q, userID, keepID);
}

void Server::AccountChanged(int64_t userID) { gate_->memory.ForgetUser(userID, clock_->Steady()); }

Handler Server::requireAdmin(Handler next) {
  return [next = std::move(next)](Response& w, Request& r) {
    if (currentUser(r).Role != auth::kRoleAdmin) {
      writeError(w, "FORBIDDEN", "Only an administrator can do this.");
      return;
    }
    next(w, r);
  };
}

Middleware Server::requireHMI() const {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Response& w, Request& r) {
      if (!pages_ || !access_ || !catalog_) {
        writeError(w, "SERVICE_STARTING", "Pages are not available yet");
        return;
      }
      next(w, r);
    };
  };
}

// --- Idle sign-out -----------------------------------------------------------------

Server::IdleRule Server::IdlePolicy() const {
  std::shared_ptr<const RuntimeSettings> rs = runtimeSettings();
  int64_t minutes = rs->idleMinutes < 1 ? 30 : rs->idleMinutes;
  return {rs->idleEnabled, std::chrono::minutes(minutes)};
}

Server::IdleRule Server::idleFor(const User& u) const {
  IdleRule site = IdlePolicy();
  if (u.IsKiosk) return {false, site.after};
  IdleRule out = site;
  if (u.IdleEnabled) out.enabled = *u.IdleEnabled;
  if (u.IdleMinutes && *u.IdleMinutes > 0) out.after = std::chrono::minutes(*u.IdleMinutes);
  return out;
}

bool Server::idledOut(core::WallTime lastSeen, const User& u) const {
  IdleRule rule = idleFor(u);
  return rule.enabled && clock_->Now() - lastSeen > rule.after + kIdleGrace;
}

}  // namespace kel::api
