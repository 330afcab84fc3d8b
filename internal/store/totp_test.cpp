// Two-step secrets against a real server: sealed at rest and never named in errors,
// pending set-ups that may be replaced while enabled ones stay, the replay guard that
// accepts each time step once (also when two sign-ins race), and the sealing pass.
#include <atomic>
#include <thread>

#include "internal/auth/totp.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/totp.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

// The secret of the RFC 6238 test values ("12345678901234567890") in Base32.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class TOTPDB : public testing::AccountDB {
 protected:
  TOTPBox box{"server secret one"};
  std::string stored(int64_t uid) {
    return scalar<std::string>("SELECT secret FROM user_totp WHERE user_id = $1", {uid});
  }
};

TEST_F(TOTPDB, SecretsAreSealedAtRestAndOpenedOnRead) {
  const int64_t uid = makeUser("anna");
  auto none = GetTOTP(ctx, pool(), box, uid);
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_EQ(none->Secret, "");
  EXPECT_FALSE(none->Enabled);

  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, uid, kRFCSecret));
  const std::string atRest = stored(uid);
  EXPECT_TRUE(secretbox::IsSealed(atRest));
  EXPECT_EQ(atRest.find(kRFCSecret), std::string::npos);
  auto got = GetTOTP(ctx, pool(), box, uid);
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(got->Secret, kRFCSecret);
  EXPECT_FALSE(got->Enabled);

  // Sealed under another server secret, or under another purpose: an error that names
  // the account and nothing of the secret.
  struct Case {
    const char* name;
    TOTPBox box;
    std::string error;
  };
  const Case cases[] = {
      {"another server secret", TOTPBox("server secret two"),
       "two-step secret of user " + std::to_string(uid) +
           ": secretbox: stored secret cannot be read with this server's key (was config.yaml "
           "replaced?)"},
      {"no key", TOTPBox(),
       "two-step secret of user " + std::to_string(uid) + ": secretbox: no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetTOTP(ctx, pool(), c.box, uid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err().Text(), c.error);
    EXPECT_EQ(r.err().Text().find(kRFCSecret), std::string::npos);
  }
  // The machine-settings purpose cannot open a two-step secret.
  auto other = secretbox::Box::New("server secret one", secretbox::kPurposeMachineSettings)
                   .Seal(std::string(kRFCSecret));
  ASSERT_TRUE(other);
  exec("UPDATE user_totp SET secret = $2 WHERE user_id = $1", {uid, *other});
  EXPECT_FALSE(GetTOTP(ctx, pool(), box, uid));

  // A plain secret of an earlier installation reads as it is.
  exec("UPDATE user_totp SET secret = $2 WHERE user_id = $1", {uid, kRFCSecret});
  got = GetTOTP(ctx, pool(), box, uid);
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(got->Secret, kRFCSecret);

  // Without a key nothing is written in clear.
  const int64_t bert = makeUser("bert");
  kel::Err e = SetTOTPPending(ctx, pool(), TOTPBox(), bert, kRFCSecret);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "encrypt two-step secret: secretbox: no key");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM user_totp WHERE user_id = $1", {bert}), 0);
}

TEST_F(TOTPDB, PendingSetUpsAreReplacedEnabledOnesStay) {
  const int64_t uid = makeUser("anna");
  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, uid, "AAAAAAAAAAAAAAAA"));
  exec("UPDATE user_totp SET last_step = 7 WHERE user_id = $1", {uid});
  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, uid, kRFCSecret));
  EXPECT_EQ(GetTOTP(ctx, pool(), box, uid)->Secret, kRFCSecret);
  EXPECT_EQ(scalar<int64_t>("SELECT last_step FROM user_totp WHERE user_id = $1", {uid}), 0);

  ASSERT_FALSE(EnableTOTP(ctx, pool(), uid, 100, stored(uid)));
  const std::string before = stored(uid);
  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, uid, "BBBBBBBBBBBBBBBB"));
  EXPECT_EQ(stored(uid), before);
  auto st = GetTOTP(ctx, pool(), box, uid);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Enabled);
  EXPECT_EQ(st->Secret, kRFCSecret);
  EXPECT_EQ(scalar<int64_t>("SELECT last_step FROM user_totp WHERE user_id = $1", {uid}), 100);

  ASSERT_FALSE(DeleteTOTP(ctx, pool(), uid));
  ASSERT_FALSE(DeleteTOTP(ctx, pool(), uid));  // already off
  EXPECT_FALSE(GetTOTP(ctx, pool(), box, uid)->Enabled);
  EXPECT_TRUE(Is(EnableTOTP(ctx, pool(), uid, 1, ""), NotFound()));
}

