/*
 * Signs people in by user name or e-mail address, against the local password hash or the
 * directory, and handles the first administrator, the directory settings and sign-out. SignIn
 * works in a fixed order: throttles and locks, password, limits on the account, two-step code,
 * then the transaction that records the login. Wrong passwords and codes add to the same
 * throttles, which are cleared only after the last of these checks. It makes no session; the
 * caller gets the account. Successful changes share a transaction with their audit entry, while a
 * failed login is audited on its own.
 */
#include "internal/accounts/signin.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "internal/accounts/internal.hpp"
#include "internal/accounts/rules.hpp"
#include "internal/auth/auth.hpp"
#include "internal/auth/totp.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/log.hpp"
#include "internal/directory/directory.hpp"
#include "internal/directory/load.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"

namespace kel::accounts {

using namespace detail;

namespace {

// Used for an unknown name, a wrong password and a disabled account alike, so the text does not
// tell which it was.
constexpr std::string_view kInvalid = "Invalid username or password";

// A login_failed entry and its log line.
void refused(const core::Context& ctx, const Env& env, const SignInRequest& q, const store::User& u,
             std::string_view typed, std::string_view reason) {
  std::string name = LoggedUsername(typed);
  // Detail values are JSON text, which is why strings go through jsonString while true is written
  // bare.
  store::AuditDetails details{{"ip", jsonString(q.IP)}, {"reason", jsonString(reason)}};
  if (q.Remote) details["remote"] = "true";
  // A failed audit write is at most logged; the person still gets the refusal that led here. For a
  // name without an account, u.ID is 0.
  kel::Err err =
      auditUser(ctx, env.db, {u.ID, name}, "login_failed", u.ID, std::move(details), env.clock);
  if (!env.log) return;
  if (err) env.log->ErrorCtx(ctx, "audit failed", {{"err", err}});
  env.log->WarnCtx(ctx, "failed login",
                   {{"username", name}, {"ip", q.IP}, {"reason", std::string(reason)}});
}

// The directory's answer for a typed name: whether it accepted the user, the local
// account to go on with (made or refreshed), and a failure other than a wrong password
// (directory::ErrNoGroup included).
struct directoryAnswer {
  // False with no err means a wrong name or password. When account is set together with err, the
  // directory had said yes and the local step failed; SignIn tells the two kinds of failure apart
  // by that.
  bool accepted = false;
  std::optional<store::User> account;
  kel::Err err;
};

// Asks the directory first, outside any transaction, then refreshes the local account or, when
// local is null, creates one from the directory's name and role.
directoryAnswer directorySignIn(const core::Context& ctx, const Env& env, std::string_view username,
                                std::string_view password, const directory::Config& settings,
                                const store::User* local) {
  directoryAnswer out;
  directory::DirectoryUser du;
  kel::Err err = directory::Authenticate(username, password, settings, du);
  if (kel::Is(err, directory::ErrInvalidCredentials())) return out;
  if (err) {
    out.err = err;
    return out;
  }
  // A name the directory accepts but that is no valid local user name ends like a wrong password,
  // before an account could be made for it.
  if (!auth::ValidUsername(username)) return out;

  store::User account;
  if (local) {
    // Lives outside the transaction because the comparison with the old role afterwards needs the
    // final value: an administrator kept by the rule below has not changed role.
    std::string role = du.Role;
    err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
      role = du.Role;
      // The server keeps one enabled administrator without an access end, whatever the
      // directory now says of that account.
      if (local->Role == auth::kRoleAdmin && role != auth::kRoleAdmin && !local->Disabled &&
          !local->AccessUntil) {
        // FOR UPDATE holds these rows until the transaction ends, so another change to one of the
        // counted administrators has to wait for this one.
        Result<store::Rows> admins = tx.Query(
            ctx,
            "SELECT id FROM users WHERE role = 'admin' AND NOT disabled AND access_until IS NULL "
            "FOR UPDATE");
        if (!admins) return admins.err();
        int n = 0;
        while (admins->Next()) ++n;
        // Next also stops on a read error, so the error is looked at before n is used.
        if (kel::Err e = admins->Error()) return e;
        // The account itself is normally among those counted: with two administrators it may lose
        // the role, with one it keeps it.
        if (n <= 1) {
          if (env.log)
            env.log->WarnCtx(ctx, "directory sign-in kept the last administrator",
                             {{"username", local->Username}, {"directoryRole", role}});
          role = std::string(auth::kRoleAdmin);
        }
      }
      Result<store::User> u = store::SyncDirectoryUser(ctx, tx, local->ID, du.Name, role);
      if (!u) return u.err();
      account = std::move(*u);
      return {};
    });
    // The directory changed the account's role.
    if (!err && role != local->Role) env.gate.Narrowed(local->ID);
  } else {
    // This random password is hashed and then dropped. It gives the account a hash that a typed
    // password will not match, which matters when the directory is switched off and the local
    // check runs for this account.
    Result<std::string> hash = env.hasher.HashPassword(auth::RandomPassword(32));
    if (!hash) {
      out.err = hash.err();
      // Even an empty account tells SignIn that the directory had accepted the user, so this error
      // is returned as it is and not reported as a directory that did not answer.
      out.account = store::User{};
      return out;
    }
    err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
      Result<store::User> u =
          store::CreateDirectoryUser(ctx, tx, username, du.Name, *hash, du.Role);
      if (!u) return u.err();
      account = std::move(*u);
      // The new account is named as its own creator, and the entry shares the transaction, so an
      // account that cannot be audited is not kept.
      return auditUser(ctx, tx, {account.ID, account.Username}, "create", account.ID,
                       {{"username", jsonString(account.Username)},
                        {"role", jsonString(account.Role)},
                        {"source", "\"directory\""}},
                       env.clock);
    });
  }
  out.account = std::move(account);
  if (err) {
    out.err = err;
    return out;
  }
  out.accepted = true;
  return out;
}

}  // namespace

