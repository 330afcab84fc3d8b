// Sign-in with a password and the throttles around it. Every attempt that reaches the
// password step costs one password derivation or one directory bind, also for unknown
// and locked accounts, so answer times tell nothing; only an address that is locked is
// refused before any hashing.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>

#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/remoterules.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/session_store.hpp"
#include "internal/auth/auth.hpp"
#include "internal/auth/totp.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/directory/directory.hpp"
#include "internal/directory/load.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::string_view kInvalid = "Invalid username or password";

}  // namespace

// Whether an administrator signing in from outside the plant must use two-step sign-in:
// unless the site allows the password alone (settings key remote_admin_password_only
// holding JSON true); anything else, a read failure included, counts as not allowed.
bool needsTwoStepRemote(const Request& r, store::Q& q, const store::User& u) {
  if (!viaRelay(r) || u.Role != auth::kRoleAdmin || u.AccessUntil) return false;
  return !passwordOnlyOutside(r.ctx, q);
}

// --- Shared helpers ------------------------------------------------------------------

void tooManyAttempts(Response& w, core::Duration wait) {
  int64_t secs = duration_cast<seconds>(wait + seconds(1) - core::Duration(1)).count();
  if (secs < 1) secs = 1;
  w.Header().Set("Retry-After", std::to_string(secs));
  writeErrorDetails(
      w, "ACCOUNT_LOCKED",
      fmt::format("Too many failed attempts. Try again in {} minutes.", (secs + 59) / 60), "",
      fmt::format("{{\"retryAfterSeconds\":{}}}", secs));
}

std::string loginKey(int64_t userID, std::string_view username, std::string_view place) {
  if (userID != 0) return fmt::format("u:{}|{}", userID, place);
  std::string lower;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(username.data(), static_cast<int32_t>(username.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return fmt::format("n:{}|{}", lower, place);
}

std::string idStr(int64_t id) { return id == 0 ? std::string() : std::to_string(id); }

std::string loggedUsername(std::string_view typed) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < typed.size();) {
    core::Rune r = core::DecodeRune(typed, i);
    std::string_view piece = typed.substr(i, static_cast<size_t>(r.len));
    i += static_cast<size_t>(r.len);
    char32_t c = r.r;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) continue;
    if (runes == 64) {
      out += "…";
      break;
    }
    out += piece;
    ++runes;
  }
  return out;
}

// --- Accounts ------------------------------------------------------------------------

Accounts::Accounts(Server& srv, AccountDeps deps) : srv_(srv), d_(std::move(deps)) {
  auto [c, cancel] = core::WithCancel(core::Context::Background());
  bgCtx_ = c;
  bgCancel_ = cancel;
}

Accounts::~Accounts() {
  bgCancel_();
  std::unique_lock lk(bgMu_);
  bgDone_.wait(lk, [this] { return bgRunning_ == 0; });
}

