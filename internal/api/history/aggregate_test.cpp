// The tag aggregate routes against the run's PostgreSQL, through the real router with
// real sign-in, in the Berlin time zone: the defaults, the checks in their order, the
// bucket bound, the unit, the shift plan and the operator route's access check.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/history/aggregate.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/machines_testing.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Creates one logged tag and one unlogged tag in the database, asks the aggregate routes about
// them and compares the JSON answers. The fixture's SetUp makes the machine, looks up the tag ids
// and fills a data table with ten days of hourly tens, while makeHooks registers the routes with
// the fixture's pool, zone and clock. The operator route has no access view until a test calls
// SetAccess, and the view allows just the tags that the test puts into its set.
class TagsAllowed final : public HistoryAccess {
 public:
  bool TableAllowed(const WritePrincipal&, int64_t) const override { return false; }
  bool HistoryAllowed(const WritePrincipal&, int64_t id) const override {
    std::lock_guard lock(mu);
    return tags.contains(id);
  }
  mutable std::mutex mu;
  std::set<int64_t> tags;
};

class AggregateSite : public testing::AccountSite {
 protected:
  std::unique_ptr<Aggregates> area;
  TagsAllowed access;
  testing::Browser admin;
  int64_t power = 0, unlogged = 0;

  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // The zone is set before the base prepares the site, so local times that the C library works
    // out from here on are Berlin times.
    AccountSite::SetUp();
    // A failed ASSERT in the base leaves only the base's SetUp, so this one has to stop by itself.
    if (HasFatalFailure()) return;
    store::SetMachineSecretKey(store::testing::kSecret);
    using store::testing::Tag;
    // Just power gets a data table column below; idle stays unlogged to bring about the NOT_STORED
    // answer.
    model::Machine m = store::testing::Machine(
        "press", {store::testing::Group("g", "holding_register", 0, 9,
                                        {Tag("power", 0, "FLOAT32"), Tag("idle", 2, "INT16")})});
    kel::Err e = store::InTx(ctx, pool(),
                             [&](store::Tx& tx) { return store::CreateMachine(ctx, tx, m).err(); });
    ASSERT_FALSE(e) << e.Text();
    power = scalar<int64_t>("SELECT id FROM tags WHERE name = 'power'");
    unlogged = scalar<int64_t>("SELECT id FROM tags WHERE name = 'idle'");
    exec("UPDATE tags SET unit = 'kW' WHERE id = $1", {power});
    // The logged table consists of three parts that must agree: its row in data_tables, the row
    // for its column in data_table_columns, and data.energy itself with a column of that name.
    int64_t table = scalar<int64_t>(
        "INSERT INTO data_tables (name, log_mode, interval_ms) VALUES ('energy', 'interval', "
        "60000) RETURNING id");
    exec(
        "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type) "
        "VALUES ($1, $2, 'power', 'double precision')",
        {table, power});
    exec(
        "CREATE TABLE data.\"energy\" (ts timestamptz NOT NULL, power double precision, "
        "_quality jsonb)");
    // A value every hour over the last ten days.
    exec(
        "INSERT INTO data.\"energy\" (ts, power) SELECT g, 10 FROM generate_series("
        "date_trunc('hour', now()) - interval '10 days', now(), interval '1 hour') g");
    // Not exactly at local midnight, so seven days back spans eight days.
    auto local = berlin()->to_local(clock.Now());
    // At 10:00 the default range covers the rest of one day, six whole days and ten hours of
    // today, which makes eight buckets. At midnight sharp it would cover seven, so the clock moves
    // on by an hour.
    if (local - date::floor<date::days>(local) < 1min) clock.Advance(1h);
    admin = signedIn("root", "admin");
  }
  static const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }
  RouteHooks makeHooks() override {
    area = std::make_unique<Aggregates>(*srv, AggregateDeps{&pool(), berlin(), &clock});
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  Response get(testing::Browser& b, std::string path) { return call(b, "GET", path); }
  static std::string message(const Response& w) {
    return std::string(body(w).at("error").at("message").as_string());
  }
  static std::string code(const Response& w) {
    return std::string(body(w).at("error").at("code").as_string());
  }
  static std::string field(const Response& w) {
    // Kept by name because e refers into it. An answer that names no field gives an empty string.
    json::value b = body(w);
    const json::object& e = b.at("error").as_object();
    return e.contains("field") ? std::string(e.at("field").as_string()) : "";
  }
  std::string path(int64_t tag, std::string q = {}) {
    return fmt::format("/admin/tags/{}/aggregate{}", tag, q);
  }
};

TEST_F(AggregateSite, DefaultsAreSevenDaysOfDailyAverages) {
  Response w = get(admin, path(power));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::value b = body(w);
  EXPECT_EQ(b.at("tagId").as_int64(), power);
  EXPECT_EQ(b.at("table").as_string(), "energy");
  EXPECT_EQ(b.at("bucket").as_string(), "day");
  EXPECT_EQ(b.at("fn").as_string(), "avg");
  EXPECT_EQ(b.at("unit").as_string(), "kW");
  const json::array& buckets = b.at("buckets").as_array();
  // The first and last buckets are partial days, so the second, a whole day, is looked at. Its
  // start at Berlin midnight is 22:00 or 23:00 UTC of the day before, hence the search for T2.
  ASSERT_EQ(buckets.size(), 8u);
  EXPECT_EQ(buckets[1].at("value").to_number<double>(), 10);
  // Days begin at Berlin midnight.
  EXPECT_NE(std::string(buckets[1].at("start").as_string()).find("T2"), std::string::npos)
      << buckets[1];
}