// Creates the administrator only while there are no users at all; once an account of any role
// exists, it refuses with SETUP_DONE.
Result<store::User> SetUpFirstAdmin(const core::Context& ctx, const Env& env, std::string username,
                                    std::string_view password) {
  username = std::string(core::TrimSpace(username));
  if (!auth::ValidUsername(username))
    return Invalid("username", "3–32 characters: letters, numbers, . _ or -, no spaces");
  if (std::string msg = auth::ValidatePassword(password, username); !msg.empty())
    return Invalid("password", msg);
  // Hashed ahead of the transaction, so that this time is not spent holding the table lock.
  Result<std::string> hash = env.hasher.HashPassword(password);
  if (!hash) return hash.err();
  store::User created;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // This lock mode conflicts with itself and with inserts. Two setups at once therefore run one
    // after the other, and the second counts the first one's user; without it both could count
    // zero and each create an administrator.
    if (auto l = tx.Exec(ctx, "LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"); !l) return l.err();
    Result<int64_t> n = store::CountUsers(ctx, tx);
    if (!n) return n.err();
    if (*n > 0)
      return store::NewConflict("SETUP_DONE", "",
                                "The admin account already exists. Please sign in.");
    store::UserInput in;
    in.Username = username;
    in.PasswordHash = *hash;
    in.Role = std::string(auth::kRoleAdmin);
    Result<store::User> u = store::CreateUser(ctx, tx, in);
    if (!u) return u.err();
    created = std::move(*u);
    return auditUser(ctx, tx, {created.ID, created.Username}, "create", created.ID,
                     {{"role", "\"admin\""}, {"firstRun", "true"}}, env.clock);
  });
  if (err) return err;
  if (env.log) env.log->InfoCtx(ctx, "admin account created", {{"username", created.Username}});
  // Called after the commit, so a setup that was rolled back is not announced.
  if (env.usersChanged) env.usersChanged(ctx);
  return created;
}

