// The history routes against the run's PostgreSQL, through the real router with real
// sign-in: paging with its tie completion, the filter's limits and the wrong-type mend,
// the CSV download, values and XY, tag history in its modes, the operator routes
// behind a fake access view, views and table status.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/history/history.hpp"
#include "internal/api/history/history_internal.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/machines_testing.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Drives the history routes through real requests as signed-in people and compares the JSON, CSV,
// headers and messages that come back. The fixture stores one machine and one logged table, and a
// test then inserts its rows with plain SQL, so it decides exactly which stamps, nulls and quality
// values a route reads. Access view, dashboards and logging manager are fakes that a test fills
// and hands to the routes as borrowed pointers. Operator routes answer 503 until a test calls
// SetAccess, while the dashboards are wired when the routes are registered. Export tasks run
// inline, so a job's result can be read right after its start request.
class FakeAccess final : public HistoryAccess {
 public:
  // The principal is ignored: an id in the set is allowed for whoever asks, and an empty set
  // refuses every table.
  bool TableAllowed(const WritePrincipal&, int64_t id) const override {
    std::lock_guard lock(mu);
    return tables.contains(id);
  }
  bool HistoryAllowed(const WritePrincipal&, int64_t id) const override {
    std::lock_guard lock(mu);
    return tags.contains(id);
  }
  // Mutable because the const question methods have to lock it; the interface is called from
  // request threads.
  mutable std::mutex mu;
  // Both start empty, so a test that sets the view without granting anything gets refusals, not
  // errors.
  std::set<int64_t> tables, tags;
};

// Dashboard 1 reads the given tables for everyone; dashboard 2 exists for nobody.
class FakeDashboards final : public ReportDashboards {
 public:
  Result<std::optional<std::vector<int64_t>>> VisibleTables(const core::Context&, const User&,
                                                            int64_t id) const override {
    if (id == 1) return std::optional<std::vector<int64_t>>(tables);
    // An empty optional means no such dashboard for this user and becomes a 404. That differs from
    // a list that lacks the table, which becomes a 403.
    return std::optional<std::vector<int64_t>>();
  }
  // Copied into each answer for dashboard 1, so a test can add an id between two requests and the
  // next request sees it.
  std::vector<int64_t> tables;
};

// A logging manager with canned answers; a test sets only the per-table status list.
class FakeTables final : public tablelog::Tables {
 public:
  // The status route adds the two figures: 7 rows in the buffer and 5 pending make the backlogRows
  // of 12 that TableStatus expects.
  tablelog::BufferHealth Buffer() const override { return {.Rows = 7, .PendingRows = 5}; }
  bool Paused() const override { return true; }
  // An empty Err means success.
  kel::Err Snapshot(int64_t, std::string_view) override { return {}; }
  std::vector<tablelog::TableStatus> Status() const override { return status; }
  void TableChanged(int64_t) override {}
  std::vector<tablelog::TableStatus> status;
};

// Dereferences the parse result unchecked, so it is meant for literals known to be valid times.
core::WallTime at(std::string_view s) { return *core::ParseTime(s); }

// The table line1 has a float and an integer column fed by tags and a text column without one. The
// tag idle exists but no table stores it until a test creates one, which is what the NOT_STORED
// case relies on.
class HistorySite : public testing::AccountSite {
 protected:
  // Built in makeHooks, not in SetUp, because it needs the base site's server and has to put its
  // routes in the route set there.
  std::unique_ptr<History> area;
  FakeAccess access;
  FakeDashboards dashboards;
  testing::Browser admin;
  // The first three are tag ids, the last is the data table id of line1.
  int64_t speed = 0, count = 0, idle = 0, table = 0;

  // Runs the base set-up first, since the database and the sign-in come from it.
  void SetUp() override {
    AccountSite::SetUp();
    // A fatal assertion in the base returns only from the base's own SetUp, so without this check
    // the lines below would run on a half-built site.
    if (HasFatalFailure()) return;
    store::SetMachineSecretKey(store::testing::kSecret);
    using store::testing::Tag;
    // The tag speed is a 32-bit float and fills two 16-bit registers from address 0, so count
    // starts at 2 and idle at 3.
    model::Machine m = store::testing::Machine(
        "press", {store::testing::Group("g", "holding_register", 0, 9,
                                        {Tag("speed", 0, "FLOAT32"), Tag("count", 2, "INT16"),
                                         Tag("idle", 3, "INT16")})});
    // Only the error leaves the transaction. The tag ids are read back by name afterwards, so the
    // three names must stay unique in the tags table.
    kel::Err e = store::InTx(ctx, pool(),
                             [&](store::Tx& tx) { return store::CreateMachine(ctx, tx, m).err(); });
    ASSERT_FALSE(e) << e.Text();
    speed = scalar<int64_t>("SELECT id FROM tags WHERE name = 'speed'");
    count = scalar<int64_t>("SELECT id FROM tags WHERE name = 'count'");
    idle = scalar<int64_t>("SELECT id FROM tags WHERE name = 'idle'");
    // The 0 given for state makes it a detached column: its tag_id is stored as NULL and the rows
    // answer leaves out tagId for it.
    table = makeTable(
        "line1", "interval", 1000,
        {{"speed", "double precision", speed}, {"count", "integer", count}, {"state", "text", 0}});
    admin = signedIn("root", "admin");
  }
  // Registers the routes under test and then lets the base add its own hooks. The access view is
  // deliberately not set here, so a test can see the 503 that operator routes give before it
  // exists.
  RouteHooks makeHooks() override {
    area = std::make_unique<History>(*srv, HistoryDeps{&pool()});
    area->Register(routes);
    area->RegisterViews(routes);
    ExportOptions eo;
    // The folder must not be empty, or RegisterExports registers no export routes.
    eo.dir = (dataDir / "exports").string();
    // Jobs run to their end inside the start request, so tests see the finished job.
    eo.spawn = [](std::string, std::function<void(const core::Context&)> fn) {
      // The task gets a background context rather than the request's, as a task that may outlive
      // its request needs.
      fn(core::Context::Background());
    };
    // Small enough that BackgroundExports passes it with eight rows and gets a truncated file; the
    // default is ten million.
    eo.rowCap = 5;
    // Far below the default of 50,000, so a job of a few rows reaches this count too.
    eo.progressRows = 2;
    // Must come before RegisterExports, which looks at the folder and the task runner to decide
    // whether to register anything.
    area->EnableExports(eo);
    area->RegisterExports(routes);
    // The pointer is borrowed and the list is read per request, so tests may change the dashboards
    // afterwards.
    area->RegisterReports(routes, &dashboards);
    return AccountSite::makeHooks();
  }

