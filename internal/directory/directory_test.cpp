// Directory settings and the text forms put on the wire, without a directory: filter
// escaping and checking, distinguished-name comparison, role mapping, validation.
#include "internal/directory/directory.hpp"

#include <gtest/gtest.h>

namespace kel::directory {
namespace {

// Each case is checked twice: against the exact escaped text, then inside (cn=...) with
// ValidFilter, so the escaper and the checker have to agree on what a plain value is. For example
// "a)(b" must come out as a\29\28b, which leaves the outer parentheses as the only ones in the
// filter.
TEST(EscapeFilterValue, EscapesEverythingThatCouldEndTheValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"anna", "anna"},
      {"J.Smith-2_x", "J.Smith-2_x"},
      {"*", "\\2a"},
      {"a)(b", "a\\29\\28b"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"Jürgen", "J\\c3\\bcrgen"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeFilterValue(c.in), c.out) << c.in;
    EXPECT_TRUE(ValidFilter("(cn=" + EscapeFilterValue(c.in) + ")")) << c.in;
  }
}

// Among the refused rows, (&) has no operand, (!(a=b)(c=d)) has two where one is allowed,
// (cn=a**b) has adjacent stars and (cn>=a*) has a star outside a plain = test. The row with a zero
// byte gives its length, 7, because a string built from the literal alone would end at that byte,
// lose the closing parenthesis and be refused for the wrong reason.
TEST(ValidFilter, FollowsTheStringForm) {
  struct Case {
    std::string filter;
    bool ok;
  } cases[] = {
      {std::string(kDefaultUserFilter), true},  // braces are plain value characters
      {"(&(objectClass=user)(sAMAccountName=x)(!(userAccountControl:1.2.840.113556.1.4.803:=2)))",
       true},
      {"(uid=x)", true},
      {"(|(uid=x)(mail=x@plant.local))", true},
      {"(cn=*)", true},
      {"(cn=ab*cd*ef)", true},
      {"(cn=*x*)", true},
      {"(cn=)", true},
      {"(age>=3)", true},
      {"(cn~=x)", true},
      {"(cn:dn:2.5.13.5:=x)", true},
      {"(:caseExactMatch:=x)", true},
      {"(cn;lang-de=x)", true},
      {"(2.5.4.3=x)", true},
      {"(cn=a\\2ab)", true},
      {"uid=x", false},
      {"(uid=x", false},
      {"(uid=x))", false},
      {"(uid=x)(cn=y)", false},
      {"(&)", false},
      {"(!(a=b)(c=d))", false},
      {"(cn=a**b)", false},
      {"(cn>=a*)", false},
      {"(cn=a(b)", false},
      {"(cn=a\\zz)", false},
      {"(cn=a\\2)", false},
      {"(=x)", false},
      {"(:=x)", false},
      {"(1cn=x)", false},
      {std::string("(cn=a\0)", 7), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidFilter(c.filter), c.ok) << c.filter;

  // Forty negations around (a=b), correctly closed, so that only the depth limit can refuse them.
  // The outermost filter is depth 0 and 32 is the deepest accepted, so the check gives up at the
  // 34th opening parenthesis.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "(!";
  deep += "(a=b)";
  for (int i = 0; i < 40; ++i) deep += ")";
  EXPECT_FALSE(ValidFilter(deep)) << "depth is bounded";
}

// Two spellings of one value must match: a\,b and A\2Cb both parse to a comma inside the value. A
// name must not match a longer one that starts with it, and "not a dn" does not even equal itself,
// because neither side parses.
TEST(EqualDN, ComparesTypesAndValuesIgnoringCase) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"CN=Operators,OU=Groups,DC=plant,DC=local", "cn=operators,ou=groups,dc=plant,dc=local",
       true},
      {"cn=Operators, ou=Groups", "CN=OPERATORS,OU=GROUPS", true},
      {"cn=Müller,dc=x", "CN=MÜLLER,DC=X", true},
      {"cn=a\\,b,dc=x", "cn=A\\2Cb,dc=x", true},
      {"cn=Operators,dc=plant", "cn=Operators,dc=plant,dc=local", false},
      {"cn=Operators+uid=1,dc=x", "cn=Operators,dc=x", false},
      {"cn=Operators,dc=x", "ou=Operators,dc=x", false},
      {"not a dn", "not a dn", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualDN(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // An unrelated group comes first, so MemberOf has to go on past a mismatch to reach the one
    // under test.
    EXPECT_EQ(MemberOf(c.a, {"cn=other,dc=x", c.b}), c.equal) << c.a;
  }
  EXPECT_TRUE(ValidDN(""));
  EXPECT_FALSE(ValidDN("cn"));
}

