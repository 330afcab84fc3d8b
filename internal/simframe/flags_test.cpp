/*
 * Checks the option parser from outside: a table of argument lists goes through Parse, and each
 * row gives the expected outcome, message, option values and remaining arguments. Each row gets a
 * new option set, because Parse stores values in the set and would carry them into the next row.
 * The help text is compared as one whole string.
 */
#include "internal/simframe/flags.hpp"

#include <gtest/gtest.h>

namespace kel::simframe {
namespace {

// The set must stay the first member: members are initialized in the order of their declaration,
// and the pointers below come from calls on it and point into it.
struct Opts {
  FlagSet set{"bench"};
  std::string* listen = set.String("listen", "0.0.0.0:502", "listen address");
  int64_t* port = set.Int("port", 5020, "TCP port");
  // A default other than 0 lets a row tell an untouched option from one that was set to zero.
  uint64_t* unit = set.Uint("unit", 1, "unit ID");
  bool* verbose = set.Bool("v", false, "debug logging");
};

TEST(FlagsTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string listen;
    int64_t port;
    uint64_t unit;
    bool verbose;
    std::vector<std::string> rest;
    std::string message;
  };
  using O = FlagSet::Outcome;
  // The rows cover both dash forms, values after a space or '=', base prefixes and the 64-bit
  // limits. "010" is expected as 8, and 9223372036854775808 passes only with a minus sign.
  const Case cases[] = {
      {{}, O::Ok, "0.0.0.0:502", 5020, 1, false, {}, ""},
      {{"-port", "7", "--unit=9", "-listen=:1", "-v"}, O::Ok, ":1", 7, 9, true, {}, ""},
      {{"-port=-3", "-v=false"}, O::Ok, "0.0.0.0:502", -3, 1, false, {}, ""},
      {{"-port", "0x10", "-unit", "010"}, O::Ok, "0.0.0.0:502", 16, 8, false, {}, ""},
      {{"-port", "-9223372036854775808"}, O::Ok, "0.0.0.0:502", INT64_MIN, 1, false, {}, ""},
      {{"-v", "rest", "-port", "1"},
       O::Ok,
       "0.0.0.0:502",
       5020,
       1,
       true,
       {"rest", "-port", "1"},
       ""},
      {{"--", "-port"}, O::Ok, "0.0.0.0:502", 5020, 1, false, {"-port"}, ""},
      {{"-"}, O::Ok, "0.0.0.0:502", 5020, 1, false, {"-"}, ""},
      {{"-x"}, O::Error, "", 0, 0, false, {}, "flag provided but not defined: -x"},
      {{"-port"}, O::Error, "", 0, 0, false, {}, "flag needs an argument: -port"},
      {{"-port", "x1"},
       O::Error,
       "",
       0,
       0,
       false,
       {},
       "invalid value \"x1\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       O::Error,
       "",
       0,
       0,
       false,
       {},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-unit", "-1"},
       O::Error,
       "",
       0,
       0,
       false,
       {},
       "invalid value \"-1\" for flag -unit: parse error"},
      {{"-unit", "+1"},
       O::Error,
       "",
       0,
       0,
       false,
       {},
       "invalid value \"+1\" for flag -unit: parse error"},
      {{"-port", "08"},
       O::Error,
       "",
       0,
       0,
       false,
       {},
       "invalid value \"08\" for flag -port: parse error"},
      {{"-v=maybe"},
       O::Error,
       "",
       0,
       0,
       false,
       {},
       "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---port=1"}, O::Error, "", 0, 0, false, {}, "bad flag syntax: ---port=1"},
      {{"-=1"}, O::Error, "", 0, 0, false, {}, "bad flag syntax: -=1"},
      {{"-help"}, O::Help, "", 0, 0, false, {}, ""},
      {{"-h"}, O::Help, "", 0, 0, false, {}, ""},
  };
  for (const Case& c : cases) {
    // The trace names a failing row by its first argument, so rows that begin alike need the
    // message or values to tell them apart.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Opts o;
    std::string msg;
    EXPECT_EQ(o.set.Parse(c.args, &msg), c.outcome);
    // Rows with Ok and Help expect an empty message, which shows that Parse writes it only on an
    // error.
    EXPECT_EQ(msg, c.message);
    // The values in Error and Help rows are fillers and are not compared.
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(*o.listen, c.listen);
    EXPECT_EQ(*o.port, c.port);
    EXPECT_EQ(*o.unit, c.unit);
    EXPECT_EQ(*o.verbose, c.verbose);
    EXPECT_EQ(o.set.Args(), c.rest);
  }
}

// The one-letter boolean keeps its text on its own line after a tab, and its false default is not
// shown; the other options show their type, and the text default appears in quotes.
TEST(FlagsTest, Usage) {
  Opts o;
  EXPECT_EQ(o.set.Usage(),
            "Usage of bench:\n"
            "  -listen string\n"
            "    \tlisten address (default \"0.0.0.0:502\")\n"
            "  -port int\n"
            "    \tTCP port (default 5020)\n"
            "  -unit uint\n"
            "    \tunit ID (default 1)\n"
            "  -v\tdebug logging\n");
}

}  // namespace
}  // namespace kel::simframe
