// The trend notes against PostgreSQL: what a reader sees of them, and that each addition
// and removal keeps its audit entry while a refusal keeps nothing.
#include "internal/annotations/annotations.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/core/core.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/users.hpp"

namespace kel::annotations {
namespace {

using namespace std::chrono_literals;

// Runs List, Add and Remove against a real database with three accounts of different sight and a
// clock that moves only by hand. SetUp creates the accounts, so their IDs are real ones that audit
// entries and author checks can refer to. The helpers turn results into short strings, seen for a
// reader's view and refusal for an error, which lets the tests compare whole outcomes at once.
class Notes : public pgtest::DBTest {
 protected:
  core::ManualClock clock;
  Actor ann, bob, root;

  // A fatal failure in the base SetUp returns only from that function, hence the check before the
  // pool is used.
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // ann sees tags 1 and 2, bob tag 2 only; the administrator every tag.
    ann = Actor{user("ann"), "ann", false, [](int64_t t) { return t == 1 || t == 2; }};
    bob = Actor{user("bob"), "bob", false, [](int64_t t) { return t == 2; }};
    root = Actor{user("root"), "root", true, [](int64_t) { return true; }};
  }
  // Gives 0 when the account cannot be created; the EXPECT has then already failed the test.
  int64_t user(const std::string& name) {
    auto u = store::CreateUser(
        ctx, pool(), {.Username = name, .DisplayName = name, .PasswordHash = "x", .Role = "user"});
    EXPECT_TRUE(u) << u.err().Text();
    return u ? u->ID : 0;
  }
  // Reduces an error to one word: the field of the first validation error, else the error code,
  // else its text, and "ok" for no error. Validation is tried first because its cases are told
  // apart by field.
  std::string refusal(const kel::Err& e) {
    if (const auto* list = kel::As<model::Errors>(e); list && !list->empty())
      return (*list)[0].Field;
    if (const auto* ce = kel::As<core::Error>(e)) return ce->Code;
    return e ? e.Text() : "ok";
  }
  // Lists one hour either side of the clock and writes each note as text, colon and its tags run
  // together: "pump swapped:12" carries tags 1 and 2.
  std::vector<std::string> seen(const Actor& who) {
    std::vector<std::string> out;
    auto l = List(ctx, pool(), who, clock.Now() - 1h, clock.Now() + 1h, {1, 2, 3});
    EXPECT_TRUE(l) << l.err().Text();
    if (!l) return out;
    for (const Annotation& a : *l) {
      std::string tags;
      for (int64_t t : a.TagIDs) tags += std::to_string(t);
      out.push_back(a.Text + ":" + tags);
    }
    return out;
  }
};

TEST_F(Notes, ReadersSeeTheirTags) {
  // Covers trimming and tag filtering together: the outer blanks go, and tag 3, which ann cannot
  // see, is dropped.
  auto both = Add(ctx, pool(), ann, clock.Now(), " pump swapped ", {1, 2, 3}, clock);
  ASSERT_TRUE(both) << both.err().Text();
  EXPECT_EQ(both->Text, "pump swapped");
  EXPECT_EQ(both->TagIDs, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(both->CreatedBy, "ann");
  // Two hours back lies outside the window of seen, so this note must appear in none of the lists
  // below.
  ASSERT_TRUE(Add(ctx, pool(), ann, clock.Now() - 2h, "earlier", {1}, clock));
  ASSERT_TRUE(Add(ctx, pool(), root, clock.Now() - 1min, "third", {3}, clock));
  EXPECT_EQ(seen(ann), (std::vector<std::string>{"pump swapped:12"}));
  EXPECT_EQ(seen(bob), (std::vector<std::string>{"pump swapped:2"}));
  // "third" is a minute older than "pump swapped" and so comes first, though it was added later.
  EXPECT_EQ(seen(root), (std::vector<std::string>{"third:3", "pump swapped:12"}));
  // Without a Sees function there is no visible tag, even for the account that wrote the notes.
  EXPECT_TRUE(seen(Actor{ann.ID, "ann", false, {}}).empty());
}

TEST_F(Notes, ChangesAreAuditedRefusalsKeepNothing) {
  auto mine = Add(ctx, pool(), ann, clock.Now(), "mine", {1}, clock);
  ASSERT_TRUE(mine) << mine.err().Text();
  // The baseline for the refusals: each one must leave the audit log exactly like this.
  const std::vector<std::string> one = pgtest::AuditLines(ctx, pool());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], std::to_string(ann.ID) + " ann create annotation " + std::to_string(mine->ID) +
                        R"( {"after": {"id": )" + std::to_string(mine->ID) +
                        R"(, "ts": "2026-01-01T00:00:00Z", "text": "mine", "tagIds": [1], )"
                        R"("createdBy": "ann"}})");
  // Each case breaks one rule and names the word refusal should give for it. Bob sees only tag 2,
  // so {1, 3} leaves him no tag, and mine->ID + 1 belongs to no note because no refused Add has
  // stored one.
  const struct {
    const char* name;
    std::function<kel::Err()> change;
    std::string want;
  } cases[] = {
      {"an empty note", [&] { return Add(ctx, pool(), ann, clock.Now(), "  ", {1}, clock).err(); },
       "text"},
      {"501 characters",
       [&] { return Add(ctx, pool(), ann, clock.Now(), std::string(501, 'x'), {1}, clock).err(); },
       "text"},
      {"no moment", [&] { return Add(ctx, pool(), ann, std::nullopt, "x", {1}, clock).err(); },
       "ts"},
      {"61 s ahead",
       [&] { return Add(ctx, pool(), ann, clock.Now() + 61s, "x", {1}, clock).err(); }, "ts"},
      {"no tag in sight",
       [&] {
         return Add(ctx, pool(), bob, clock.Now(), "x", {1, 3}, clock).err();
       },
       "tagIds"},
      {"another's note", [&] { return Remove(ctx, pool(), bob, mine->ID, clock); }, "FORBIDDEN"},
      {"no note", [&] { return Remove(ctx, pool(), root, mine->ID + 1, clock); }, "NOT_FOUND"},
  };
  // Checks after every case, not once at the end, so a stray write is reported under the name of
  // the case that made it.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.change()), c.want) << c.name;
    EXPECT_EQ(pgtest::AuditLines(ctx, pool()), one) << c.name;
    EXPECT_EQ(seen(root).size(), 1u) << c.name;
  }
  // 60 s ahead still passes.
  ASSERT_TRUE(Add(ctx, pool(), bob, clock.Now() + 60s, "soon", {2}, clock));
  // Remove returns an error value, so false means success.
  ASSERT_FALSE(Remove(ctx, pool(), ann, mine->ID, clock));
  const std::vector<std::string> all = pgtest::AuditLines(ctx, pool());
  // Three entries: "mine" created, "soon" created, "mine" deleted. The delete entry ends in {}
  // because Remove passes neither a before nor an after state.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2],
            std::to_string(ann.ID) + " ann delete annotation " + std::to_string(mine->ID) + " {}");
  EXPECT_EQ(seen(root), (std::vector<std::string>{"soon:2"}));
}

}  // namespace
}  // namespace kel::annotations