TEST(RoleFor, TheHighestListedRoleWins) {
  Config c;
  // The order matters. ops (user) stands before admins, so taking the first match would fail for a
  // member of both; ops2 (user) stands after leads, so taking the last match would lower a
  // supervisor to user. The last entry does not parse and must give no one admin, even a user
  // whose group has the same text.
  c.Groups = {{"cn=ops,dc=x", "user"},
              {"cn=admins,dc=x", "admin"},
              {"cn=leads,dc=x", "supervisor"},
              {"cn=ops2,dc=x", "user"},
              {"bad dn", "admin"}};
  struct Case {
    std::vector<std::string> groups;
    std::string defaultRole, want;
  } cases[] = {
      {{"CN=OPS,DC=X"}, "", "user"},
      {{"cn=ops,dc=x", "cn=admins,dc=x"}, "", "admin"},
      {{"cn=admins,dc=x", "cn=ops,dc=x"}, "", "admin"},
      {{"cn=leads,dc=x", "cn=ops2,dc=x"}, "", "supervisor"},
      {{"cn=elsewhere,dc=x"}, "viewer", "viewer"},
      {{"cn=elsewhere,dc=x"}, "", ""},
      {{"bad dn"}, "", ""},
      {{}, "", ""},
  };
  for (const Case& k : cases) {
    c.DefaultRole = k.defaultRole;
    EXPECT_EQ(RoleFor(k.groups, c), k.want) << (k.groups.empty() ? "" : k.groups[0]);
  }
}

