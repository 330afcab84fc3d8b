// The assistant's settings change and the entries of its acts against PostgreSQL: the
// stored row and the audit entry agree, the key is sealed and never audited, and a
// refusal keeps neither a row nor an entry.
#include "internal/ai/changes.hpp"

#include <gtest/gtest.h>

#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::ai {
namespace {

// Runs the settings change and the audit functions on a real database and compares the stored row
// and the audit lines. The fixture adds the user ann, whose id and name begin each expected line.
// One test takes the key through being set, kept and removed; one checks that refused changes
// leave no trace, even when the audit insert fails inside the transaction; the last compares the
// entries of the assistant's acts. The sample key has 23 bytes, inside the accepted 20 to 400.
constexpr std::string_view kGoodKey = "sk-0123456789abcdefghij";

class AssistantChanges : public pgtest::DBTest {
 protected:
  Actor ann{0, "ann"};
  secretbox::Box box = secretbox::Box::New("test-server-secret", "AI model key v1");
  core::ManualClock clock{core::WallTime(std::chrono::seconds(1'800'000'000))};

  void SetUp() override {
    DBTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this test the
    // insert would still run on a setup that failed.
    if (HasFatalFailure()) return;
    // The entries name the account by its id.
    ASSERT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO users (username, password_hash, role) VALUES ('ann', "
                               "'x', 'admin') RETURNING id",
                               {})
                     .Scan(ann.ID));
  }
  std::vector<std::string> audits() { return pgtest::AuditLines(ctx, pool()); }
  std::string by() { return std::to_string(ann.ID) + " ann "; }
  // Gives "" for a missing row and for an empty value alike.
  std::string row() {
    auto v = store::GetSetting(ctx, pool(), "ai");
    EXPECT_TRUE(v) << v.err().Text();
    return v && *v ? **v : "";
  }
};

TEST_F(AssistantChanges, SettingsKeepTheKeySealedAndAuditOnlyItsFate) {
  // The steps build on each other: the second must find the key sealed by the first, and the third
  // removes it.
  const struct {
    const char* name;
    std::optional<std::string> key;
    bool keySet;
    // Members stand shortest name first and then by letter, the order in which PostgreSQL's jsonb
    // keeps them, not the order they were written in.
    std::string audited;  // the entry's "after"
  } steps[] = {
      {"a new key", std::string(kGoodKey), true,
       R"({"key": "replaced", "roles": ["admin", "user"], "allowBuild": true, )"
       R"("allowWrites": false, "imageSearch": false})"},
      {"no key named keeps it", std::nullopt, true,
       R"({"roles": ["admin", "user"], "allowBuild": true, "allowWrites": false, )"
       R"("imageSearch": false})"},
      {"an empty key removes it", std::string(), false,
       R"({"key": "removed", "roles": ["admin", "user"], "allowBuild": true, )"
       R"("allowWrites": false, "imageSearch": false})"},
  };
  std::string sealed;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // AllowWrites and ImageSearch stay false here while their defaults are true, so a row that
    // loaded as the defaults could not pass.
    SettingsChange c{.Roles = {"admin", "user"}, .AllowBuild = true, .Model = "m1"};
    c.OwnKey = s.key;
    auto got = ChangeSettings(ctx, pool(), ann, c, box, clock);
    ASSERT_TRUE(got) << got.err().Text();
    const Settings stored = LoadSettings(ctx, pool());
    EXPECT_EQ(stored.OwnKey, got->OwnKey);
    EXPECT_EQ(stored.Roles, (std::vector<std::string>{"admin", "user"}));
    EXPECT_TRUE(stored.AllowBuild);
    EXPECT_FALSE(stored.AllowWrites);
    EXPECT_FALSE(stored.ImageSearch);
    EXPECT_EQ(stored.Model, "m1");
    EXPECT_EQ(!stored.OwnKey.empty(), s.keySet);
    if (s.key && !s.key->empty()) {
      EXPECT_TRUE(stored.OwnKey.starts_with(secretbox::kPrefix)) << stored.OwnKey;
      auto open = box.Open(stored.OwnKey);
      ASSERT_TRUE(open) << open.err().Text();
      EXPECT_EQ(*open, kGoodKey);
      sealed = stored.OwnKey;
    } else if (!s.key) {
      // The same sealed text as in the first step shows that the stored value was carried over
      // unchanged.
      EXPECT_EQ(stored.OwnKey, sealed);
    }
    EXPECT_EQ(row().find(kGoodKey), std::string::npos);
    const std::vector<std::string> lines = audits();
    ASSERT_FALSE(lines.empty());
    // The dash stands where an entity id would be, as the settings entry passes id 0.
    EXPECT_EQ(lines.back(), by() + "update ai_settings - {\"after\": " + s.audited + "}");
    EXPECT_EQ(lines.back().find("sk-"), std::string::npos);
  }
  EXPECT_EQ(audits().size(), 3u);
}

TEST_F(AssistantChanges, SettingsRefusalsKeepNothing) {
  // The key cases leave Roles empty, which passes the role check, so the refusal comes from the
  // key alone. 19 and 401 bytes lie just outside the limits; the key with a space has 24, so only
  // the space refuses it.
  const struct {
    const char* name;
    SettingsChange change;
    // Null picks the default-built box, whose Seal fails with ErrNoKey.
    const secretbox::Box* with;
    std::string want;  // field: message, or the error's text
  } cases[] = {
      {"an unknown role",
       {.Roles = {"admin", "boss"}},
       &box,
       "roles: Roles are admin, supervisor, user and viewer."},
      {"a key too short",
       {.OwnKey = std::string(19, 'k')},
       &box,
       "ownKey: This does not look like an AI key."},
      {"a key too long",
       {.OwnKey = std::string(401, 'k')},
       &box,
       "ownKey: This does not look like an AI key."},
      {"a key with a space",
       {.OwnKey = "sk-abc def-0123456789xyz"},
       &box,
       "ownKey: This does not look like an AI key."},
      {"a key and no server secret",
       {.OwnKey = std::string(kGoodKey)},
       nullptr,
       secretbox::ErrNoKey().Text()},
  };
  const secretbox::Box none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChangeSettings(ctx, pool(), ann, c.change, c.with ? *c.with : none, clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.err().Text(), c.want);
    // A missing server secret belongs to no field, so that case is not checked for the field error
    // type.
    if (c.want.starts_with("roles") || c.want.starts_with("ownKey")) {
      EXPECT_NE(kel::As<model::Errors>(got.err()), nullptr);
    }
  }
  // A refused entry takes the settings back with it.
  for (const char* sql :
       {"CREATE FUNCTION refuse_ai() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
        "EXCEPTION 'the audit log is full'; END $$",
        "CREATE TRIGGER refuse_ai BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE FUNCTION "
        "refuse_ai()"}) {
    // The function goes first because the trigger names it. From then on an insert into audit_log
    // raises, which happens after the settings row was written in the same transaction.
    auto made = pool().Exec(ctx, sql, {});
    ASSERT_TRUE(made) << made.err().Text();
  }
  auto got = ChangeSettings(ctx, pool(), ann, {.Roles = {"admin"}, .OwnKey = std::string(kGoodKey)},
                            box, clock);
  ASSERT_FALSE(got);
  EXPECT_NE(got.err().Text().find("the audit log is full"), std::string::npos) << got.err().Text();
  // Also covers the refused cases above: a row stored by one of them would show up here.
  EXPECT_EQ(row(), "");
  EXPECT_TRUE(audits().empty());
}

TEST_F(AssistantChanges, EachActHasItsEntry) {
  const core::Context c = core::WithoutCancel(ctx);
  const struct {
    const char* name;
    // Held as a function so that nothing is written while the table is built; the entries are then
    // made in table order, each under its own trace.
    std::function<kel::Err()> audit;
    std::string want;  // after the user
  } cases[] = {
      {"a question", [&] { return AuditQuestion(c, pool(), ann, "conv1", 16, clock); },
       R"(ai_question ai - {"after": {"chars": 16, "conversation": "conv1"}})"},
      {"an action",
       [&] { return AuditAction(c, pool(), ann, "PUT", "/admin/pages/4", 200, true, clock); },
       R"(ai_action api - {"after": {"path": "/admin/pages/4", "method": "PUT", "status": 200, )"
       R"("autoApproved": true}})"},
      {"a declined action",
       [&] { return AuditActionDeclined(c, pool(), ann, "DELETE", "/machines/3", clock); },
       R"(ai_action_declined api - {"after": {"path": "/machines/3", "method": "DELETE"}})"},
      {"a declined write",
       [&] { return AuditWriteDeclined(c, pool(), ann, 10, "Line1.Speed", "{\"v\":1.5}", clock); },
       R"(ai_write_declined tag_value 10 {"after": {"tag": "Line1.Speed", "value": {"v": 1.5}}})"},
      {"a found picture",
       [&] {
         // The empty title still shows up as "title": "" because the picture has a hit.
         return AuditImage(
             c, pool(), ann, 7,
             {"https://site/1", PictureOrigin::Found{"Site", "CC0", ""}, std::nullopt}, clock);
       },
       R"(ai_image asset 7 {"after": {"url": "https://site/1", "title": "", "source": "Site", )"
       R"("licence": "CC0"}})"},
      {"a found picture for an item",
       [&] {
         return AuditImage(
             c, pool(), ann, 8,
             {"https://site/2", PictureOrigin::Found{"Site", "CC BY", "Pump"}, "Pump"}, clock);
       },
       R"(ai_image asset 8 {"after": {"for": "Pump", "url": "https://site/2", "title": "Pump", )"
       R"("source": "Site", "licence": "CC BY"}})"},
      {"a picture from an address for an item",
       [&] {
         return AuditImage(c, pool(), ann, 9, {"https://a/p.jpg", std::nullopt, "Valve"}, clock);
       },
       R"(ai_image asset 9 {"after": {"for": "Valve", "url": "https://a/p.jpg"}})"},
      {"a picture from an address",
       [&] {
         // Both {} are empty optionals, so only the address is left in the entry.
         return AuditImage(c, pool(), ann, 11, {"https://a/q.png", {}, {}}, clock);
       },
       R"(ai_image asset 11 {"after": {"url": "https://a/q.png"}})"},
  };
  std::vector<std::string> want;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.audit());
    want.push_back(by() + k.want);
  }
  // Comparing the whole list at the end also proves the order and that no call wrote a second
  // entry.
  EXPECT_EQ(audits(), want);
}

}  // namespace
}  // namespace kel::ai