  struct Col {
    std::string name, type;
    int64_t tag;  // 0: detached
  };
  // Creates a data table by hand in two places that must agree: the rows in data_tables and
  // data_table_columns that describe it, and the real table in the data schema that the described
  // columns are selected from. The name goes into the DDL between double quotes without escaping,
  // so it must not contain one. Gives the id of the data_tables row.
  int64_t makeTable(std::string name, std::string mode, int64_t interval, std::vector<Col> cols,
                    std::string options = "{}") {
    // The options travel as text and are cast to jsonb by the statement, so the default of {} is
    // stored as an empty object.
    int64_t id = scalar<int64_t>(
        "INSERT INTO data_tables (name, log_mode, interval_ms, options) VALUES ($1, $2, $3, "
        "$4::jsonb) RETURNING id",
        {name, mode, interval, options});
    std::string ddl = "CREATE TABLE data.\"" + name + "\" (ts timestamptz NOT NULL";
    // Numbers the columns from 0 in the order given; the route answers list them in that order
    // after ts.
    int order = 0;
    for (const Col& c : cols) {
      // A tag of 0 is written as NULL, because no tag has that id and the column is to count as
      // detached.
      exec(
          "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type, "
          "sort_order) VALUES ($1, $2, $3, $4, $5)",
          {id, c.tag ? store::Arg(c.tag) : store::Arg(nullptr), c.name, c.type, order++});
      ddl += ", \"" + c.name + "\" " + c.type;
    }
    // The quality column closes the table because the reads select it along with the described
    // columns, although it has no row in data_table_columns.
    exec(ddl + ", _quality jsonb)");
    return id;
  }
  // Inserts one row. Both cols and values are pasted into the SQL, so text needs its own single
  // quotes, as in "1.5, 4, 'a'", and _quality can be named like any other column. Columns left out
  // become NULL.
  void row(std::string_view table, std::string_view ts, std::string cols, std::string values) {
    exec(
        fmt::format("INSERT INTO data.\"{}\" (ts, {}) VALUES ('{}', {})", table, cols, ts, values));
  }
  // Reads as the administrator, who passes without the access view.
  Response get(std::string path) { return call(admin, "GET", path); }
  // Throws when the body has no error object, so calling it on a successful answer fails the test
  // instead of comparing an empty text.
  static std::string message(const Response& w) {
    return std::string(body(w).at("error").at("message").as_string());
  }
  // Gives an empty text when the error names no field.
  static std::string field(const Response& w) {
    json::value b = body(w);
    const json::object& e = b.at("error").as_object();
    return e.contains("field") ? std::string(e.at("field").as_string()) : "";
  }
  // The query text brings its own question mark, so the default gives the bare path.
  std::string rowsPath(std::string q = {}) {
    return fmt::format("/admin/data-tables/{}/rows{}", table, q);
  }
};

// A page normally ends at its limit, but rows that share the last stamp must not be split: the
// cursor is a stamp, and the next page starts strictly before it, so rows left behind would never
// be shown.
TEST_F(HistorySite, PagingKeepsRowsOfOneStampTogether) {
  row("line1", "2026-10-22T08:00:03Z", "speed", "3");
  // Three rows on one stamp, placed so that a limit of 2 falls in the middle of them.
  for (int i = 0; i < 3; ++i) row("line1", "2026-10-22T08:00:02.5Z", "speed", std::to_string(i));
  row("line1", "2026-10-22T08:00:01Z", "speed, _quality", "1, '{\"speed\":\"bad\"}'");

  Response w = get(rowsPath("?limit=2"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::value b = body(w);
  // Newest first, two rows are the one at 08:00:03 and one of the three at 08:00:02.5. The other
  // two of that stamp are added, which makes 1 + 3 = 4.
  ASSERT_EQ(b.at("rows").as_array().size(), 4u);
  EXPECT_EQ(b.at("rows").as_array().at(0).as_array().at(0).as_string(), "2026-10-22T08:00:03Z");
  EXPECT_EQ(b.at("rows").as_array().at(3).as_array().at(0).as_string(), "2026-10-22T08:00:02.5Z");
  // The cursor is the stamp of the page's last row in Unix microseconds, sent as text.
  const std::string cursor = std::to_string(unixMicros(at("2026-10-22T08:00:02.5Z")));
  EXPECT_EQ(b.at("nextCursor").as_string(), cursor);
  // ts first, then every column; the detached one has no tagId.
  EXPECT_EQ(json::serialize(b.at("columns").as_array().at(0)),
            R"({"name":"ts","type":"timestamptz","active":true})");
  EXPECT_FALSE(b.at("columns").as_array().at(3).as_object().contains("tagId"));
  EXPECT_TRUE(b.at("columns").as_array().at(1).as_object().contains("tagId"));

  w = get(rowsPath("?limit=2&cursor=" + cursor));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  b = body(w);
  // The cursor's own stamp is excluded, so only the row at 08:00:01 remains.
  ASSERT_EQ(b.at("rows").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(b.at("rows").as_array().at(0)),
            R"(["2026-10-22T08:00:01Z",1,null,null])");
  // The quality list runs parallel to the rows, one entry for the one row here.
  EXPECT_EQ(json::serialize(b.at("quality")), R"([{"speed":"bad"}])");
  // A null cursor tells the client that there is no further page.
  EXPECT_TRUE(b.at("nextCursor").is_null());

  // The two limits lie just outside the accepted range of 1 to 1000, and each refusal has to name
  // the parameter at fault.
  struct Case {
    std::string query, field, message;
  } refusals[] = {
      {"?limit=0", "limit", "limit must be a number from 1 to 1000"},
      {"?limit=1001", "limit", "limit must be a number from 1 to 1000"},
      {"?cursor=abc", "cursor", "cursor must be a value returned as nextCursor"},
      {"?from=yesterday", "from", "from must be a date and time like 2026-10-22T08:00:00Z"},
  };
  for (const Case& c : refusals) {
    w = get(rowsPath(c.query));
    ASSERT_EQ(w.Status(), 422) << c.query << w.Body();
    EXPECT_EQ(field(w), c.field) << c.query;
    EXPECT_EQ(message(w), c.message) << c.query;
  }
  EXPECT_EQ(get("/admin/data-tables/999999/rows").Status(), 404);
}

// Checks the filter's size and shape first, then what counts as a number, and at last that a value
// the column cannot hold is a 422 on each route that takes a filter here, not a server error.
TEST_F(HistorySite, FilterLimitsAndAValueOfTheWrongType) {
  row("line1", "2026-10-22T08:00:00Z", "speed, count, state", "1.5, 4, 'a'");
  row("line1", "2026-10-22T08:00:01Z", "speed, count, state", "2.5, 10, 'b'");
  // Percent-encodes each byte that is not a letter or digit, so [ becomes %5B. The plus sign
  // matters most: sent bare in a query it would be read as a space, and the value +10 below would
  // no longer test a sign. The unsigned char keeps the argument of isalnum in its valid range.
  auto enc = [](std::string s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c))
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  // Builds n copies of one condition that holds for both rows (4 and 10 are above 0), so the
  // number of conditions is the only thing that varies.
  auto leaves = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += std::string(i ? "," : "") + R"({"column":"count","op":">","values":["0"]})";
    return s;
  };
  Response w = get(rowsPath("?where=" + enc("[" + leaves(20) + "]")));
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("rows").as_array().size(), 2u);
  // One condition above the limit of 20 is refused as a whole; the list is not cut.
  w = get(rowsPath("?where=" + enc("[" + leaves(21) + "]")));
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "where must be a JSON list of at most 20 conditions");
  // A single condition without the list around it is refused, with a different message from the
  // one for too many.
  w = get(rowsPath("?where=" + enc(R"({"column":"count"})")));
  EXPECT_EQ(message(w), "where must be a JSON list of conditions");
  w = get(rowsPath("?where=" + enc(R"([{"column":"count","op":"=","values":["10"]}])")));
  EXPECT_EQ(body(w).at("rows").as_array().size(), 1u);
  // Numbers read as the filter's SQL reads them: commas are thousands separators.
  for (std::string v : {"1,0", "+10", "10.0"}) {
    // All three texts mean 10 and find the second row: "1,0" loses its comma, the plus sign is
    // accepted, and 10.0 equals the integer 10.
    w = get(rowsPath("?where=" + enc(R"([{"column":"count","op":"=","values":[")" + v + "\"]}]")));
    EXPECT_EQ(w.Status(), 200) << v << w.Body();
    EXPECT_EQ(body(w).at("rows").as_array().size(), 1u) << v;
  }

  // The text abc cannot be compared with an integer column, which PostgreSQL itself would report
  // as an error.
  const std::string bad = enc(R"([{"column":"count","op":"=","values":["abc"]}])");
  // The CSV route is included because it has to refuse before it sends any CSV: the answer must
  // still be a JSON error with its field.
  for (std::string path : {rowsPath("?where=" + bad),
                           fmt::format("/admin/data-tables/{}/export.csv?where={}", table, bad)}) {
    w = get(path);
    EXPECT_EQ(w.Status(), 422) << path << w.Body();
    EXPECT_EQ(field(w), "where") << path;
    EXPECT_EQ(message(w), kBadFilterValue) << path;
  }
  // The remaining two routes are for operators and need both the view and the grant; otherwise
  // they would answer 503 or 403 before looking at the filter.
  access.tables.insert(table);
  area->SetAccess(&access);
  testing::Browser op = signedIn("olga", "user");
  for (std::string path :
       {fmt::format("/app/data-tables/{}/values?column=count&where={}", table, bad),
        fmt::format("/app/data-tables/{}/xy?x=speed&y=count&where={}", table, bad)}) {
    w = call(op, "GET", path);
    EXPECT_EQ(w.Status(), 422) << path << w.Body();
    EXPECT_EQ(message(w), kBadFilterValue) << path;
  }
}

