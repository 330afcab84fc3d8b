/*
 * Checks the codes against the published RFC 6238 values, then the window of accepted steps, the
 * clean-up of typed codes, unusable secrets, new secrets and the enrolment address. Times are
 * passed in as fixed values, so no result depends on when the tests run.
 */
#include "internal/auth/totp.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/auth/encoding.hpp"

namespace kel::auth {
namespace {

using namespace std::chrono_literals;

// The RFC 6238 Appendix B key "12345678901234567890" in Base32.
constexpr std::string_view kRFCKey = "12345678901234567890";
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

core::WallTime at(int64_t unix) { return core::WallTime(std::chrono::seconds(unix)); }

TEST(TOTP, RFC6238Vectors) {
  // Ties the two constants together: TOTPCode below takes the raw key, CheckTOTP its Base32 form.
  ASSERT_EQ(detail::Base32Encode(kRFCKey), kRFCSecret);
  struct Case {
    int64_t unix;
    const char* code8;
  } cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    const int64_t step = c.unix / 30;
    EXPECT_EQ(detail::TOTPCode(kRFCKey, step, 8), c.code8) << c.unix;
    // The year 2603 lies past what a nanosecond time point holds.
    if (c.unix > 9'000'000'000) continue;
    EXPECT_EQ(TOTPStep(at(c.unix)), step);
    // Cut to six digits, as the server checks them.
    std::string six = std::string(c.code8).substr(2);
    EXPECT_EQ(CheckTOTP(kRFCSecret, six, at(c.unix)), step) << c.unix;
  }
  // Plain division would give step 0 here; rounding down gives -1.
  EXPECT_EQ(TOTPStep(at(-1)), -1);
  // The fraction of a second is dropped, so step 0 lasts until the full 30 seconds are over.
  EXPECT_EQ(TOTPStep(core::WallTime(29s + 999ms)), 0);
}

TEST(TOTP, OneStepEitherSideIsAcceptedWithItsOwnStep) {
  // 1767225600 is a multiple of 30, so now lies 12 seconds into its step.
  const core::WallTime now = at(1767225600 + 12);
  const int64_t step = TOTPStep(now);
  for (int64_t d : {-1, 0, 1}) {
    std::string code = detail::TOTPCode(kRFCKey, step + d, 6);
    EXPECT_EQ(CheckTOTP(kRFCSecret, code, now), step + d) << d;
  }
  for (int64_t d : {-2, 2}) {
    std::string code = detail::TOTPCode(kRFCKey, step + d, 6);
    EXPECT_EQ(CheckTOTP(kRFCSecret, code, now), std::nullopt) << d;
  }
}

TEST(TOTP, EqualNeighbourCodesReportTheEarlierStep) {
  // Steps 910737 and 910738 share the code 911617 under the RFC key.
  ASSERT_EQ(detail::TOTPCode(kRFCKey, 910737, 6), "911617");
  ASSERT_EQ(detail::TOTPCode(kRFCKey, 910738, 6), "911617");
  // At step 910738 the window starts at 910737 and both steps match. One step later 910737 has
  // left the window, so 910738 is the first match.
  EXPECT_EQ(CheckTOTP(kRFCSecret, "911617", at(910738 * 30)), 910737);
  EXPECT_EQ(CheckTOTP(kRFCSecret, "911617", at(910739 * 30)), 910738);
}

TEST(TOTP, TypedCodes) {
  // Second 59 lies in step 1, whose code is 287082.
  const core::WallTime now = at(59);
  struct Case {
    std::string code;
    bool ok;
  } cases[] = {
      {"287082", true},    {"287 082", true},      {"  287 082 \t", true}, {"2 8 7 0 8 2", true},
      {"287\t082", false}, {"2870820", false},     {"28708", false},       {"", false},
      {"287082x", false},  {"\u00a0287082", true}, {"287-082", false},     {"94287082", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTOTP(kRFCSecret, c.code, now).has_value(), c.ok) << "'" << c.code << "'";
  }
}

TEST(TOTP, SecretsThatDoNotDecodeMatchNothing) {
  const core::WallTime now = at(59);
  // In order: lower case, padding, the character '1', an impossible length and an empty secret.
  for (std::string_view secret : {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZDGNBVGY3TQOJQ====",
                                  "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", "GEZ", ""}) {
    EXPECT_EQ(CheckTOTP(secret, "287082", now), std::nullopt) << secret;
  }
  // Nor does the empty key, whose codes anyone can compute.
  EXPECT_EQ(CheckTOTP("", detail::TOTPCode("", 1, 6), now), std::nullopt);
}

TEST(TOTP, NewSecrets) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = NewTOTPSecret();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
    auto raw = detail::Base32Decode(s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 20u);
    seen.insert(s);
    // A code made now checks against the secret.
    const core::WallTime now = at(1767225600);
    EXPECT_EQ(CheckTOTP(s, detail::TOTPCode(*raw, TOTPStep(now), 6), now), TOTPStep(now));
  }
  // A repeated secret would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(TOTP, EnrolmentAddress) {
  EXPECT_EQ(TOTPURI("Kelvanor", "line operator", "S"),
            "otpauth://totp/Kelvanor:line%20operator?digits=6&issuer=Kelvanor&period=30&secret=S");
  // The same characters are escaped differently in the two places: '&' stays in the label but is
  // %26 in the query value, where it would start a new parameter, and a space is %20 in one and
  // '+' in the other.
  EXPECT_EQ(TOTPURI("Plant & Co/2", "a+b@x;y?z,%", "GEZD"),
            "otpauth://totp/Plant%20&%20Co%2F2:a+b@x%3By%3Fz%2C%25"
            "?digits=6&issuer=Plant+%26+Co%2F2&period=30&secret=GEZD");
  // Escaping works byte by byte on the UTF-8 text, so one letter gives two escapes.
  EXPECT_EQ(TOTPURI("K\u00e4lte", "ann", "S"),
            "otpauth://totp/K%C3%A4lte:ann?digits=6&issuer=K%C3%A4lte&period=30&secret=S");
}

}  // namespace
}  // namespace kel::auth
