/*
 * Exercises names, passwords, session tokens and the sign-in throttle through their public
 * functions, comparing results with exact texts, known hashes and hand-built tokens. The password
 * tests each build their own hasher, because its limit keeps a high-water mark (Peak) that shows
 * whether a derivation ran and how many ran at once. The token and throttle tests that depend on
 * time move a ManualClock by hand, so expiry and lock ends are hit to the millisecond without
 * waiting. Tokens that Issue would not produce come from the helper sign, which puts a valid MAC
 * on a chosen header and payload, so that a refusal can be pinned to one cause.
 */
#include "internal/auth/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "internal/auth/encoding.hpp"

namespace kel::auth {
namespace {

using namespace std::chrono_literals;
using detail::B64;

// The lengths sit on both sides of each limit: user names of 2, 32 and 33 characters, slots of 3,
// 16 and 17. The name ending in a newline is there because in some regex dialects '$' also matches
// just before a final newline. The name with "ø" has an acceptable length, so it can fail only for
// its non-ASCII letter.
TEST(Names, SlotsRolesAndCookies) {
  struct NameCase {
    std::string_view name;
    bool ok;
  } names[] = {
      {"bob", true},
      {"line.op-2_A", true},
      {"ab", false},
      {"a234567890123456789012345678901b", true},
      {"a2345678901234567890123456789012c", false},
      {"bo b", false},
      {"bøb", false},
      {"bob\n", false},
      {"bob$", false},
  };
  for (const auto& c : names) EXPECT_EQ(ValidUsername(c.name), c.ok) << c.name;

  struct SlotCase {
    std::string_view slot;
    bool ok;
  } slots[] = {{"tab2", true},
               {"abc", false},
               {"a234567890123456", true},
               {"a2345678901234567", false},
               {"Tab2", false},
               {"tab-2", false},
               {"", false}};
  for (const auto& c : slots) EXPECT_EQ(ValidSlot(c.slot), c.ok) << c.slot;

  EXPECT_EQ(CookieFor(""), "tolvane_session");
  EXPECT_EQ(CookieFor("tab2"), "tolvane_session_tab2");

  // A viewer and an unknown role both rank 0, so the rank alone cannot tell a valid viewer from a
  // bad role; ValidRole has to answer that. Role names are case-sensitive: "Admin" is neither
  // valid nor ranked.
  struct RoleCase {
    std::string_view role;
    bool valid;
    int rank;
  } roles[] = {{"admin", true, 3},  {"supervisor", true, 2}, {"user", true, 1}, {"viewer", true, 0},
               {"Admin", false, 0}, {"", false, 0},          {"root", false, 0}};
  for (const auto& c : roles) {
    EXPECT_EQ(ValidRole(c.role), c.valid) << c.role;
    EXPECT_EQ(RoleRank(c.role), c.rank) << c.role;
  }
}

// The two length limits count differently. The minimum counts code points: three euro signs fail
// although they take 9 bytes, and ten pass. The maximum counts bytes: 90 euro signs are well under
// 256 code points but fail with 270 bytes. The user-name rule trims white space, including the
// no-break space, and folds case on both sides before comparing, so " OperatorOne " equals
// "operatorone". It needs equality, not containment: "operatorone1" passes.
TEST(Passwords, RulesInOrderWithTheirMessages) {
  std::string threeByte;  // ten 3-byte characters: 10 code points, 30 bytes
  for (int i = 0; i < 10; ++i) threeByte += "\u20ac";
  std::string tooLong;  // 90 code points, 270 bytes
  for (int i = 0; i < 90; ++i) tooLong += "\u20ac";
  struct Case {
    std::string password, username, want;
  } cases[] = {
      {"123456789", "", "At least 10 characters"},
      {"\u20ac\u20ac\u20ac", "", "At least 10 characters"},  // 9 bytes, 3 characters
      {"1234567890", "", ""},
      {threeByte, "", ""},
      {tooLong, "", "At most 256 characters"},
      {std::string(256, 'x'), "", ""},
      {std::string(257, 'x'), "", "At most 256 characters"},
      {" OperatorOne ", "operatorone", "The password must not be the username"},
      {" OperatorOne ", "", ""},
      {"\u00a0Operatorone\t", "OPERATORONE", "The password must not be the username"},
      // Unicode case folding: the Kelvin sign folds to k, final sigma to sigma.
      {"\u212aelvanor123", "kelvanor123", "The password must not be the username"},
      {"\u039f\u03a3\u039f\u03a3\u039f\u03a3\u039f\u03a3\u039f\u03c2",
       "\u03bf\u03c3\u03bf\u03c3\u03bf\u03c3\u03bf\u03c3\u03bf\u03c3",
       "The password must not be the username"},
      {"operatorone1", "operatorone", ""},
      // Too short wins over the user-name rule.
      {"bob", "bob", "At least 10 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidatePassword(c.password, c.username), c.want) << c.password;
  }
}

// Accepts the standard alphabet without '=', so a padded value fails. The empty text passes, which
// is why the caller checks the length first. The cast matters because isalnum is undefined for
// negative char values.
bool isB64Std(std::string_view s) {
  for (char c : s) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return true;
}

TEST(Passwords, HashFormatFreshSaltAndCheck) {
  PasswordHasher h;
  auto a = h.HashPassword("correct horse battery");
  auto b = h.HashPassword("correct horse battery");
  ASSERT_TRUE(a) << a.err().Text();
  ASSERT_TRUE(b) << b.err().Text();
  // The same password gives two different hashes because each call draws a new salt; equal results
  // would mean that the salt is being reused.
  EXPECT_NE(*a, *b);
  for (const std::string& hash : {*a, *b}) {
    const std::string_view prefix = "$argon2id$v=19$m=65536,t=3,p=2$";
    ASSERT_TRUE(hash.starts_with(prefix)) << hash;
    std::string_view rest = std::string_view(hash).substr(prefix.size());
    // Unpadded Base64 holds 6 bits per character: the 16-byte salt is 128 bits and needs 22
    // characters, the 32-byte key is 256 bits and needs 43, with one '$' between them. The ASSERT
    // stops the test on a shorter text, before the index and the substr calls below go out of
    // range.
    ASSERT_EQ(rest.size(), 22u + 1 + 43) << hash;
    EXPECT_EQ(rest[22], '$');
    EXPECT_TRUE(isB64Std(rest.substr(0, 22)) && isB64Std(rest.substr(23))) << hash;
    EXPECT_TRUE(h.CheckPassword(hash, "correct horse battery"));
    EXPECT_FALSE(h.CheckPassword(hash, "correct horse batterY"));
    EXPECT_FALSE(h.CheckPassword(hash, ""));
    EXPECT_FALSE(NeedsRehash(hash));
  }
  EXPECT_EQ(h.Limit().InUse(), 0);
}

// Checking must take the cost parameters from the stored hash and not from the values used for new
// hashes: these argon2id entries use t=2 with p=1 or p=2, and one has m=256. NeedsRehash looks at
// the algorithm and not at the cost, so even the m=256 hash reports false, while the bcrypt
// entries report true.
TEST(Passwords, HashesFromOtherSystemsCheck) {
  PasswordHasher h;
  struct Case {
    const char* hash;
    std::string password;
    bool needsRehash;
  } cases[] = {
      // The reference argon2 implementation's published vectors.
      {"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
       "password", false},
      {"$argon2id$v=19$m=256,t=2,p=2$c29tZXNhbHQ$bQk8UB/VmZZF4Oo79iDXuL5/0ttZwg2f/5U52iv1cDc",
       "password", false},
      // Openwall's crypt_blowfish test vectors.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U", true},
      // Written by Apache's htpasswd -B.
      {"$2y$10$eZ50yuLKIao7s89xW7mavepj8uUgmMjxxI6eADP9XG3QuwCu7RSDy", "plant floor 7", true},
      {"$2y$04$6gEIZb3aYBKmdcVNzvB7oOsFaB.f/16HCRx7CtqkjDKAH.RcS20tq", "W\u00e4rme-Z\u00e4hler",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(h.CheckPassword(c.hash, c.password)) << c.hash;
    // One character too many at the end and one byte missing at the front: a check that compared
    // just a prefix or a suffix would let one of the two through.
    EXPECT_FALSE(h.CheckPassword(c.hash, c.password + "x")) << c.hash;
    EXPECT_FALSE(h.CheckPassword(c.hash, c.password.substr(1))) << c.hash;
    EXPECT_EQ(NeedsRehash(c.hash), c.needsRehash) << c.hash;
  }
  // A NUL would end the C string that bcrypt reads; it must not match the shorter text.
  EXPECT_FALSE(h.CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                               std::string("U*U\0zz", 6)));
}

// Most of the argon2id entries are the accepted hash `good` with one part changed, so the change
// itself must cause the refusal. They cover the order and number of parameters, padding, a missing
// or surplus field, zero and negative values, and costs that are too high. For example,
// m=4294967296 is 2^32, which would wrap to 0 in a 32-bit integer, and m=2097152 would ask for 2
// GiB, as argon2 counts memory in KiB.
TEST(Passwords, MalformedOrForeignHashesGiveFalseWithoutDeriving) {
  const std::string salt = "c29tZXNhbHQ";
  const std::string key = "nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";
  const std::string good = "$argon2id$v=19$m=256,t=2,p=1$" + salt + "$" + key;
  const std::string cases[] = {
      "",
      "$",
      "$2",
      "password",
      "$argon2id$v=19$m=256,t=17,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=2097152,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=16$m=256,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=256,t=0,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=256,t=2,p=0$" + salt + "$" + key,
      "$argon2id$v=19$m=256,t=2,p=256$" + salt + "$" + key,
      "$argon2id$v=19$m=4294967296,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=256,t=2$" + salt + "$" + key,
      "$argon2id$v=19$t=2,m=256,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=256,t=2,p=1,x=1$" + salt + "$" + key,
      "$argon2id$v=19$m=-1,t=2,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=256,t=2,p=1$" + salt + "$",
      "$argon2id$v=19$m=256,t=2,p=1$" + salt + "=$" + key,
      "$argon2id$v=19$m=256,t=2,p=1$" + salt + "$" + key + "==",
      "$argon2id$v=19$m=256,t=2,p=1$" + salt + "$" + key + "$",
      "$argon2id$v=19$m=256,t=2,p=1$" + salt,
      "$argon2i$v=19$m=256,t=2,p=1$" + salt + "$" + key,
      "argon2id$v=19$m=256,t=2,p=1$" + salt + "$" + key + "$x",
      "$argon2id$v=19x$m=256,t=2,p=1$" + salt + "$" + key,
      // sha512-crypt of the very password: a hash this server does not take.
      "$6$plantsalt$3TBB3jzsnh4oQEqu3PUoS/2/CkXt7Xba5V/"
      "pHyQ23ODoVtgwnUSZiUK8okp347frzCIjtJfjDnKzMHZ7wQH34/",
  };
  PasswordHasher h;
  for (const std::string& hash : cases) {
    EXPECT_FALSE(h.CheckPassword(hash, "password")) << hash;
    EXPECT_FALSE(h.CheckPassword(hash, "correct horse battery")) << hash;
  }
  // Peak does not fall when a place is given back, so 0 here proves that none of the hashes above
  // reached a derivation. InUse would read 0 in either case.
  EXPECT_EQ(h.Limit().Peak(), 0) << "a refused hash must not cost a derivation";
  // The control for the table above: the unchanged hash verifies and moves Peak to 1, so the zero
  // before it was a real measurement.
  EXPECT_TRUE(h.CheckPassword(good, "password"));
  EXPECT_EQ(h.Limit().Peak(), 1);
}

// Runs six failing derivations against four places. If a failure kept its place, the fifth call
// would wait for ever in Acquire, since that has no time-out; such an error shows up as a hanging
// test and not as a failed expectation.
TEST(Passwords, FailedDerivationGivesItsPlaceBack) {
  PasswordHasher h;
  // A 4-byte salt parses but argon2 refuses it; every place must come back.
  for (int i = 0; i < PasswordHasher::kMaxDerivations + 2; ++i) {
    EXPECT_FALSE(
        h.CheckPassword("$argon2id$v=19$m=256,t=2,p=1$YWJjZA$" + std::string(43, 'A'), "password"));
  }
  EXPECT_EQ(h.Limit().InUse(), 0);
  // The same hasher must still derive after the failures, which a fresh one would not prove.
  EXPECT_TRUE(h.CheckPassword(
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "password"));
}

// Ten threads compete for four places, and callers that have to wait must still get the right
// answer, hence ok == 10. Peak is checked as a range because the scheduler decides how many checks
// overlap; a slow machine may never reach four.
TEST(Passwords, AtMostFourDerivationsAtOnce) {
  PasswordHasher h;
  const std::string hash =
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (h.CheckPassword(hash, "password")) ++ok;
    });
  }
  // The threads capture the hasher, the hash and the counter by reference, so they must be joined
  // before these go out of scope, and before the counters are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_LE(h.Limit().Peak(), 4);
  EXPECT_GE(h.Limit().Peak(), 1);
  EXPECT_EQ(h.Limit().InUse(), 0);
}

