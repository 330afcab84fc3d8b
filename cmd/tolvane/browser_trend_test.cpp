// A long history in the trend screen against the real program: a data table logging a
// tag of the simulated machine holds 100,000 older rows, and the browser zooms and pans
// over them while the script records every long task of the page.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/browserrun_test.hpp"

namespace kel {
namespace {

constexpr int64_t kRows = 100000;
constexpr const char* kPassword = "e2e-trend-pass-1";

TEST_F(ServerRun, BrowserTrendOfALongHistoryZoomsWithoutLongTasks) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string web = "127.0.0.1:" + std::to_string(httpPort);

  // The first administrator ("admin"), then a data table logging the machine's temperature
  // every second, both through the API as the screens would make them.
  auto headers = assistantrun::SetUpAdmin(web, kPassword);
  ASSERT_TRUE(headers) << headers.err().Text();

  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  store::Q& q = (*st)->Pool();
  int64_t tagID = 0;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT t.id FROM tags t JOIN machines m ON m.id = t.machine_id "
                          "WHERE m.name = 'sim_01' AND t.name = 'temperature'")
                   .Scan(tagID);
  ASSERT_FALSE(e) << e.Text();

  auto created =
      api::testing::Fetch(web, {"POST", "/api/v1/admin/data-tables", *headers,
                                R"({"name":"trend_log","intervalMs":1000,"columns":[{"tagId":)" +
                                    std::to_string(tagID) + "}]}"});
  ASSERT_TRUE(created) << created.err().Text();
  ASSERT_EQ(created->status, 201) << created->body;

  // The older rows, one a second up to the table's creation, written straight into the
  // table the server made: a slow wave with a faster ripple, so every zoom level shows a
  // different line.
  int64_t tableID = 0;
  std::string name, column;
  e = q.QueryRow(ctx,
                 "SELECT d.id, d.name, c.column_name FROM data_tables d "
                 "JOIN data_table_columns c ON c.data_table_id = d.id "
                 "WHERE d.name = 'trend_log' AND c.tag_id = $1",
                 {tagID})
          .Scan(tableID, name, column);
  ASSERT_FALSE(e) << e.Text();
  auto table = store::QuoteIdent("data", name);
  auto col = store::QuoteIdent(column);
  ASSERT_TRUE(table && col);
  auto put = q.Exec(
      ctx,
      "INSERT INTO " + *table + " (ts, " + *col +
          ") SELECT c.at - i * interval '1 second', 50 + 25 * sin(2 * pi() * i / 3600.0) + "
          "5 * sin(i / 7.0) FROM (SELECT created_at AS at FROM data_tables WHERE id = $1) c, "
          "generate_series(1, $2::bigint) i",
      {tableID, kRows});
  ASSERT_TRUE(put) << put.err().Text();
  int64_t first = 0, count = 0;
  e = q.QueryRow(ctx,
                 "SELECT (extract(epoch FROM min(ts)) * 1000)::bigint, count(*) FROM " + *table)
          .Scan(first, count);
  ASSERT_FALSE(e) << e.Text();
  ASSERT_GE(count, kRows);
  (*st)->Close();

  const std::string out = RunBrowserScript(
      "real-trend.test.mjs",
      {URLSetting(), "KEL_E2E_ADMIN=admin", "KEL_E2E_PASSWORD=" + std::string(kPassword),
       "KEL_E2E_FROM=" + std::to_string(first), "KEL_E2E_TABLE=" + name},
      home, 150s);
  EXPECT_NE(out.find("pass 2"), std::string::npos) << out;
  // The longest task the page ran, for the log of the run.
  for (size_t at = out.find("longest task"); at != std::string::npos;
       at = out.find("longest task", at + 1))
    std::cout << out.substr(at, out.find('\n', at) - at) << "\n";
  Stop();
}

}  // namespace
}  // namespace kel
