// Raw history reads through historyRead with decoded requests, against the run's
// PostgreSQL: data tables made by tablelog's Save, rows inserted by the test.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "internal/catalog/catalog.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/uatcp.hpp"
#include "internal/tablelog/testutil_test.hpp"
#include "internal/uaserver/history.hpp"

namespace kel::uaserver {
namespace {

namespace st = ua::status;

// The speed rows lie at kBase + 1 to kBase + 2500 with the values 1 to 2500, so a speed value is
// also its distance from kBase in seconds.
constexpr int64_t kBase = 1700000000;  // Unix seconds of the first row

// The tests pass a bare 0 for a time left unset, so an unset bound must not go through this
// conversion.
int64_t ticksAt(int64_t unixSeconds) { return ua::TicksOfUnixMs(unixSeconds * 1000); }

// Each test starts with two tables. hist_a holds distinct times for paging and ranges, hist_b
// holds equal times, a NULL and a 64-bit number. The tests call historyRead directly through deps,
// with no server or socket between.
class History : public tablelog::testing::TableDB {
 protected:
  void SetUp() override {
    TableDB::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // inserts would run against a database that is not there.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(save(0, request("hist_a", {tagColumn(speed, "speed")})));
    ASSERT_TRUE(save(0, request("hist_b", {tagColumn(total, "total")})));
    // 2,500 rows make two full pages of 1,000 and a last one of 500.
    exec(
        "INSERT INTO data.hist_a (ts, speed) SELECT to_timestamp($1 + g), g FROM "
        "generate_series(1, 2500) g",
        {kBase});
    // 1,500 rows of one time, one NULL row after them.
    exec(
        "INSERT INTO data.hist_b (ts, total) SELECT to_timestamp($1), g FROM "
        "generate_series(1, 1500) g",
        {kBase});
    exec("INSERT INTO data.hist_b (ts, total) VALUES (to_timestamp($1), NULL)", {kBase + 10});
    // An unsigned 64-bit column.
    exec("ALTER TABLE data.hist_b ADD COLUMN big numeric(20,0)");
    // The ALTER TABLE above changes only the data table. This row is what ties the new column to
    // the running tag, so that a read of press.running can find it.
    exec(
        "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type) "
        "SELECT id, $1, 'big', 'numeric(20,0)' FROM data_tables WHERE name = 'hist_b'",
        {running});
    // The value is 2^64 - 1, the largest an unsigned 64-bit integer holds. It does not fit an
    // int64.
    exec("INSERT INTO data.hist_b (ts, big) VALUES (to_timestamp($1), 18446744073709551615)",
         {kBase + 20});
    // The catalogue is loaded after the tables are saved. Reload returns an error value, so false
    // means success.
    cat = catalog::New(pool());
    ASSERT_FALSE(cat->Reload(ctx));
    // Only this one token counts as a session, which lets a test provoke the session refusal with
    // any other.
    deps.sessionOf = [](const ua::NodeId& t) { return t == ua::StringId(0, "session"); };
    deps.snapshot = [this] { return cat->Snapshot(); };
    deps.db = &pool();
    deps.ns = 1;
    deps.parent = ctx;
  }