// One expected text covers the cell rules together: number form, time form, formula text, quoting,
// nulls and the quality column.
TEST_F(HistorySite, CSVDownload) {
  // The text starts with an equals sign, which a spreadsheet would take for a formula, so the file
  // puts an apostrophe before it. The -5 stays bare because it comes from an integer column. The
  // quality members are given with state first and come out sorted by name.
  row("line1", "2026-10-22T08:00:00.25Z", "speed, count, state, _quality",
      "1234567, -5, '=SUM(A1)', '{\"state\":\"stale\",\"count\":\"bad\"}'");
  // This row has a NaN, a comma that forces quotes, a NULL count and no quality; the last two
  // become empty cells.
  row("line1", "2026-10-22T08:00:01Z", "speed, state", "'NaN', 'a,b'");
  Response w = get(fmt::format("/admin/data-tables/{}/export.csv", table));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=\"line1.csv\"");
  // The file opens with the UTF-8 byte order mark. Times keep six fraction digits, so .25 is
  // written as .250000, and quotes inside the quality text are doubled.
  EXPECT_EQ(w.Body(),
            "\xEF\xBB\xBFts,speed,count,state,_quality\n"
            "2026-10-22T08:00:00.250000Z,1.234567e+06,-5,'=SUM(A1),"
            "\"{\"\"count\"\":\"\"bad\"\",\"\"state\"\":\"\"stale\"\"}\"\n"
            "2026-10-22T08:00:01.000000Z,NaN,,\"a,b\",\n");
}

// The download's cells of the texts PostgreSQL itself writes: a float is what FormatFloatV
// makes of its value, an instant the UTC form with six fraction digits.
TEST_F(HistorySite, CSVCellsOfTheDatabaseTexts) {
  // Runs a statement and collects its first column as the text the database wrote. A failed query
  // is recorded as a test failure and gives an empty list, so the loops below do nothing instead
  // of crashing.
  auto texts = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto rows = pool().Query(ctx, sql, {});
    EXPECT_TRUE(rows) << sql;
    if (!rows) return out;
    while (rows->Next()) out.emplace_back(rows->Current().Text(0));
    // Next also gives false when the read breaks off, so the error is checked after the loop;
    // otherwise a shortened list would pass unnoticed.
    EXPECT_FALSE(rows->Error()) << sql;
    return out;
  };
  // Magnitudes across both forms, with short and full-length digits.
  const std::string values =
      "SELECT v FROM (SELECT (m * 10.0 ^ e) AS v FROM unnest(ARRAY[1, 1.5, 9.99999, "
      "0.333333333333333333, 0.7071067811865476, 0.1, 2.5e-1]) m, generate_series(-7, 8) e) s";
  // Seven factors times sixteen powers of ten make 112 values. With both signs and the two zeros
  // that is 226 texts for each type.
  for (const char* type : {"double precision", "real"}) {
    // The width matters for the digits: a real has to be formatted from its 32-bit value, or it
    // would show digits that belong only to the double.
    const int bits = std::string_view(type) == "real" ? 32 : 64;
    for (const std::string& t :
         texts(fmt::format("SELECT x::{0}::text FROM (SELECT v AS x FROM ({1}) a UNION ALL SELECT "
                           "-v FROM ({1}) b "
                           "UNION ALL SELECT 0 UNION ALL SELECT '-0'::float8) c",
                           type, values))) {
      const double v = std::strtod(t.c_str(), nullptr);
      // The text is read as a double and narrowed to float for a real, which gives back the value
      // the column held.
      const std::string want =
          bits == 32 ? core::FormatFloatV(static_cast<float>(v), 32) : core::FormatFloatV(v, 64);
      EXPECT_EQ(csvValue(type, false, t), want) << type << " " << t;
    }
  }
  // Instants with every fraction length, before 1970 and after 2038.
  for (const std::string& t :
       texts("SELECT (timestamptz '1969-07-20 20:17:40Z' + n * interval '1 day 1 hour 1.000001 "
             "second' + (n % 7) * interval '0.1 second' + (n % 5) * interval '0.00002 second')::"
             "text FROM generate_series(0, 30000, 7) n")) {
    // Turns the database's form into one ParseTime reads. The 14 are the 11 characters up to the
    // time and the 3 of the zone: "1969-07-20 20:17:40+00" has 22, so 8 remain, and the result is
    // 1969-07-20T20:17:40Z. This counts on the session writing its times in UTC.
    auto at = core::ParseTime(t.substr(0, 10) + "T" + t.substr(11, t.size() - 14) + "Z");
    ASSERT_TRUE(at) << t;
    const int64_t us = unixMicros(*at);
    // Before 1970 the microseconds are negative and so is their remainder. Adding a million and
    // taking the remainder again gives the fraction after the second: -250000 becomes 750000.
    const int64_t frac = ((us % 1000000) + 1000000) % 1000000;
    // The first 19 characters are the date and the time to the second; the fraction is then
    // written with six digits even when it is zero.
    const std::string want = core::FormatTime(*at).substr(0, 19) + fmt::format(".{:06}Z", frac);
    EXPECT_EQ(csvValue("timestamptz", false, t), want) << t;
  }
}

