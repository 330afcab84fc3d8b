// Reading recipe files: cell values, the master column, and the refusals of a whole file.
#include <gtest/gtest.h>

#include "internal/recipes/csv.hpp"
#include "internal/recipes/rules.hpp"

namespace kel::recipes {
namespace {

// One field of each kind that parse tells apart. The choice values are numbers, so a test can show
// that a label is read and its number is not.
Template mixer() {
  Template t;
  t.Name = "Mixer";
  auto field = [](const char* key, const char* label, const char* kind) {
    Field f;
    f.Key = key;
    f.Label = label;
    f.Kind = kind;
    return f;
  };
  Field code = field("code", "Code", "text");
  code.IsKey = true;
  Field speed = field("speed", "Speed", "number");
  Field level = field("level", "Level", "choice");
  level.Options = {{"Low", Value(1.0)}, {"High", Value(2.0)}};
  t.Fields = {code, speed, level};
  return t;
}

TEST(RecipeCSV, CellsReadAsTheFieldKindSays) {
  const Template t = mixer();
  struct Case {
    const char* field;
    const char* cell;
    // std::nullopt expects an error, while an empty Value() expects success with no value, as for
    // the cell of blanks.
    std::optional<Value> want;  // none: an error
    const char* err = "";
  };
  const Case cases[] = {
      {"code", "'=SUM(A1)", Value("=SUM(A1)")},
      {"code", "'-5", Value("-5")},
      {"code", "'abc", Value("'abc")},
      {"code", "  P-1  ", Value("P-1")},
      {"speed", "-5", Value(-5.0)},
      {"speed", "0.1", Value(0.1)},
      {"speed", "fast", std::nullopt, "Speed must be a number"},
      {"level", "high", Value(2.0)},
      {"level", "2", std::nullopt, "Level must be one of its choices"},
      {"speed", "   ", Value()},
  };
  for (const Case& c : cases) {
    auto v = parse(*t.FieldByKey(c.field), c.cell);
    if (!c.want) {
      ASSERT_FALSE(v) << c.cell;
      EXPECT_EQ(v.err().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << c.cell << ": " << v.err().Text();
    // A none result is matched by IsNone, and SameValue is asked only when there is a value to
    // compare.
    EXPECT_TRUE(v->IsNone() ? c.want->IsNone() : SameValue(*v, *c.want)) << c.cell;
  }
}

// A slash with blanks around it separates the parts of an identity, so "a/b" stays one part.
TEST(RecipeCSV, MasterKeyIsTheIdentityForm) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x1f
  // escape.
  EXPECT_EQ(masterKey(" P-1 / Big "),
            "p-1\x1f"
            "big");
  EXPECT_EQ(masterKey("Alone"), "alone");
  EXPECT_EQ(masterKey("a/b"), "a/b");
}

TEST(RecipeCSV, WholeFileRefusals) {
  const Template t = mixer();
  std::string big = "code\n";
  // r0 to r5000 make 5,001 rows, one over the limit.
  for (int i = 0; i < 5001; ++i) big += "r" + std::to_string(i) + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"code,speed\n",
       "The file has no rows. The first line names the fields; each line after "
       "it is one recipe."},
      {"",
       "The file has no rows. The first line names the fields; each line after it is one "
       "recipe."},
      {"code,Speed, SPEED \nx,1,2\n", "Column \"SPEED\" appears twice."},
      {"code,colour\nx,red\n", "Column \"colour\" is not a field of this template."},
      {"code,\"sp\"\"d\"\nx,1\n", "Column \"sp\\\"d\" is not a field of this template."},
      {big, "The file has 5001 rows; at most 5000 can be imported at once."},
  };
  for (const auto& [csv, want] : cases) {
    std::string refused;
    auto rows = readImport(t, csv, refused);
    EXPECT_EQ(refused, want);
    EXPECT_TRUE(rows.empty());
  }
  std::string refused;
  // A quote inside an unquoted cell makes the reader fail. Only the fixed start of the message is
  // checked, as the rest is the reader's own text.
  readImport(t, "code\nab\"c\n", refused);
  EXPECT_TRUE(refused.starts_with("This is not a readable CSV file: ")) << refused;
  // The final line break goes first, so that rfind finds the one before the last row. Cutting
  // after it drops r5000 and leaves r0 to r4999.
  big.pop_back();
  big.resize(big.rfind('\n') + 1);  // 5,000 rows are read
  refused.clear();
  EXPECT_EQ(readImport(t, big, refused).size(), 5000u);
  EXPECT_EQ(refused, "");
}

// The headings differ from the template's keys in case, blanks and order, which shows that cells
// follow their heading and not the order of the fields.
TEST(RecipeCSV, RowsKeepTheirCellsAndErrors) {
  const Template t = mixer();
  std::string refused;
  auto rows = readImport(t,
                         " _MASTER ,Speed,code,level\n"
                         ",12,P-1,low\n"
                         "P-1 / x,,S-1\n"
                         ",fast,P-2,,\n",
                         refused);
  ASSERT_EQ(refused, "");
  ASSERT_EQ(rows.size(), 3u);
  // The header is row 1, so the first record reports row 2.
  EXPECT_EQ(rows[0].pub.Row, 2);
  EXPECT_EQ(rows[0].pub.Action, "create");
  EXPECT_FALSE(rows[0].sub);
  EXPECT_TRUE(SameValue(rows[0].values.at("speed"), Value(12.0)));
  EXPECT_TRUE(SameValue(rows[0].values.at("level"), Value(1.0)));
  EXPECT_TRUE(rows[1].sub);
  // x is no hex digit, so this escape needs no split literal.
  EXPECT_EQ(rows[1].master, "p-1\x1fx");
  EXPECT_FALSE(rows[1].values.contains("speed")) << "an empty cell is no value";
  // ",fast,P-2,," has five cells under four headings. Cells are counted before they are parsed, so
  // that message comes first, and the bad speed is still reported after it.
  EXPECT_EQ(rows[2].pub.Action, "error");
  EXPECT_EQ(rows[2].pub.Errors,
            (std::vector<std::string>{"This row has more cells than the first line has columns",
                                      "Speed must be a number"}));
}

}  // namespace
}  // namespace kel::recipes
