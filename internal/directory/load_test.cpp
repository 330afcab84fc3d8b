// The directory settings in the table settings: defaults, the sealed service password,
// the start-up pass that seals a plain one, and settings that cannot be read.
#include "internal/directory/load.hpp"

#include <gtest/gtest.h>

#include "internal/auth/auth.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::directory {
namespace {

class DirectorySettings : public pgtest::DBTest {
 protected:
  secretbox::Box box = secretbox::Box::New("server-secret", secretbox::kPurposeDirectorySettings);

  // Returns the raw text of the setting, not what Load makes of it, so the tests can see how the
  // password is stored. EXPECT is used because ASSERT cannot leave a function that returns a
  // value.
  std::string stored() {
    auto v = store::GetSetting(ctx, pool(), kSettingsKey);
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : std::string();
  }
  // An error converts to true, so ASSERT_FALSE means the write worked. A failed ASSERT leaves only
  // this helper; the calling test goes on.
  void put(std::string_view json) {
    ASSERT_FALSE(store::PutSetting(ctx, pool(), kSettingsKey, json));
  }
};

TEST_F(DirectorySettings, MissingSettingsAreTheDefaults) {
  Config c;
  // A value from earlier use, to show that Load clears out even when nothing is stored.
  c.URL = "left over";
  ASSERT_FALSE(Load(ctx, pool(), box, c));
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.URL, "");
  EXPECT_EQ(c.UserFilter, kDefaultUserFilter);
  EXPECT_EQ(c.NameAttr, "displayName");
  EXPECT_TRUE(c.NestedGroups);
  EXPECT_TRUE(c.Groups.empty());
}

TEST_F(DirectorySettings, SavedPasswordIsSealedAndReadBack) {
  Config c = Config::Defaults();
  c.Enabled = true;
  c.URL = "ldaps://dc1:636";
  c.BindDN = "cn=svc";
  c.BindPassword = "s3cret-pass";
  c.Groups = {{"cn=ops", "user"}};
  Result<std::string> text = Marshal(c, box);
  ASSERT_TRUE(text) << text.err().Text();
  put(*text);
  EXPECT_EQ(stored().find("s3cret-pass"), std::string::npos);
  // The quote in the pattern ties the prefix to the start of a JSON string, so the mark cannot be
  // found in the middle of some value.
  EXPECT_NE(stored().find("\"enc:v1:"), std::string::npos);

  Config back;
  ASSERT_FALSE(Load(ctx, pool(), box, back));
  EXPECT_EQ(back.BindPassword, "s3cret-pass");
  EXPECT_EQ(back.URL, "ldaps://dc1:636");
  ASSERT_EQ(back.Groups.size(), 1u);
  EXPECT_EQ(back.Groups[0].Role, "user");

  // Another server secret cannot open it, and says so.
  secretbox::Box other =
      secretbox::Box::New("another-secret", secretbox::kPurposeDirectorySettings);
  kel::Err err = Load(ctx, pool(), other, back);
  ASSERT_TRUE(err);
  // rfind from position 0 can match only at the very start, which makes this a prefix test; the
  // reason after the colon is left open.
  EXPECT_EQ(err.Text().rfind("directory service account password: ", 0), 0u) << err.Text();
  // Without a key there is nothing to seal with.
  EXPECT_FALSE(Marshal(c, secretbox::Box()));
}

TEST_F(DirectorySettings, SealStoredSealsAPlainPasswordOnce) {
  // nestedGroups is false against a default of true, and userFilter is left out. Both checks below
  // therefore run on text that SealStored has rewritten, and show that the rewrite keeps stored
  // values and defaults alike.
  put(R"({"enabled":true,"url":"ldaps://dc1","bindDn":"cn=svc","bindPassword":"plain-pw","nestedGroups":false})");
  Result<bool> sealed = SealStored(ctx, pool(), box);
  ASSERT_TRUE(sealed) << sealed.err().Text();
  EXPECT_TRUE(*sealed);
  EXPECT_EQ(stored().find("plain-pw"), std::string::npos);
  Config c;
  ASSERT_FALSE(Load(ctx, pool(), box, c));
  EXPECT_EQ(c.BindPassword, "plain-pw");
  EXPECT_FALSE(c.NestedGroups) << "a stored key replaces its default";
  EXPECT_EQ(c.UserFilter, kDefaultUserFilter) << "an absent key keeps its default";

  // The password now carries the seal, so the second run must report that it rewrote nothing.
  sealed = SealStored(ctx, pool(), box);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(*sealed);
}

TEST_F(DirectorySettings, UnreadableSettingsAreErrors) {
  // One case for each kind of refusal: text that is no object, a string where a bool belongs, an
  // object where the list belongs, and a number as a group name.
  const char* bad[] = {R"("text")", R"({"enabled":"yes"})", R"({"groups":{"a":1}})",
                       R"({"groups":[{"group":5}]})"};
  for (const char* b : bad) {
    put(b);
    Config c;
    EXPECT_TRUE(Load(ctx, pool(), box, c)) << b;
  }
}

TEST_F(DirectorySettings, CheckPasswordOfALocalAccountUsesItsHash) {
  auth::PasswordHasher hasher;
  store::User u;
  u.AuthSource = "local";
  // A real hash of the password used below, so that the last check would turn true if a directory
  // account ever fell back to its hash.
  u.PasswordHash = *hasher.HashPassword("right-password");
  EXPECT_TRUE(CheckPassword(ctx, pool(), box, hasher, "right-password", u));
  EXPECT_FALSE(CheckPassword(ctx, pool(), box, hasher, "wrong-password", u));
  // A directory account while directory sign-in is off: its random hash never matches,
  // and the hash is not even tried.
  u.AuthSource = "directory";
  EXPECT_FALSE(CheckPassword(ctx, pool(), box, hasher, "right-password", u));
}

}  // namespace
}  // namespace kel::directory