// Follows the same three rows through the list of distinct values and the X/Y points, including
// text that reads as a number and a float that is not finite.
TEST_F(HistorySite, ValuesAndXY) {
  access.tables.insert(table);
  area->SetAccess(&access);
  testing::Browser op = signedIn("olga", "user");
  // An infinite speed has no JSON number, so this row can serve as a point only while speed is not
  // one of the axes.
  row("line1", "2026-10-22T08:00:00Z", "speed, count, state", "'Infinity', 10, '12.5'");
  row("line1", "2026-10-22T08:00:01Z", "speed, count, state", "2, 2, ' 7 '");
  row("line1", "2026-10-22T08:00:02Z", "speed, count, state", "3, 2, 'n/a'");
  std::string base = fmt::format("/app/data-tables/{}", table);

  Response w = call(op, "GET", base + "/values?column=count");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The two rows with 2 give one value, and the order is numeric: sorted as text, 10 would come
  // before 2.
  EXPECT_EQ(json::serialize(body(w)), R"({"values":["2","10"]})");
  // A period without rows offers the values of all time.
  w = call(op, "GET", base + "/values?column=state&from=2030-01-01T00:00:00Z");
  // Text values keep their spaces, which is why " 7 " comes back unchanged and sorts first.
  EXPECT_EQ(json::serialize(body(w)), R"({"values":[" 7 ","12.5","n/a"]})");
  // The stamp is not offered as a value column, although the rows answer lists it as one.
  w = call(op, "GET", base + "/values?column=ts");
  EXPECT_EQ(message(w), "The data table has no column ts");

  // A text column can be an axis. Here 12.5 and " 7 " are read as the numbers 12.5 and 7, and the
  // row with n/a is left out.
  w = call(op, "GET", base + "/xy?x=state&y=count");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const int64_t ms0 = unixMicros(at("2026-10-22T08:00:00Z")) / 1000;
  // A point is the stamp in Unix milliseconds, X, Y and the group, which is null when no group is
  // asked for.
  EXPECT_EQ(body(w), json::parse(fmt::format(
                         R"({{"points":[[{},12.5,10,null],[{},7,2,null]],"truncated":false}})", ms0,
                         ms0 + 1000)));
  // The infinite X is skipped like a NULL.
  w = call(op, "GET", base + "/xy?x=speed&y=count&group=ts");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Three rows less the one with the infinite speed.
  EXPECT_EQ(body(w).at("points").as_array().size(), 2u);
  // Adds nine rows, seconds 3 to 11, which makes twelve in the table.
  for (int i = 3; i < 12; ++i)
    row("line1", fmt::format("2026-10-22T08:00:{:02}Z", i), "speed, count", "1, 1");
  // Skipped rows count against the read's limit of max + 1, so the infinite row goes.
  exec("UPDATE data.line1 SET speed = 1 WHERE speed = 'Infinity'");
  // With max=10 the read takes 11 rows. The eleventh is not sent; it only proves that there is
  // more, so the answer has 10 points and truncated is true.
  w = call(op, "GET", base + "/xy?x=speed&y=count&max=10");
  EXPECT_EQ(body(w).at("points").as_array().size(), 10u);
  EXPECT_TRUE(body(w).at("truncated").as_bool());
  w = call(op, "GET", base + "/xy?x=ts&y=count");
  EXPECT_EQ(field(w), "x");
  EXPECT_EQ(message(w), "Choose a column of the data table for X");
}

// Takes the operator routes through three states: no view yet (503), a view that refuses (403 with
// the route's own message) and a view that allows (200).
TEST_F(HistorySite, OperatorRoutesAskTheAccessView) {
  testing::Browser op = signedIn("olga", "user");
  std::string base = fmt::format("/app/data-tables/{}", table);
  // No access view yet.
  EXPECT_EQ(call(op, "GET", base + "/rows").Status(), 503);
  // The view is set but its sets are empty, so from here each request is refused by an actual
  // check.
  area->SetAccess(&access);
  struct Case {
    std::string path, message;
  } cases[] = {
      {base + "/rows", "No table on your pages shows this data."},
      {base + "/values?column=count", "No table on your pages shows this data."},
      {base + "/xy?x=speed&y=count", "No chart on your pages shows this data."},
      {base + "/status", "No table on your pages shows this data."},
      {fmt::format("/app/tags/{}/history", speed), "No trend on your pages shows this tag."},
  };
  for (const Case& c : cases) {
    Response w = call(op, "GET", c.path);
    EXPECT_EQ(w.Status(), 403) << c.path;
    EXPECT_EQ(message(w), c.message) << c.path;
  }
  // One table grant opens the four table routes and one tag grant opens the history. The table
  // holds no rows in this test, and the routes still answer 200.
  access.tables.insert(table);
  access.tags.insert(speed);
  for (const Case& c : cases) EXPECT_EQ(call(op, "GET", c.path).Status(), 200) << c.path;
  // An id of 0 was never granted, yet the answer is 404 and not 403, so the id is ruled out before
  // the view is asked.
  EXPECT_EQ(call(op, "GET", "/app/data-tables/0/rows").Status(), 404);
}

