// Account primitives that need no database: password rules, hashing and checking
// (argon2id, bcrypt still accepted), generated passwords, session ids, the signed
// session token kept in the browser's cookie, role ranks and the sign-in throttle.
// The HTTP handlers decide when each is used; the store keeps what they produce.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::auth {

// --- Names, slots and roles ----------------------------------------------------------

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleSupervisor = "supervisor";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleViewer = "viewer";

// The user-name rule; the table users carries the same rule as a check.
inline constexpr std::string_view kUsernamePattern = "^[a-zA-Z0-9_.-]{3,32}$";
// The rule for the name of a second sign-in slot in one browser.
inline constexpr std::string_view kSlotPattern = "^[a-z0-9]{4,16}$";

// True when name matches kUsernamePattern (3 to 32 ASCII letters, digits, '.', '_', '-').
bool ValidUsername(std::string_view name);
// True when slot matches kSlotPattern.
bool ValidSlot(std::string_view slot);
// "tolvane_session" for the empty slot, otherwise "tolvane_session_<slot>". The caller
// has checked the slot with ValidSlot.
std::string CookieFor(std::string_view slot);

// True for exactly admin, supervisor, user or viewer.
bool ValidRole(std::string_view role);
// user 1, supervisor 2, admin 3, anything else (viewer included) 0.
int RoleRank(std::string_view role);

// --- Passwords -----------------------------------------------------------------------

// The rules for a new password: the message to show, or the empty text when the
// password is acceptable. An empty user name skips the rule against reusing it.
std::string ValidatePassword(std::string_view password, std::string_view username);

// True when the hash is not argon2id; the sign-in then stores a fresh hash of the
// password it has just checked.
bool NeedsRehash(std::string_view hash);

// n characters drawn uniformly from 54 letters and digits that cannot be mistaken for
// one another (no i, l, o, I, L, O, 0, 1). The system random source aborts the
// process rather than fail, so this cannot fail.
std::string RandomPassword(int n);

// 24 random bytes as 48 lower-case hex characters. Cannot fail (see RandomPassword).
std::string NewSessionID();

// At most `places` holders at once; further callers wait, without time-out, for a
// place. Thread-safe.
class DerivationLimit {
 public:
  explicit DerivationLimit(int places) : places_(places) {}
  DerivationLimit(const DerivationLimit&) = delete;
  DerivationLimit& operator=(const DerivationLimit&) = delete;

  void Acquire();
  void Release();
  int InUse() const;
  // The most places ever held at once.
  int Peak() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int places_;
  int inUse_ = 0;
  int peak_ = 0;
};

// Hashes and checks passwords. Every argon2id derivation (hashing and checking) holds
// a place of the hasher's limit of four, which caps memory at about 256 MiB; build one
// hasher per process and hand it to every user. Thread-safe.
class PasswordHasher {
 public:
  static constexpr int kMaxDerivations = 4;

  PasswordHasher() = default;
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // "$argon2id$v=19$m=65536,t=3,p=2$<salt>$<key>" with a fresh 16-byte salt and a
  // 32-byte key, both unpadded standard Base64. Fails only when the derivation does
  // (for example out of memory): "hash password: ...".
  Result<std::string> HashPassword(std::string_view password);

  // True when the password matches the stored argon2id or bcrypt ("$2...") hash. A
  // malformed or foreign hash gives false; never fails loudly. The password is
  // compared in constant time.
  bool CheckPassword(std::string_view hash, std::string_view password);

  // As CheckPassword for a non-empty hash. An empty hash (unknown user) checks the
  // password against a dummy hash made once on first need and gives false, so unknown
  // and known user names cost one derivation each.
  bool CheckPasswordOrDummy(std::string_view hash, std::string_view password);

  const DerivationLimit& Limit() const { return limit_; }

 private:
  bool checkArgon2(std::string_view hash, std::string_view password);

  DerivationLimit limit_{kMaxDerivations};
  std::once_flag dummyOnce_;
  std::string dummyHash_;
};

// --- Session tokens ------------------------------------------------------------------

// What a verified session token carries.
struct SessionToken {
  std::string SessionID;    // jti, the sessions row
  int64_t UserID = 0;       // uid
  core::WallTime Expiry;    // exp
  core::WallTime IssuedAt;  // iat
};

// Signs and checks session tokens: JSON Web Tokens (RFC 7519) in compact form, HS256
// over the bytes of the server secret. Read-only after construction, so any thread may
// use it. The clock must outlive the Tokens.
class Tokens {
 public:
  Tokens(std::string_view secret, const core::Clock& clock);

  // Signs {"uid":..,"exp":..,"iat":..,"jti":..}: exp is the expiry and iat the clock's
  // reading, both cut down to whole seconds. Fails only for an empty secret or when
  // the MAC cannot be computed.
  Result<std::string> Issue(std::string_view sessionID, int64_t userID,
                            core::WallTime expiry) const;

  // Verifies a token: the header's alg must be exactly HS256 (none and every other
  // algorithm are refused), the signature must match, exp must be present and the
  // clock before it, nbf (when present) not after the clock. Then jti must be
  // non-empty, uid above 0 and iat present, or "bad session token". The caller treats
  // every error alike: not signed in.
  Result<SessionToken> Parse(std::string_view token) const;

 private:
  std::string secret_;
  const core::Clock* clock_;
};

// Tokens over the server secret with the system clock.
Tokens NewTokens(std::string_view secret);

// The error of a verified token that lacks the claims of a session.
const Err& ErrBadSessionToken();

// --- Sign-in throttle ----------------------------------------------------------------

// Counts failures per key and locks a key for LockFor once it reaches MaxFailures.
// Keys are opaque texts chosen by the caller (per address, per account; one account's
// keys share a prefix). Records live in memory only. Thread-safe; the clock must
// outlive the throttle.
class Throttle {
 public:
  static constexpr core::Duration kDefaultLockFor = std::chrono::minutes(15);

  Throttle(int maxFailures, core::Duration lockFor, const core::Clock& clock);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Records a failure; the length of the lock it starts, or zero. A failure while the
  // key is locked starts the full lock again; after a lock has run out counting starts
  // afresh. Failures do not age otherwise.
  core::Duration Fail(std::string_view key);
  // The time left on the key's lock, or zero.
  core::Duration Locked(std::string_view key) const;
  // Forgets the key.
  void Succeed(std::string_view key);
  // Forgets every key that begins with prefix (the empty prefix forgets all).
  void Forget(std::string_view prefix);

  int MaxFailures() const { return maxFailures_; }
  core::Duration LockFor() const { return lockFor_; }
  size_t Size() const;

 private:
  struct attempts {
    int failures = 0;
    core::WallTime lockedUntil{};  // zero when not locked
    core::WallTime last{};
  };
  void pruneLocked(core::WallTime now);

  const int maxFailures_;
  const core::Duration lockFor_;
  mutable std::mutex mu_;
  const core::Clock* clock_;
  std::map<std::string, attempts, std::less<>> keys_;
};

// The given maximum, a 15-minute lock and the system clock.
Throttle NewThrottle(int maxFailures);
// The per-account throttle: 5 failures, 15-minute lock.
Throttle NewAccountThrottle();

}  // namespace kel::auth