// Tests the limit by itself, without the cost of argon2: four places are taken on this thread, so
// the fifth Acquire has to block until the single Release.
TEST(Passwords, DerivationLimitMakesTheFifthCallerWait) {
  DerivationLimit limit(4);
  for (int i = 0; i < 4; ++i) limit.Acquire();
  std::atomic<bool> got{false};
  std::thread fifth([&] {
    limit.Acquire();
    got = true;
  });
  std::this_thread::sleep_for(50ms);  // only to give a wrong limit the chance to let it in
  // EXPECT and not ASSERT: an early return here would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_FALSE(got.load());
  limit.Release();
  // Returns once the waiting thread has its place, so a lost wake-up would hang here. Afterwards
  // the count is 4 - 1 + 1 = 4, and Peak is still 4 because the fifth holder replaced one and did
  // not come on top.
  fifth.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(limit.InUse(), 4);
  EXPECT_EQ(limit.Peak(), 4);
}

TEST(Passwords, UnknownUserCostsOneDerivationAndFails) {
  PasswordHasher h;
  EXPECT_FALSE(h.CheckPasswordOrDummy("", "password"));
  // Making the dummy hash and checking against it are both derivations, so a Peak of 1 also shows
  // that they run one after the other. Holding a place while asking for a second one could
  // deadlock under load.
  EXPECT_EQ(h.Limit().Peak(), 1) << "the dummy check must derive";
  // The empty hash gives false whatever the password is, also for an empty one.
  EXPECT_FALSE(h.CheckPasswordOrDummy("", ""));
  const char* known =
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";
  EXPECT_TRUE(h.CheckPasswordOrDummy(known, "password"));
  EXPECT_FALSE(h.CheckPasswordOrDummy(known, "passwort"));
}