// The answer joins the table's stored settings with what the logging manager reports, and has to
// make sense when there is no manager.
TEST_F(HistorySite, TableStatus) {
  area->SetAccess(&access);
  access.tables.insert(table);
  testing::Browser op = signedIn("olga", "user");
  std::string path = fmt::format("/app/data-tables/{}/status", table);
  // No manager has been set, so the state is unknown, the backlog 0 and paused false; mode,
  // interval and enabled still come from the stored table.
  Response w = call(op, "GET", path);
  EXPECT_EQ(json::serialize(body(w)),
            R"({"status":"unknown","logMode":"interval","intervalMs":1000,"enabled":true,)"
            R"("lastInsert":null,"backlogRows":0,"paused":false})");
  FakeTables logger;
  tablelog::TableStatus st;
  // The entry is matched to the requested table by this id.
  st.ID = table;
  st.Name = "line1";
  st.Status = "error";
  st.LastError = "boom";
  logger.status.push_back(st);
  area->SetTables(&logger);
  w = call(op, "GET", path);
  // Now the state and the error come from the manager, the backlog is 7 + 5, and lastError
  // appears, which the first answer left out.
  EXPECT_EQ(json::serialize(body(w)),
            R"({"status":"error","logMode":"interval","intervalMs":1000,"enabled":true,)"
            R"("lastInsert":null,"lastError":"boom","backlogRows":12,"paused":true})");
  // Without a manager the table's own setting decides again, and a table switched off reads as
  // disabled rather than unknown. It also ends the borrowing of logger, which is local to this
  // test.
  area->SetTables(nullptr);
  exec("UPDATE data_tables SET enabled = false WHERE id = $1", {table});
  EXPECT_EQ(body(call(op, "GET", path)).at("status").as_string(), "disabled");
}

