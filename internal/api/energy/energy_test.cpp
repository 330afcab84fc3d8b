// The energy routes through the router, against PostgreSQL, signed in with the account
// area's sessions.
#include "internal/api/energy/energy.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/reports/reports.hpp"

namespace kel::api {
namespace {

using testing::Browser;
using HeaderList = testing::RequestSpec::HeaderList;

// Puts the energy handlers behind the account area's router and database and seeds one machine
// with a numeric tag and a text tag, the rows that meters refer to. The tests sign in through sup
// or a browser of their own and send requests with call, so sessions, roles and JSON are exercised
// together.
class Energy : public testing::AccountSite {
 protected:
  // Built in makeHooks, since it needs *srv, and kept as a member so that the object outlives the
  // calls routed to it.
  std::unique_ptr<EnergyRoutes> energyRoutes;
  // The plant's zone for the routes under test. Expected labels and file names are worked out in
  // it, not in UTC.
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  Browser sup;
  // Row ids filled by SetUp: the machine, its numeric tag and its text tag.
  int64_t machine = 0, counter = 0, text = 0;

  RouteHooks makeHooks() override {
    RouteHooks hooks = AccountSite::makeHooks();
    EnergyDeps d;
    d.db = &pool();
    d.loc = berlin;
    energyRoutes = std::make_unique<EnergyRoutes>(*srv, d);
    // Registration has to come before routes.Hooks() below, so that the hooks handed back know the
    // energy handlers.
    energyRoutes->Register(routes);
    return routes.Hooks();
  }

  void SetUp() override {
    AccountSite::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so without this check the
    // inserts would run on a half-built site.
    if (HasFatalFailure()) return;
    sup = signedIn("sue", "supervisor");
    machine = scalar<int64_t>(
        "INSERT INTO machines (name, protocol, ip) VALUES ('boiler', 'modbus_tcp', '127.0.0.1') "
        "RETURNING id");
    const int64_t group = scalar<int64_t>(
        "INSERT INTO register_groups (machine_id, register_type, start_address, end_address) "
        "VALUES ($1, 'holding_register', 0, 10) RETURNING id",
        {machine});
    // A UINT32 fills two 16-bit registers, here 0 and 1. The Export test puts a second counter at
    // 2, and the text tag starts at 4.
    counter = scalar<int64_t>(
        "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES ($1, $2, "
        "'kwh', 0, 'UINT32') RETURNING id",
        {group, machine});
    text = scalar<int64_t>(
        "INSERT INTO tags (group_id, machine_id, name, address, data_type, string_length) VALUES "
        "($1, $2, 'label', 4, 'STRING', 8) RETURNING id",
        {group, machine});
  }
  // The extra text is spliced in just before the closing brace, so it must be empty or start with
  // a comma, as in ,"parentId":7. The name goes in unescaped and must not hold quotes.
  std::string meterBody(std::string_view name, std::string_view extra = "") {
    return fmt::format(R"({{"name":"{}","tagId":{},"utility":"electricity","method":"counter"{}}})",
                       name, counter, extra);
  }
  // Creates a meter as the supervisor and returns its id, or 0 when the answer is no JSON object.
  // It uses EXPECT because ASSERT needs a function that returns void.
  int64_t makeMeter(std::string_view name, std::string_view extra = "") {
    Response w = call(sup, "POST", "/energy/meters", meterBody(name, extra));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    auto v = body(w);
    return v.is_object() ? v.at("id").as_int64() : 0;
  }
};

TEST_F(Energy, MetersThroughTheAPI) {
  // The utility "other" has no unit to fall back on, so leaving it out is refused. Electricity
  // below gets kWh without asking.
  Response w =
      call(sup, "POST", "/energy/meters",
           fmt::format(R"({{"name":"X","tagId":{},"utility":"other","method":"rate"}})", counter));
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "unit");
  EXPECT_EQ(message(w), "Give the unit, e.g. kWh or m³ (up to 20 characters)");

