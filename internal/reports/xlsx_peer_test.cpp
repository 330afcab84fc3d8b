// A workbook read back by an independent reader (npm xlsx): the sheet names, labels,
// numbers and number formats must come back as written.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/platform/pdf/pdftest.hpp"
#include "internal/reports/xlsx.hpp"

namespace kel::reports {
namespace {

// Covers the whole path from a result through the zip archive to a foreign parser, including a
// missing value, a title with forbidden characters and a title that collides with a fixed sheet.
TEST(WorkbookPeer, ReaderGetsNamesLabelsAndNumbers) {
  const std::string peer = KEL_XLSX_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(peer + "/node_modules/xlsx"))
      << "run scripts/setup to install the peer in " << peer;
  Result r;
  r.Title = "Shift report";
  r.Header = {"Period", "Energy (kWh)"};
  r.Labels = {"06:00", "07:00"};
  // A figure as the history gives it: kept whole, shown with its column's decimals.
  const double avg = 49.78416328030307;
  // The second row has no value, so cell B3 must be absent rather than zero. The totals follow in
  // row 4.
  r.Rows = {{avg}, {std::nullopt}};
  r.Total = {avg};
  r.Decimals = {3};
  r.Tables = {Table{"Alarms: [top]", {"Alarm", "Raised"}, {{"Oil <low>", "3"}}, "", {}},
              Table{"Data", {"A", "B"}, {}, "", {}}};
  auto bytes = r.XLSX();
  ASSERT_TRUE(bytes) << bytes.err().Text();
  platform::pdf::testing::TempFile f(*bytes, ".xlsx");
  // Error output is merged into the text, so if the script fails, the parse check below prints its
  // message.
  const std::string out =
      platform::pdf::testing::Run("node '" + peer + "/read.js' '" + f.Path() + "' 2>&1");
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << out;
  EXPECT_EQ(boost::json::serialize(v.at("sheets")),
            R"j(["Summary","Data","Alarms top","Data (2)"])j");
  const auto& data = v.at("cells").at("Data");
  EXPECT_EQ(boost::json::serialize(data.at("A1")), R"(["Period","General"])");
  EXPECT_EQ(boost::json::serialize(data.at("A2")), R"(["06:00","General"])");
  // The same figure appears as a result in B2, as the Data total in B4 and on the Summary in B5,
  // after title, range, empty row and heading.
  for (const auto& [sheet, cell] : {std::pair{"Data", "B2"}, {"Data", "B4"}, {"Summary", "B5"}}) {
    const auto& c = v.at("cells").at(sheet).at(cell);
    // Exact equality is intended: the number is written with enough digits to read back as the
    // same double, and the three decimals affect the format alone.
    EXPECT_EQ(c.at(0).to_number<double>(), avg) << sheet << " " << cell;
    EXPECT_EQ(c.at(1), "0.000") << sheet << " " << cell;
  }
  EXPECT_FALSE(data.as_object().contains("B3"));
  EXPECT_EQ(boost::json::serialize(data.at("A4")), R"(["Total","General"])");
  EXPECT_EQ(boost::json::serialize(v.at("cells").at("Alarms top").at("A2")),
            R"(["Oil <low>","General"])");
  EXPECT_EQ(boost::json::serialize(v.at("cells").at("Summary").at("A1")),
            R"(["Shift report","General"])");
}

}  // namespace
}  // namespace kel::reports