TEST(Passwords, RandomPasswordsAndSessionIDs) {
  // 23 lower-case letters, 23 capitals and 8 digits make the 54 characters. In 5400 draws each is
  // expected about 100 times.
  const std::string_view alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
  EXPECT_EQ(RandomPassword(0), "");
  std::string p12 = RandomPassword(12);
  EXPECT_EQ(p12.size(), 12u);
  // Enough characters that every one of the 54 shows up (a missing one has odds
  // of about 54 * (53/54)^5400, far below one in a billion).
  std::string many = RandomPassword(5400);
  ASSERT_EQ(many.size(), 5400u);
  std::set<char> seen(many.begin(), many.end());
  // Comparing sets checks both directions: no character of the alphabet is missing and no foreign
  // one appears.
  EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
  EXPECT_EQ(p12.find_first_of("ilo ILO01"), std::string::npos) << p12;

  std::string a = NewSessionID(), b = NewSessionID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

// --- Session tokens ------------------------------------------------------------------

constexpr std::string_view kSecret = "test-server-secret-0123456789abcdef";

// 2026-01-01T00:00:00.250Z
core::WallTime t0() { return core::WallTime(1767225600s + 250ms); }

// A compact token over any header and payload, signed with HMAC under md.
std::string sign(std::string_view header, std::string_view payload, const char* md = "SHA256",
                 std::string_view secret = kSecret) {
  // The MAC covers the encoded text "header.payload", not the decoded JSON, so spacing and the
  // order of the claims count as well.
  std::string token =
      detail::Base64Encode(header, B64::URL) + "." + detail::Base64Encode(payload, B64::URL);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns a string. The buffer has EVP_MAX_MD_SIZE bytes, enough for the 64 bytes of
  // SHA512, and len receives the length really written.
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, md, nullptr, secret.data(), secret.size(),
                      reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac,
                      sizeof mac, &len),
            nullptr);
  return token + "." +
         detail::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len), B64::URL);
}

constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// The comparison with a fixed text works because HMAC is deterministic and the claims are written
// in a fixed order without spaces. A change in that order, or in the header, breaks this test even
// if Parse still accepts the token.
TEST(Tokens, IssueWritesTheExactTokenAndParseReadsIt) {
  core::ManualClock clock(t0());
  Tokens tokens(kSecret, clock);
  auto token = tokens.Issue("0123abcd", 42, core::WallTime(1767229200s + 900ms));
  ASSERT_TRUE(token) << token.err().Text();
  // Made independently with the openssl command-line tool.
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJ1aWQiOjQyLCJleHAiOjE3NjcyMjkyMDAsImlhdCI6MTc2NzIyNTYwMCwianRpIjoiMDEyM2FiY2QifQ."
            "vP7EF8fvIE8uZQ4hE_wkNisiqJ3kV-FJ9IOXuYJrEi8");
  auto parsed = tokens.Parse(*token);
  ASSERT_TRUE(parsed) << parsed.err().Text();
  EXPECT_EQ(parsed->SessionID, "0123abcd");
  EXPECT_EQ(parsed->UserID, 42);
  // The fractions are dropped, not rounded: the expiry went in as 1767229200.9 s and comes back as
  // 1767229200, and the clock's 1767225600.25 became 1767225600.
  EXPECT_EQ(parsed->Expiry, core::WallTime(1767229200s));
  EXPECT_EQ(parsed->IssuedAt, core::WallTime(1767225600s));

  // Another server secret does not verify it.
  Tokens other("another-server-secret-0123456789ab", clock);
  EXPECT_EQ(other.Parse(*token).err().Text(), "token signature is invalid");
}

