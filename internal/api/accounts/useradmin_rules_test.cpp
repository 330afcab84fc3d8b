// The account pages' small rules: bare e-mail addresses, password hints and the
// designer tab header.
#include <gtest/gtest.h>

#include "internal/api/accounts/useradmin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/testing/fakes.hpp"

namespace kel::api {
namespace {

// Every row runs through plainEmail, which forwards to accounts::PlainEmail. The "jürgen" row
// accepts letters beyond ASCII, while the lone byte \xff, which is not valid UTF-8, is refused.
// "a@b" passes here although cleanEmail refuses a domain without a dot.
TEST(AccountRules, PlainEmailIsOneBareAddress) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"a@b", true},
      {"first.last+tag@mail.example.com", true},
      {"o'neil@example.ie", true},
      {"jürgen@example.de", true},
      {"Name <a@b.com>", false},
      {"<a@b.com>", false},
      {"a@b.com, c@d.com", false},
      {"\"a b\"@example.com", false},
      {"a@b.com (work)", false},
      {".a@b.com", false},
      {"a..b@c.com", false},
      {"a@b..com", false},
      {"a@", false},
      {"@b.com", false},
      {"a@b@c.com", false},
      {"a b@c.com", false},
      {"\xff@b.com", false},
      {std::string(243, 'a') + "@example.com", false},  // 255 bytes
      {std::string(242, 'a') + "@example.com", true},   // 254 bytes
  };
  // The length rows count the 12 bytes of "@example.com": 242 + 12 = 254 passes and 243 + 12 = 255
  // does not.
  for (const Case& c : cases) EXPECT_EQ(plainEmail(c.text), c.ok) << c.text;
}

// An absent address stays absent and a blank one becomes "", so a caller can tell "not sent" from
// "clear it". "a.b@localhost" shows that a dot before the @ does not count.
TEST(AccountRules, CleanEmailTrimsAndNeedsADotInTheDomain) {
  struct Case {
    std::optional<std::string> in;
    bool ok;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, true, std::nullopt},
      {"", true, ""},
      {"   ", true, ""},
      {" a@b.com ", true, "a@b.com"},
      {"a@localhost", false, std::nullopt},
      {"a.b@localhost", false, std::nullopt},
      {"Ann <a@b.com>", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Response w;
    // Starts as false, so the accepted rows prove that cleanEmail sets it.
    bool ok = false;
    std::optional<std::string> out = cleanEmail(w, c.in, ok);
    EXPECT_EQ(ok, c.ok) << c.in.value_or("(absent)");
    EXPECT_EQ(out, c.out) << c.in.value_or("(absent)");
    // A refusal has already been answered by cleanEmail; an accepted address leaves the response
    // unstarted for the caller.
    EXPECT_EQ(w.Started(), !c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.Status(), 422);
    }
  }
}

// An empty message means the hint is accepted; the squeezed text comes back either way. The
// password is found regardless of case and spaces: "Blue Horse 42" and "blue horse42" both reduce
// to "bluehorse42".
TEST(AccountRules, HintsAreSqueezedAndKeptApartFromThePassword) {
  struct Case {
    std::string hint, password, cleaned, message;
  } cases[] = {
      {"  my \t first\n\u00a0cat  ", "", "my first cat", ""},
      {std::string(100, 'x'), "", std::string(100, 'x'), ""},
      {std::string(101, 'x'), "", std::string(101, 'x'), "Keep the hint under 100 characters"},
      {"the usual: Blue Horse 42", "blue horse42", "the usual: Blue Horse 42",
       "The hint must not contain the password"},
      {"ÄPFEL im Korb", "äpfel", "ÄPFEL im Korb", "The hint must not contain the password"},
      {"colour of the sky", "blue horse42", "colour of the sky", ""},
      {"", "anything", "", ""},
  };
  for (const Case& c : cases) {
    CleanedHint h = cleanHint(c.hint, c.password);
    EXPECT_EQ(h.hint, c.cleaned) << c.hint;
    EXPECT_EQ(h.message, c.message) << c.hint;
  }
  // λ takes two bytes in UTF-8, so 100 of them are 200 bytes and still pass: the limit counts
  // characters, not bytes.
  std::string greek;
  for (int i = 0; i < 100; ++i) greek += "λ";
  EXPECT_EQ(cleanHint(greek, "").message, "");
  EXPECT_EQ(cleanHint(greek + "λ", "").message, "Keep the hint under 100 characters");
}

TEST(AccountRules, EditSessionHeader) {
  struct Case {
    std::string header, want;
  } cases[] = {
      {"tab-1_A", "tab-1_A"},
      {std::string(64, 'z'), std::string(64, 'z')},
      {std::string(65, 'z'), ""},
      {"tab 1", ""},
      {"tab/1", ""},
      {"", ""},
  };
  // A bad header is dropped rather than refused. The request carries no signed-in user, hence the
  // actor's id 0.
  for (const Case& c : cases) {
    Request r = testing::MakeRequest({"GET", "/", {{"X-Edit-Session", c.header}}});
    EXPECT_EQ(editSession(r), c.want) << c.header;
    EXPECT_EQ(actor(r).EditSession, c.want);
    EXPECT_EQ(actor(r).ID, 0);
  }
}

}  // namespace
}  // namespace kel::api
