// A workbook written by an independent writer (npm xlsx): shared strings and a date
// cell that arrives as a serial day number, read by ReadGrid and taken by a date column.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/platform/pdf/pdftest.hpp"
#include "internal/records/grid.hpp"
#include "internal/records/values.hpp"

namespace kel::records {
namespace {

TEST(GridPeer, ReadsAWorkbookOfTheWriter) {
  const std::string peer = KEL_XLSX_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(peer + "/node_modules/xlsx"))
      << "run scripts/setup to install the peer in " << peer;
  platform::pdf::testing::TempFile f("", ".xlsx");
  const std::string out =
      platform::pdf::testing::Run("node '" + peer + "/write.js' '" + f.Path() + "' 2>&1");
  ASSERT_EQ(out, "");
  std::ifstream in(f.Path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  // The name does not say workbook; the bytes do.
  auto g = ReadGrid("upload.bin", bytes, 100);
  ASSERT_TRUE(g) << g.err().Text();
  ASSERT_EQ(g->size(), 3u);
  EXPECT_EQ((*g)[0], (std::vector<std::string>{"Code", "Made on", "Count", "Note"}));
  EXPECT_EQ((*g)[1][0], "A-1");
  EXPECT_EQ((*g)[1][3], "first, with a comma");
  EXPECT_EQ((*g)[2][3], "Grüße");
  EXPECT_EQ((*g)[2][2], "4.5");
  EXPECT_EQ((*g)[1][1], "46086.5") << "a date arrives as its serial";

  Column made;
  made.Key = "made";
  made.Type = "datetime";
  const Coerced c = Coerce(Value::Of((*g)[1][1]), date::locate_zone("UTC"), made);
  ASSERT_EQ(c.code, "") << c.message;
  EXPECT_EQ(Printed(c.value), "2026-03-05T12:00:00Z");
}

}  // namespace
}  // namespace kel::records
