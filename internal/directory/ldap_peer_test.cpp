// Directory sign-in against a real LDAP server (the ldapjs directory of
// test/peers/ldap on 127.0.0.1): the three transports, passwords, nested groups,
// filter injection in the typed name, and directories that fail or never answer.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/directory/directory.hpp"
#include "internal/directory/testing/ldappeer.hpp"

namespace kel::directory {
namespace {

using testing::Blackhole;
using testing::ClosedPort;
using testing::LDAPPeer;
using namespace std::chrono_literals;

class Directory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer = new LDAPPeer(); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(peer->Error()) << peer->Error().Text(); }
  static LDAPPeer* peer;
};
LDAPPeer* Directory::peer = nullptr;

TEST_F(Directory, SignsInOverEachTransport) {
  struct Case {
    std::string name, scheme;
    bool startTLS, allowPlain;
  } cases[] = {
      {"ldaps", "ldaps", false, false},
      {"starttls", "starttls", true, false},
      {"plain allowed", "ldap", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = peer->Settings();
    cfg.URL = peer->URL(c.scheme);
    cfg.StartTLS = c.startTLS;
    cfg.AllowPlain = c.allowPlain;
    EXPECT_FALSE(Validate(cfg)) << Validate(cfg).Message;
    DirectoryUser u;
    kel::Err err = Authenticate("anna", "anna-pass-1", cfg, u);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(u.DN, "cn=Anna Operator,ou=people,dc=plant,dc=local");
    EXPECT_EQ(u.Name, "Anna Operator");
    EXPECT_EQ(u.Role, "user");
    EXPECT_FALSE(Check(cfg)) << Check(cfg).Text();
  }
}

TEST_F(Directory, TLSNeedsTheRightCAAndName) {
  struct Case {
    std::string name, url, ca;
    bool startTLS;
  } cases[] = {
      {"ldaps, unrelated CA", peer->URL("ldaps"), peer->OtherCA(), false},
      {"starttls, unrelated CA", peer->URL("starttls"), peer->OtherCA(), true},
      // The certificate names 127.0.0.1 and localhost only.
      {"ldaps, other name", fmt::format("ldaps://127.0.0.2:{}", peer->LDAPSPort()), peer->CA(),
       false},
      // A plain server offered as StartTLS: the upgrade must fail, not fall back.
      {"starttls refused", peer->URL("ldap"), peer->CA(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = peer->Settings();
    cfg.URL = c.url;
    cfg.CACert = c.ca;
    cfg.StartTLS = c.startTLS;
    cfg.Timeout = 3s;
    DirectoryUser u;
    kel::Err err = Authenticate("anna", "anna-pass-1", cfg, u);
    ASSERT_TRUE(err);
    EXPECT_FALSE(Is(err, ErrInvalidCredentials())) << err.Text();
    EXPECT_TRUE(Check(cfg));
  }
}

TEST_F(Directory, PasswordsAndMatches) {
  struct Case {
    std::string name, user, password;
    std::string role;  // on success
    bool invalid;      // ErrInvalidCredentials
    bool noGroup;      // ErrNoGroup
  } cases[] = {
      {"right password", "anna", "anna-pass-1", "user", false, false},
      {"name in other case", "ANNA", "anna-pass-1", "user", false, false},
      {"wrong password", "anna", "anna-pass-2", "", true, false},
      {"another user's password", "anna", "carol-pass-1", "", true, false},
      {"unknown user", "nobody", "anna-pass-1", "", true, false},
      {"empty password", "anna", "", "", true, false},
      {"empty name", "", "anna-pass-1", "", true, false},
      {"two entries match", "twin", "twin-pass-1", "", true, false},
      {"disabled account", "dave", "dave-pass-1", "", true, false},
      {"admin and user groups", "carol", "carol-pass-1", "admin", false, false},
      {"only through nesting", "bob", "bob-pass-1", "supervisor", false, false},
  };
  Config cfg = peer->Settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryUser u;
    kel::Err err = Authenticate(c.user, c.password, cfg, u);
    EXPECT_EQ(Is(err, ErrInvalidCredentials()), c.invalid) << err.Text();
    EXPECT_EQ(Is(err, ErrNoGroup()), c.noGroup) << err.Text();
    if (!c.invalid && !c.noGroup) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(u.Role, c.role);
    }
  }
}

TEST_F(Directory, NestedGroupsAreFoundThroughOtherGroups) {
  Config cfg = peer->Settings();
  DirectoryUser u;
  ASSERT_FALSE(Authenticate("bob", "bob-pass-1", cfg, u));
  EXPECT_EQ(u.Role, "supervisor");
  EXPECT_EQ(u.Groups, (std::vector<std::string>{"cn=Engineers,ou=groups,dc=plant,dc=local",
                                                "cn=Engineers,ou=groups,dc=plant,dc=local",
                                                "cn=Supervisors,ou=groups,dc=plant,dc=local"}));

  // Without nesting only memberOf counts: Engineers maps to nothing.
  cfg.NestedGroups = false;
  DirectoryUser flat;
  EXPECT_TRUE(Is(Authenticate("bob", "bob-pass-1", cfg, flat), ErrNoGroup()));
  EXPECT_EQ(flat.DN, "cn=Bob Engineer,ou=people,dc=plant,dc=local");
  EXPECT_EQ(flat.Role, "");
  cfg.DefaultRole = "viewer";
  EXPECT_FALSE(Authenticate("bob", "bob-pass-1", cfg, flat));
  EXPECT_EQ(flat.Role, "viewer");

  // A lookup never checks a password and never refuses for want of a group.
  cfg.DefaultRole.clear();
  DirectoryUser found;
  EXPECT_FALSE(Lookup("bob", cfg, found));
  EXPECT_EQ(found.Role, "");
  EXPECT_EQ(found.Name, "Bob Engineer");
}

TEST_F(Directory, TypedNamesCannotChangeTheFilter) {
  // Each of these, put into the filter unescaped, would find Anna (or everyone), and
  // Anna's password would then sign the typed name in.
  const std::string names[] = {
      "*",
      "an*",
      "*nna",
      "anna)(cn=*",
      "anna)(|(sAMAccountName=*",
      std::string("anna\0", 5),
      std::string("anna\0)(x=y", 10),
      ")(",
      "anna\\",
      "(anna)",
  };
  Config cfg = peer->Settings();
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    DirectoryUser u;
    kel::Err err = Authenticate(n, "anna-pass-1", cfg, u);
    EXPECT_TRUE(Is(err, ErrInvalidCredentials())) << err.Text();
    EXPECT_TRUE(u.DN.empty() || u.DN == "cn=Star,ou=people,dc=plant,dc=local") << u.DN;
  }
  // The star is one literal character: it finds the account named "*" and no other.
  DirectoryUser star;
  kel::Err starErr = Authenticate("*", "star-pass-1", cfg, star);
  ASSERT_FALSE(starErr) << starErr.Text();
  EXPECT_EQ(star.DN, "cn=Star,ou=people,dc=plant,dc=local");
}

