// Session cookies, the request identity and idle sign-out: a signed token in the
// cookie names a sessions row; every request of the signed-in groups reads it again,
// so both servers of a pair and any number of request threads see the same sessions.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "internal/api/api.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"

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
// How recent a verification must be to admit a session while the database does not
// answer, and how many are remembered.
constexpr auto kRecentVerification = std::chrono::minutes(5);
constexpr size_t kRecentMax = 4096;
constexpr std::string_view kNoDatabase =
    "The server cannot reach its database; live values return when it does";

// What a remembered verification admits: the client's start (who is signed in) and
// the live channel. Everything else needs the database anyway.
bool rememberedAllowed(std::string_view path) {
  if (path.substr(0, 7) == "/api/v1") path.remove_prefix(7);
  return path == "/auth/me" || path == "/ws";
}

bool noDatabase(const kel::Err& e) {
  return store::IsUnavailable(e) || kel::Is(e, core::DeadlineExceeded());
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

// Departs from keeping no session state in memory, for outages only: a session this
// server verified within kRecentVerification is admitted on that verification while
// the database does not answer. Any answer of the database replaces or drops it.
struct Server::RecentSessions {
  struct entry {
    Session session;
    User user;
    core::SteadyTime verified;
  };
  std::mutex mu;
  std::unordered_map<std::string, entry> byID;
  // The last session read found no database: until one answers, only one read at a
  // time waits for it, so the workers are never all held by a database that hangs.
  std::atomic<bool> away{false};
  std::atomic<bool> probing{false};

  void remember(const Session& s, const User& u, core::SteadyTime now) {
    std::lock_guard lk(mu);
    if (byID.size() >= kRecentMax && !byID.contains(s.ID)) {
      std::erase_if(byID,
                    [&](const auto& kv) { return now - kv.second.verified > kRecentVerification; });
      if (byID.size() >= kRecentMax) return;
    }
    byID[s.ID] = entry{s, u, now};
  }
  std::optional<entry> recall(const std::string& id, core::SteadyTime now) {
    std::lock_guard lk(mu);
    auto it = byID.find(id);
    if (it == byID.end()) return std::nullopt;
    if (now - it->second.verified > kRecentVerification) {
      byID.erase(it);
      return std::nullopt;
    }
    return it->second;
  }
  // Whether the touching read is needed: always for a session not verified lately;
  // else only while it was last seen before t's time and the request comes from the
  // person's input or the account is a kiosk. last_seen never goes back, so a session
  // seen since then has no touch due; the rest is checked again by the touch itself.
  bool touchMayBeDue(const std::string& id, const SessionTouch& t, core::SteadyTime now) {
    std::lock_guard lk(mu);
    auto it = byID.find(id);
    if (it == byID.end() || now - it->second.verified > kRecentVerification) return true;
    const entry& e = it->second;
    return e.session.LastSeen < t.seenBefore && (t.activity || e.user.IsKiosk);
  }
  void forget(std::string_view id) {
    std::lock_guard lk(mu);
    byID.erase(std::string(id));
  }
  void forgetUser(int64_t userID) {
    std::lock_guard lk(mu);
    std::erase_if(byID, [&](const auto& kv) { return kv.second.user.ID == userID; });
  }
};

std::shared_ptr<Server::RecentSessions> Server::newRecent() {
  return std::make_shared<RecentSessions>();
}

void Server::ForgetSession(std::string_view sessionID) { recent_->forget(sessionID); }
void Server::ForgetUser(int64_t userID) { recent_->forgetUser(userID); }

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

bool TouchDue(const SessionTouch& t, const Session& s, const User& u) {
  return s.LastSeen < t.seenBefore && (t.activity || u.IsKiosk) && !(s.ExpiresAt < t.now) &&
         !u.Disabled && s.UserID == t.userID;
}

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
  RecentSessions& recent = *recent_;
  bool probe = false, read = true;
  if (recent.away) read = probe = !recent.probing.exchange(true);
  Result<std::pair<Session, User>> su =
      kel::Err::Of(store::ConnError("the database did not answer a session read just now"));
  const core::WallTime at = clock_->Now();
  const SessionTouch renew{r.header.Get("X-User-Activity") == "1", at - kRenewAfter, at,
                           at + sessionTTL(), tok.UserID};
  // Most requests have no touch due (a page's own refreshes, a session seen a moment
  // ago): they take the plain read, which the database answers sooner.
  const bool touchRead = touch && recent.touchMayBeDue(tok.SessionID, renew, clock_->Steady());
  if (read) {
    auto [rctx, cancel] = core::WithTimeout(r.ctx, kSessionReadLimit);
    su = touchRead ? sessions_->GetSessionUserTouch(rctx, tok.SessionID, renew)
                   : sessions_->GetSessionUser(rctx, tok.SessionID);
    cancel();
    if (probe) recent.probing = false;
  }
  if (!su) {
    if (kel::Is(su.err(), store::NotFound())) {
      // An answer all the same: the database is back.
      recent.away = false;
      recent.forget(tok.SessionID);
      return refuse("UNAUTHENTICATED");
    }
    if (noDatabase(su.err())) {
      recent.away = true;
      if (auto e = recent.recall(tok.SessionID, clock_->Steady());
          e && e->session.UserID == tok.UserID) {
        su = std::make_pair(e->session, e->user);
        su->first.Remembered = true;
      }
    }
    if (!su) {
      out.err = su.err();
      return out;
    }
  } else {
    recent.away = false;
  }
  auto& [sess, user] = *su;
  const bool remembered = sess.Remembered;
  auto drop = [&](std::string code) {
    recent.forget(sess.ID);
    if (!remembered) (void)sessions_->DeleteSession(r.ctx, sess.ID);
    return refuse(std::move(code));
  };
  core::WallTime now = clock_->Now();
  if (sess.ExpiresAt < now || user.Disabled || sess.UserID != tok.UserID) {
    recent.forget(tok.SessionID);
    return refuse("UNAUTHENTICATED");
  }
  if (user.IsKiosk && now - sess.CreatedAt > kKioskMaxAge) return drop("UNAUTHENTICATED");
  if (idledOut(sess.LastSeen, user)) return drop("SESSION_IDLE");
  if (!remembered) recent.remember(sess, user, clock_->Steady());
  // The cookie follows only a touch that was made.
  if (touchRead && !remembered && TouchDue(renew, sess, user)) out.renewedTo = renew.expiry;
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
      if (sc.session.Remembered && !rememberedAllowed(r.path)) {
        writeError(w, "DATABASE_UNAVAILABLE", kNoDatabase);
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
      // Renewed in the same read as the session: the cookie follows.
      if (sc.renewedTo) {
        if (kel::Err err = setCookie(w, r, auth::CookieFor(slotOf(r)), sc.session.ID, sc.user.ID,
                                     *sc.renewedTo)) {
          fail(w, r, err);
          return;
        }
      }
      if (sc.user.MustChangePassword && !mustChangeAllowed(r.path)) {
        writeError(w, "PASSWORD_CHANGE_REQUIRED", "Change your password to continue.");
        return;
      }
      r.ctx = WithIdentity(r.ctx, std::move(sc.user), std::move(sc.session));
      next(w, r);
    };
  };
}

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
