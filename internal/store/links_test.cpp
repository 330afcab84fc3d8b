// Sign-in links against a real server: only the token's hash is stored, invitations
// void older invitations, every unusable link gives one answer, and a locked look-up
// makes a second use of the same link wait and then fail.
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "internal/core/random.hpp"
#include "internal/store/links.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;

class LinksDB : public testing::AccountDB {
 protected:
  // Creates without a creator. On failure it records the error and returns an empty text, which
  // LookupUserToken refuses for its length.
  std::string token(int64_t uid, std::string_view kind, core::Duration valid = 1h,
                    const core::Clock& clock = core::RealClock()) {
    auto t = NewUserToken(ctx, pool(), uid, kind, valid, std::nullopt, clock);
    EXPECT_TRUE(t) << t.err().Text();
    return t ? *t : std::string();
  }
  // Looks up without a lock and changes nothing, so it can be asked repeatedly. A refusal for any
  // reason other than ErrLinkInvalid() fails the test.
  bool usable(std::string_view tok) {
    auto r = LookupUserToken(ctx, pool(), tok, false);
    if (!r) {
      EXPECT_TRUE(Is(r.err(), ErrLinkInvalid())) << r.err().Text();
    }
    return r.ok();
  }
};

TEST_F(LinksDB, TokensAreRandomAndOnlyTheirHashIsStored) {
  const int64_t uid = makeUser("anna");
  const int64_t admin = makeUser("admin", "admin");
  auto t = NewUserToken(ctx, pool(), uid, kLinkInvite, 24h, admin);
  ASSERT_TRUE(t) << t.err().Text();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(
      t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(t->data(), t->size(), md, &n, EVP_sha256(), nullptr);
  // These queries have no WHERE clause and count on the table holding just one row, which is why
  // the second token is made only after them.
  EXPECT_EQ(scalar<std::string>("SELECT encode(token_hash, 'hex') FROM user_tokens"),
            core::HexEncode(md, n));
  EXPECT_EQ(scalar<int64_t>("SELECT created_by FROM user_tokens"), admin);
  // A minute either way leaves room for the run time and a small difference between the program's
  // and the database's clock.
  EXPECT_EQ(scalar<bool>("SELECT expires_at BETWEEN now() + interval '23 hours 59 minutes' AND "
                         "now() + interval '24 hours 1 minute' FROM user_tokens"),
            true);
  EXPECT_NE(token(uid, kLinkReset), *t);

  auto found = LookupUserToken(ctx, pool(), *t, false);
  ASSERT_TRUE(found) << found.err().Text();
  EXPECT_EQ(found->Kind, "invite");
  EXPECT_EQ(found->User.ID, uid);
  EXPECT_EQ(found->User.Username, "anna");
}

TEST_F(LinksDB, InvitationsVoidOlderInvitationsAndUseVoidsAll) {
  const int64_t uid = makeUser("anna");
  const int64_t other = makeUser("bert");
  // The order of creation matters: inv2 must void inv1 but neither reset1 nor the other account's
  // invitation.
  const std::string inv1 = token(uid, kLinkInvite);
  const std::string reset1 = token(uid, kLinkReset);
  const std::string otherInv = token(other, kLinkInvite);
  const std::string inv2 = token(uid, kLinkInvite);
  const std::string reset2 = token(uid, kLinkReset);
  EXPECT_FALSE(usable(inv1));
  EXPECT_TRUE(usable(inv2));
  EXPECT_TRUE(usable(reset1));  // reset links are not voided by newer ones
  EXPECT_TRUE(usable(reset2));
  EXPECT_TRUE(usable(otherInv));
  // An Err is true when there is a failure, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(UseUserToken(ctx, pool(), uid));
  EXPECT_FALSE(usable(inv2));
  EXPECT_FALSE(usable(reset1));
  EXPECT_FALSE(usable(reset2));
  EXPECT_TRUE(usable(otherInv));
}

TEST_F(LinksDB, EveryUnusableLinkGivesTheSameAnswer) {
  const int64_t uid = makeUser("anna");
  const int64_t disabled = makeUser("gone");
  exec("UPDATE users SET disabled = true WHERE id = $1", {disabled});
  // The program's clock an hour behind: a 30-minute link is over before it is used.
  core::ManualClock past(std::chrono::time_point_cast<core::WallTime::duration>(
      std::chrono::system_clock::now() - 1h));
  // Made an hour ago for 30 minutes, the link ran out 30 minutes before now, without the test
  // having to wait.
  const std::string expired = token(uid, kLinkReset, 30min, past);
  const std::string good = token(uid, kLinkReset);
  const std::string ofDisabled = token(disabled, kLinkReset);
  // The lengths sit just outside the accepted 40 to 64: 39 is one short, and 43 + 22 = 65 is one
  // too many.
  const struct {
    const char* name;
    std::string tok;
  } cases[] = {
      {"39 characters", good.substr(0, 39)},
      {"65 characters", good + std::string(22, 'A')},
      {"empty", ""},
      {"unknown", core::RandomHex(22)},
      {"expired", expired},
      {"account disabled", ofDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookupUserToken(ctx, pool(), c.tok, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.err(), ErrLinkInvalid()));
    EXPECT_EQ(r.err().Text(), "this link is not valid any more");
  }
  // The refused attempts, one of them with a shortened form of this token, must not have used up
  // the real link.
  EXPECT_TRUE(usable(good));
}

TEST_F(LinksDB, ALockedLookupMakesASecondUseWait) {
  const int64_t uid = makeUser("anna");
  const std::string tok = token(uid, kLinkReset);
  // Two connections are needed, because a transaction does not wait for row locks it holds itself.
  auto conn1 = pool().Acquire(ctx);
  auto conn2 = pool().Acquire(ctx);
  ASSERT_TRUE(conn1 && conn2);
  auto tx1 = (*conn1)->Begin(ctx);
  ASSERT_TRUE(tx1) << tx1.err().Text();
  auto first = LookupUserToken(ctx, **tx1, tok, true);
  ASSERT_TRUE(first) << first.err().Text();

  std::atomic<bool> done{false};
  // Starts as a different error, so the last check cannot pass unless the thread has stored a
  // result.
  Result<TokenUser> second = Err::New("not run");
  // The second look-up blocks its caller, so it runs in a thread while the main one goes on to
  // commit.
  std::thread t([&] {
    auto tx2 = (*conn2)->Begin(ctx);
    if (!tx2) {
      second = tx2.err();
    } else {
      second = LookupUserToken(ctx, **tx2, tok, true);
      (void)(*tx2)->Rollback(ctx);
    }
    done = true;
  });
  // The second look-up must be waiting on the row lock, not finished.
  bool waiting = false;
  // Asks the server up to 500 times, 10 ms apart, so about five seconds at least before giving up.
  // It looks for a session in this database that waits for a lock, which is surer than a fixed
  // pause.
  for (int i = 0; i < 500 && !waiting; ++i) {
    std::this_thread::sleep_for(10ms);
    waiting = scalar<int64_t>(
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                  "current_database() AND wait_event_type = 'Lock'") > 0;
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done.load());
  // Marks the link as used inside the transaction that holds the lock. The commit then releases
  // the row, and the waiting query checks its conditions again on the changed row and finds
  // used_at set.
  ASSERT_FALSE(UseUserToken(ctx, **tx1, uid));
  ASSERT_FALSE((*tx1)->Commit(ctx));
  // Joining comes before reading second, which the thread writes without any other protection.
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.err(), ErrLinkInvalid())) << second.err().Text();
}

}  // namespace
}  // namespace kel::store