std::string LoginKey(int64_t userID, std::string_view username, std::string_view place) {
  if (userID != 0) return fmt::format("u:{}|{}", userID, place);
  std::string lower;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(username.data(), static_cast<int32_t>(username.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return fmt::format("n:{}|{}", lower, place);
}

std::string LoggedUsername(std::string_view typed) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < typed.size();) {
    core::Rune r = core::DecodeRune(typed, i);
    std::string_view piece = typed.substr(i, static_cast<size_t>(r.len));
    i += static_cast<size_t>(r.len);
    char32_t c = r.r;
    // Control characters, line breaks among them, are left out and do not count towards the 64, so
    // a typed name cannot split a log line.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) continue;
    // Checked before adding, so a name of exactly 64 code points stays whole and the ellipsis
    // appears only when a 65th follows.
    if (runes == 64) {
      out += "…";
      break;
    }
    out += piece;
    ++runes;
  }
  return out;
}

Result<store::User> SignIn(const core::Context& ctx, const Env& env, SignInRequest q,
                           SignInThrottles t, const store::TOTPBox& totp,
                           const TwoStepRule& twoStep) {
  q.Username = std::string(core::TrimSpace(q.Username));
  // A locked address is turned away before the database is read or a password checked, and without
  // an audit entry.
  if (core::Duration left = t.byAddress.Locked(q.IP); left > core::Duration(0))
    return ErrLocked(left);

  // The account, by e-mail address or by user name; none leaves the zero account.
  store::User u;
  std::string username = q.Username;
  // A name holding NUL names no account (and PostgreSQL text cannot carry it).
  if (username.find('\0') == std::string::npos) {
    Result<store::User> found = username.find('@') != std::string::npos
                                    ? store::GetUserByEmail(ctx, env.db, username)
                                    : store::GetUserByName(ctx, env.db, username);
    if (found) {
      u = std::move(*found);
      // From here on the account's own name replaces what was typed, so a sign-in by e-mail
      // address asks the directory and is logged under the user name.
      username = u.Username;
    } else if (!kel::Is(found.err(), store::NotFound())) {
      return found.err();
    }
  }

  // Runs a password check and drops the result, so that a refusal for a lock also takes the time
  // of one.
  auto dummyCheck = [&] { (void)env.hasher.CheckPasswordOrDummy("", q.Password); };
  // Captures by reference: once a directory sign-in has replaced u, later refusals are recorded
  // for that account.
  auto failed = [&](std::string_view reason) { refused(ctx, env, q, u, username, reason); };
  // Fixed before the directory can create an account, so a first sign-in is counted and cleared
  // under the same name key.
  const std::string accountKey = LoginKey(u.ID, username, q.IP);
  // The fixed place puts all remote tries on an account under one key, whatever address they come
  // from; changing address does not start a new count.
  const std::string relayKey = LoginKey(u.ID, username, "via-relay");
  if (q.Remote) {
    if (core::Duration left = t.byAccount.Locked(relayKey); left > core::Duration(0)) {
      dummyCheck();
      failed("locked_remote");
      return ErrLocked(left);
    }
  }
  if (core::Duration left = t.byAccount.Locked(accountKey); left > core::Duration(0)) {
    dummyCheck();
    failed("locked");
    return ErrLocked(left);
  }
  // Read once, so that the lock, both expiry limits and the code are judged against the same
  // moment.
  const core::WallTime now = env.clock.Now();
  if (u.ID != 0 && u.LockedUntil && *u.LockedUntil > now) {
    dummyCheck();
    failed("locked");
    return ErrLocked(*u.LockedUntil - now);
  }

  directory::Config dir;
  // Read again at each sign-in, so saved directory settings apply from the next one on.
  if (kel::Err err = LoadDirectory(ctx, env, dir)) return err;

  auto wrongPassword = [&](std::string_view reason, std::string code, std::string message) {
    failed(reason);
    if (q.Remote) t.byAccount.Fail(relayKey);
    const core::Duration byAddress = t.byAddress.Fail(q.IP);
    // std::max evaluates both sides, so the account's failure is counted even when the address is
    // already locked; the longer lock is the one reported. A lock on relayKey shows at the next
    // remote try.
    const core::Duration locked = std::max(byAddress, t.byAccount.Fail(accountKey));
    if (locked > core::Duration(0)) return ErrLocked(locked);
    return detail::refuse(std::move(code), std::move(message));
  };

  bool ok = false;
  // Unknown names go to the directory too, since a first sign-in there creates the local account.
  // An existing account of another source is checked against its own hash.
  if (dir.Enabled && (u.ID == 0 || u.AuthSource == "directory")) {
    directoryAnswer dl = directorySignIn(ctx, env, username, q.Password, dir, u.ID ? &u : nullptr);
    if (dl.err) {
      if (kel::Is(dl.err, directory::ErrNoGroup())) {
        // The directory no longer lets this account in: what its sessions were admitted
        // on here is not to be trusted through an outage either.
        if (u.ID) env.gate.Narrowed(u.ID);
        // Audited but not counted in the throttles, unlike a wrong password.
        failed("no_group");
        return detail::refuse("DIRECTORY_NO_ACCESS",
                              "Your account is not in a group that can use this system. Ask "
                              "your administrator.");
      }
      if (dl.account) return dl.err;  // the directory said yes; keeping the account failed
      if (env.log)
        env.log->ErrorCtx(ctx, "directory sign-in failed",
                          {{"username", LoggedUsername(username)}, {"err", dl.err}});
      // The cause goes to the log and the person gets a general text. No failure is counted, so an
      // outage of the directory locks nobody out.
      return detail::refuse(
          "DIRECTORY_UNAVAILABLE",
          "The directory server did not answer. Try again, or ask your administrator.");
    }
    if (dl.accepted) {
      u = std::move(*dl.account);
      ok = true;
    }
  } else {
    // Also runs for a name without an account, so that one goes through a password check as well.
    ok = env.hasher.CheckPasswordOrDummy(u.PasswordHash, q.Password);
  }
  if (!ok) return wrongPassword("password", "INVALID_CREDENTIALS", std::string(kInvalid));

  // The password is right.
  if (u.Disabled) {
    // This and the two limits below come after the password, so only someone who gave the right
    // one learns that a password has expired or access has ended. A disabled account gets the
    // wrong-password answer.
    failed("disabled");
    return detail::refuse("INVALID_CREDENTIALS", std::string(kInvalid));
  }
  // At the exact end moment the password has already expired; the access limit below works the
  // same way.
  if (u.OneTimeUntil && *u.OneTimeUntil <= now) {
    failed("one_time_expired");
    return detail::refuse("ONE_TIME_EXPIRED",
                          "This one-time password has expired. Ask Tolvane for a new one.");
  }
  if (u.AccessUntil && *u.AccessUntil <= now) {
    failed("access_ended");
    return detail::refuse(
        "ACCESS_ENDED",
        "This support access has ended. Ask the plant's administrator to allow it again.");
  }
  Result<store::TOTPState> st = store::GetTOTP(ctx, env.db, totp, u.ID);
  if (!st) return st.err();
  // An empty twoStep rule demands nothing. An account with two-step sign-in on skips the rule and
  // has to give its code.
  if (!st->Enabled && twoStep && twoStep(u)) {
    failed("two_step_required_remote");
    return detail::refuse(
        "TWO_STEP_REQUIRED_REMOTE",
        "Administrators need two-step sign-in to sign in from outside the plant. Turn it on at "
        "the plant (gear icon, Two-step sign-in), then try again.");
  }
  if (st->Enabled) {
    // A missing code is a prompt, not a failure: nothing is counted or audited. Nothing is
    // remembered either, so the next call must carry the password again along with the code.
    if (core::TrimSpace(q.Code).empty())
      return detail::refuse("TWO_FACTOR_REQUIRED", "Enter the code from your authenticator app");
    bool good = false;
    if (std::optional<int64_t> step = auth::CheckTOTP(st->Secret, q.Code, now)) {
      // A matching code is not enough: its time step must also be claimed in the store, and a
      // false answer there counts as a wrong code.
      Result<bool> used = store::UseTOTPStep(ctx, env.db, u.ID, *step);
      if (!used) return used.err();
      good = *used;
    }
    if (!good) return wrongPassword("code", "TWO_FACTOR_INVALID", "That code is not correct");
  }

  // Cleared only once the code is accepted too. Clearing right after the password would let
  // someone who knows it go on guessing codes without reaching a lock.
  t.byAddress.Succeed(q.IP);
  t.byAccount.Succeed(accountKey);
  if (q.Remote) t.byAccount.Succeed(relayKey);
  std::optional<std::string> rehash;
  // A hash can be renewed only while the typed password is at hand and known to be right.
  // Directory accounts are left out, as their local hash does not come from the password typed
  // here.
  if (u.AuthSource != "directory" && auth::NeedsRehash(u.PasswordHash)) {
    Result<std::string> h = env.hasher.HashPassword(q.Password);
    if (!h) return h.err();
    rehash = std::move(*h);
  }
  // The login mark, a renewed hash and the audit entry stand or fall together; a login that cannot
  // be audited is not let through.
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::LoginSucceeded(ctx, tx, u.ID)) return e;
    if (rehash)
      if (kel::Err e = store::RehashPassword(ctx, tx, u.ID, *rehash)) return e;
    store::AuditDetails details{{"ip", jsonString(q.IP)}};
    if (q.Remote) details["remote"] = "true";
    return auditUser(ctx, tx, {u.ID, u.Username}, "login", u.ID, std::move(details), env.clock);
  });
  if (err) return err;
  // The account as read before this transaction; the login mark and a renewed hash are not in it.
  return u;
}