TEST_F(Directory, ServiceAccountMustSignIn) {
  Config cfg = peer->Settings();
  cfg.BindPassword = "wrong";
  DirectoryUser u;
  kel::Err err = Authenticate("anna", "anna-pass-1", cfg, u);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrInvalidCredentials()));
  EXPECT_EQ(err.Text().rfind("the service account could not sign in: ", 0), 0u) << err.Text();
  EXPECT_TRUE(Check(cfg));

  // No empty password is ever sent: that would be an unauthenticated bind.
  cfg.BindPassword.clear();
  err = Check(cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("the service account could not sign in"), std::string::npos);

  // Without a service account the search runs unbound.
  cfg.BindDN.clear();
  EXPECT_FALSE(Authenticate("anna", "anna-pass-1", cfg, u));
}

TEST_F(Directory, UnreachableDirectoriesFailWithinTheTimeLimit) {
  Blackhole hole;
  int closed = ClosedPort();
  struct Case {
    std::string name, url;
    bool startTLS;
  } cases[] = {
      {"nothing listens", fmt::format("ldaps://127.0.0.1:{}", closed), false},
      {"ldaps never answers", fmt::format("ldaps://127.0.0.1:{}", hole.Port()), false},
      {"starttls never answers", fmt::format("ldap://127.0.0.1:{}", hole.Port()), true},
      {"plain never answers", fmt::format("ldap://127.0.0.1:{}", hole.Port()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = peer->Settings();
    cfg.URL = c.url;
    cfg.StartTLS = c.startTLS;
    cfg.AllowPlain = !c.startTLS;
    cfg.Timeout = 1s;
    auto start = std::chrono::steady_clock::now();
    DirectoryUser u;
    kel::Err err = Authenticate("anna", "anna-pass-1", cfg, u);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_FALSE(Is(err, ErrInvalidCredentials())) << err.Text();
    // One connect or one request at most, each bounded by the time limit.
    EXPECT_LT(took, 2500ms) << err.Text();
  }
}

}  // namespace
}  // namespace kel::directory
