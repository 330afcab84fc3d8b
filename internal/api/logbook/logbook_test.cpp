// The logbook routes through the router, against PostgreSQL, signed in with the account
// area's sessions; the clean-up against the table's guard.
#include "internal/api/logbook/logbook.hpp"

#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/logbook/changes.hpp"
#include "internal/platform/pdf/pdftest.hpp"

namespace kel::api {
namespace {

using testing::Browser;
namespace json = boost::json;

// Drives the logbook routes through the router with signed-in browsers and checks the answers, the
// stored rows and the audit log. The fixture registers a Logbook on the test's pool, with a manual
// clock and a fixed site name, before the account area's hooks are made. Tests then either write
// through the routes or put rows straight into the table with entry(), and read audit details back
// with scalar(). The last test leaves the routes aside and runs the retention clean-up directly on
// the database.
class LogbookRoutes : public testing::AccountSite {
 protected:
  std::unique_ptr<Logbook> book;
  // The routes' "now", standing still at midnight UTC. A listing without from and to is measured
  // from it, so the expected lists do not depend on the day the tests run.
  core::ManualClock now{*core::ParseTime("2026-03-08T00:00:00Z")};
  RouteHooks makeHooks() override {
    // The zone stays null here, and the export test expects the UTC dates of its period in the
    // file name. The Logbook is kept in a member because it must outlive this call.
    LogbookDeps d;
    d.db = &pool();
    d.clock = &now;
    d.siteName = [] { return std::string("Plant North"); };
    book = std::make_unique<Logbook>(*srv, std::move(d));
    book->Register(routes);
    return AccountSite::makeHooks();
  }
  // Inserts past the route, so a test can choose the time and the user and can store a category
  // the route would refuse, such as retired in the export test.
  void entry(std::string_view ts, std::string_view user, std::string_view category,
             std::string_view note, std::string_view source = "") {
    exec(
        "INSERT INTO logbook_entries (ts, username, category, source, note) VALUES "
        "($1::timestamptz, "
        "$2, $3, $4, $5)",
        {ts, user, category, source, note});
  }
  // The notes in the order of the answer, so a comparison also checks the sorting. as_array throws
  // on an error object, which is why callers assert status 200 first.
  static std::vector<std::string> notes(const Response& w) {
    std::vector<std::string> out;
    json::value v = body(w);
    for (const json::value& e : v.as_array()) out.emplace_back(e.at("note").as_string());
    return out;
  }
};

TEST_F(LogbookRoutes, Writing) {
  Browser viewer = signedIn("vic", "viewer");
  Response v = call(viewer, "POST", "/app/logbook", R"({"note":"hello"})");
  EXPECT_EQ(v.Status(), 403);
  EXPECT_EQ(message(v), "Viewers cannot write in the logbook");
  Browser ann = signedIn("shift-ann", "user");
  struct Case {
    std::string body, field, msg;
  };
  // A note of blanks counts as empty. The source is one space and 100 letters, 101 characters as
  // sent, so it is refused although trimming would bring it to 100. Each body breaks one rule, so
  // the field named in the answer is unambiguous.
  const std::vector<Case> refused{
      {R"({"note":"   "})", "note", "Write a note of 1 to 2000 characters"},
      {R"({"note":"x","source":" )" + std::string(100, 'a') + "\"}", "source",
       "The equipment name can be at most 100 characters"},
      {R"({"note":"x","category":"x"})", "category",
       "Choose one of: Note, Shift handover, Maintenance, Quality check, Safety / near-miss, "
       "Incident"},
  };
  for (const Case& c : refused) {
    Response w = call(ann, "POST", "/app/logbook", c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.msg);
  }
  // Leaves the category out, which must come back as note, and puts blanks around the note and the
  // source, which must come back trimmed.
  Response ok = call(ann, "POST", "/app/logbook", R"({"note":"  pump 3 noisy ","source":" P3 "})");
  ASSERT_EQ(ok.Status(), 201) << ok.Body();
  EXPECT_EQ(body(ok).at("category").as_string(), "note");
  EXPECT_EQ(body(ok).at("note").as_string(), "pump 3 noisy");
  EXPECT_EQ(body(ok).at("source").as_string(), "P3");
  EXPECT_EQ(scalar<std::string>("SELECT details->>'record' FROM audit_log WHERE entity = "
                                "'logbook' AND action = 'create'"),
            "21 CFR Part 11");
}

TEST_F(LogbookRoutes, ListingFilters) {
  // Eight days before the clock, outside the window a listing has when the query gives no from.
  entry("2026-02-28T00:00:00Z", "bob", "note", "too old");
  entry("2026-03-05T06:00:00Z", "shift-ann", "note", "a note", "P1");
  // The note holds both LIKE wildcards, % and _, for the search cases below.
  entry("2026-03-06T06:00:00Z", "bob", "handover", "100% done_x", "P2");
  entry("2026-03-07T06:00:00Z", "bob", "incident", "spill");
  // Stamped exactly at the clock's time: the upper end of the window is inclusive.
  entry("2026-03-08T00:00:00Z", "bob", "note", "at to");
  Browser ann = signedIn("ann", "viewer");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Newest first. Categories are split at commas and trimmed, and a list of nothing but commas
  // filters nothing. The user filter ignores case and matches part of a name: ANN finds shift-ann.
  // Searches are literal: %25 decodes to %, which as a wildcard would match all four notes, and
  // d_n would match the "don" of done if _ stood for any character. A from later than to is an
  // empty list, not an error.
  const std::vector<Case> cases{
      {"", {"at to", "spill", "100% done_x", "a note"}},
      {"?category=note,%20handover", {"at to", "100% done_x", "a note"}},
      {"?category=,", {"at to", "spill", "100% done_x", "a note"}},
      {"?user=ANN", {"a note"}},
      {"?q=%25", {"100% done_x"}},
      {"?q=d_n", {}},
      {"?source=P1", {"a note"}},
      {"?from=2026-03-09T00:00:00Z&to=2026-03-08T00:00:00Z", {}},
  };
  for (const Case& c : cases) {
    Response w = call(ann, "GET", "/app/logbook" + c.query);
    ASSERT_EQ(w.Status(), 200) << c.query << w.Body();
    EXPECT_EQ(notes(w), c.want) << c.query;
  }
  // The first bad field of the query is named, whichever order the query gives them in.
  for (const auto& [query, bad] : std::vector<std::pair<std::string, std::string>>{
           {"?from=yesterday", "from"},
           {"?to=soon&from=yesterday", "from"},
           {"?from=yesterday&to=soon", "from"},
           {"?from=2026-03-09T00:00:00Z&to=soon", "to"}}) {
    Response w = call(ann, "GET", "/app/logbook" + query);
    EXPECT_EQ(w.Status(), 422) << query;
    EXPECT_EQ(field(w), bad) << query;
  }
  // Each source once and in order; the entries stored with an empty source add nothing to the
  // list.
  EXPECT_EQ(call(ann, "GET", "/app/logbook/sources").Body(), "[\"P1\",\"P2\"]\n");
}

TEST_F(LogbookRoutes, ConfigAndExportRoles) {
  Browser admin = signedIn("boss", "admin");
  // Builds 31 types, one over the limit. Their codes t0 to t30 all differ, so the duplicate rule
  // cannot be what refuses them.
  std::string many = R"({"types":[)";
  for (int i = 0; i < 31; ++i)
    many += (i ? "," : "") + fmt::format(R"({{"value":"t{}","label":"T"}})", i);
  struct Case {
    std::string body, field, msg;
  };
  // The limits are probed one step beyond: a label of 41 letters and 36501 days. A duplicate is
  // reported at its second place, types[1], and _x shows that an underscore may not lead a code
  // although it is an allowed character. boss is the signed-in user's name, not a role.
  const std::vector<Case> refused{
      {many + "]}", "types", "Offer 1 to 30 entry types"},
      {R"({"types":[{"value":"quality","label":"Q"},{"value":"quality","label":"R"}]})",
       "types[1].value", "Type quality is listed twice"},
      {R"({"types":[{"value":"_x","label":"Q"}]})", "types[0].value",
       "A type's code is lower-case letters, digits, - or _, up to 30, e.g. quality"},
      {R"({"types":[{"value":"x","label":")" + std::string(41, 'l') + "\"}]}", "types[0].label",
       "Give each type a name of up to 40 characters"},
      {R"({"types":[{"value":"x","label":"X"}],"retentionDays":36501})", "retentionDays",
       "Keep entries 0 (for ever) to 36500 days"},
      {R"({"types":[{"value":"x","label":"X"}],"exportRoles":["boss"]})", "exportRoles",
       "Unknown role boss"},
  };
  for (const Case& c : refused) {
    Response w = call(admin, "PUT", "/admin/logbook/config", c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.msg);
  }
  Browser sue = signedIn("sue", "supervisor");
  Browser uli = signedIn("uli", "user");
  // Nothing is stored yet, so the default config applies: a supervisor may export and a plain user
  // may not.
  EXPECT_TRUE(body(call(sue, "GET", "/app/logbook/config")).at("canExport").as_bool());
  EXPECT_EQ(message(call(uli, "GET", "/app/logbook/export.pdf")),
            "Your role may not export the logbook");
  // A stored config without export roles leaves export to administrators.
  exec(R"(INSERT INTO settings (key, value) VALUES ('logbook_config', '{"types":[]}'))");
  // The empty type list falls back to the six default types, but the missing export roles do not
  // fall back: the same supervisor who could export before the row existed now cannot.
  Response cfg = call(sue, "GET", "/app/logbook/config");
  EXPECT_EQ(body(cfg).at("types").as_array().size(), 6u);
  EXPECT_FALSE(body(cfg).at("canExport").as_bool());
  EXPECT_EQ(call(sue, "GET", "/app/logbook/export.pdf").Status(), 403);