// The two errors also fix the order of the checks. With the right secret the token gets as far as
// its missing exp; with one letter changed it stops at the signature, before its claims are
// judged.
TEST(Tokens, ForeignTokenSignatureVerifies) {
  // The common HS256 example token (no exp) with its published secret.
  const std::string_view example =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  core::ManualClock clock(t0());
  EXPECT_EQ(Tokens("your-256-bit-secret", clock).Parse(example).err().Text(),
            "token is missing required claim: exp");
  EXPECT_EQ(Tokens("your-256-bit-secreT", clock).Parse(example).err().Text(),
            "token signature is invalid");
}

// The clock starts at .250, so the requested expiry is 1.250 s past the full second and is cut to
// 1 s. The token therefore lives 750 ms and not a whole second. Parse compares exp with the
// clock's full reading: at .999 it still passes, at 1.000 it is expired.
TEST(Tokens, ExpiryIsEnforcedByTheClock) {
  core::ManualClock clock(t0());
  Tokens tokens(kSecret, clock);
  auto token = tokens.Issue("s1", 7, clock.Now() + 1s);
  ASSERT_TRUE(token);
  EXPECT_TRUE(tokens.Parse(*token));
  clock.Advance(749ms);  // 00:00:00.999, exp is 00:00:01
  EXPECT_TRUE(tokens.Parse(*token));
  clock.Advance(1ms);  // at exp: no longer before it
  EXPECT_EQ(tokens.Parse(*token).err().Text(), "token is expired");
}