// Two set-ups in two tabs: the code was checked against the first secret, the second
// replaced it before the update. Only the checked secret may be switched on.
TEST_F(TOTPDB, EnableOnlyTheCheckedSecret) {
  const int64_t uid = makeUser("anna");
  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, uid, kRFCSecret));
  auto checked = GetTOTP(ctx, pool(), box, uid);
  ASSERT_TRUE(checked);
  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, uid, "BBBBBBBBBBBBBBBB"));
  EXPECT_TRUE(Is(EnableTOTP(ctx, pool(), uid, 100, checked->Stored), NotFound()));
  auto st = GetTOTP(ctx, pool(), box, uid);
  EXPECT_FALSE(st->Enabled);
  EXPECT_EQ(st->Secret, "BBBBBBBBBBBBBBBB");

  // The waiting one can be enabled, once.
  ASSERT_FALSE(EnableTOTP(ctx, pool(), uid, 100, st->Stored));
  EXPECT_TRUE(Is(EnableTOTP(ctx, pool(), uid, 101, st->Stored), NotFound()));
  EXPECT_EQ(scalar<int64_t>("SELECT last_step FROM user_totp WHERE user_id = $1", {uid}), 100);
}

TEST_F(TOTPDB, EachStepIsAcceptedOnce) {
  const int64_t uid = makeUser("anna");
  // RFC 6238 at T=59: code 287082 of step 1, typed with a blank.
  const core::WallTime t59{std::chrono::seconds(59)};
  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, uid, kRFCSecret));
  auto secret = GetTOTP(ctx, pool(), box, uid);
  ASSERT_TRUE(secret);
  auto step = auth::CheckTOTP(secret->Secret, "287 082", t59);
  ASSERT_TRUE(step);
  ASSERT_FALSE(EnableTOTP(ctx, pool(), uid, *step, secret->Stored));

  struct Case {
    int64_t step;
    bool accepted;
  };
  // The confirming step, then one newer, then older and repeated steps.
  const Case cases[] = {{*step, false}, {*step + 1, true}, {*step + 1, false},
                        {*step, false}, {*step + 5, true}, {*step + 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    auto ok = UseTOTPStep(ctx, pool(), uid, c.step);
    ASSERT_TRUE(ok) << ok.err().Text();
    EXPECT_EQ(*ok, c.accepted);
  }
  auto noRow = UseTOTPStep(ctx, pool(), makeUser("bert"), 10);
  ASSERT_TRUE(noRow);
  EXPECT_FALSE(*noRow);

  // Two sign-ins racing with the same code: exactly one wins.
  for (int64_t s = 100; s < 110; ++s) {
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&] {
        auto ok = UseTOTPStep(ctx, pool(), uid, s);
        if (ok && *ok) ++wins;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1) << s;
  }
}

TEST_F(TOTPDB, SealingPassSealsPlainSecretsOnce) {
  const int64_t a = makeUser("anna");
  const int64_t b = makeUser("bert");
  const int64_t c = makeUser("carl");
  const int64_t d = makeUser("dora");
  exec(
      "INSERT INTO user_totp (user_id, secret, enabled) VALUES ($1, $2, true), ($3, 'MZXW6YTB', "
      "false), ($4, '', false)",
      {a, kRFCSecret, b, c});
  ASSERT_FALSE(SetTOTPPending(ctx, pool(), box, d, "MFRGGZDF"));
  const std::string sealedD = stored(d);

  auto none = SealTOTPSecrets(ctx, pool(), TOTPBox());
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(stored(a), kRFCSecret);

  auto n = SealTOTPSecrets(ctx, pool(), box);
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(secretbox::IsSealed(stored(a)));
  EXPECT_TRUE(secretbox::IsSealed(stored(b)));
  EXPECT_EQ(stored(c), "");
  EXPECT_EQ(stored(d), sealedD);
  EXPECT_EQ(GetTOTP(ctx, pool(), box, a)->Secret, kRFCSecret);
  EXPECT_TRUE(GetTOTP(ctx, pool(), box, a)->Enabled);
  EXPECT_EQ(GetTOTP(ctx, pool(), box, b)->Secret, "MZXW6YTB");

  auto again = SealTOTPSecrets(ctx, pool(), box);
  ASSERT_TRUE(again) << again.err().Text();
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace kel::store
