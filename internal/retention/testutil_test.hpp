// Test support for package retention: a fresh database with machine "press" (from the
// data-logging tests) and a coil machine with a boolean tag, in Europe/Berlin.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/log.hpp"
#include "internal/core/testing/logcapture.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/tablelog/sink.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::retention::testing {

using Lines = kel::testing::LogCapture;

class HistoryDB : public tablelog::testing::TableDB {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    using store::testing::Tag;
    const int64_t coils = create(store::testing::Machine(
        "valves", {store::testing::Group("c", "coil", 0, 9, {Tag("open", 0, "BOOL")})}));
    flag = tagID(coils, "open");
    db = tablelog::PoolOf(pool());
  }

  // A table of these columns; its id. Column ids by name through columnID.
  int64_t table(std::string name, std::vector<tablelog::ColumnRequest> cols,
                int64_t retentionDays = 90) {
    auto req = request(std::move(name), std::move(cols));
    req.RetentionDays = retentionDays;
    auto made = save(0, req);
    EXPECT_TRUE(made) << made.err().Text();
    return made ? made->Table.ID : 0;
  }
  int64_t col(int64_t tableID, std::string_view name) {
    return scalar<int64_t>(
        "SELECT id FROM data_table_columns WHERE data_table_id = $1 AND column_name = $2",
        {tableID, name});
  }
  // "a|b|c" per row of the query, in order.
  std::vector<std::string> rowsOf(std::string_view sql, const store::Args& args = {}) {
    std::vector<std::string> out;
    auto q = pool().Query(ctx, sql, args);
    EXPECT_TRUE(q) << q.err().Text();
    while (q && q->Next()) {
      const store::Row& row = q->Current();
      std::string line;
      for (int i = 0; i < row.Columns(); ++i) {
        if (i) line += "|";
        line += row.IsNull(i) ? "NULL" : std::string(row.Text(i));
      }
      out.push_back(line);
    }
    return out;
  }
  std::string rolledUntil(int64_t id) {
    auto r = rowsOf(
        "SELECT to_char(rolled_until AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM "
        "data_tables WHERE id = $1",
        {id});
    return r.empty() ? "" : r[0];
  }
  static core::WallTime T(std::string_view s) { return *core::ParseTime(s); }

  int64_t flag = 0;
  std::unique_ptr<tablelog::Pool> db;
  Lines log;
};

}  // namespace kel::retention::testing