TEST(Tokens, RefusedTokens) {
  core::ManualClock clock(t0());
  Tokens tokens(kSecret, clock);
  const std::string claims = R"({"uid":7,"exp":1767229200,"iat":1767225600,"jti":"s1"})";
  const std::string good = sign(kHS256, claims);
  // The cases below are variations on this token, so their refusals mean something only if it is
  // accepted itself.
  ASSERT_TRUE(tokens.Parse(good));

  std::string flippedSig = good;
  flippedSig.back() = flippedSig.back() == 'A' ? 'B' : 'A';
  std::string flippedPayload = good;
  // The fifth payload character is 'a', and flipping its lowest bit gives a backtick, which is not
  // Base64 at all. The expected error is still the signature one, so the MAC must be checked over
  // the raw text before the payload is decoded.
  flippedPayload[good.find('.') + 5] ^= 1;
  // The signature with one of its unused low bits set: 32 bytes leave 2 spare bits in
  // the last of 43 characters, so only a lax decoder reads the same bytes.
  std::string laxSig = good;
  {
    const std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The last character carries 4 bits of the signature and 2 spare ones, so a proper one has an
    // index divisible by 4. For example 'E' (4) becomes 'F' (5), which has the same upper four
    // bits.
    laxSig.back() = abc[abc.find(laxSig.back()) | 1];
  }

  // Checks run in the order form, algorithm, signature, claims, and the first that fails names the
  // error; the claim cases are therefore correctly signed. A token under HS512 is refused although
  // its MAC is right for its own header. Edge values: the "expired" exp lies 250 ms before the
  // clock, the nbf 750 ms after it, and the uid above int64 is 2^63, one more than fits. A claim
  // of the wrong type is "malformed", whereas a missing or unusable jti, uid or iat is "bad
  // session token".
  struct Case {
    std::string name, token, err;
  } cases[] = {
      {"alg none", sign(R"({"alg":"none","typ":"JWT"})", claims).substr(0, good.rfind('.') + 1),
       "token signing method is not HS256"},
      {"alg none signed", sign(R"({"alg":"none","typ":"JWT"})", claims),
       "token signing method is not HS256"},
      {"HS512 signed as HS512", sign(R"({"alg":"HS512","typ":"JWT"})", claims, "SHA512"),
       "token signing method is not HS256"},
      {"lower-case alg", sign(R"({"alg":"hs256","typ":"JWT"})", claims),
       "token signing method is not HS256"},
      {"no alg", sign(R"({"typ":"JWT"})", claims), "token signing method is not HS256"},
      {"alg not a string", sign(R"({"alg":["HS256"]})", claims),
       "token signing method is not HS256"},
      {"other secret", sign(kHS256, claims, "SHA256", "x"), "token signature is invalid"},
      {"changed signature", flippedSig, "token signature is invalid"},
      {"changed payload", flippedPayload, "token signature is invalid"},
      {"lax signature", laxSig, "token is malformed"},
      {"two parts", good.substr(0, good.rfind('.')), "token is malformed"},
      {"four parts", good + ".x", "token is malformed"},
      {"empty", "", "token is malformed"},
      {"padded", good + "=", "token is malformed"},
      {"header not JSON", sign("{alg:HS256}", claims), "token is malformed"},
      {"too long", sign(kHS256, std::string(9000, ' ') + claims), "token is malformed"},
      {"claims not an object", sign(kHS256, "[1]"), "token is malformed"},
      {"claims not JSON", sign(kHS256, "uid=7"), "token is malformed"},
      {"no exp", sign(kHS256, R"({"uid":7,"iat":1767225600,"jti":"s1"})"),
       "token is missing required claim: exp"},
      {"null exp", sign(kHS256, R"({"uid":7,"exp":null,"iat":1767225600,"jti":"s1"})"),
       "token is missing required claim: exp"},
      {"expired", sign(kHS256, R"({"uid":7,"exp":1767225600,"iat":1767225600,"jti":"s1"})"),
       "token is expired"},
      {"exp as text", sign(kHS256, R"({"uid":7,"exp":"1767229200","iat":1,"jti":"s1"})"),
       "token is malformed"},
      {"exp out of range", sign(kHS256, R"({"uid":7,"exp":1e300,"iat":1,"jti":"s1"})"),
       "token is malformed"},
      {"not valid yet",
       sign(kHS256, R"({"uid":7,"exp":1767229200,"nbf":1767225601,"iat":1,"jti":"s1"})"),
       "token is not valid yet"},
      {"uid as text", sign(kHS256, R"({"uid":"7","exp":1767229200,"iat":1,"jti":"s1"})"),
       "token is malformed"},
      {"uid fraction", sign(kHS256, R"({"uid":7.5,"exp":1767229200,"iat":1,"jti":"s1"})"),
       "token is malformed"},
      {"uid above int64",
       sign(kHS256, R"({"uid":9223372036854775808,"exp":1767229200,"iat":1,"jti":"s1"})"),
       "token is malformed"},
      {"jti a number", sign(kHS256, R"({"uid":7,"exp":1767229200,"iat":1,"jti":5})"),
       "token is malformed"},
      {"aud a number", sign(kHS256, R"({"uid":7,"exp":1767229200,"iat":1,"jti":"s","aud":1})"),
       "token is malformed"},
      {"no jti", sign(kHS256, R"({"uid":7,"exp":1767229200,"iat":1})"), "bad session token"},
      {"empty jti", sign(kHS256, R"({"uid":7,"exp":1767229200,"iat":1,"jti":""})"),
       "bad session token"},
      {"uid 0", sign(kHS256, R"({"uid":0,"exp":1767229200,"iat":1,"jti":"s1"})"),
       "bad session token"},
      {"uid negative", sign(kHS256, R"({"uid":-3,"exp":1767229200,"iat":1,"jti":"s1"})"),
       "bad session token"},
      {"no uid", sign(kHS256, R"({"exp":1767229200,"iat":1,"jti":"s1"})"), "bad session token"},
      {"no iat", sign(kHS256, R"({"uid":7,"exp":1767229200,"jti":"s1"})"), "bad session token"},
  };
  for (const auto& c : cases) {
    auto r = tokens.Parse(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.err().Text(), c.err) << c.name;
  }
  // Matches the shared error through Is as well as by its text, so code that tests for this error
  // keeps working.
  EXPECT_TRUE(Is(tokens.Parse(sign(kHS256, R"({"uid":7,"exp":1767229200,"iat":1})")).err(),
                 ErrBadSessionToken()));

  // Claims the server does not set are accepted when well formed.
  auto extra = tokens.Parse(sign(
      kHS256,
      R"({"uid":7,"iss":"x","sub":"y","aud":["a","b"],"exp":1767229200.7,"nbf":1767225600,"iat":1767225600,"jti":"s1","kid":1})"));
  // The nbf equals the clock's current second and so has already been reached. A fractional exp is
  // accepted and cut down, unlike a fractional uid, and aud may be a list of strings although a
  // number is refused.
  ASSERT_TRUE(extra) << extra.err().Text();
  EXPECT_EQ(extra->Expiry, core::WallTime(1767229200s));
}