// Has the BEGIN and END lines of a certificate, yet the "CA damaged" row expects Validate to
// refuse it: finding the markers is not enough.
const char kPEM[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfTCCASOgAwIBAgIUQ2VcdTy6N1wI9e0oQe7FnxOeV1gwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJVGVzdCBSb290MB4XDTI2MDEwMTAwMDAwMFoXDTM2MDEwMTAw\n"
    "MDAwMFowFDESMBAGA1UEAwwJVGVzdCBSb290MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAEiUbG4k9b7mF6Q0uQ5p2q1zH7R9oE1mT2O9nJ8m0yKk9VvYtQx4Gx1Q3e\n"
    "0b3hXo8b8b9g5S0A6Y8hS9m3qV1b2KNTMFEwHQYDVR0OBBYEFF1o3K2m7v7bq8pW\n"
    "-----END CERTIFICATE-----\n";

TEST(Validate, FirstFailingRuleNamesItsField) {
  // Builds acceptable settings afresh for each row, so that the row's edit is the only difference
  // and the reported field can be traced to it.
  auto base = [] {
    Config c = Config::Defaults();
    c.Enabled = true;
    c.URL = "ldaps://dc1.plant.local:636";
    c.BaseDN = "DC=plant,DC=local";
    c.Groups = {{"CN=Operators,OU=Groups,DC=plant,DC=local", "user"}};
    return c;
  };
  // An empty field and message mean that the settings must be accepted. Since the first failing
  // rule is reported, a row that breaks two rules also fixes their order.
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string field, message;
  } cases[] = {
      {"acceptable", [](Config&) {}, "", ""},
      {"off without address", [](Config& c) { c = Config::Defaults(); }, "", ""},
      {"no scheme", [](Config& c) { c.URL = "dc1.plant.local"; }, "url",
       "Enter an address like ldaps://dc1.plant.local:636"},
      {"other scheme", [](Config& c) { c.URL = "http://dc1"; }, "url",
       "Enter an address like ldaps://dc1.plant.local:636"},
      {"no host", [](Config& c) { c.URL = "ldaps://"; }, "url",
       "Enter an address like ldaps://dc1.plant.local:636"},
      {"plain", [](Config& c) { c.URL = "ldap://dc1"; }, "url",
       "ldap:// sends passwords unencrypted. Use ldaps://, turn on StartTLS, or allow "
       "unencrypted connections"},
      {"plain allowed",
       [](Config& c) {
         c.URL = "ldap://dc1";
         c.AllowPlain = true;
       },
       "", ""},
      {"plain with StartTLS",
       [](Config& c) {
         c.URL = "LDAP://dc1:389";
         c.StartTLS = true;
       },
       "", ""},
      {"ldaps with StartTLS", [](Config& c) { c.StartTLS = true; }, "startTls",
       "StartTLS is only for ldap:// addresses"},
      {"CA not PEM", [](Config& c) { c.CACert = "hello"; }, "caCert",
       "This is not a PEM certificate"},
      {"CA damaged", [](Config& c) { c.CACert = kPEM; }, "caCert", "This is not a PEM certificate"},
      {"no base", [](Config& c) { c.BaseDN = "  "; }, "baseDn",
       "Enter where to look for users, like DC=plant,DC=local"},
      {"bad base", [](Config& c) { c.BaseDN = "plant.local"; }, "baseDn",
       "This is not a valid distinguished name"},
      {"account without password", [](Config& c) { c.BindDN = "CN=svc,DC=plant,DC=local"; },
       "bindPassword", "Enter the service account's password"},
      {"filter without name", [](Config& c) { c.UserFilter = "(uid=x)"; }, "userFilter",
       "The filter must contain {username}"},
      {"filter broken", [](Config& c) { c.UserFilter = "(uid={username}"; }, "userFilter",
       "This is not a valid LDAP filter"},
      {"default role", [](Config& c) { c.DefaultRole = "boss"; }, "defaultRole", "Choose a role"},
      {"group blank",
       [](Config& c) {
         // Appended after the valid group of base(), so the path must name index 1, counting from
         // zero. The blank text must not pass as the empty distinguished name, which ValidDN
         // accepts.
         c.Groups.push_back({" ", "user"});
       },
       "groups[1].group",
       "Enter the group's distinguished name, like CN=Operators,OU=Groups,DC=plant,DC=local"},
      {"group not a DN",
       [](Config& c) {
         c.Groups.insert(c.Groups.begin(), {"Operators", "user"});
       },
       "groups[0].group",
       "Enter the group's distinguished name, like CN=Operators,OU=Groups,DC=plant,DC=local"},
      {"group role", [](Config& c) { c.Groups[0].Role = "Admin"; }, "groups[0].role",
       "Choose a role"},
      {"nobody could sign in", [](Config& c) { c.Groups.clear(); }, "groups",
       "Add a group or a default role; otherwise no one can sign in"},
      {"default role alone",
       [](Config& c) {
         c.Groups.clear();
         c.DefaultRole = "viewer";
       },
       "", ""},
      {"off but checked",
       [](Config& c) {
         // Switching the directory off does not skip the checks while an address is set. The base
         // and the groups are both missing here, and the base must be reported first.
         c.Enabled = false;
         c.Groups.clear();
         c.BaseDN = "";
       },
       "baseDn", "Enter where to look for users, like DC=plant,DC=local"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = base();
    k.edit(c);
    Problem p = Validate(c);
    EXPECT_EQ(p.Field, k.field);
    EXPECT_EQ(p.Message, k.message);
  }
}

TEST(SameServer, OnlyTheSameServerAndAccountKeepAPassword) {
  Config a;
  a.URL = "ldaps://DC1.plant.local:636";
  a.BindDN = "CN=svc,DC=plant,DC=local";
  a.CACert = "PEM";
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    bool same;
  } cases[] = {
      {"identical", [](Config&) {}, true},
      {"case and spaces",
       [](Config& c) {
         // All three texts differ at once, but only in letter case or outer white space, which
         // must not count as another server.
         c.URL = " ldaps://dc1.PLANT.local:636 ";
         c.BindDN = "cn=SVC,dc=plant,dc=local";
         c.CACert = "\nPEM\n";
       },
       true},
      {"groups changed",
       [](Config& c) {
         c.Groups = {{"cn=x", "user"}};
       },
       true},
      {"other port", [](Config& c) { c.URL = "ldaps://dc1.plant.local:3269"; }, false},
      {"other account", [](Config& c) { c.BindDN = "CN=svc2,DC=plant,DC=local"; }, false},
      {"StartTLS", [](Config& c) { c.StartTLS = true; }, false},
      {"plain allowed", [](Config& c) { c.AllowPlain = true; }, false},
      {"other CA", [](Config& c) { c.CACert = "PEM2"; }, false},
  };
  for (const Case& k : cases) {
    Config b = a;
    k.edit(b);
    EXPECT_EQ(a.SameServer(b), k.same) << k.name;
  }
}

}  // namespace
}  // namespace kel::directory
