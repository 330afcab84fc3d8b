// Sign-in with a password, the account side's hold on the server's sessions and the
// throttles and password re-checks other areas use. The sign-in itself, with its three
// throttles, is accounts::SignIn.
#include "internal/accounts/own.hpp"
#include "internal/accounts/signin.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/remoterules.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/session_store.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

// Whether an administrator signing in from outside the plant must use two-step sign-in:
// unless the site allows the password alone (settings key remote_admin_password_only
// holding JSON true); anything else, a read failure included, counts as not allowed.
bool needsTwoStepRemote(const Request& r, store::Q& q, const store::User& u) {
  // The checks that need no database come first, so the setting is read only for an administrator
  // who comes through the relay. An account with an AccessUntil time is exempt, whatever the
  // setting says.
  if (!viaRelay(r) || u.Role != auth::kRoleAdmin || u.AccessUntil) return false;
  return !passwordOnlyOutside(r.ctx, q);
}

// --- Shared helpers ------------------------------------------------------------------

// --- Accounts ------------------------------------------------------------------------

Accounts::Accounts(Server& srv, AccountDeps deps) : srv_(srv), d_(std::move(deps)) {
  // Background work gets a context of its own and not a request's, so it does not end with the
  // request that started it. The destructor cancels it.
  auto [c, cancel] = core::WithCancel(core::Context::Background());
  bgCtx_ = c;
  bgCancel_ = cancel;
}

// Cancels first and then waits until no background job is left. The other way round it would wait
// for jobs that were never told to stop. The wait also keeps the members alive for as long as a
// job may use them.
Accounts::~Accounts() {
  bgCancel_();
  std::unique_lock lk(bgMu_);
  bgDone_.wait(lk, [this] { return bgRunning_ == 0; });
}

// Binds the handler names to the methods of this object. It says nothing about who may call them;
// that is settled by the group each caller mounts.
void Accounts::Register(RouteSet& s) {
  // Turns a member function into a handler. The handler keeps a bare pointer to this object, so
  // the object must outlive each router it is mounted on.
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
  // One function serves both decisions: it takes the decision and returns the handler, so the two
  // names differ only in the flag bound here.
  s.Handle("decidePasswordRequest(approve)", decidePasswordRequest(true));
  s.Handle("decidePasswordRequest(reject)", decidePasswordRequest(false));
  // Without rotations these two names are not registered at all, so their handlers never run
  // without the part they need.
  if (d_.rotations) {
    s.Handle("getKioskRotation", h(&Accounts::getKioskRotation));
    s.Handle("putKioskRotation", h(&Accounts::putKioskRotation));
  }
}

// Registers the full set of names and mounts just the Open group. SignedInRoutes and AdminRoutes
// do the same with theirs, so a new handler is added once, in Register.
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

// To be called after a change to accounts. A failed reload is logged and not returned, so the
// change itself does not fail because of it.
void Accounts::usersChanged(const core::Context& ctx) {
  if (!d_.access) return;
  if (kel::Err err = d_.access->Reload(ctx))
    srv_.log().ErrorCtx(ctx, "access reload failed", {{"err", err}});
}

// Gathers what the accounts code needs for one call. It holds references and a callback into this
// object, so it must not be kept longer than the object. As gate, this object is called back
// through EndSessions, Narrowed, CutOff and Unlocked. The database and the hasher must be set,
// since both are dereferenced here.
accounts::Env Accounts::env() {
  return accounts::Env{.db = *d_.db,
                       .hasher = *d_.hasher,
                       .clock = srv_.clock(),
                       .gate = *this,
                       .rechecks = srv_.rechecks(),
                       .directoryBox = d_.directoryBox,
                       .directoryTimeout = d_.directoryTimeout,
                       .usersChanged = [this](const core::Context& ctx) { usersChanged(ctx); },
                       .log = &srv_.log()};
}

// --- The changes' hold on the server's sessions ----------------------------------------

kel::Err Accounts::EndSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                               std::string_view keepID) {
  // Works through the q it is given and not through d_.db, so that a caller inside a transaction
  // can end the sessions as part of it.
  return srv_.EndUserSessions(ctx, q, userID, keepID);
}

void Accounts::Narrowed(int64_t userID) { srv_.AccountChanged(userID); }

// With a kept session only the user's other connections are closed, and nothing is released, as
// the user is still there. Without one, what the user holds is released first and then everything
// is closed. The server hears of the change in both cases, and each hook may be unset.
void Accounts::CutOff(const core::Context& ctx, int64_t userID, std::string_view keptID) {
  srv_.AccountChanged(userID);
  if (!keptID.empty()) {
    if (d_.closeUserExcept) d_.closeUserExcept(userID, keptID);
    return;
  }
  if (d_.releaseUser) d_.releaseUser(ctx, userID);
  if (d_.closeUser) d_.closeUser(userID);
}

void Accounts::Unlocked(int64_t userID) { unlockAccount(userID); }

// --- Throttles and password re-checks -------------------------------------------------

void Accounts::unlockAccount(int64_t userID) {
  // The bar ends the number: for account 7 the text is "u:7|", which does not match the start of
  // "u:70|". No address is named, as an unlock is for the account and not for one place.
  srv_.loginLock().Forget(fmt::format("u:{}|", userID));
  // The re-check throttle uses the bare ID as its key. Clearing it too lets an unlocked user
  // confirm a password again at once.
  srv_.rechecks().Succeed(std::to_string(userID));
}

kel::Err Accounts::RecheckPassword(const core::Context& ctx, int64_t userID,
                                   std::string_view password, std::string_view field,
                                   std::string_view message) {
  return accounts::RecheckPassword(ctx, env(), userID, password, field, message);
}

bool Accounts::CheckPasswordLimited(const core::Context& ctx, auth::Throttle& t, int64_t userID,
                                    std::string_view password) {
  // The caller chooses the throttle that failures count in, so it must pass the same one each time
  // for the limit to hold.
  return accounts::CheckPasswordLimited(ctx, env(), t, userID, password);
}

// --- Sign-in -------------------------------------------------------------------------

void Accounts::login(Response& w, Request& r) {
  accounts::SignInRequest q;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("username", q.Username).Str("password", q.Password).Str("code", q.Code);
          },
          kMaxJSONBody))
    return;
  // The address and the relay mark are taken from the request and never from the JSON body, so a
  // client cannot choose the key it is counted under.
  q.IP = clientIP(r);
  q.Remote = viaRelay(r);
  // SignIn gets the two-step rule as a function, since the rule needs the account, which is known
  // only once SignIn has found it. The function refers to r and runs within this call.
  Result<store::User> u =
      accounts::SignIn(r.ctx, env(), std::move(q), {srv_.throttle(), srv_.loginLock()}, *d_.totp,
                       [&](const store::User& a) { return needsTwoStepRemote(r, *d_.db, a); });
  // Each refusal leaves here, before newSession, so a failed sign-in sets no cookie.
  if (!u) return srv_.fail(w, r, u.err());
  if (kel::Err e = srv_.newSession(w, r, ToAPIUser(*u))) return srv_.fail(w, r, e);
  // Reads the account again after the session is made, so the answer shows the row as it is stored
  // now and not the copy SignIn returned.
  Result<store::User> fresh = store::GetUser(r.ctx, *d_.db, u->ID);
  if (!fresh) return srv_.fail(w, r, fresh.err());
  writeUserAnswer(w, 200, *fresh);
}

}  // namespace kel::api