// A positive directoryTimeout in env replaces the stored one; zero leaves the settings as loaded.
// env.directoryBox must be set.
kel::Err LoadDirectory(const core::Context& ctx, const Env& env, directory::Config& c) {
  if (kel::Err err = directory::Load(ctx, env.db, *env.directoryBox, c)) return err;
  if (env.directoryTimeout > core::Duration(0)) c.Timeout = env.directoryTimeout;
  return {};
}

kel::Err SaveDirectory(const core::Context& ctx, const Env& env, const Actor& by,
                       const directory::Config& c) {
  if (directory::Problem p = directory::Validate(c)) return Invalid(p.Field, p.Message);
  Result<std::string> text = directory::Marshal(c, *env.directoryBox);
  if (!text) return text.err();
  // The audit entry gets its own rendering by WriteJSON, not the stored text that Marshal made
  // with the box.
  std::string after;
  {
    core::JsonWriter j(after);
    directory::WriteJSON(j, c, "");
  }
  // One transaction, so the settings do not change without an entry naming who changed them.
  return store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::PutSetting(ctx, tx, directory::kSettingsKey, *text)) return e;
    return store::AppendAudit(
        ctx, tx,
        {by.ID, by.Username, "update", "directory", "", store::AuditDetails{{"after", after}}},
        env.clock);
  });
}

// Returns the IDs of the sessions that ended, for the caller to act on; the list is empty when
// there was nothing to end.
Result<std::vector<std::string>> SignOut(const core::Context& ctx, store::Q& db,
                                         std::string_view id, const core::Clock& clock) {
  std::vector<std::string> ids;
  kel::Err err = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The account before its sessions go: the audit entry names it.
    Result<std::pair<store::Session, store::User>> su = store::GetSessionUser(ctx, tx, id);
    // An unknown session counts as signed out already, so repeating a sign-out succeeds with an
    // empty list.
    if (!su) return kel::Is(su.err(), store::NotFound()) ? kel::Err() : su.err();
    Result<std::vector<std::string>> gone = store::DeleteSessionFamily(ctx, tx, id);
    if (!gone) return gone.err();
    ids = std::move(*gone);
    // The sessions may have gone between the read and the delete; then no logout entry is written.
    if (ids.empty()) return {};
    const store::User& u = su->second;
    return store::AppendAudit(
        ctx, tx, {u.ID, u.Username, "logout", "user", std::to_string(u.ID), {}}, clock);
  });
  // Checked before ids is returned, so sessions whose deletion was rolled back are not reported as
  // ended.
  if (err) return err;
  return ids;
}

}  // namespace kel::accounts
