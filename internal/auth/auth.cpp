/*
 * Checks and creates the credentials of a sign-in: password hashes, signed session tokens and
 * counters of failed attempts. New passwords are hashed with argon2id, while stored bcrypt hashes
 * are still accepted and reported by NeedsRehash. Argon2 work passes through a DerivationLimit,
 * which makes callers wait for a free place. Tokens::Issue signs a small JSON payload with
 * HMAC-SHA256, and Tokens::Parse checks the signature before it reads a claim. Throttle is
 * separate from both: the caller asks Locked, then reports the outcome with Fail or Succeed, and a
 * mutex guards its map of keys.
 */
#include "internal/auth/auth.hpp"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "internal/auth/encoding.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/random.hpp"

namespace kel::auth {
namespace {

using detail::B64;

// ASCII only and independent of the locale; bytes of a multi-byte character fail here, and a
// negative char is no problem as it would be for std::isalnum.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Compares the full length whatever differs, so the time taken does not tell where the first
// difference lies. Only a difference in length returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Equal under simple Unicode case folding, code point by code point; invalid bytes
// read as U+FFFD on both sides.
bool equalFold(std::string_view a, std::string_view b) {
  // The two positions move separately because equal letters may differ in length: the Kelvin sign
  // U+212A takes three bytes and folds to the one-byte k.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    core::Rune ra = core::DecodeRune(a, i);
    core::Rune rb = core::DecodeRune(b, j);
    if (ra.r != rb.r && u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
                            u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += static_cast<size_t>(ra.len);
    j += static_cast<size_t>(rb.len);
  }
  // Both strings must be used up, otherwise a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

size_t countRunes(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n)
    pos += static_cast<size_t>(core::DecodeRune(s, pos).len);
  return n;
}

// --- argon2id ----------------------------------------------------------------------

constexpr uint32_t kArgonVersion = 19;
// These three costs apply to new hashes only. A stored hash is checked with the values written in
// it, so changing them here does not invalidate existing ones.
constexpr uint32_t kArgonMemory = 65536;  // KiB
constexpr uint32_t kArgonPasses = 3;
constexpr uint32_t kArgonLanes = 2;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Limits on stored hashes, so a foreign hash cannot ask for unbounded work.
constexpr uint32_t kMaxStoredMemory = 1048576;  // KiB
constexpr uint32_t kMaxStoredPasses = 16;
// Lanes are computed on at most this many threads; the result does not depend on it.
constexpr uint32_t kMaxThreads = 4;

constexpr std::string_view kDummyPassword = "no account signs in with this: 7f3c-unknown-user";

struct ArgonParams {
  uint32_t memory = 0, passes = 0, lanes = 0;
};

// Holds one place of the limit for the length of a scope, so it is given back on each way out.
// Copying is deleted because a copy would release the same place twice.
class Place {
 public:
  explicit Place(DerivationLimit& l) : l_(l) { l_.Acquire(); }
  ~Place() { l_.Release(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  DerivationLimit& l_;
};

// Derives a key of out.size() bytes; ARGON2_OK or the reason argon2 refused or failed.
int deriveArgon2id(DerivationLimit& limit, std::string_view password, std::string_view salt,
                   ArgonParams p, std::string& out) {
  // The context stores lengths as 32-bit numbers; a longer input would be cut silently by the
  // casts below, so it is refused first and without taking a place.
  if (password.size() > std::numeric_limits<uint32_t>::max()) return ARGON2_PWD_TOO_LONG;
  if (salt.size() > std::numeric_limits<uint32_t>::max()) return ARGON2_SALT_TOO_LONG;
  if (out.size() > std::numeric_limits<uint32_t>::max()) return ARGON2_OUTPUT_TOO_LONG;
  // Below 8 blocks per lane the derivation raises the memory itself (as other
  // implementations do), so such stored hashes still check.
  uint32_t memory = std::max(p.memory, 8 * p.lanes);
  argon2_context c{};
  c.out = reinterpret_cast<uint8_t*>(out.data());
  c.outlen = static_cast<uint32_t>(out.size());
  // argon2_context wants non-const pointers. The default flags do not ask for the password to be
  // cleared, so the caller's bytes are left as they are.
  c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = p.passes;
  c.m_cost = memory;
  c.lanes = p.lanes;
  c.threads = std::min(p.lanes, kMaxThreads);
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;
  // Taken only now, so that a place is occupied just for the derivation itself. This call can
  // block until another derivation ends.
  Place place(limit);
  return argon2_ctx(&c, Argon2_id);
}

// A decimal number of type T making up all of s.
template <class T>
bool parseUint(std::string_view s, T& out) {
  // For an unsigned type from_chars takes no sign or leading space and reports a value out of
  // range, so "-1", " 1" and "3x" all fail.
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "m=%d,t=%d,p=%d" with memory and passes as 32-bit and lanes as 8-bit unsigned.
bool parseParams(std::string_view s, ArgonParams& p) {
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    // For "m=65536,t=3,p=2" the first two rounds cut at a comma and the third takes the rest,
    // "p=2". A fourth field would stay in that rest and fail as a number.
    size_t comma = i < 2 ? s.find(',') : s.size();
    if (comma == std::string_view::npos) return false;
    parts[i] = s.substr(0, comma);
    s.remove_prefix(std::min(s.size(), comma + 1));
  }
  // Read as 8 bits so that a lane count above 255 is refused by parseUint instead of being
  // wrapped.
  uint8_t lanes = 0;
  if (!parts[0].starts_with("m=") || !parseUint(parts[0].substr(2), p.memory)) return false;
  if (!parts[1].starts_with("t=") || !parseUint(parts[1].substr(2), p.passes)) return false;
  if (!parts[2].starts_with("p=") || !parseUint(parts[2].substr(2), lanes)) return false;
  p.lanes = lanes;
  return true;
}

// Gives one piece more than there are separators, empty pieces included: "a..b" cut at '.' gives
// "a", "" and "b". The pieces are views into s and live only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool checkBcrypt(std::string_view hash, std::string_view password) {
  // crypt_r reads C strings: a NUL would cut the password short and match a hash of
  // its first part, so such a password never matches.
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) {
    return false;
  }
  // Costs below 4 are refused by libcrypt; above 31 cannot be written in two digits.
  auto data = std::make_unique<crypt_data>();
  // crypt_r needs terminated strings, which a string_view does not promise, hence the copies; the
  // password copy is wiped below.
  std::string pw(password), h(hash);
  const char* got = crypt_r(pw.c_str(), h.c_str(), data.get());
  // On failure libcrypt may return a string starting with '*' instead of null, so the '$' is
  // required. The stored hash served as the setting, and a right password reproduces it in full.
  bool ok = got != nullptr && got[0] == '$' && constantTimeEqual(got, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  return ok;
}

}  // namespace

// --- Names, slots and roles ----------------------------------------------------------

bool ValidUsername(std::string_view name) {
  // Lengths are in bytes, which here equals characters because only ASCII passes the test below.
  if (name.size() < 3 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool ValidSlot(std::string_view slot) {
  // Slots are limited to lower-case letters and digits, so one can be appended to a cookie name
  // without escaping.
  if (slot.size() < 4 || slot.size() > 16) return false;
  return std::all_of(slot.begin(), slot.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// An empty slot gives the plain name; the slot "ab12" adds "_ab12" to it. The slot is not checked
// here, so callers pass one that ValidSlot accepts.
std::string CookieFor(std::string_view slot) {
  std::string name = "tolvane_session";
  if (!slot.empty()) {
    name += '_';
    name += slot;
  }
  return name;
}

bool ValidRole(std::string_view role) {
  return role == kRoleAdmin || role == kRoleSupervisor || role == kRoleUser || role == kRoleViewer;
}

// A viewer and an unknown role both rank 0, so the rank cannot tell them apart; ValidRole can.
int RoleRank(std::string_view role) {
  if (role == kRoleUser) return 1;
  if (role == kRoleSupervisor) return 2;
  if (role == kRoleAdmin) return 3;
  return 0;
}

// --- Passwords -----------------------------------------------------------------------

std::string ValidatePassword(std::string_view password, std::string_view username) {
  constexpr size_t kMinChars = 10;
  constexpr size_t kMaxBytes = 256;
  // The minimum counts code points and the maximum counts bytes: ten two-byte letters pass both
  // tests with 20 bytes.
  if (countRunes(password) < kMinChars) return fmt::format("At least {} characters", kMinChars);
  if (password.size() > kMaxBytes) return fmt::format("At most {} characters", kMaxBytes);
  // Surrounding spaces and letter case do not make a username acceptable as a password: "
  // Anna12345 " is refused for the user anna12345. With no username given this test is skipped.
  if (!username.empty() && equalFold(detail::TrimSpace(password), username)) {
    return "The password must not be the username";
  }
  return {};
}

// Looks at the scheme only: an argon2id hash with other costs than the current ones is not
// reported.
bool NeedsRehash(std::string_view hash) { return !hash.starts_with("$argon2id$"); }

std::string RandomPassword(int n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
  static_assert(kAlphabet.size() == 54);
  // Bytes from 216 (4 * 54) up are drawn again, so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  unsigned char buf[64];
  while (out.size() < static_cast<size_t>(n)) {
    core::RandomBytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      // 216 would map to the first letter again, as 0, 54, 108 and 162 do, and give the first 40
      // characters a fifth chance.
      if (b >= kLimit) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

std::string NewSessionID() { return core::RandomHex(24); }

void DerivationLimit::Acquire() {
  std::unique_lock lock(mu_);
  // The condition is tested again after each wake-up, since another caller may have taken the
  // place first. With no places configured the wait would never end.
  cv_.wait(lock, [&] { return inUse_ < places_; });
  ++inUse_;
  peak_ = std::max(peak_, inUse_);
}

void DerivationLimit::Release() {
  {
    std::lock_guard lock(mu_);
    --inUse_;
  }
  // One freed place can admit one waiter, so waking one is enough. The lock is already dropped, so
  // the woken thread need not wait for it.
  cv_.notify_one();
}

int DerivationLimit::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

// The highest number of places in use at once since the object was made; it does not fall on
// Release.
int DerivationLimit::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

// A fresh random salt makes two hashes of the same password differ. Costs and salt are written
// into the result, so checkArgon2 needs nothing but that string.
Result<std::string> PasswordHasher::HashPassword(std::string_view password) {
  std::string salt(kSaltBytes, '\0');
  core::RandomBytes(salt.data(), salt.size());
  std::string key(kKeyBytes, '\0');
  int rc = deriveArgon2id(limit_, password, salt, {kArgonMemory, kArgonPasses, kArgonLanes}, key);
  if (rc != ARGON2_OK) return Err::Newf("hash password: argon2id: {}", argon2_error_message(rc));
  std::string out = fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgonVersion, kArgonMemory,
                                kArgonPasses, kArgonLanes, detail::Base64Encode(salt, B64::Std),
                                detail::Base64Encode(key, B64::Std));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

bool PasswordHasher::checkArgon2(std::string_view hash, std::string_view password) {
  std::vector<std::string_view> parts = split(hash, '$');
  // The leading '$' yields an empty first piece, so a well-formed hash has six: "", the scheme,
  // version, costs, salt and key.
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  uint32_t version = 0;
  if (!parts[2].starts_with("v=") || !parseUint(parts[2].substr(2), version) ||
      version != kArgonVersion) {
    return false;
  }
  ArgonParams p;
  if (!parseParams(parts[3], p)) return false;
  std::optional<std::string> salt = detail::Base64Decode(parts[4], B64::Std);
  std::optional<std::string> want = detail::Base64Decode(parts[5], B64::Std);
  if (!salt || !want || want->empty()) return false;
  // Zero passes or lanes cannot be derived; the server never writes them.
  if (p.memory > kMaxStoredMemory || p.passes > kMaxStoredPasses || p.passes == 0 || p.lanes == 0) {
    return false;
  }
  // The key length is itself an input of argon2, so the derivation must use the stored key's
  // length; a longer key is not an extension of a shorter one.
  std::string got(want->size(), '\0');
  bool ok =
      deriveArgon2id(limit_, password, *salt, p, got) == ARGON2_OK && constantTimeEqual(got, *want);
  OPENSSL_cleanse(got.data(), got.size());
  return ok;
}

bool PasswordHasher::CheckPassword(std::string_view hash, std::string_view password) {
  // The "$2" prefix marks the bcrypt family. That path does not take a place of the derivation
  // limit; other text goes to checkArgon2, which refuses what it cannot read.
  if (hash.size() >= 2 && hash.starts_with("$2")) return checkBcrypt(hash, password);
  return checkArgon2(hash, password);
}

// An empty hash stands for an account that does not exist. A derivation is still made and its
// result dropped, so the answer is not noticeably quicker than for a wrong password. The result is
// false in that case, even if the password happened to match.
bool PasswordHasher::CheckPasswordOrDummy(std::string_view hash, std::string_view password) {
  if (!hash.empty()) return CheckPassword(hash, password);
  // The hash is made at the first need and shared afterwards; call_once makes concurrent first
  // callers wait for it. That first call therefore costs two derivations.
  std::call_once(dummyOnce_, [&] {
    Result<std::string> h = HashPassword(kDummyPassword);
    if (h) dummyHash_ = std::move(*h);
  });
  (void)CheckPassword(dummyHash_, password);
  return false;
}

// --- Session tokens ------------------------------------------------------------------

namespace {

// Bounds the whole token before it is split or decoded, and also the JSON of header and payload.
constexpr size_t kMaxTokenBytes = 8192;
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// NumericDate seconds that a time point can hold (about year 2255 either way).
constexpr double kMaxDateSeconds = 9e9;

// The errors here are built once, at first use, and handed out by reference afterwards.
const Err& errMalformed() {
  static const Err e = Err::New("token is malformed");
  return e;
}
const Err& errMethod() {
  static const Err e = Err::New("token signing method is not HS256");
  return e;
}
const Err& errSignature() {
  static const Err e = Err::New("token signature is invalid");
  return e;
}
const Err& errNoExpiry() {
  static const Err e = Err::New("token is missing required claim: exp");
  return e;
}
const Err& errExpired() {
  static const Err e = Err::New("token is expired");
  return e;
}
const Err& errNotYet() {
  static const Err e = Err::New("token is not valid yet");
  return e;
}
const Err& errNoKey() {
  static const Err e = Err::New("session token key is empty");
  return e;
}

// HMAC-SHA256 of data; empty on failure.
std::string hs256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Rounds down, also before 1970: half a second before the epoch gives -1, where a plain cast would
// give 0.
int64_t unixSeconds(core::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// A NumericDate: whole or fractional seconds since 1970 (RFC 7519 2).
bool readDate(const boost::json::value& v, std::optional<core::WallTime>& out) {
  double secs = 0;
  // A null date counts as absent: out stays empty and the caller decides whether the claim was
  // required.
  if (v.is_null()) return true;
  if (v.is_int64()) {
    secs = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    secs = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    secs = std::trunc(v.get_double());
  } else {
    return false;
  }
  // The range is tested before the cast, because converting a double that does not fit an integer
  // is undefined.
  if (!std::isfinite(secs) || std::fabs(secs) > kMaxDateSeconds) return false;
  out = core::WallTime(std::chrono::seconds(static_cast<int64_t>(secs)));
  return true;
}

bool isStringOrNull(const boost::json::value& v) { return v.is_string() || v.is_null(); }

}  // namespace

const Err& ErrBadSessionToken() {
  static const Err e = Err::New("bad session token");
  return e;
}

// The clock is kept by pointer and must outlive the object.
Tokens::Tokens(std::string_view secret, const core::Clock& clock)
    : secret_(secret), clock_(&clock) {}

Tokens NewTokens(std::string_view secret) { return Tokens(secret, core::RealClock()); }

Result<std::string> Tokens::Issue(std::string_view sessionID, int64_t userID,
                                  core::WallTime expiry) const {
  if (secret_.empty()) return errNoKey();
  std::string payload;
  core::JsonWriter w(payload);
  w.BeginObject();
  w.Field("uid", userID);
  w.Field("exp", unixSeconds(expiry));
  w.Field("iat", unixSeconds(clock_->Now()));
  // Without a session ID the token is still signed, but Parse will answer it with
  // ErrBadSessionToken, since it requires one.
  if (!sessionID.empty()) w.Field("jti", sessionID);
  w.EndObject();
  std::string token = detail::Base64Encode(kHeader, B64::URL);
  token += '.';
  token += detail::Base64Encode(payload, B64::URL);
  // The signature covers the encoded text "header.payload" with its dot, so it is computed before
  // the second dot is added.
  std::string mac = hs256(secret_, token);
  if (mac.empty()) return Err::New("sign session token: HMAC-SHA256 failed");
  token += '.';
  token += detail::Base64Encode(mac, B64::URL);
  return token;
}

Result<SessionToken> Tokens::Parse(std::string_view token) const {
  if (token.size() > kMaxTokenBytes) return errMalformed();
  std::vector<std::string_view> parts = split(token, '.');
  if (parts.size() != 3) return errMalformed();

  core::ParseLimits limits;
  limits.maxDepth = 8;
  limits.maxBytes = kMaxTokenBytes;
  std::optional<std::string> header = detail::Base64Decode(parts[0], B64::URL);
  if (!header) return errMalformed();
  Result<boost::json::value> h = core::ParseJSON(*header, limits);
  if (!h || !h->is_object()) return errMalformed();
  const boost::json::value* alg = h->as_object().if_contains("alg");
  // The algorithm is fixed: the header may only confirm it, and other names are refused before the
  // key is used.
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "HS256") return errMethod();

  if (secret_.empty()) return errNoKey();
  std::optional<std::string> sig = detail::Base64Decode(parts[2], B64::URL);
  if (!sig) return errMalformed();
  // Signs the characters as received, not a re-encoded form, since the same JSON can be written in
  // several ways. The length is both parts plus the dot between them.
  std::string want = hs256(secret_, token.substr(0, parts[0].size() + 1 + parts[1].size()));
  if (want.empty() || !constantTimeEqual(*sig, want)) return errSignature();

  // Only a signed payload is read.
  std::optional<std::string> payload = detail::Base64Decode(parts[1], B64::URL);
  if (!payload) return errMalformed();
  Result<boost::json::value> c = core::ParseJSON(*payload, limits);
  if (!c || !c->is_object()) return errMalformed();
  const boost::json::object& claims = c->as_object();

  SessionToken out;
  std::optional<core::WallTime> exp, nbf, iat;
  // Known claims must have the right type even where the value is not used, as with iss, sub and
  // aud. Unknown claims are ignored.
  for (const auto& [key, v] : claims) {
    if (key == "uid") {
      if (v.is_int64()) {
        out.UserID = v.get_int64();
      } else if (v.is_uint64()) {
        return errMalformed();  // above the 64-bit signed range
      } else if (!v.is_null()) {
        return errMalformed();
      }
    } else if (key == "exp" || key == "nbf" || key == "iat") {
      auto& slot = key == "exp" ? exp : key == "nbf" ? nbf : iat;
      if (!readDate(v, slot)) return errMalformed();
    } else if (key == "jti") {
      if (!isStringOrNull(v)) return errMalformed();
      if (v.is_string()) out.SessionID = std::string(v.get_string());
    } else if (key == "iss" || key == "sub") {
      if (!isStringOrNull(v)) return errMalformed();
    } else if (key == "aud") {
      if (v.is_array()) {
        for (const auto& a : v.get_array()) {
          if (!a.is_string()) return errMalformed();
        }
      } else if (!isStringOrNull(v)) {
        return errMalformed();
      }
    }
  }

  core::WallTime now = clock_->Now();
  if (!exp) return errNoExpiry();
  // The expiry is exclusive and nbf inclusive: a token is already expired at the exact second of
  // exp, and already valid at the exact second of nbf.
  if (!(now < *exp)) return errExpired();
  if (nbf && now < *nbf) return errNotYet();

  // A correctly signed, current token can still lack what a session needs. It gets an error of its
  // own, apart from the ones for form, signature and dates.
  if (out.SessionID.empty() || out.UserID <= 0 || !iat) return ErrBadSessionToken();
  out.Expiry = *exp;
  out.IssuedAt = *iat;
  return out;
}

// --- Sign-in throttle ----------------------------------------------------------------

namespace {
constexpr core::Duration kPruneAge = std::chrono::hours(1);
constexpr size_t kPruneAt = 1000;
}  // namespace

Throttle::Throttle(int maxFailures, core::Duration lockFor, const core::Clock& clock)
    : maxFailures_(maxFailures), lockFor_(lockFor), clock_(&clock) {}

Throttle NewThrottle(int maxFailures) {
  return Throttle(maxFailures, Throttle::kDefaultLockFor, core::RealClock());
}

Throttle NewAccountThrottle() { return NewThrottle(5); }

void Throttle::pruneLocked(core::WallTime now) {
  // Below 1000 keys nothing is scanned, so old entries may stay in small maps. From there on each
  // failure walks the whole map.
  if (keys_.size() < kPruneAt) return;
  std::erase_if(keys_, [&](const auto& kv) {
    const attempts& a = kv.second;
    // A key goes only if its last failure is over an hour old and no lock is running; otherwise
    // pruning would end a long lock early.
    return now - a.last > kPruneAge && a.lockedUntil < now;
  });
}

// Returns the lock time that this failure causes, or zero. With a limit of 5, the first four
// failures return zero and the fifth locks. A further failure during the lock starts the full time
// again from now.
core::Duration Throttle::Fail(std::string_view key) {
  std::lock_guard lock(mu_);
  core::WallTime now = clock_->Now();
  pruneLocked(now);
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.emplace(std::string(key), attempts{}).first;
  attempts& a = it->second;
  // A lock that has run out clears the count, so the next failure is number 1. Without this the
  // old count would lock the key again at once.
  if (a.lockedUntil != core::WallTime{} && !(now < a.lockedUntil)) {
    a.failures = 0;
    a.lockedUntil = {};
  }
  ++a.failures;
  a.last = now;
  if (a.failures < maxFailures_) return core::Duration::zero();
  a.lockedUntil = now + lockFor_;
  return lockFor_;
}

core::Duration Throttle::Locked(std::string_view key) const {
  std::lock_guard lock(mu_);
  core::WallTime now = clock_->Now();
  auto it = keys_.find(key);
  // At the exact end of the lock the key is free, which agrees with the test in Fail. Asking does
  // not create an entry for an unknown key.
  if (it == keys_.end() || !(it->second.lockedUntil > now)) return core::Duration::zero();
  return it->second.lockedUntil - now;
}

// Drops the entry, including a running lock; a later failure starts again at 1.
void Throttle::Succeed(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it != keys_.end()) keys_.erase(it);
}

void Throttle::Forget(std::string_view prefix) {
  std::lock_guard lock(mu_);
  // The keys are ordered, so those with the prefix stand together, starting at the lower bound. An
  // empty prefix removes all keys.
  auto it = keys_.lower_bound(prefix);
  while (it != keys_.end() && std::string_view(it->first).starts_with(prefix)) {
    it = keys_.erase(it);
  }
}

size_t Throttle::Size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace kel::auth