  // Three values the server overrides: the id in the body is ignored, a daily target of 0 comes
  // back as null, and the alert comes back off although true was sent.
  w = call(sup, "POST", "/energy/meters",
           meterBody("Main", R"(,"id":99,"dailyTarget":0,"alert":true)"));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto v = body(w);
  const int64_t a = v.at("id").as_int64();
  EXPECT_NE(a, 99);
  EXPECT_EQ(v.at("unit").as_string(), "kWh");
  EXPECT_TRUE(v.at("dailyTarget").is_null());
  EXPECT_FALSE(v.at("alert").as_bool());
  EXPECT_EQ(v.at("tagPath").as_string(), "boiler.kwh");

  // Differs from the stored "Main" by case alone, so this pins that names are compared without
  // regard to letter case.
  w = call(sup, "POST", "/energy/meters", meterBody("main"));
  EXPECT_EQ(field(w), "name");
  EXPECT_EQ(message(w), "Another meter already has this name");
  w = call(sup, "POST", "/energy/meters",
           fmt::format(R"({{"name":"T","tagId":{},"utility":"water","method":"counter"}})", text));
  EXPECT_EQ(message(w), "A text tag cannot be a meter or a part counter");

  // B sits under Main. Putting Main under B next would close the loop Main, B, Main, which must be
  // refused with the field parentId.
  const int64_t b = makeMeter("B", fmt::format(R"(,"parentId":{})", a));
  w = call(sup, "PUT", "/energy/meters/" + std::to_string(a),
           meterBody("Main", fmt::format(R"(,"parentId":{})", b)));
  EXPECT_EQ(field(w), "parentId");
  EXPECT_EQ(message(w), "This main meter is itself under this meter");
  // Id 0 belongs to no row, so the update must answer 404 and not turn into a create. The count of
  // two meters below would show an extra one.
  w = call(sup, "PUT", "/energy/meters/0", meterBody("Main"));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "Not found");

  w = call(sup, "GET", "/energy/meters");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(body(w).as_array().size(), 2u);
  w = call(sup, "DELETE", "/energy/meters/" + std::to_string(b));
  EXPECT_EQ(w.Status(), 204);
  // Deleting again answers 404, not a second 204.
  w = call(sup, "DELETE", "/energy/meters/" + std::to_string(b));
  EXPECT_EQ(w.Status(), 404);
  // Three rows: Main created, B created, B deleted. The refused calls and the second delete must
  // leave no trace in the log.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'energy_meter'"), 3);
}