// Shows the two ways of answering a period: raw rows while they fit into maxPoints, and averages
// over equal buckets when they do not.
TEST_F(HistorySite, TagHistoryRawBucketedAndRefused) {
  for (int i = 0; i < 5; ++i)
    row("line1", fmt::format("2026-10-22T08:00:0{}Z", i), "speed", std::to_string(i));
  // A logging gap of ten seconds.
  row("line1", "2026-10-22T08:00:15Z", "speed", "9");
  std::string base = fmt::format("/admin/tags/{}/history", speed);
  Response w = get(base + "?from=2026-10-22T08:00:00Z&to=2026-10-22T08:01:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::value b = body(w);
  // Three times the table's logging interval of 1000 ms; a longer pause between two rows counts as
  // a gap.
  EXPECT_EQ(b.at("gapMs").as_int64(), 3000);
  // A bucket of 0 says that the points are raw rows.
  EXPECT_EQ(b.at("bucketMs").as_int64(), 0);
  EXPECT_EQ(b.at("table").as_string(), "line1");
  const int64_t t0 = unixMicros(at("2026-10-22T08:00:00Z")) / 1000;
  auto& pts = b.at("points").as_array();
  // Six rows and one null point. The rows one second apart stay joined, while the step from second
  // 4 to second 15 exceeds 3000 ms.
  ASSERT_EQ(pts.size(), 7u);
  // The null stands one millisecond after the last row before the gap, so a chart breaks its line
  // there and does not draw it across.
  EXPECT_EQ(json::serialize(pts[5]), fmt::format("[{},null]", t0 + 4001));
  EXPECT_EQ(json::serialize(pts[6]), fmt::format("[{},9]", t0 + 15000));

  // More rows than points: averaged in buckets, gapMs at least two buckets.
  w = get(base + "?from=2026-10-22T08:00:00Z&to=2026-10-22T08:00:20Z&maxPoints=2");
  b = body(w);
  // A period of 20 s over 2 points gives buckets of 10 s.
  EXPECT_EQ(b.at("bucketMs").as_int64(), 10000);
  // Two buckets are longer than the 3000 ms from the interval, so they set the gap; with the
  // shorter one, neighbouring buckets would look like gaps.
  EXPECT_EQ(b.at("gapMs").as_int64(), 20000);
  // A bucket is stamped with its start. The first averages 0, 1, 2, 3 and 4 to 2, the second holds
  // the single 9.
  EXPECT_EQ(json::serialize(b.at("points")), fmt::format("[[{},2],[{},9]]", t0, t0 + 10000));

  // A period whose ends are equal is refused as well, since the end is exclusive and nothing could
  // lie in it.
  struct Case {
    std::string query, field, message;
  } refusals[] = {
      {"?maxPoints=1", "maxPoints", "maxPoints must be a number from 2 to 20000"},
      {"?from=2026-10-22T08:00:00Z&to=2026-10-22T08:00:00Z", "from", "from must be before to"},
  };
  for (const Case& c : refusals) {
    w = get(base + c.query);
    ASSERT_EQ(w.Status(), 422) << c.query << w.Body();
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
  // The tag exists but no table column stores it, so the 404 carries its own code to tell this
  // from an unknown tag.
  w = get(fmt::format("/admin/tags/{}/history", idle));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(body(w).at("error").at("code").as_string(), "NOT_STORED");
}

// In changes mode a point appears only where the value differs from the one before it, beginning
// with the value already in force when the period starts.
TEST_F(HistorySite, TagHistoryChanges) {
  int64_t t = makeTable("states", "on_change", 1000, {{"idle", "integer", idle}});
  (void)t;
  // Lies a minute before the period. It is not a row of the period, but it supplies the value at
  // its start.
  row("states", "2026-10-22T07:59:00Z", "idle", "4");
  // One value per second, with repeats that must not become points of their own.
  const char* vals[] = {"5", "5", "5", "7", "7"};
  for (int i = 0; i < 5; ++i)
    row("states", fmt::format("2026-10-22T08:00:0{}Z", i), "idle", vals[i]);
  Response w = get(fmt::format(
      "/admin/tags/{}/history?mode=changes&from=2026-10-22T08:00:00Z&to=2026-10-22T09:00:00Z",
      idle));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const int64_t t0 = unixMicros(at("2026-10-22T08:00:00Z")) / 1000;
  // The 4 from before the period is moved to its start, the 5 follows on the same stamp, and the 7
  // comes three seconds later. The repeated 5s and 7s are gone.
  EXPECT_EQ(json::serialize(body(w).at("points")),
            fmt::format("[[{},4],[{},5],[{},7]]", t0, t0, t0 + 3000));
  // No gap applies here: a value that does not change for a long time is normal in this mode.
  EXPECT_EQ(body(w).at("gapMs").as_int64(), 0);
  // Cut at maxPoints.
  w = get(fmt::format(
      "/admin/tags/{}/"
      "history?mode=changes&maxPoints=2&from=2026-10-22T08:00:00Z&to=2026-10-22T09:00:00Z",
      idle));
  // The three points are cut to two and the flag says so; changes are not averaged into buckets.
  EXPECT_TRUE(body(w).at("truncated").as_bool());
  EXPECT_EQ(body(w).at("points").as_array().size(), 2u);
}

// A long period is drawn from hourly summaries up to the stamp in rolled_until and from raw rows
// after it, in one list of points.
TEST_F(HistorySite, TagHistoryFromSummariesThenRaw) {
  // A week rolled up to its last hour; raw rows after it.
  const core::WallTime to = store::HourStart(at("2026-10-22T08:00:00Z"));
  // The week is 168 hours, of which the last is not rolled up, so 167 summaries exist.
  const core::WallTime from = to - 7 * 24h;
  const core::WallTime rolled = to - 1h;
  int64_t col = scalar<int64_t>(
      "SELECT id FROM data_table_columns WHERE data_table_id = $1 AND column_name = 'speed'",
      {table});
  // Writes one summary per hour. The series includes both ends, so its end is an hour before
  // rolled; otherwise there would be a summary for the hour that is to be read raw.
  exec(
      "INSERT INTO history_rollups (column_id, hour, n, avg, min, max, last) SELECT $1, h, 10, 2, "
      "1, 3, 2 FROM generate_series($2::timestamptz, $3::timestamptz - interval '1 hour', "
      "interval '1 hour') h",
      {col, from, rolled});
  // This stamp, not the presence of summary rows, marks how far the summaries are to be used.
  exec("UPDATE data_tables SET rolled_until = $2 WHERE id = $1", {table, rolled});
  // Its value of 5 differs from the summaries' average of 2, so the checks can tell where a point
  // came from.
  row("line1", core::FormatTime(rolled + 10min), "speed", "5");
  Response w = get(fmt::format("/admin/tags/{}/history?from={}&to={}&maxPoints=100", speed,
                               core::FormatTime(from), core::FormatTime(to)));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::value b = body(w);
  // A week over 100 points is 6048 s each. Summaries cover whole hours, so the bucket becomes two
  // hours, 7,200,000 ms.
  EXPECT_EQ(b.at("summaryBucketMs").as_int64(), 7200000);
  EXPECT_EQ(b.at("summaryUntil").as_int64(), unixMicros(rolled) / 1000);
  auto& pts = b.at("points").as_array();
  // The 167 hours in buckets of two give about 84 points, so 80 leaves some room.
  ASSERT_GT(pts.size(), 80u);
  EXPECT_EQ(pts[1].as_array().at(1).to_number<double>(), 2.0);
  // The raw row keeps its own stamp, ten minutes into the hour.
  EXPECT_EQ(json::serialize(pts.back()), fmt::format("[{},5]", unixMicros(rolled + 10min) / 1000));
}

// A table that began logging 14 minutes ago, its hours summarised up to the current one,
// the hours before the first row saying 50 (their rows gone): the last hour is drawn from
// its raw rows alone, nothing before the first of them, and a longer period gets the
// summaries as far as they reach, whatever the retention setting says.
TEST_F(HistorySite, TagHistoryOfATableThatBeganLoggingLately) {
  // With this fixed time, logging began at 10:46, in the hour that starts at 10:00.
  const core::WallTime now = *core::ParseTime("2024-03-05T11:00:00Z");
  const core::WallTime began = now - 14min;
  int64_t col = scalar<int64_t>(
      "SELECT id FROM data_table_columns WHERE data_table_id = $1 AND column_name = 'speed'",
      {table});
  // One row per second with both ends included, 14 * 60 = 840 rows, all with the value 7.
  exec(
      "INSERT INTO data.line1 (ts, speed) SELECT g, 7 FROM generate_series($1::timestamptz, "
      "$2::timestamptz, interval '1 second') g",
      {began, now - 1s});
  // Summaries from three days back up to the hour of 09:00. Their 50 never occurs in the raw rows,
  // so a single value shows which source was read.
  exec(
      "INSERT INTO history_rollups (column_id, hour, n, avg, min, max, last) SELECT $1, h, 10, "
      "50, 50, 50, 50 FROM generate_series($2::timestamptz, $3::timestamptz, interval '1 hour') h",
      {col, store::HourStart(now - 72h), store::HourStart(began) - 1h});
  // The summaries reach to 10:00, exactly where the last hour's request starts, so that request
  // has no use for them.
  exec("UPDATE data_tables SET rolled_until = $2 WHERE id = $1", {table, store::HourStart(began)});
  // The same two periods under three retention settings; the expected source depends on the period
  // alone.
  struct Case {
    int64_t retentionDays;
    core::WallTime from, to;
    bool summaries;
  } cases[] = {
      {90, now - 1h, now, false}, {0, now - 1h, now, false},  {1, now - 1h, now, false},
      {1, now - 50h, now, true},  {90, now - 50h, now, true}, {0, now - 50h, now, true},
  };
  for (const Case& c : cases) {
    exec("UPDATE data_tables SET retention_days = $2 WHERE id = $1", {table, c.retentionDays});
    Response w = get(fmt::format("/admin/tags/{}/history?from={}&to={}&maxPoints=2000", speed,
                                 core::FormatTime(c.from), core::FormatTime(c.to)));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    json::value b = body(w);
    const std::string what =
        fmt::format("retention {} days, from {}", c.retentionDays, core::FormatTime(c.from));
    // The answer carries summaryUntil only when summaries were used.
    EXPECT_EQ(b.as_object().contains("summaryUntil"), c.summaries) << what << b;
    auto& pts = b.at("points").as_array();
    ASSERT_FALSE(pts.empty()) << what;
    if (c.summaries) {
      // The oldest point comes from a summary, even where the period reaches further back than the
      // retention of one day.
      EXPECT_EQ(pts.front().as_array().at(1).to_number<double>(), 50.0) << what;
      continue;
    }
    // The 840 rows stay below the 2000 points asked for, so they come back one by one without
    // averaging.
    EXPECT_EQ(pts.size(), 14u * 60u) << what;
    // The first point is the first row, so the empty 46 minutes before it are not filled with an
    // older value.
    EXPECT_EQ(pts.front().as_array().at(0).as_int64(), unixMicros(began) / 1000) << what;
    for (const auto& p : pts) ASSERT_EQ(p.as_array().at(1).to_number<double>(), 7.0) << what;
  }
}

// The stored filter is limited in bytes, and the cut must fall between characters, because half a
// character would not be valid UTF-8.
TEST_F(HistorySite, ExportLogCutsWholeCharacters) {
  testing::Browser op = signedIn("olga", "user");
  std::string filter = "a";
  for (int i = 0; i < 300; ++i) filter += "\xc3\xa9";  // 601 bytes
  Response w = call(op, "POST", "/app/export-log",
                    R"({"format":"csv","rows":3,"filter":")" + filter + R"("})");
  ASSERT_EQ(w.Status(), 204) << w.Body();
  std::string stored = scalar<std::string>(
      "SELECT details->'after'->>'filter' FROM audit_log WHERE entity = 'screen_report'");
  // At 500 bytes the cut would split a two-byte character: one byte for the a and 249 times two
  // make 499, and the next character would need 501.
  EXPECT_EQ(stored.size(), 499u);
  EXPECT_TRUE(core::ValidUTF8(stored));
  // Format names are matched in lower case only.
  w = call(op, "POST", "/app/export-log", R"({"format":"XLSX"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "xlsx, csv, pdf, print or png");
}

// Covers who sees a saved view, who may share or change one, how large a layout may be and how
// defaults replace each other.
TEST_F(HistorySite, ViewRules) {
  testing::Browser viewer = signedIn("vera", "viewer");
  testing::Browser user = signedIn("ulla", "user");
  testing::Browser boss = signedIn("sam", "supervisor");
  // Posts a new view unless a test passes PUT and the path of an existing one.
  auto save = [&](testing::Browser& b, std::string body, std::string method = "POST",
                  std::string path = "/app/table-views") { return call(b, method, path, body); };
  for (std::string role : {"", "viewer", "user", "admin"}) {
    // With the empty role the name ends in a space, which the list below no longer shows, so names
    // are trimmed when saved. An empty role means the view is shared with everyone.
    Response w = save(boss, R"({"key":"k","name":"shared )" + role + R"(","shared":true,"role":")" +
                                role + R"(","layout":{}})");
    ASSERT_EQ(w.Status(), 200) << w.Body();
  }
  ASSERT_EQ(save(viewer, R"({"key":"k","name":"Mine","layout":{"a":1}})").Status(), 200);
  Response w = call(viewer, "GET", "/app/table-views?key=k");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  std::vector<std::string> names;
  json::value list = body(w);
  for (const auto& v : list.as_array()) names.emplace_back(v.at("name").as_string());
  // The viewer gets the own view, the one for everyone and the one for viewers. Those for the
  // roles user and admin stay hidden.
  EXPECT_EQ(names, (std::vector<std::string>{"Mine", "shared", "shared viewer"}));

  w = save(user, R"({"key":"k","name":"x","shared":true,"layout":{}})");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(field(w), "shared");
  EXPECT_EQ(message(w), "Supervisors and administrators share views.");

  // A private view of a plain user; even an administrator may neither replace nor delete it.
  int64_t mine = body(save(user, R"({"key":"k","name":"u","layout":{}})")).at("id").as_int64();
  w = save(admin, R"({"key":"k","name":"taken","layout":{}})", "PUT",
           "/app/table-views/" + std::to_string(mine));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "This view is someone else's.");
  EXPECT_EQ(call(admin, "DELETE", "/app/table-views/" + std::to_string(mine)).Status(), 403);

  // A layout of 65,536 bytes as sent (a JSON text) passes; one more byte fails.
  std::string text(65536 - 2, 'x');
  // The quotes count, since the size is measured on the JSON text: 65,534 letters and two quotes
  // are exactly 65,536.
  w = save(user, R"({"key":"k","name":"big","layout":")" + text + R"("})");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  w = save(user, R"({"key":"k","name":"big","layout":")" + text + R"(x"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "The view's layout is not valid.");

  // An own default clears the person's other own default only.
  int64_t a = body(save(user, R"({"key":"d","name":"a","isDefault":true,"layout":{}})"))
                  .at("id")
                  .as_int64();
  // Saved between the two own defaults by someone else and shared, so it must survive the next
  // save.
  save(boss, R"({"key":"d","name":"s","shared":true,"isDefault":true,"layout":{}})");
  save(user, R"({"key":"d","name":"b","isDefault":true,"layout":{}})");
  EXPECT_FALSE(scalar<bool>("SELECT is_default FROM table_views WHERE id = $1", {a}));
  // The two left are the supervisor's shared view and the user's view b.
  EXPECT_EQ(
      scalar<int64_t>("SELECT count(*) FROM table_views WHERE table_key = 'd' AND is_default"), 2);
}

// The zone is set to Berlin because the file is written in local time: 06:00 UTC in October is
// 08:00 there, still summer time. The steps share one table, so later counts include the earlier
// rows and jobs.
TEST_F(HistorySite, BackgroundExports) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  area->SetAccess(&access);
  access.tables.insert(table);
  testing::Browser op = signedIn("olga", "user");
  testing::Browser other = signedIn("otto", "user");
  row("line1", "2026-10-22T06:00:00.5Z", "speed, state", "1.5, '=1+1'");
  row("line1", "2026-10-22T06:00:01Z", "speed, state", "2.5, 'ok'");
  const std::string start = fmt::format("/app/data-tables/{}/export-jobs", table);

  // Tries the request's loose ends at once: a title that is no file name, an unknown column, ts
  // asked for last, a heading with spaces and a blank one.
  Response w = call(op, "POST", start,
                    R"({"title":"Shift \"A\"/ü","columns":["state","nope","ts"],)"
                    R"("headings":{"ts":" Time ","state":" "}})");
  ASSERT_EQ(w.Status(), 202) << w.Body();
  int64_t id = body(w).at("id").as_int64();
  w = call(op, "GET", "/app/export-jobs/" + std::to_string(id));
  // The job is already done because the fixture runs its task inside the start request.
  ASSERT_EQ(body(w).at("status").as_string(), "done") << w.Body();
  EXPECT_EQ(body(w).at("rows").as_int64(), 2);
  // The flag is left out, not sent as false, when the file is complete.
  EXPECT_FALSE(body(w).as_object().contains("truncated"));
  w = call(op, "GET", "/app/export-jobs/" + std::to_string(id) + "/download");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The name is the job id and the title. A run of characters unfit for a file name becomes one
  // underscore, so the closing quote, the slash and the ü together leave just one.
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            fmt::format("attachment; filename=\"{}-Shift _A_.csv\"", id));
  // The column nope is dropped and ts comes first whatever the order asked for. Its heading is
  // trimmed, and the blank heading falls back to the column name. Times have no fraction, and
  // formula text gets its apostrophe as in the direct download.
  EXPECT_EQ(w.Body(),
            "\xEF\xBB\xBFTime,state\n2026-10-22 08:00:00,'=1+1\n2026-10-22 08:00:01,ok\n");
  // Both ends of the range are included. Bytes 0 to 2 are the byte order mark, so 3 to 6 are the
  // four letters of the first heading.
  w = call(op, "GET", "/app/export-jobs/" + std::to_string(id) + "/download", {},
           {{"Range", "bytes=3-6"}});
  EXPECT_EQ(w.Status(), 206);
  EXPECT_EQ(w.Body(), "Time");
  // Another person's job is not found; an administrator reads it by id.
  EXPECT_EQ(call(other, "GET", "/app/export-jobs/" + std::to_string(id)).Status(), 404);
  EXPECT_EQ(call(admin, "GET", "/app/export-jobs/" + std::to_string(id)).Status(), 200);
  // The list holds a person's own jobs, so it is empty for the administrator, who can still open
  // another's job by its id.
  EXPECT_EQ(body(call(admin, "GET", "/app/export-jobs")).as_array().size(), 0u);

  // The row cap ends the file done and truncated.
  for (int i = 2; i < 8; ++i) row("line1", fmt::format("2026-10-22T06:00:{:02}Z", i), "speed", "1");
  // The table now has eight rows against the cap of 5. An empty object asks for the whole table.
  w = call(op, "POST", start, "{}");
  int64_t capped = body(w).at("id").as_int64();
  w = call(op, "GET", "/app/export-jobs/" + std::to_string(capped));
  EXPECT_EQ(body(w).at("rows").as_int64(), 5);
  EXPECT_TRUE(body(w).at("truncated").as_bool()) << w.Body();

  // A filter value of the wrong type is refused before any job exists.
  const int64_t before = scalar<int64_t>("SELECT count(*) FROM export_jobs");
  w = call(op, "POST", start, R"({"where":[{"column":"count","op":"=","values":["abc"]}]})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), kBadFilterValue);
  // The count is unchanged, so the filter was tried before the job was stored; otherwise the
  // person would find a failed job in the list.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM export_jobs"), before);
  w = call(op, "POST", start, R"({"to":"soon"})");
  // An unreadable to is reported on the field from.
  EXPECT_EQ(field(w), "from");

  // Two jobs still running: a third start waits; another person's start does not.
  const int64_t olga = idOf("olga");
  // Written straight into the table, because the inline runner never leaves a job running. After
  // the loop this holds the id of the second job.
  int64_t busy = 0;
  for (int i = 0; i < 2; ++i)
    busy = scalar<int64_t>(
        "INSERT INTO export_jobs (user_id, username, table_id, title, status) VALUES ($1, "
        "'olga', $2, 'busy', 'running') RETURNING id",
        {olga, table});
  // The finished jobs of the same person do not count towards the two; the earlier starts passed
  // with them in the table.
  w = call(op, "POST", start, "{}");
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(message(w), "Two of your exports are still running. Wait for one to finish.");
  EXPECT_EQ(call(other, "POST", start, "{}").Status(), 202);
  w = call(op, "GET", "/app/export-jobs/" + std::to_string(busy) + "/download");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(message(w), "The export is not ready yet.");

  // A restart fails what was left running and removes its partial file.
  const std::filesystem::path partial = dataDir / "exports" / fmt::format("{}-busy.csv", busy);
  { std::ofstream(partial) << "half"; }
  // Stands for the call at server start. It looks for jobs still marked as running, which nothing
  // will finish any more.
  ASSERT_FALSE(area->FailStaleExports(ctx));
  EXPECT_FALSE(std::filesystem::exists(partial));
  // The reason is stored with the job, so its owner can read why it ended.
  EXPECT_EQ(
      scalar<std::string>("SELECT status || ': ' || error FROM export_jobs WHERE id = $1", {busy}),
      "failed: The export was stopped because the server stopped. Start it again.");
}