  // Sends one request through the same encoding a client would use. Each node is a path with its
  // continuation point, empty on the first page. start and end are ticks, and n is the most values
  // wanted per node, 0 for no limit from the client.
  Result<ua::HistoryReadResponse> read(std::vector<std::pair<std::string, std::string>> nodes,
                                       int64_t start, int64_t end, uint32_t n,
                                       bool release = false) {
    ua::HistoryReadRequest req;
    req.Header.AuthenticationToken = ua::StringId(0, "session");
    req.Header.RequestHandle = 9;
    // The first false asks for raw rather than modified history, the last one for no bounding
    // values.
    req.HistoryReadDetails =
        ua::EncodeBody(ua::ReadRawModifiedDetails{false, start, end, n, false});
    req.ReleaseContinuationPoints = release;
    for (auto& [path, cp] : nodes) req.NodesToRead.push_back({ua::StringId(1, path), "", {}, cp});
    return historyRead(deps, ua::EncodeMessage(req));
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. If decoding fails, the
  // test is marked failed and the caller gets whatever was decoded.
  static std::vector<ua::DataValue> values(const ua::HistoryReadResult& r) {
    ua::HistoryData d;
    EXPECT_TRUE(ua::DecodeBody(r.HistoryData, d));
    return d.DataValues;
  }
  // std::get throws when the variant holds another type, so each use also checks that the number
  // was served as a double.
  static double num(const ua::DataValue& v) { return std::get<double>(v.Value.Value()); }

  std::unique_ptr<catalog::Catalog> cat;
  HistoryDeps deps;
};

TEST_F(History, PagesForwardAndTheOtherNodeOfTheRequest) {
  std::string cp;
  const size_t want[] = {1000, 1000, 500};
  // Counts on across the pages, so a row skipped or repeated at a page border shows as a wrong
  // value.
  double expect = 1;
  for (int page = 0; page < 3; ++page) {
    // The tag is asked for in another letter case. The second node has no table column here, and
    // its BadNoData must leave the first node's result untouched on each page.
    auto r = read({{"PRESS.speed", cp}, {"press.count", ""}}, ticksAt(kBase), 0, 0);
    ASSERT_TRUE(r) << r.err().Text();
    ASSERT_EQ(r->Results.size(), 2u);
    EXPECT_EQ(r->Header.RequestHandle, 9u);
    EXPECT_EQ(r->Results[1].StatusCode, st::BadNoData);
    const auto& res = r->Results[0];
    ASSERT_EQ(res.StatusCode, st::Good);
    auto v = values(res);
    ASSERT_EQ(v.size(), want[page]) << page;
    for (const auto& dv : v) EXPECT_EQ(num(dv), expect++);
    EXPECT_EQ(res.ContinuationPoint.empty(), page == 2);
    // Where the rows have distinct times the point is 8 bytes long. The last page carries none,
    // which tells the client to stop.
    EXPECT_EQ(res.ContinuationPoint.size(), page == 2 ? 0u : 8u);
    cp = res.ContinuationPoint;
  }
}

TEST_F(History, RangesAndRefusals) {
  // Start after end: the rows between, newest first.
  auto r = read({{"press.speed", ""}}, ticksAt(kBase + 20), ticksAt(kBase + 11), 0);
  ASSERT_TRUE(r);
  auto v = values(r->Results[0]);
  // Both bounds are included: seconds 20 down to 11 are ten rows.
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(num(v[0]), 20);
  EXPECT_EQ(num(v[9]), 11);
  // Only the end: the newest rows before it.
  r = read({{"press.speed", ""}}, 0, ticksAt(kBase + 100), 10);
  v = values(r->Results[0]);
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(num(v[0]), 100);
  // Ten of the hundred rows up to the end were returned, so 90 older ones remain and a point must
  // be given.
  EXPECT_FALSE(r->Results[0].ContinuationPoint.empty());
  // Points with zero bytes state their length, because a string made from a plain literal ends at
  // the first zero: 8 bytes in one case, 8 + 6 = 14 in the other.
  struct Case {
    const char* what;
    std::string path, cp;
    int64_t start, end;
    bool release;
    uint32_t status;
  } cases[] = {
      {"both unset", "press.speed", "", 0, 0, false, st::BadHistoryOperationInvalid},
      {"short point", "press.speed", "abcd", ticksAt(kBase), 0, false,
       st::BadContinuationPointInvalid},
      {"point past any row's time", "press.speed", std::string("\x7f\xff\xff\xff\xff\xff\xff\xff"),
       ticksAt(kBase), 0, false, st::BadContinuationPointInvalid},
      {"point before any row's time", "press.speed", std::string("\x80\0\0\0\0\0\0\0", 8), 0,
       ticksAt(kBase + 100), false, st::BadContinuationPointInvalid},
      {"long point past any row's time", "press.speed",
       std::string("\x7f\xff\xff\xff\xff\xff\xff\xff\0\0\0\0\0\1", 14), ticksAt(kBase), 0, false,
       st::BadContinuationPointInvalid},
      {"machine folder", "press", "", ticksAt(kBase), 0, false, st::BadNodeIdUnknown},
      {"system tag", "press.$status", "", ticksAt(kBase), 0, false, st::BadNodeIdUnknown},
      {"release", "nowhere", "abcd", 0, 0, true, st::Good},
  };
  // These refusals belong to a single node, so the call itself succeeds and the status stands in
  // its result. The release case names an unknown node, a short point and no times, and is still
  // Good, as releasing reads nothing.
  for (const Case& c : cases) {
    r = read({{c.path, c.cp}}, c.start, c.end, 0, c.release);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->Results[0].StatusCode, c.status) << c.what;
  }
  // An end past what a row can carry (the last day of year 9999, DateTime's largest
  // value): every row from the start on.
  for (int64_t end : {ticksAt(253402300799), int64_t(INT64_MAX)}) {
    r = read({{"press.speed", ""}}, ticksAt(kBase), end, 5);
    ASSERT_TRUE(r);
    v = values(r->Results[0]);
    ASSERT_EQ(v.size(), 5u) << end;
    EXPECT_EQ(num(v[0]), 1) << end;
  }
  // Request-level faults.
  ua::HistoryReadRequest req;
  // From here the faults concern the whole request, so historyRead returns an error and no
  // response.
  req.Header.AuthenticationToken = ua::StringId(0, "other");
  req.HistoryReadDetails = ua::EncodeBody(ua::ReadRawModifiedDetails{});
  auto f = historyRead(deps, ua::EncodeMessage(req));
  ASSERT_FALSE(f);
  EXPECT_EQ(As<ua::StatusError>(f.err())->Status, st::BadSessionIdInvalid);
  req.Header.AuthenticationToken = ua::StringId(0, "session");
  // The type id alone decides the refusal. The body is only a filler and no valid encoding of such
  // details.
  req.HistoryReadDetails = ua::ExtensionObject{ua::Numeric(ua::id::ReadProcessedDetails), 1, "x"};
  f = historyRead(deps, ua::EncodeMessage(req));
  EXPECT_EQ(As<ua::StatusError>(f.err())->Status, st::BadHistoryOperationUnsupported);
  // This request carries no session token either, yet the expected status is the one for the type,
  // so the message type has to be judged before the session.
  f = historyRead(deps, ua::EncodeMessage(ua::ReadRequest{}));
  EXPECT_EQ(As<ua::StatusError>(f.err())->Status, st::BadRequestTypeInvalid);
}

TEST_F(History, RowsOfOneTimeNullsAndUnsigned) {
  std::string cp;
  // Rows of one time have no order the test could rely on, so it collects the values and checks
  // that none comes twice and that all 1,500 arrive.
  std::set<double> seen;
  const size_t want[] = {1000, 500};
  for (int page = 0; page < 2; ++page) {
    // The end at kBase + 5 keeps out the NULL row at kBase + 10.
    auto r = read({{"press.total", cp}}, ticksAt(kBase), ticksAt(kBase + 5), 1000);
    ASSERT_TRUE(r);
    auto v = values(r->Results[0]);
    ASSERT_EQ(v.size(), want[page]);
    for (const auto& dv : v) EXPECT_TRUE(seen.insert(num(dv)).second) << "repeated row";
    cp = r->Results[0].ContinuationPoint;
    // The page border falls among rows of the same time, where a time alone cannot say which rows
    // were sent. The point is therefore 14 bytes long instead of 8.
    EXPECT_EQ(cp.size(), page == 0 ? 14u : 0u);
  }
  EXPECT_EQ(seen.size(), 1500u);
  auto r = read({{"press.total", ""}}, ticksAt(kBase + 9), ticksAt(kBase + 15), 0);
  auto v = values(r->Results[0]);
  ASSERT_EQ(v.size(), 1u);
  // A NULL is not left out here: it comes back as a value with a bad status and no source time.
  EXPECT_EQ(v[0].Status, st::BadNoCommunication);
  EXPECT_FALSE(v[0].HasSourceTimestamp);
  r = read({{"press.running", ""}}, ticksAt(kBase + 15), 0, 0);
  v = values(r->Results[0]);
  ASSERT_EQ(v.size(), 1u);
  // A double has 53 bits of precision, so 2^64 - 1 is rounded to 2^64, the number expected here.
  EXPECT_EQ(num(v[0]), 18446744073709551616.0);
}

TEST_F(History, EnabledTableFirst) {
  // The speed tag is now a column of two tables, and a read has to choose one of them.
  ASSERT_TRUE(save(0, request("hist_c", {tagColumn(speed, "speed")})));
  exec("INSERT INTO data.hist_c (ts, speed) VALUES (to_timestamp($1), -1)", {kBase + 5000});
  // Both enabled: the lower table id (hist_a, no rows that late).
  auto r = read({{"press.speed", ""}}, ticksAt(kBase + 4000), 0, 0);
  ASSERT_TRUE(r);
  // hist_c has a matching row, but the choice of table does not depend on where rows are found, so
  // the result is empty.
  EXPECT_TRUE(values(r->Results[0]).empty());
  // The test does not reload the catalogue after this update, so the next read has to take the
  // enabled state from the database.
  exec("UPDATE data_tables SET enabled = false WHERE name = 'hist_a'");
  r = read({{"press.speed", ""}}, ticksAt(kBase + 4000), 0, 0);
  auto v = values(r->Results[0]);
  ASSERT_EQ(v.size(), 1u);
  // No row of hist_a holds -1, so this value can only come from hist_c.
  EXPECT_EQ(num(v[0]), -1);
}

// A column with an interval of its own is read only from the rows it was logged in: the
// rows of the table's faster logging are no values of it, a bad reading is one.
TEST_F(History, RowsTheColumnWasNotLoggedIn) {
  auto c = tagColumn(count, "count");
  // At 5,000 ms the column is due at seconds 0, 5 and 10. The rows at seconds 1 and 6 stand for
  // the table's faster logging.
  c.IntervalMs = 5000;
  ASSERT_TRUE(save(0, request("hist_own", {c})));
  exec(
      "INSERT INTO data.hist_own (ts, count, _quality) VALUES (to_timestamp($1), 3, NULL), "
      "(to_timestamp($1 + 1), NULL, NULL), (to_timestamp($1 + 5), NULL, '{\"count\": \"bad\"}'), "
      "(to_timestamp($1 + 6), NULL, NULL), (to_timestamp($1 + 10), 4, NULL)",
      {kBase});
  auto r = read({{"press.count", ""}}, ticksAt(kBase), ticksAt(kBase + 20), 0);
  ASSERT_TRUE(r);
  auto v = values(r->Results[0]);
  // Of five rows three remain. Seconds 1 and 6 have NULL and no quality entry and are dropped,
  // while second 5 has NULL with an entry for count and is returned as a bad reading.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(num(v[0]), 3);
  EXPECT_EQ(v[1].Status, st::BadNoCommunication);
  EXPECT_EQ(num(v[2]), 4);
}

}  // namespace
}  // namespace kel::uaserver