TEST_F(Energy, TariffsAndSettings) {
  Response w = call(sup, "GET", "/energy/tariffs");
  ASSERT_EQ(w.Status(), 200);
  std::vector<std::string> order;
  // The parsed value is kept in a variable because the loop below walks a reference into it.
  const boost::json::value list = body(w);
  for (const auto& t : list.as_array()) {
    order.emplace_back(t.at("utility").as_string());
    EXPECT_EQ(t.at("price").to_number<double>(), 0);
    EXPECT_TRUE(t.at("bands").as_array().empty());
  }
  // Comparing whole vectors checks the order and the number of utilities at once. They are all
  // listed with price 0 before any tariff has been saved.
  EXPECT_EQ(order,
            (std::vector<std::string>{"electricity", "water", "air", "steam", "gas", "other"}));
  // The utility is part of the path, so an unknown one answers 404 and not a 422 with a field.
  w = call(sup, "PUT", "/energy/tariffs/coal", R"({"price":1})");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "No such utility");
  // Seven equal bands, one above the limit. The leading comma is left out for i = 0, and the array
  // and object are closed in the call below.
  std::string seven = R"({"price":1,"bands":[)";
  for (int i = 0; i < 7; ++i)
    seven += std::string(i ? "," : "") + R"({"name":"b","from":1,"to":2})";
  w = call(sup, "PUT", "/energy/tariffs/water", seven + "]}");
  EXPECT_EQ(field(w), "bands");
  EXPECT_EQ(message(w), "At most 6 time-of-day bands");
  // The body says gas but the path says water, and the path must win. The count of gas rows below
  // proves that nothing was written under the other name. The band's name is also trimmed.
  w = call(
      sup, "PUT", "/energy/tariffs/water",
      R"({"utility":"gas","price":2,"bands":[{"name":" Peak ","from":18,"to":22,"price":3}]})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("utility").as_string(), "water");
  EXPECT_EQ(body(w).at("bands").as_array()[0].at("name").as_string(), "Peak");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM energy_tariffs WHERE utility = 'gas'"), 0);

  // 51 entries of which the first three are blank, so 48 real addresses. The refusal shows that
  // the limit of 50 counts the entries as sent, before blanks are dropped.
  std::string many = R"({"alertEmails":[)";
  for (int i = 0; i < 51; ++i)
    many += std::string(i ? "," : "") + (i < 3 ? R"("")" : R"("a@b.example")");
  w = call(sup, "PUT", "/energy/settings", many + "]}");
  EXPECT_EQ(message(w), "At most 50 addresses");
  // One good and one bad address: the whole request is refused and the message quotes the bad one.
  w = call(sup, "PUT", "/energy/settings", R"({"alertEmails":["ops@plant.example","nope"]})");
  EXPECT_EQ(field(w), "alertEmails");
  EXPECT_EQ(message(w), "\"nope\" is not an email address");
  // A blank entry is dropped and the spaces around an address are trimmed, so two entries are
  // stored as one.
  w = call(sup, "PUT", "/energy/settings",
           R"({"alertEmails":[" ", "  ops@plant.example "],"systemRules":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  w = call(sup, "GET", "/energy/settings");
  // The whole body is compared, so the order of the keys, the empty currency and the closing
  // newline are pinned too.
  EXPECT_EQ(w.Body(), R"({"alertEmails":["ops@plant.example"],"systemRules":true,"currency":""})"
                      "\n");
}

// The plant's currency is set beside the tariffs and priced in everywhere money shows:
// the summary and the export name it; where none is set, the browser's language gives
// it, and the rupee sign stays where neither does.
TEST_F(Energy, TheCurrencyOfTheCosts) {
  Browser viewer = signedIn("vic", "viewer");
  const HeaderList swiss{{"Accept-Language", "de-CH,de;q=0.9,en;q=0.8"}};
  // Reads the summary as a viewer with the given headers, to show that the currency doesn't depend
  // on the right to edit it.
  auto summaryCurrency = [&](const HeaderList& h) {
    Response w = call(viewer, "GET", "/energy/summary", "", h);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return std::string(body(w).at("currency").as_string());
  };
  // Cuts the heading from "Cost (" through the next closing bracket, giving for example "Cost
  // (CHF)". A file without it gives an empty string, so the comparison fails cleanly instead of
  // substr throwing.
  auto exportHeading = [&](const HeaderList& h) {
    const std::string csv = call(viewer, "GET", "/energy/export.csv", "", h).Body();
    const size_t at = csv.find("Cost (");
    return at == std::string::npos ? std::string() : csv.substr(at, csv.find(')', at) - at + 1);
  };
  EXPECT_EQ(summaryCurrency(swiss), "CHF");
  // A bare language without a region is enough here: ja gives JPY.
  EXPECT_EQ(summaryCurrency({{"Accept-Language", "ja"}}), "JPY");
  // Headers that name no usable language leave the summary's currency empty. The export, which
  // needs something in its heading, shows the rupee sign instead.
  for (const char* none : {"", "*", "zz", "<b>,en"})
    EXPECT_EQ(summaryCurrency({{"Accept-Language", none}}), "") << none;
  EXPECT_EQ(exportHeading(swiss), "Cost (CHF)");
  EXPECT_EQ(exportHeading({}), "Cost (₹)");

  // The rows run in order against the same settings, and stored is what a later GET must show. The
  // refused rows leave it empty, " eur " is trimmed and put in capitals, and the last row depends
  // on the EUR saved by the one before it.
  const struct {
    std::string body;
    int status;
    std::string stored;
  } puts[] = {
      {R"({"currency":"euro"})", 422, ""},
      {R"({"currency":"E1R"})", 422, ""},
      {R"({"alertEmails":["ops@plant.example"],"currency":" eur "})", 200, "EUR"},
      // The alert settings alone keep the currency.
      {R"({"alertEmails":[],"systemRules":true})", 200, "EUR"},
  };
  for (const auto& c : puts) {
    Response w = call(sup, "PUT", "/energy/settings", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body << w.Body();
    if (c.status == 422) {
      EXPECT_EQ(field(w), "currency");
      EXPECT_EQ(message(w), "Give the currency as its three-letter code, such as EUR, USD or INR");
    }
    // Read back in a new request after refusals as well, since a 422 must not have changed what is
    // stored.
    EXPECT_EQ(body(call(sup, "GET", "/energy/settings")).at("currency").as_string(), c.stored)
        << c.body;
  }
  // Set, it holds whatever the browser's language.
  EXPECT_EQ(summaryCurrency(swiss), "EUR");
  EXPECT_EQ(exportHeading(swiss), "Cost (EUR)");
  EXPECT_EQ(exportHeading({}), "Cost (EUR)");
  // A viewer sees the currency in every answer above but may not set it.
  EXPECT_EQ(call(viewer, "PUT", "/energy/settings", R"({"currency":"USD"})").Status(), 403);
}

TEST_F(Energy, PeriodsAndGuards) {
  Browser viewer = signedIn("vic", "viewer");
  struct tc {
    std::string query, field, message;
  };
  // Each row is a refused query with the field and message it must give. The long range is 366
  // days and one second, one second over the limit, and 1 January to 2 February is 32 days against
  // 31 for hourly trends. An unreadable from is reported as such although to is missing too, so
  // parsing comes before the check for both ends.
  const std::vector<tc> cases = {
      {"period=custom&from=2026-03-01T00:00:00Z", "from", "Give from and to for a custom range"},
      {"period=custom&from=2026-03-01T00:00:00Z&to=2026-03-01T00:00:00Z", "from",
       "from must be before to"},
      {"period=custom&from=2025-03-01T00:00:00Z&to=2026-03-02T00:00:01Z", "from",
       "Choose a range of at most a year"},
      {"period=custom&from=x", "from", "from must be a date and time like 2026-10-22T08:00:00Z"},
      {"period=custom&from=2999-01-01T00:00:00Z&to=2999-01-02T00:00:00Z", "from",
       "from must be a date from 1678-01-01 to 2261-12-31"},
      {"period=week", "period",
       "period must be today, yesterday, shift, month, lastmonth or custom"},
      {"period=custom&from=2026-01-01T00:00:00Z&to=2026-02-02T00:00:00Z&bucket=hour", "bucket",
       "Hourly trends cover at most 31 days"},
  };
  for (const tc& c : cases) {
    Response w = call(viewer, "GET", "/energy/summary?" + c.query);
    EXPECT_EQ(w.Status(), 422) << c.query;
    EXPECT_EQ(field(w), c.field) << c.query;
    EXPECT_EQ(message(w), c.message) << c.query;
  }
  // The accepted side of the same limits. Exactly 366 days passes. Exactly two days gives hourly
  // buckets and one second more gives daily ones. An unknown bucket falls back to that default,
  // while an unknown period is refused above. No query at all means today, by the hour.
  for (auto [q, bucket] : std::vector<std::pair<std::string, std::string>>{
           {"period=custom&from=2025-03-01T00:00:00Z&to=2026-03-02T00:00:00Z", "day"},
           {"period=custom&from=2026-03-01T00:00:00Z&to=2026-03-03T00:00:00Z", "hour"},
           {"period=custom&from=2026-03-01T00:00:00Z&to=2026-03-03T00:00:01Z", "day"},
           {"period=custom&from=2026-03-01T00:00:00Z&to=2026-03-03T00:00:01Z&bucket=week", "day"},
           {"", "hour"}}) {
    Response w = call(viewer, "GET", "/energy/summary?" + q);
    ASSERT_EQ(w.Status(), 200) << q << w.Body();
    EXPECT_EQ(body(w).at("bucket").as_string(), bucket) << q;
    if (q.empty()) {
      EXPECT_EQ(body(w).at("period").as_string(), "today");
    }
  }
  // In early March Berlin is one hour ahead of UTC, so 05:00Z to 17:00Z must be labelled 06:00 to
  // 18:00.
  Response w =
      call(viewer, "GET",
           "/energy/summary?period=custom&from=2026-03-05T05:00:00Z&to=2026-03-05T17:00:00Z");
  EXPECT_EQ(body(w).at("label").as_string(), "2026-03-05 06:00 to 2026-03-05 18:00");

  w = call(viewer, "GET", "/energy/options");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "Only supervisors and administrators set up energy meters and tariffs.");
  w = call(sup, "GET", "/energy/options");
  ASSERT_EQ(w.Status(), 200);
  // The machine has two tags, but the text tag cannot be metered, so the kwh tag alone is offered.
  EXPECT_EQ(body(w).at("tags").as_array().size(), 1u) << "no text tags";
  // Being a supervisor isn't enough here: the report template asks for an administrator.
  w = call(sup, "POST", "/energy/report-template", "{}");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "Only an administrator can do this.");
  // With nothing over target the answer is an empty array, not null, and a viewer may read it.
  w = call(viewer, "GET", "/energy/events");
  EXPECT_EQ(w.Body(), "[]\n");
}