TEST_F(AggregateSite, ChecksInTheirOrder) {
  const std::string t = "2026-10-20T08:00:00Z";
  struct Case {
    std::string query;
    int status;
    std::string field, message;
  };
  // Each of the first three queries carries a second mistake that a later check would report, so
  // the answer shows which check runs first. The last two lie on either side of the bound: 17 days
  // are 408 hours, 16 days are 384.
  const Case cases[] = {
      {"?bucket=DAY&fn=nope", 422, "bucket", "bucket must be hour, shift, day, week or month"},
      {"?fn=AVG&from=x", 422, "fn",
       "fn must be avg, min, max, sum, delta, integral, runtime, count or last"},
      {"?from=x&to=y", 422, "from", "from must be a date and time like 2026-10-22T08:00:00Z"},
      {"?to=y", 422, "to", "to must be a date and time like 2026-10-22T08:00:00Z"},
      {"?from=" + t + "&to=" + t, 422, "from", "from must be before to"},
      {"?bucket=hour&from=2026-10-01T00:00:00Z&to=2026-10-18T00:00:00Z", 422, "from",
       "Too many hours in this range (more than 400); choose a larger bucket or a shorter range"},
      {"?bucket=hour&from=2026-10-01T00:00:00Z&to=2026-10-17T00:00:00Z", 200, "", ""},
  };
  for (const Case& c : cases) {
    Response w = get(admin, path(power, c.query));
    EXPECT_EQ(w.Status(), c.status) << c.query << " " << w.Body();
    if (c.status == 200) continue;
    EXPECT_EQ(field(w), c.field) << c.query;
    EXPECT_EQ(message(w), c.message) << c.query;
  }
  EXPECT_EQ(get(admin, "/admin/tags/0/aggregate").Status(), 404);
}

TEST_F(AggregateSite, OperatorsNeedTheTagOnTheirPages) {
  testing::Browser op = signedIn("olga", "user");
  // The bad bucket would give 422 if the parameters were checked first; 503 here and 403 below
  // show that access is decided before them.
  Response w = get(op, fmt::format("/app/tags/{}/aggregate?bucket=nope", power));
  EXPECT_EQ(w.Status(), 503) << w.Body();  // before the access view exists
  area->SetAccess(&access);
  w = get(op, fmt::format("/app/tags/{}/aggregate?bucket=nope", power));
  EXPECT_EQ(w.Status(), 403) << w.Body();
  EXPECT_EQ(message(w), "No chart on your pages shows this tag.");
  access.tags.insert(power);
  // The unlogged tag must be allowed too, or the operator route would stop at 403 and never reach
  // the history load.
  access.tags.insert(unlogged);
  w = get(op, fmt::format("/app/tags/{}/aggregate?fn=integral", power));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("unit").as_string(), "kW\u00b7h");

  // A tag no data table logs, on the operator and the administrator route.
  for (std::string p : {fmt::format("/app/tags/{}/aggregate", unlogged), path(unlogged)}) {
    Response nw = get(p.starts_with("/app") ? op : admin, p);
    EXPECT_EQ(nw.Status(), 404) << p << nw.Body();
    EXPECT_EQ(code(nw), "NOT_STORED");
    EXPECT_EQ(message(nw),
              "This tag is not stored in any data table, so it has no history. Add it to a data "
              "table to record it.");
  }
}

TEST_F(AggregateSite, SevenShiftsFallBackToTheDefaultPlan) {
  std::string seven = "[";
  // The starts run from 00:00 in steps of three hours to 18:00. Under this plan the range below,
  // 06:00 to 06:00 in Berlin summer time, would give seven buckets; three show that the default
  // plan is used.
  for (int i = 0; i < 7; ++i)
    seven += fmt::format(R"({}{{"name":"S{}","start":"{:02}:00"}})", i ? "," : "", i, i * 3);
  seven += "]";
  exec("INSERT INTO settings (key, value) VALUES ('shifts', $1::jsonb)", {seven});
  Response w = get(admin, path(power,
                               "?bucket=shift&fn=count&from=2026-10-20T04:00:00Z&to="
                               "2026-10-21T04:00:00Z"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  std::vector<std::string> labels;
  // Held in a named value because as_array gives a reference into it, which would dangle if the
  // loop ran over a temporary.
  const json::value answer = body(w);
  for (const json::value& b : answer.at("buckets").as_array())
    labels.emplace_back(b.at("label").as_string());
  ASSERT_EQ(labels.size(), 3u);  // 06:00, 14:00 and 22:00 Berlin
  EXPECT_NE(labels[0].find('A'), std::string::npos) << labels[0];
  EXPECT_EQ(body(w).at("unit").as_string(), "");
}

}  // namespace
}  // namespace kel::api