// These routes are opened by the dashboard, not by the access view: the view is never set here,
// and they still answer.
TEST_F(HistorySite, ReportRoutesReadOnlyTheDashboardsTables) {
  int64_t other = makeTable("line2", "interval", 1000, {{"speed", "double precision", 0}});
  // The dashboard reads line2 only, so line1 is refused on all three routes although it exists and
  // has a row.
  dashboards.tables = {other};
  row("line1", "2026-10-22T08:00:00Z", "count", "3");
  for (std::string route : {"rows", "values?column=count", "xy?x=count&y=count"}) {
    Response w = get(fmt::format("/report-dashboards/1/tables/{}/{}", table, route));
    EXPECT_EQ(w.Status(), 403) << route;
    EXPECT_EQ(message(w), "This report does not show that data table.") << route;
    // A dashboard the user cannot see is a 404 whatever the table, so the answer does not tell
    // whether it exists.
    EXPECT_EQ(get(fmt::format("/report-dashboards/2/tables/{}/{}", table, route)).Status(), 404);
  }
  // The same dashboard now reads line1 as well, and the request refused a moment ago gives its
  // values.
  dashboards.tables.push_back(table);
  Response w = get(fmt::format("/report-dashboards/1/tables/{}/values?column=count", table));
  EXPECT_EQ(json::serialize(body(w)), R"({"values":["3"]})");
}

