// The history area's pure pieces: the CSV cell of every column type and the quality map,
// each as one table of cases.
#include <gtest/gtest.h>

#include "internal/api/history/history_internal.hpp"

namespace kel::api {
namespace {

// csvValue returns the cell before any CSV quoting, so the expected texts hold the formula guard's
// leading apostrophe but no field quotes.
TEST(CSVValue, EachTypeAsTheDownloadWritesIt) {
  struct Case {
    // The type name selects the conversion through cellKind; numeric(20,0) shows that a numeric
    // type arrives with its precision attached.
    std::string_view type;
    // A null cell is empty whatever the type, because the flag is tested before the kind.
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
  // EXPECT lets the loop go on after a mismatch, so one run reports each failing row, and the
  // streamed type and text tell which row it was.
  for (const Case& c : cases)
    EXPECT_EQ(csvValue(c.type, c.null, c.text), c.want) << c.type << " " << c.text;
}

// Page rows answer null and the CSV cell stays empty wherever qualityMap returns nothing, so these
// cases fix what counts as having no quality.
TEST(QualityMap, OnlyANonEmptyObjectIsAMap) {
  EXPECT_FALSE(qualityMap(true, ""));
  // An empty object parses well but is treated like a null column.
  EXPECT_FALSE(qualityMap(false, "{}"));
  EXPECT_FALSE(qualityMap(false, "[1]"));
  // Valid JSON, yet a bare string rather than an object.
  EXPECT_FALSE(qualityMap(false, "\"bad\""));
  // The keys come in the order b, a; the std::map sorts them, which makes compactQuality write a
  // first.
  auto m = qualityMap(false, R"({"b":"stale","a":"bad"})");
  // ASSERT ends the test here if there is no map, since the lines below dereference it.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), "bad");
}

}  // namespace
}  // namespace kel::api