// The constructor takes an empty secret without complaint, so the refusal has to come from both
// Issue and Parse.
TEST(Tokens, EmptySecretNeitherSignsNorVerifies) {
  core::ManualClock clock(t0());
  Tokens empty("", clock);
  EXPECT_FALSE(empty.Issue("s1", 1, clock.Now() + 1h));
  // A token signed with the empty key, as anyone could make it.
  EXPECT_FALSE(
      empty.Parse(sign(kHS256, R"({"uid":7,"exp":1767229200,"iat":1,"jti":"s1"})", "SHA256", "")));
}

// --- Sign-in throttle ----------------------------------------------------------------

TEST(Throttle, LocksAfterMaxFailuresAndRestartsTheLock) {
  core::ManualClock clock;
  Throttle t(5, 15min, clock);
  // Fail returns the length of the lock it starts: failures one to four give zero, and the fifth
  // reaches the maximum and gives 15 minutes.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Fail("acct:ann"), 0ns) << i;
  EXPECT_EQ(t.Locked("acct:ann"), 0ns);
  EXPECT_EQ(t.Fail("acct:ann"), 15min);
  EXPECT_EQ(t.Locked("acct:ann"), 15min);
  EXPECT_EQ(t.Locked("acct:bob"), 0ns);

  clock.Advance(5min);
  EXPECT_EQ(t.Locked("acct:ann"), 10min);
  EXPECT_EQ(t.Fail("acct:ann"), 15min) << "a failure while locked starts the lock again";
  EXPECT_EQ(t.Locked("acct:ann"), 15min);

  clock.Advance(15min);
  // Exactly 15 minutes after the restarted lock the key is free: the end of the lock no longer
  // belongs to it. The next failure counts as the first again; had the old count been kept, it
  // would lock at once.
  EXPECT_EQ(t.Locked("acct:ann"), 0ns);
  // The lock ran out: counting starts afresh.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.Fail("acct:ann"), 0ns) << i;
  EXPECT_EQ(t.Fail("acct:ann"), 15min);

  // Failures do not age.
  clock.Advance(15min);
  // The failures lie 50 minutes apart, so the first is 200 minutes old when the fifth arrives, and
  // it still counts towards the lock.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.Fail("acct:bob"), 0ns);
    clock.Advance(50min);
  }
  EXPECT_EQ(t.Fail("acct:bob"), 15min);
}