void Accounts::Register(RouteSet& s) {
  auto h = [this](void (Accounts::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("setupStatus", h(&Accounts::setupStatus));
  s.Handle("setupAdmin", h(&Accounts::setupAdmin));
  s.Handle("login", h(&Accounts::login));
  s.Handle("logout", h(&Accounts::logout));
  s.Handle("claimSlot", h(&Accounts::claimSlot));
  s.Handle("me", h(&Accounts::me));
  s.Handle("putMyIdle", h(&Accounts::putMyIdle));
  s.Handle("putMyProfile", h(&Accounts::putMyProfile));
  s.Handle("changePassword", h(&Accounts::changePassword));
  s.Handle("setupTwoFactor", h(&Accounts::setupTwoFactor));
  s.Handle("enableTwoFactor", h(&Accounts::enableTwoFactor));
  s.Handle("disableTwoFactor", h(&Accounts::disableTwoFactor));
  s.Handle("getDirectory", h(&Accounts::getDirectory));
  s.Handle("putDirectory", h(&Accounts::putDirectory));
  s.Handle("testDirectory", h(&Accounts::testDirectory));
  s.Handle("resetTwoFactor", h(&Accounts::resetTwoFactor));
  s.Handle("listUsers", h(&Accounts::listUsers));
  s.Handle("createUser", h(&Accounts::createUser));
  s.Handle("updateUser", h(&Accounts::updateUser));
  s.Handle("deleteUser", h(&Accounts::deleteUser));
  s.Handle("resetPassword", h(&Accounts::resetPassword));
  s.Handle("unlockUser", h(&Accounts::unlockUser));
  s.Handle("listAudit", h(&Accounts::listAudit));
  s.Handle("verifyAudit", h(&Accounts::verifyAudit));
  s.Handle("forgotPassword", h(&Accounts::forgotPassword));
  s.Handle("checkToken", h(&Accounts::checkToken));
  s.Handle("setPasswordByToken", h(&Accounts::setPasswordByToken));
  s.Handle("inviteUser", h(&Accounts::inviteUser));
  s.Handle("passwordHint", h(&Accounts::passwordHint));
  s.Handle("askPasswordHelp", h(&Accounts::askPasswordHelp));
  s.Handle("listPasswordRequests", h(&Accounts::listPasswordRequests));
  s.Handle("decidePasswordRequest(approve)", decidePasswordRequest(true));
  s.Handle("decidePasswordRequest(reject)", decidePasswordRequest(false));
  if (d_.rotations) {
    s.Handle("getKioskRotation", h(&Accounts::getKioskRotation));
    s.Handle("putKioskRotation", h(&Accounts::putKioskRotation));
  }
}

void Accounts::OpenRoutes(Router& r) {
  RouteSet s;
  Register(s);
  s.Mount(RouteGroup::Open, r);
}

void Accounts::SignedInRoutes(Router& r) {
  RouteSet s;
  Register(s);
  s.Mount(RouteGroup::SignedIn, r);
}

void Accounts::AdminRoutes(Router& r) {
  RouteSet s;
  Register(s);
  s.Mount(RouteGroup::Admin, r);
}

void Accounts::usersChanged(const core::Context& ctx) {
  if (!d_.access) return;
  if (kel::Err err = d_.access->Reload(ctx))
    srv_.log().ErrorCtx(ctx, "access reload failed", {{"err", err}});
}

// --- Throttles and password re-checks -------------------------------------------------

core::Duration Accounts::loginFailed(std::string_view ip, std::string_view key) {
  core::Duration a = srv_.throttle().Fail(ip);
  core::Duration b = srv_.loginLock().Fail(key);
  return std::max(a, b);
}

void Accounts::unlockAccount(int64_t userID) {
  srv_.loginLock().Forget(fmt::format("u:{}|", userID));
  srv_.rechecks().Succeed(std::to_string(userID));
}

bool Accounts::recheckLocked(Response& w, int64_t userID) {
  core::Duration left = srv_.rechecks().Locked(std::to_string(userID));
  if (left <= core::Duration(0)) return false;
  tooManyAttempts(w, left);
  return true;
}

bool Accounts::recheckFailed(Response& w, int64_t userID) {
  core::Duration lock = srv_.rechecks().Fail(std::to_string(userID));
  if (lock <= core::Duration(0)) return false;
  tooManyAttempts(w, lock);
  return true;
}

bool Accounts::CheckPassword(const core::Context& ctx, std::string_view password,
                             const store::User& account) {
  return directory::CheckPassword(ctx, *d_.db, *d_.directoryBox, *d_.hasher, password, account,
                                  d_.directoryTimeout);
}

bool Accounts::CheckPasswordLimited(const core::Context& ctx, auth::Throttle& t, int64_t userID,
                                    std::string_view password) {
  std::string key = std::to_string(userID);
  if (t.Locked(key) > core::Duration(0)) return false;
  Result<store::User> u = store::GetUser(ctx, *d_.db, userID);
  if (!u || u->Disabled) return false;
  if (password.empty() || !CheckPassword(ctx, password, *u)) {
    t.Fail(key);
    return false;
  }
  t.Succeed(key);
  return true;
}

// --- Sign-in -------------------------------------------------------------------------

void Accounts::dummyCheck(std::string_view password) {
  (void)d_.hasher->CheckPasswordOrDummy("", password);
}

void Accounts::refuseLogin(const Request& r, const store::User& u, std::string_view typed,
                           std::string_view reason) {
  std::string name = loggedUsername(typed);
  std::string ip = clientIP(r);
  store::AuditDetails details{{"ip", jsonString(ip)}, {"reason", jsonString(reason)}};
  if (viaRelay(r)) details["remote"] = "true";
  store::AuditEvent ev{u.ID, name, "login_failed", "user", idStr(u.ID), std::move(details)};
  if (kel::Err err = store::AppendAudit(r.ctx, *d_.db, ev, srv_.clock()))
    srv_.log().ErrorCtx(r.ctx, "audit failed", {{"err", err}});
  srv_.log().WarnCtx(r.ctx, "failed login",
                     {{"username", name}, {"ip", ip}, {"reason", std::string(reason)}});
}

kel::Err Accounts::loadDirectory(const core::Context& ctx, directory::Config& c) {
  if (kel::Err err = directory::Load(ctx, *d_.db, *d_.directoryBox, c)) return err;
  if (d_.directoryTimeout > core::Duration(0)) c.Timeout = d_.directoryTimeout;
  return {};
}

void Accounts::login(Response& w, Request& r) {
  std::string username, password, code;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("username", username).Str("password", password).Str("code", code);
          },
          kMaxJSONBody))
    return;
  username = std::string(core::TrimSpace(username));
  const std::string ip = clientIP(r);
  const bool relay = viaRelay(r);
  auth::Throttle& lock = srv_.loginLock();

  if (core::Duration left = srv_.throttle().Locked(ip); left > core::Duration(0)) {
    tooManyAttempts(w, left);
    return;
  }

  // The account, by e-mail address or by user name; none leaves the zero account.
  store::User u;
  // A name holding NUL names no account (and PostgreSQL text cannot carry it).
  if (username.find('\0') == std::string::npos) {
    Result<store::User> found = username.find('@') != std::string::npos
                                    ? store::GetUserByEmail(r.ctx, *d_.db, username)
                                    : store::GetUserByName(r.ctx, *d_.db, username);
    if (found) {
      u = std::move(*found);
      username = u.Username;
    } else if (!kel::Is(found.err(), store::NotFound())) {
      srv_.fail(w, r, found.err());
      return;
    }
  }

  const std::string accountKey = loginKey(u.ID, username, ip);
  const std::string relayKey = loginKey(u.ID, username, "via-relay");
  if (relay) {
    if (core::Duration left = lock.Locked(relayKey); left > core::Duration(0)) {
      dummyCheck(password);
      refuseLogin(r, u, username, "locked_remote");
      tooManyAttempts(w, left);
      return;
    }
  }
  if (core::Duration left = lock.Locked(accountKey); left > core::Duration(0)) {
    dummyCheck(password);
    refuseLogin(r, u, username, "locked");
    tooManyAttempts(w, left);
    return;
  }
  const core::WallTime now = srv_.clock().Now();
  if (u.ID != 0 && u.LockedUntil && *u.LockedUntil > now) {
    dummyCheck(password);
    refuseLogin(r, u, username, "locked");
    tooManyAttempts(w, *u.LockedUntil - now);
    return;
  }

  directory::Config dir;
  if (kel::Err err = loadDirectory(r.ctx, dir)) {
    srv_.fail(w, r, err);
    return;
  }

  auto wrongPassword = [&](std::string_view reason, std::string_view errCode,
                           std::string_view message) {
    refuseLogin(r, u, username, reason);
    if (relay) lock.Fail(relayKey);
    core::Duration locked = loginFailed(ip, accountKey);
    if (locked > core::Duration(0)) {
      tooManyAttempts(w, locked);
      return;
    }
    writeError(w, errCode, message);
  };

  bool ok = false;
  if (dir.Enabled && (u.ID == 0 || u.AuthSource == "directory")) {
    DirectoryLogin dl = directoryLogin(r.ctx, username, password, dir, u.ID ? &u : nullptr);
    if (dl.err) {
      if (kel::Is(dl.err, directory::ErrNoGroup())) {
        // The directory no longer lets this account in: what its sessions were admitted
        // on here is not to be trusted through an outage either.
        if (u.ID) srv_.AccountChanged(u.ID);
        refuseLogin(r, u, username, "no_group");
        writeError(w, "DIRECTORY_NO_ACCESS",
                   "Your account is not in a group that can use this system. Ask your "
                   "administrator.");
        return;
      }
      if (dl.account) {  // the directory said yes; keeping the local account failed
        srv_.fail(w, r, dl.err);
        return;
      }
      srv_.log().ErrorCtx(r.ctx, "directory sign-in failed",
                          {{"username", loggedUsername(username)}, {"err", dl.err}});
      writeError(w, "DIRECTORY_UNAVAILABLE",
                 "The directory server did not answer. Try again, or ask your administrator.");
      return;
    }
    if (dl.accepted) {
      u = std::move(*dl.account);
      ok = true;
    }
  } else {
    ok = d_.hasher->CheckPasswordOrDummy(u.PasswordHash, password);
  }
  if (!ok) {
    wrongPassword("password", "INVALID_CREDENTIALS", kInvalid);
    return;
  }

  // The password is right.
  if (u.Disabled) {
    refuseLogin(r, u, username, "disabled");
    writeError(w, "INVALID_CREDENTIALS", kInvalid);
    return;
  }
  if (u.OneTimeUntil && *u.OneTimeUntil <= now) {
    refuseLogin(r, u, username, "one_time_expired");
    writeError(w, "ONE_TIME_EXPIRED",
               "This one-time password has expired. Ask Tolvane for a new one.");
    return;
  }
  if (u.AccessUntil && *u.AccessUntil <= now) {
    refuseLogin(r, u, username, "access_ended");
    writeError(w, "ACCESS_ENDED",
               "This support access has ended. Ask the plant's administrator to allow it again.");
    return;
  }
  Result<store::TOTPState> totp = store::GetTOTP(r.ctx, *d_.db, *d_.totp, u.ID);
  if (!totp) {
    srv_.fail(w, r, totp.err());
    return;
  }
  if (!totp->Enabled && needsTwoStepRemote(r, *d_.db, u)) {
    refuseLogin(r, u, username, "two_step_required_remote");
    writeError(w, "TWO_STEP_REQUIRED_REMOTE",
               "Administrators need two-step sign-in to sign in from outside the plant. Turn it "
               "on at the plant (gear icon, Two-step sign-in), then try again.");
    return;
  }
  if (totp->Enabled) {
    if (core::TrimSpace(code).empty()) {
      writeError(w, "TWO_FACTOR_REQUIRED", "Enter the code from your authenticator app");
      return;
    }
    bool good = false;
    if (std::optional<int64_t> step = auth::CheckTOTP(totp->Secret, code, now)) {
      Result<bool> used = store::UseTOTPStep(r.ctx, *d_.db, u.ID, *step);
      if (!used) {
        srv_.fail(w, r, used.err());
        return;
      }
      good = *used;
    }
    if (!good) {
      wrongPassword("code", "TWO_FACTOR_INVALID", "That code is not correct");
      return;
    }
  }

  srv_.throttle().Succeed(ip);
  lock.Succeed(accountKey);
  if (relay) lock.Succeed(relayKey);
  std::optional<std::string> rehash;
  if (u.AuthSource != "directory" && auth::NeedsRehash(u.PasswordHash)) {
    Result<std::string> h = d_.hasher->HashPassword(password);
    if (!h) {
      srv_.fail(w, r, h.err());
      return;
    }
    rehash = std::move(*h);
  }
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::LoginSucceeded(r.ctx, tx, u.ID)) return e;
    if (rehash)
      if (kel::Err e = store::RehashPassword(r.ctx, tx, u.ID, *rehash)) return e;
    store::AuditDetails details{{"ip", jsonString(ip)}};
    if (relay) details["remote"] = "true";
    return store::AppendAudit(r.ctx, tx,
                              {u.ID, u.Username, "login", "user", idStr(u.ID), std::move(details)},
                              srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  if (kel::Err e = srv_.newSession(w, r, ToAPIUser(u))) {
    srv_.fail(w, r, e);
    return;
  }
  Result<store::User> fresh = store::GetUser(r.ctx, *d_.db, u.ID);
  if (!fresh) {
    srv_.fail(w, r, fresh.err());
    return;
  }
  writeUserAnswer(w, 200, *fresh);
}

}  // namespace kel::api
