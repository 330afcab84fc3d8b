// The switchover's entry and the failover tickets against the run's PostgreSQL, with a
// stand-in pair and a manual clock.
#include "internal/redundancy/failover.hpp"

#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/core/core.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/audit.hpp"

namespace kel::redundancy {
namespace {

using namespace std::chrono_literals;

// The counter is mutable because the interface's Switchover is const. It rises only when the call
// isn't refused, so it counts switchovers that started.
struct FakePair final : api::Redundancy {
  std::string refusal;
  mutable int switchovers = 0;
  std::vector<std::string> PartnerOrigins() const override { return {}; }
  std::string ServerName() const override { return "A"; }
  std::string Status(const core::Context&) const override { return "{}"; }
  kel::Err Switchover(const core::Context&) const override {
    if (!refusal.empty()) return kel::Err::New(refusal);
    ++switchovers;
    return {};
  }
};

class FailoverDB : public pgtest::DBTest {
 protected:
  // Time moves only through Advance, which lets the cases land exactly on a ticket's limit without
  // waiting.
  core::ManualClock clock{core::RealClock().Now()};
  int64_t user = 0;
  void SetUp() override {
    DBTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so it must be checked before
    // the pool is used.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO users (username, password_hash, role) "
                               "VALUES ('sue', 'x', 'admin') RETURNING id")
                     .Scan(user));
    // The hour outlasts the time the ticket cases use up, 3:00 plus 2:59, so their refusals come
    // from the ticket and not from an expired session.
    ASSERT_TRUE(pool().Exec(ctx,
                            "INSERT INTO sessions (id, user_id, last_seen, expires_at) "
                            "VALUES ('s1', $1, $2, $3)",
                            {user, clock.Now(), clock.Now() + 1h}));
  }
};

TEST_F(FailoverDB, SwitchoverIsRecordedOnlyWhenItStarts) {
  FakePair pair;
  pair.refusal = "a switchover is already running";
  kel::Err e = Switchover(ctx, pool(), pair, {user, "sue"}, clock, core::Logger());
  EXPECT_EQ(core::CodeOf(e), "SWITCHOVER_REFUSED");
  EXPECT_EQ(kel::As<core::Error>(e)->Message, "a switchover is already running");
  EXPECT_TRUE(auditLog().empty());
  pair.refusal.clear();
  ASSERT_FALSE(Switchover(ctx, pool(), pair, {user, "sue"}, clock, core::Logger()));
  EXPECT_EQ(pair.switchovers, 1);
  const std::vector<store::AuditEntry> got = auditLog();
  ASSERT_EQ(got.size(), 1u);
  const store::AuditEntry& a = got[0];
  EXPECT_EQ(a.UserID, std::optional<int64_t>(user));
  EXPECT_EQ(a.Username + " " + a.Action + " " + a.Entity, "sue switchover server");
  // Switchover sets no entity id, so the column stays null.
  EXPECT_EQ(a.EntityID, std::nullopt);
}

TEST_F(FailoverDB, TicketsAreRedeemedOnceOnThePartner) {
  const AdmitFunc anyone = [](const TicketAccount&) { return true; };
  struct Case {
    std::string name;
    std::string self;  // the redeeming server
    core::Duration wait{};
    bool admitted = true;
    bool accepted = false;
  };
  // A wait of exactly kTicketLife is already too late, while one second less is accepted. The
  // accepted case stands last because the check of last_seen after the loop needs the clock to be
  // where that redemption left it.
  const std::vector<Case> cases = {
      {"on the server that issued it", "A"},
      {"after its life", "B", kTicketLife},
      {"for an account no longer admitted", "B", 0s, false},
      {"on the partner in time", "B", kTicketLife - 1s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh ticket for the same session, as the case before has used up its own.
    Result<std::string> t = IssueTicket(ctx, pool(), "s1", "A", clock);
    ASSERT_TRUE(t) << t.err().Text();
    EXPECT_EQ(t->size(), 48u);
    clock.Advance(c.wait);
    // Filled only if RedeemTicket calls admit, so a matching user id below proves that the account
    // was put to the caller's rules.
    TicketAccount seen;
    auto admit = [&](const TicketAccount& a) {
      seen = a;
      return c.admitted;
    };
    Result<Carried> got = RedeemTicket(ctx, pool(), *t, c.self, admit, clock);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.err().Text();
      EXPECT_EQ(got->SessionID, "s1");
      EXPECT_EQ(got->UserID, user);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(core::CodeOf(got.err()), "UNAUTHENTICATED");
    }
    // On the issuing server or past the ticket's life, RedeemTicket refuses before it calls admit,
    // and seen stays at its defaults.
    if (c.self != "A" && c.wait < kTicketLife) {
      EXPECT_EQ(seen.UserID, user);
    }
    // Used up whatever the outcome.
    EXPECT_EQ(core::CodeOf(RedeemTicket(ctx, pool(), *t, "B", anyone, clock).err()),
              "UNAUTHENTICATED");
  }
  // An accepted ticket marks the session seen at its redemption.
  core::WallTime seen;
  ASSERT_FALSE(pool().QueryRow(ctx, "SELECT last_seen FROM sessions WHERE id = 's1'").Scan(seen));
  // PostgreSQL keeps timestamps to the microsecond while the clock may be finer, so both sides are
  // cut to that unit.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(seen),
            std::chrono::floor<std::chrono::microseconds>(clock.Now()));

  // No session has this id, so the update touches no row and IssueTicket refuses. The empty ticket
  // below is turned away before any query.
  EXPECT_EQ(core::CodeOf(IssueTicket(ctx, pool(), "gone", "A", clock).err()), "UNAUTHENTICATED");
  EXPECT_EQ(core::CodeOf(RedeemTicket(ctx, pool(), "", "B", anyone, clock).err()),
            "UNAUTHENTICATED");
}

}  // namespace
}  // namespace kel::redundancy
