// The history area's pure pieces: the CSV cell of every column type, the quality map
// and the cleaning of filter conditions, each as one table of cases.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/api/history/history_internal.hpp"

namespace kel::api {
namespace {

TEST(CSVValue, EachTypeAsTheDownloadWritesIt) {
  struct Case {
    std::string_view type;
    bool null;
    std::string_view text, want;
  } cases[] = {
      {"integer", true, "", ""},
      {"numeric(20,0)", false, "18446744073709551615", "18446744073709551615"},
      {"numeric(20,0)", false, "NaN", "NaN"},
      {"double precision", false, "1234567", "1.234567e+06"},
      {"double precision", false, "123456", "123456"},
      {"double precision", false, "0.0001", "0.0001"},
      {"double precision", false, "1e-05", "1e-05"},
      {"double precision", false, "NaN", "NaN"},
      {"double precision", false, "Infinity", "+Inf"},
      {"double precision", false, "-Infinity", "-Inf"},
      {"real", false, "0.1", "0.1"},  // 32-bit digits, not 0.10000000149011612
      {"real", false, "1.5e+07", "1.5e+07"},
      // Where the database's text already is the cell and where it stops being it.
      {"double precision", false, "999999.9999999999", "999999.9999999999"},
      {"double precision", false, "1000000", "1e+06"},
      {"double precision", false, "-0.00012", "-0.00012"},
      {"double precision", false, "1.2e-05", "1.2e-05"},
      {"double precision", false, "-0", "-0"},
      {"double precision", false, "0", "0"},
      {"double precision", false, "0.30000000000000004", "0.30000000000000004"},
      {"double precision", false, "12.50", "12.5"},
      {"double precision", false, "007", "7"},
      {"double precision", false, "=1", "'=1"},
      {"real", false, "999999", "999999"},
      {"timestamptz", false, "2024-03-05 01:15:00.123456+00", "2024-03-05T01:15:00.123456Z"},
      {"timestamptz", false, "1969-12-31 23:59:59.5+00", "1969-12-31T23:59:59.500000Z"},
      {"timestamptz", false, "2024-03-05T01:15:00.25Z", "2024-03-05T01:15:00.250000Z"},
      {"timestamptz", false, "not a time", "not a time"},
      {"integer", false, "-2147483648", "-2147483648"},
      {"timestamptz", false, "2024-03-05 01:15:00.25+00", "2024-03-05T01:15:00.250000Z"},
      {"timestamptz", false, "2024-03-05 01:15:00+00", "2024-03-05T01:15:00.000000Z"},
      {"smallint", false, "-5", "-5"},
      {"boolean", false, "t", "true"},
      {"boolean", false, "f", "false"},
      {"text", false, "=SUM(A1)", "'=SUM(A1)"},
      {"text", false, "-5", "-5"},
      {"text", false, "@cmd", "'@cmd"},
      {"text", false, "plain", "plain"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(csvValue(c.type, c.null, c.text), c.want) << c.type << " " << c.text;
}

TEST(QualityMap, OnlyANonEmptyObjectIsAMap) {
  EXPECT_FALSE(qualityMap(true, ""));
  EXPECT_FALSE(qualityMap(false, "{}"));
  EXPECT_FALSE(qualityMap(false, "[1]"));
  EXPECT_FALSE(qualityMap(false, "\"bad\""));
  auto m = qualityMap(false, R"({"b":"stale","a":"bad"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), "bad");
}

// A list of n leaves on column c, each with one value.
std::string leaves(int n, std::string_view column = "speed") {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::string(i ? "," : "") + R"({"column":")" + std::string(column) +
         R"(","op":"=","values":["1"]})";
  return s;
}

TEST(CleanConds, LimitsAndDropsInOrder) {
  struct Case {
    std::string name, where, refusal;
    int kept;  // leaves kept when accepted
  } cases[] = {
      {"empty list", "[]", "", 0},
      {"twenty leaves", "[" + leaves(20) + "]", "", 20},
      {"a twenty-first in a group", "[" + leaves(20) + R"(,{"any":[)" + leaves(1) + "]}]",
       "where must be a JSON list of at most 20 conditions", 0},
      {"thirty with ten dropped",
       "[" + leaves(20) + "," + leaves(5, "ts") + "," + leaves(5, "") + "]", "", 20},
      {"three levels pass", R"([{"any":[{"all":[{"any":[)" + leaves(1) + "]}]}]}]", "", 1},
      {"a fourth level", R"([{"any":[{"all":[{"any":[{"all":[)" + leaves(1) + "]}]}]}]}]",
       "Conditions can be grouped at most 3 levels deep", 0},
      {"both lists", R"([{"any":[)" + leaves(1) + R"(],"all":[)" + leaves(1) + "]}]",
       "A group is either any of (OR) or all of (AND)", 0},
      {"unknown operator before the drop", R"([{"column":"ts","op":"like","values":[]}])",
       "Unknown condition like", 0},
      {"empty operator", R"([{"column":"a","values":["1"]}])", "Unknown condition ", 0},
      {"blank values only", R"([{"column":"a","op":"=","values":["  ",""]}])", "", 0},
      {"group of dropped leaves disappears", R"([{"any":[)" + leaves(2, "ts") + "]}]", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conds = reports::ReadConds(boost::json::parse(c.where), 16);
    ASSERT_TRUE(conds) << c.name << ": " << conds.err().Text();
    int kept = 0;
    std::string refusal;
    auto out = cleanConds(*conds, 0, kept, refusal);
    EXPECT_EQ(refusal, c.refusal) << c.name;
    if (c.refusal.empty()) {
      EXPECT_EQ(kept, c.kept) << c.name;
    }
    if (c.name == "group of dropped leaves disappears" || c.name == "blank values only") {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

TEST(CleanConds, ValuesTrimmedBoundedAndCut) {
  reports::WhereCond leaf;
  leaf.Column = "name";
  leaf.Op = "in";
  leaf.Values.push_back("  padded  ");
  leaf.Values.push_back(std::string(201, 'x'));  // too long: dropped
  for (int i = 0; i < 250; ++i) leaf.Values.push_back(std::to_string(i));
  int kept = 0;
  std::string refusal;
  auto out = cleanConds({leaf}, 0, kept, refusal);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].Values.size(), 200u);
  EXPECT_EQ(out[0].Values[0], "padded");
  EXPECT_EQ(out[0].Values[1], "0");
  EXPECT_EQ(out[0].Values[199], "198");
}

}  // namespace
}  // namespace kel::api
