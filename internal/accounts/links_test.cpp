/*
 * Tests the link and password-help changes against a database and a gate that records its calls.
 * Each test first runs through the refusals and checks that they left no audit entry and no gate
 * call, then makes the change that succeeds and checks its effects. The order matters, because the
 * later steps use the same link or request that the refused tries must have left intact.
 */
#include "internal/accounts/links.hpp"

#include <functional>

#include "internal/accounts/testing.hpp"

namespace kel::accounts {
namespace {

using testing::AccountsTest;

// Gives each test an administrator, and a plain user ann with an address and one open session, so
// that an ended session shows up as a row count falling from 1 to 0.
class LinkChanges : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before the database is used.
    if (HasFatalFailure()) return;
    boss = makeUser("boss", "admin");
    ann = makeUser("ann");
    exec("UPDATE users SET email = 'ann@example.com' WHERE id = $1", {ann});
    ASSERT_FALSE(store::CreateSession(ctx, pool(), "s-ann", ann,
                                      clock.Now() + std::chrono::hours(1), "10.0.0.1"));
  }
  std::string token(std::string_view kind) {
    auto t =
        store::NewUserToken(ctx, pool(), ann, kind, std::chrono::hours(1), std::nullopt, clock);
    // The failure is reported here and an empty token returned, as ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(t) << t.err().Text();
    return t ? *t : "";
  }
  int64_t boss = 0, ann = 0;
};

// A refused link leaves the password, the sessions and the link itself; a used one ends
// the sessions, and the gate hears of it once the change is committed.
TEST_F(LinkChanges, APasswordSetWithALinkIsAllOrNothing) {
  const std::string reset = token(store::kLinkReset);
  const std::string password = "Plant-Case-Pass-2026";
  struct {
    const char* name;
    std::string token, password;
    std::string refusal;
  } cases[] = {
      {"an unknown link", "x" + reset.substr(1), password, "other"},
      {"a weak password", reset, "ann", "VALIDATION_FAILED:password"},
      {"a password too long", reset, std::string(257, 'p'), "VALIDATION_FAILED:password"},
  };
  for (const auto& c : cases) {
    auto got = SetPasswordByLink(ctx, env(), c.token, c.password, "10.0.0.9");
    // An invalid link is a store error without a field, so it is matched by kind and not by the
    // refusal's text.
    if (c.refusal == "other")
      EXPECT_TRUE(!got && kel::Is(got.err(), store::ErrLinkInvalid())) << c.name;
    else
      EXPECT_EQ(refusal(got), c.refusal) << c.name;
    // Checked after each case, so a failure names the case that wrote something.
    EXPECT_EQ(auditRows(), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1) << c.name;
  }
  EXPECT_TRUE(gate->calls.empty());

  // The same link as in the refused cases: its success shows that the weak and the too long
  // password did not use it up.
  auto used = SetPasswordByLink(ctx, env(), reset, password, "10.0.0.9");
  ASSERT_TRUE(used) << used.err().Text();
  EXPECT_EQ(used->Kind, store::kLinkReset);
  const std::string a = std::to_string(ann);
  // The number after @ matches the audit rows committed by then. Here it is 1, the entry of this
  // change, so both calls came after the commit, while the sessions ended before them.
  EXPECT_EQ(gate->calls, (std::vector<std::string>{"end " + a + " ", "unlocked " + a + " @1",
                                                   "cutoff " + a + "  @1"}));
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'password_reset' AND "
                  "details->>'ip' = '10.0.0.9'"),
            1);
  // The link was used up with the first success, so the same call is now refused.
  auto again = SetPasswordByLink(ctx, env(), reset, password, "10.0.0.9");
  EXPECT_TRUE(!again && kel::Is(again.err(), store::ErrLinkInvalid()));
}

TEST_F(LinkChanges, RequestsAndDecisionsOfPasswordHelp) {
  const Actor byBoss{boss, "boss"}, byAnn{ann, "ann"};
  // Asked for, then asked again: one request waits.
  for (int i = 0; i < 2; ++i) {
    // The blanks around the name and the note check the trimming. The relay is up, so ToRelay
    // stays false because of ann's role alone.
    auto asked = AskPasswordHelp(ctx, env(), {" ann ", " lost it ", "10.0.0.9", false, true});
    ASSERT_TRUE(asked) << asked.err().Text();
    ASSERT_TRUE(asked->Account);
    EXPECT_EQ(asked->Note, "lost it");
    EXPECT_FALSE(asked->ToRelay) << "only administrators' requests go to the relay";
  }
  EXPECT_EQ(count("SELECT count(*) FROM password_requests WHERE status = 'pending'"), 1);
  // There is just one row, so this query yields its id.
  const int64_t request = count("SELECT id FROM password_requests");
  auto unknown = AskPasswordHelp(ctx, env(), {"nobody", "", "10.0.0.9", false, true});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->Account) << "answered alike, kept nowhere";
  const int64_t asks = auditRows();
  // Both requests by ann are in the audit log although one row waits; the unknown name added
  // nothing.
  EXPECT_EQ(asks, 2);

  struct {
    const char* name;
    std::function<std::string()> ask;
    std::string refusal;
  } refused[] = {
      {"no name",
       [&] {
         return refusal(AskPasswordHelp(ctx, env(), {" ", "", "", false, false}));
       },
       "VALIDATION_FAILED:username"},
      {"a long note",
       [&] {
         return refusal(
             AskPasswordHelp(ctx, env(), {"ann", std::string(501, 'n'), "", false, false}));
       },
       "VALIDATION_FAILED:note"},
      {"one's own request",
       [&] { return refusal(DecidePasswordRequest(ctx, env(), byAnn, request, true)); },
       "OWN_REQUEST"},
      {"an unknown request",
       [&] { return refusal(DecidePasswordRequest(ctx, env(), byBoss, request + 7, true)); },
       "not found"},
  };
  // The refusals run while the request is still pending, so OWN_REQUEST is not hidden by
  // ALREADY_DECIDED.
  for (const auto& c : refused) EXPECT_EQ(c.ask(), c.refusal) << c.name;
  EXPECT_EQ(auditRows(), asks);
  EXPECT_TRUE(gate->calls.empty());

  auto d = DecidePasswordRequest(ctx, env(), byBoss, request, true);
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_EQ(d->Username, "ann");
  EXPECT_EQ(d->OneTimePassword.size(), 10u);
  EXPECT_EQ(d->OneTimeUntil, clock.Now() + std::chrono::hours(24));
  const std::string a = std::to_string(ann);
  // 3 is the two requests plus this decision.
  EXPECT_EQ(gate->calls, (std::vector<std::string>{"end " + a + " ", "unlocked " + a + " @3",
                                                   "cutoff " + a + "  @3"}));
  // Rejecting after the approval is refused as well, and the count below stays at 3.
  EXPECT_EQ(refusal(DecidePasswordRequest(ctx, env(), byBoss, request, false)), "ALREADY_DECIDED");
  EXPECT_EQ(auditRows(), 3);
}

}  // namespace
}  // namespace kel::accounts