// Tells three outcomes apart: a usable range, a range to refuse, and a header that is answered
// with the whole content.
TEST(ByteRanges, OneRangeOrTheWholeFile) {
  // The content is 10 bytes long. "5-" runs to the end, "-3" means the last three and so starts at
  // 7, and "8-99" is cut to the 2 bytes that exist. "10-" starts just past the end, "4-2" is
  // reversed and "items" is not a known unit, so these three are refused.
  struct Case {
    std::string header;
    bool whole, ok;
    size_t start, length;
  } cases[] = {
      {"bytes=0-3", false, true, 0, 4},  {"bytes=5-", false, true, 5, 5},
      {"bytes=-3", false, true, 7, 3},   {"bytes=8-99", false, true, 8, 2},
      {"bytes=10-", false, false, 0, 0}, {"bytes=4-2", false, false, 0, 0},
      {"items=0-1", false, false, 0, 0}, {"bytes=0-1,4-5", true, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseByteRange(c.header, 10);
    EXPECT_EQ(!r, c.whole) << c.header;
    // Without a value there is no range to look into; the case has already been checked through
    // whole.
    if (!r) continue;
    EXPECT_EQ(r->ok, c.ok) << c.header;
    // Start and length mean something only for a usable range.
    if (r->ok) {
      EXPECT_EQ(r->start, c.start) << c.header;
      EXPECT_EQ(r->length, c.length) << c.header;
    }
  }
}

}  // namespace
}  // namespace kel::api