  // The label is trimmed, and the roles left out of the body are stored as none. canExport is
  // still true in the answer because the asker is an administrator.
  Response put = call(admin, "PUT", "/admin/logbook/config",
                      R"({"types":[{"value":"note","label":" Remark "}],"retentionDays":30})");
  ASSERT_EQ(put.Status(), 200) << put.Body();
  EXPECT_EQ(json::serialize(body(put)),
            R"({"types":[{"value":"note","label":"Remark"}],"retentionDays":30,)"
            R"("exportRoles":[],"canExport":true})");
  // The row replaced had an empty type list, yet the audited "before" starts with note: it records
  // the config in effect, defaults filled in, not the raw stored value.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'logbook_config' AND "
                            "details->'before'->'types'->0->>'value' = 'note'"),
            1);
}

TEST_F(LogbookRoutes, ExportPDF) {
  // The table is still empty, so this export must give a whole document that says so, and must be
  // audited like any other.
  Browser sue = signedIn("sue", "supervisor");
  Response w =
      call(sue, "GET", "/app/logbook/export.pdf?from=2026-03-01T00:00:00Z&to=2026-03-08T00:00:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/pdf");
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            R"(attachment; filename="logbook_2026-03-01_to_2026-03-08.pdf")");
  std::string text = platform::pdf::testing::Text(w.Body());
  for (std::string_view want :
       {"Plant North", "Shift handover logbook", "Logbook", "No logbook entries in this period."})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
  // concat_ws skips nulls, so a text that ends with the from time shows that truncated is not
  // recorded when nothing was cut off.
  EXPECT_EQ(scalar<std::string>("SELECT concat_ws(' ', details->>'format', details->>'entries', "
                                "details->>'from', details->>'truncated') FROM audit_log WHERE "
                                "action = 'export' AND entity = 'logbook'"),
            "pdf 0 2026-03-01T00:00:00Z");

  // Oldest first, the current labels (an unknown code as stored), the filter applied.
  entry("2026-03-02T08:00:00Z", "ann", "handover", "Line 2 running", "Press 1");
  // Inserted after the 08:00 entry but an hour earlier in time, so the order on the page can only
  // come from the timestamp.
  entry("2026-03-02T07:00:00Z", "bob", "retired", "Old kind");
  entry("2026-03-02T09:00:00Z", "cid", "note", "Not for this filter");
  w = call(sue, "GET",
           "/app/logbook/export.pdf?from=2026-03-01T00:00:00Z&to=2026-03-08T00:00:00Z&category="
           "handover,retired");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  text = platform::pdf::testing::Text(w.Body());
  const size_t old = text.find("Old kind"), running = text.find("Line 2 running");
  ASSERT_NE(old, std::string::npos) << text;
  ASSERT_NE(running, std::string::npos) << text;
  EXPECT_LT(old, running);
  EXPECT_NE(text.find("retired"), std::string::npos);
  EXPECT_NE(text.find("Shift handover"), std::string::npos);
  EXPECT_NE(text.find("2026-03-02"), std::string::npos);
  EXPECT_EQ(text.find("Not for this filter"), std::string::npos);
  EXPECT_EQ(text.find("No logbook entries"), std::string::npos);
  // The logbook block is drawn once: one title and one column header on a one-page file.
  auto count = [&text](std::string_view s) {
    // Counts case-sensitively and moves on one character after each hit. The title "Shift handover
    // logbook" has a small l and so does not add to the count of "Logbook".
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Equipment"), 1u) << text;
  EXPECT_EQ(count("Logbook"), 1u) << text;

  // The newest 5000 of a longer period, and a note that says so.
  exec(
      "INSERT INTO logbook_entries (ts, username, category, note) SELECT timestamptz "
      "'2026-03-03T00:00:00Z' + n * interval '1 second', 'ann', 'note', 'entry ' || n FROM "
      "generate_series(1, 5001) n");
  // The period starts on 3 March, which leaves out the three entries of 2 March. The 5001 new ones
  // run from 00:00:01 to 01:23:21, all inside it, so exactly one is over the limit.
  w = call(sue, "GET", "/app/logbook/export.pdf?from=2026-03-03T00:00:00Z&to=2026-03-04T00:00:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  text = platform::pdf::testing::RawText(w.Body());
  EXPECT_NE(text.find("Only the newest 5000 entries of the period are shown."), std::string::npos);
  // The line break is part of the search, since "entry 1" alone would also be found in entry 10 or
  // entry 1000.
  EXPECT_EQ(text.find("entry 1\n"), std::string::npos) << "the oldest is left out";
  EXPECT_NE(text.find("entry 2\n"), std::string::npos);
  // The newest are chosen but still printed oldest first, so entry 5001 stands last, just before
  // the note. If it were missing, find would give npos and the comparison would fail.
  EXPECT_LT(text.find("entry 5001\n"), text.find("Only the newest 5000")) << "after the last entry";
  // This is the third export the test has audited, so the latest row is picked by id.
  EXPECT_EQ(scalar<std::string>("SELECT concat_ws(' ', details->>'entries', details->>'truncated') "
                                "FROM audit_log WHERE action = 'export' AND entity = 'logbook' "
                                "ORDER BY id DESC LIMIT 1"),
            "5000 true");
}

TEST_F(LogbookRoutes, PruneKeepsTheGuard) {
  entry("2020-01-01T00:00:00Z", "bob", "note", "old");
  // Takes its time from the column default, not from the manual clock, which Prune is not given
  // either. That keeps the entry younger than 30 days whenever the test runs.
  exec("INSERT INTO logbook_entries (username, note) VALUES ('bob', 'new')");
  auto none = logbook::Prune(ctx, pool());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);  // kept for ever by default
  exec(R"(INSERT INTO settings (key, value) VALUES ('logbook_config', '{"retentionDays":30}'))");
  // One connection is held for the rest of the test, because the delete at the end must run in the
  // same session that Prune used.
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  auto n = logbook::Prune(ctx, **conn);
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(scalar<std::string>("SELECT details->>'olderThanDays' || '/' || (details->>'reason') "
                                "FROM audit_log WHERE entity = 'logbook' AND action = 'delete'"),
            "30/retention");
  // The old entry is gone, so this run deletes nothing. The count below stays at 1, which shows
  // that a run without deletions writes no audit row.
  auto again = logbook::Prune(ctx, **conn);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'logbook'"), 1);
  // The flag went with the transaction: a plain delete on the same connection is refused.
  EXPECT_FALSE((*conn)->Exec(ctx, "DELETE FROM logbook_entries"));
  // The entry left is the new one: it outlived both the clean-up and the refused delete.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM logbook_entries"), 1);
}

}  // namespace
}  // namespace kel::api