TEST(Throttle, SucceedAndForget) {
  core::ManualClock clock;
  Throttle t(2, 15min, clock);
  t.Fail("acct:ann");
  t.Succeed("acct:ann");
  // With a maximum of two, this failure would lock if the one before Succeed still counted. It
  // also leaves acct:ann in the map with one failure, which the Size check below includes.
  EXPECT_EQ(t.Fail("acct:ann"), 0ns) << "a success forgets the failures";

  for (const char* key : {"acct:ann:", "acct:ann:10.0.0.1", "acct:anna:", "addr:10.0.0.1"}) {
    t.Fail(key);
    t.Fail(key);
    ASSERT_GT(t.Locked(key), 0ns) << key;
  }
  // The closing colon belongs to the prefix and keeps accounts apart: "acct:ann:" matches itself
  // and the key with the address, but neither "acct:anna:" nor the bare "acct:ann". Five keys less
  // two leaves three.
  t.Forget("acct:ann:");
  EXPECT_EQ(t.Locked("acct:ann:"), 0ns);
  EXPECT_EQ(t.Locked("acct:ann:10.0.0.1"), 0ns);
  EXPECT_GT(t.Locked("acct:anna:"), 0ns);
  EXPECT_GT(t.Locked("addr:10.0.0.1"), 0ns);
  EXPECT_EQ(t.Size(), 3u);  // acct:ann, acct:anna:, addr:10.0.0.1
  t.Forget("");
  EXPECT_EQ(t.Size(), 0u);
}

// Pruning happens inside Fail and depends on the number of keys present before the new one. The
// 2-hour lock is longer than the 62 minutes that pass, so "locked" is as old as the dropped keys
// and survives because of its lock alone.
TEST(Throttle, PrunesOldUnlockedKeysOnceTheMapIsLarge) {
  core::ManualClock clock;
  Throttle t(2, 2h, clock);
  for (int i = 0; i < 998; ++i) t.Fail("old:" + std::to_string(i));
  t.Fail("locked");
  t.Fail("locked");
  clock.Advance(61min);
  // The 998 old keys and "locked" make 999, one short of the threshold, so nothing goes although
  // the old keys have been idle for 61 minutes. This insertion brings the map to 1000.
  t.Fail("recent");  // 999 keys before it: no pruning yet
  EXPECT_EQ(t.Size(), 1000u);
  clock.Advance(1min);
  t.Fail("new");  // 1000 keys: the old unlocked ones go
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_GT(t.Locked("locked"), 0ns);
  // The second failure locks at once, which proves that the earlier one was kept; a pruned key
  // would start again at one and return zero.
  EXPECT_EQ(t.Fail("recent"), 2h) << "recent failures survive the pruning";
}

TEST(Throttle, ConstructorsUseTheirDefaults) {
  // Throttle can be neither copied nor moved. Returning it by value works because the result is
  // constructed directly in this variable, so it has to be initialised from the call and cannot be
  // assigned later.
  Throttle perAddress = NewThrottle(20);
  EXPECT_EQ(perAddress.MaxFailures(), 20);
  EXPECT_EQ(perAddress.LockFor(), 15min);
  Throttle perAccount = NewAccountThrottle();
  EXPECT_EQ(perAccount.MaxFailures(), 5);
  EXPECT_EQ(perAccount.LockFor(), 15min);
}

}  // namespace
}  // namespace kel::auth