TEST_F(Energy, ReportTemplate) {
  Browser admin = signedIn("ada", "admin");
  Response w = call(admin, "POST", "/energy/report-template", "{}");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  // Kept for the whole test: its id is needed for the audit check and for loading the report again
  // further down.
  const boost::json::value first = body(w);
  EXPECT_EQ(first.at("name").as_string(), "Monthly utility report");
  EXPECT_EQ(first.at("period").as_string(), "month");
  EXPECT_EQ(first.at("rowsPer").as_string(), "day");
  EXPECT_TRUE(first.at("enabled").as_bool());
  // Comparing the serialized text pins the order of the keys and that there are no others.
  EXPECT_EQ(boost::json::serialize(first.at("brand")),
            R"({"orientation":"landscape","title":"Monthly utility consumption and cost",)"
            R"("chart":"none"})");
  EXPECT_EQ(boost::json::serialize(first.at("attach")), R"(["pdf","xlsx"])");
  // Every utility, daily left out.
  EXPECT_EQ(boost::json::serialize(first.at("utilities")), "{}");
  EXPECT_FALSE(first.at("schedule").as_bool());
  EXPECT_EQ(first.at("columns").as_array().size(), 0u);
  // Joins the id in the audited details to the row's entity_id, so one comparison proves that both
  // name the new report.
  EXPECT_EQ(
      scalar<std::string>("SELECT (details->'after'->>'id') || ' ' || entity_id FROM "
                          "audit_log WHERE action = 'create' AND entity = 'report'"),
      std::to_string(first.at("id").as_int64()) + " " + std::to_string(first.at("id").as_int64()));

  // The same request again doesn't clash: the name gets the next free number, starting at 2.
  w = call(admin, "POST", "/energy/report-template", "{}");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(body(w).at("name").as_string(), "Monthly utility report 2");
  // A name is taken whatever its letter case.
  auto other = reports::Get(ctx, pool(), first.at("id").as_int64());
  ASSERT_TRUE(other) << other.err().Text();
  // With ID 0 Save stores the loaded report as a new one instead of changing the first.
  other->ID = 0;
  other->Name = "monthly UTILITY report 3";
  ASSERT_TRUE(reports::Save(ctx, pool(), *other));
  // The plain name, 2 and 3 are taken, the last in different letter case, so the next free one is
  // 4.
  w = call(admin, "POST", "/energy/report-template", "{}");
  EXPECT_EQ(body(w).at("name").as_string(), "Monthly utility report 4") << w.Body();
}

TEST_F(Energy, Export) {
  // Away from a month's start, so the rows below fall in this month.
  auto local = berlin->to_local(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()));
  // The rows lie up to 30 minutes back. At 00:10 on the 1st they would fall in the previous month,
  // and one day later they cannot.
  if (date::year_month_day(date::floor<date::days>(local)).day() == date::day(1))
    clock.Advance(std::chrono::hours(24));
  Browser viewer = signedIn("vic", "viewer");
  Response w = call(viewer, "GET", "/energy/export.csv?period=month");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string empty = w.Body();
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of signs such
  // as ₹ and ³.
  EXPECT_EQ(empty.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(empty.find("Total cost,,,0.00,\n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("Cost (₹)"), std::string::npos);
  // Read from the clock again because it may have been moved on above. The file name carries the
  // first day of the plant's local month.
  const auto today = date::floor<date::days>(
      date::make_zoned(berlin, std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()))
          .get_local_time());
  const auto ymd = date::year_month_day(today);
  const std::string first = date::format("%F", date::local_days(ymd.year() / ymd.month() / 1));
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            "attachment; filename=\"energy_" + first + ".csv\"");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/csv; charset=utf-8");

  // A second counter in the same register group, copied from the first. This one is logged and the
  // first is not, which gives the two kinds of row checked below.
  const int64_t logged = scalar<int64_t>(
      "INSERT INTO tags (group_id, machine_id, name, address, data_type) SELECT group_id, "
      "machine_id, 'kwh2', 2, 'UINT32' FROM tags WHERE id = $1 RETURNING id",
      {counter});
  const int64_t table = scalar<int64_t>(
      "INSERT INTO data_tables (name, log_mode, interval_ms) VALUES ('meters', 'interval', "
      "60000) RETURNING id");
  // Ties the kwh column to the tag. Without this row the export would have no way from the tag to
  // its samples.
  exec(
      "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type) VALUES "
      "($1, $2, 'kwh', 'double precision')",
      {table, logged});
  // Inserting into data_tables just describes the table, so the test creates the real one itself.
  exec("CREATE TABLE data.meters (ts timestamptz NOT NULL, kwh double precision, _quality jsonb)");
  // Two readings, 100 and 101.5, so the counter moved by 1.5 inside the month.
  exec("INSERT INTO data.meters (ts, kwh) VALUES ($1, 100), ($2, 101.5)",
       {clock.Now() - std::chrono::minutes(30), clock.Now() - std::chrono::minutes(1)});
  // The leading equals sign would make a spreadsheet read the name as a formula. The export must
  // put an apostrophe before it.
  makeMeter("=Boiler", fmt::format(R"(,"machineId":{})", machine));
  w = call(sup, "POST", "/energy/meters",
           fmt::format(R"({{"name":"Targeted","tagId":{},"utility":"electricity",)"
                       R"("method":"counter","dailyTarget":5}})",
                       logged));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  w = call(viewer, "GET", "/energy/export.csv?period=month");
  const std::string csv = w.Body();
  // The tag logs nowhere: no figures, the note says why; no target gives an empty cell.
  EXPECT_NE(csv.find("'=Boiler,Electricity,,boiler,,,,kWh,,,,,,\"The tag is not logged"),
            std::string::npos)
      << csv;
  // 1.5 kWh at a price of 0 costs 0.00. This meter was made without a machine, so that cell is
  // empty.
  EXPECT_NE(csv.find("Targeted,Electricity,,,,,1.500,kWh,0.00,,,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",no,\n"), std::string::npos) << csv;
  // The total for electricity is 1.50, all of it from Targeted, since the other meter has no
  // figures to add.
  EXPECT_NE(csv.find("Electricity,1.50,kWh,0.00,1\n"), std::string::npos) << csv;
}

}  // namespace
}  // namespace kel::api
