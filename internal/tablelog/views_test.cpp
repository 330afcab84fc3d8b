// Saved table views and the records of exports against a real database: each refusal
// keeps nothing, and the rights, scopes and audit entries of what is kept.
#include "internal/tablelog/views.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/users.hpp"
#include "internal/tablelog/exports.hpp"

namespace kel::tablelog {
namespace {

// Each test works on real rows: the helpers create the people, build the requests and read the
// whole table back as one comparable text.
class Views : public pgtest::DBTest {
 protected:
  // Creates a stored user, so that the returned ID is a real one for owner_id. A failed creation
  // is reported and yields ID 0 while the test goes on.
  Viewer user(std::string name, std::string role) {
    store::UserInput in;
    in.Username = name;
    in.DisplayName = name;
    in.PasswordHash = "$argon2id$placeholder";
    in.Role = role;
    auto u = store::CreateUser(ctx, pool(), in);
    EXPECT_TRUE(u) << u.err().Text();
    return {u ? u->ID : 0, std::move(name), std::move(role)};
  }

  // Passes every check as it stands when a supervisor shares it or anyone keeps it, so a test case
  // spoils just the one property it is about.
  static ViewSave view(std::string name, bool shared = false, std::string role = "") {
    ViewSave v;
    v.Key = "line1";
    v.Name = std::move(name);
    v.Shared = shared;
    v.Role = std::move(role);
    v.Layout = "{\"sort\":\"ts\"}";
    return v;
  }

  // Every view as "name:key:owner-or-shared:role:default", by id.
  std::string views() {
    // string_agg over no rows is NULL, hence the outer coalesce to an empty text. The inner one
    // matters as well: a NULL owner would turn the whole entry NULL, and the shared view would
    // vanish from the result.
    return queryText(
        "SELECT coalesce(string_agg(name || ':' || table_key || ':' || coalesce(owner_id::text, "
        "'shared') || ':' || role || ':' || is_default, ' ' ORDER BY id), '') FROM table_views");
  }
};

TEST_F(Views, RefusalsKeepNothingAndEachScopeHasItsOwnDefault) {
  const Viewer ann = user("ann", "user"), sam = user("sam", "supervisor");
  auto own = SaveView(ctx, pool(), ann, 0, view("mine"));
  ViewSave team = view("team", true, "viewer");
  // The shared view starts as the default, so that a later default of the same role has something
  // to clear.
  team.IsDefault = true;
  auto shared = SaveView(ctx, pool(), sam, 0, team);
  ASSERT_TRUE(own) << pgtest::Describe(own.err());
  ASSERT_TRUE(shared) << pgtest::Describe(shared.err());
  const std::string a = std::to_string(ann.ID);

  ViewSave longKey = view("v"), longName = view(std::string(81, 'n')), noLayout = view("v"),
           bigLayout = view("v"), badRole = view("v", true, "boss");
  // One byte over the limit of 200.
  longKey.Key = std::string(201, 'k');
  noLayout.Layout.clear();
  // The two quotes bring the text to 65537 bytes, one over the limit. It is still valid JSON, so
  // its size is the reason for the refusal.
  bigLayout.Layout = "\"" + std::string(65535, 'x') + "\"";
  // Taken before the cases, because every refused call already runs while the array below is being
  // initialised, in the order written.
  const std::string before = views();
  const struct {
    const char* name;
    kel::Err err;
    std::string want;
  } cases[] = {
      {"a key over 200 bytes", SaveView(ctx, pool(), ann, 0, longKey).err(), "key: Which table?"},
      {"a name over 80 characters", SaveView(ctx, pool(), ann, 0, longName).err(),
       "name: Give the view a name (at most 80 characters)."},
      {"no layout", SaveView(ctx, pool(), ann, 0, noLayout).err(),
       "layout: The view's layout is not valid."},
      {"a layout over 64 KiB", SaveView(ctx, pool(), ann, 0, bigLayout).err(),
       "layout: The view's layout is not valid."},
      {"an unknown role", SaveView(ctx, pool(), sam, 0, badRole).err(), "role: Unknown role."},
      {"sharing below supervisor", SaveView(ctx, pool(), ann, 0, view("v", true)).err(),
       "FORBIDDEN shared: Supervisors and administrators share views."},
      {"a user changes a shared view", SaveView(ctx, pool(), ann, *shared, view("v")).err(),
       "FORBIDDEN: This view is someone else's."},
      {"a supervisor changes another's own view", SaveView(ctx, pool(), sam, *own, view("v")).err(),
       "FORBIDDEN: This view is someone else's."},
      {"a change of no view", SaveView(ctx, pool(), ann, 999, view("v")).err(),
       "NOT_FOUND: Not found"},
      {"a user deletes a shared view", DeleteView(ctx, pool(), ann, *shared),
       "FORBIDDEN: This view is someone else's."},
      {"a delete of no view", DeleteView(ctx, pool(), ann, 999), "NOT_FOUND: Not found"},
  };
  // Only compares the collected errors. The checks do not stop the test, so one run shows each
  // case that differs.
  for (const auto& c : cases) EXPECT_EQ(pgtest::Describe(c.err), c.want) << c.name;
  EXPECT_EQ(views(), before);

  // Own and shared defaults are of different scopes; a change keeps the view's key.
  ViewSave def = view("mine again");
  // Becomes the default of ann's own scope while "team" is the default for viewers on the same
  // key. Neither may clear the other.
  def.IsDefault = true;
  ASSERT_EQ(pgtest::Describe(SaveView(ctx, pool(), ann, *own, def).err()), "none");
  ViewSave teamDef = view("team default", true, "viewer");
  teamDef.IsDefault = true;
  // Same key and same role as "team", so this save has to take the default away from it.
  auto second = SaveView(ctx, pool(), sam, 0, teamDef);
  ASSERT_TRUE(second) << pgtest::Describe(second.err());
  ViewSave other = view("elsewhere");
  // The request names another key, yet the expected text below still shows line1 for this view,
  // since an update does not write the key.
  other.Key = "line2";
  other.IsDefault = true;
  ASSERT_EQ(pgtest::Describe(SaveView(ctx, pool(), ann, *own, other).err()), "none");
  // Ordered by id, so ann's view comes first although it was saved last. Its empty role leaves two
  // colons in a row before "true".
  EXPECT_EQ(views(), "elsewhere:line1:" + a + ":" +
                         ":true team:line1:shared:viewer:false team default:line1:shared:"
                         "viewer:true");
  // A shared view has no owner to compare with, so sam's supervisor rank is what permits this.
  ASSERT_EQ(pgtest::Describe(DeleteView(ctx, pool(), sam, *shared)), "none");
  // Counts the whole audit table, so creating the two users must not have left an entry either.
  EXPECT_EQ(queryText("SELECT count(*)::text FROM audit_log"), "0") << "views are not audited";
}

TEST_F(Views, ExportsAreCountedPerPersonAndAudited) {
  const Viewer ann = user("ann", "user");
  const std::string params = "{\"from\": null}";
  // The 7 comes back as the entity id in the audit entries below. The test creates no data table
  // with that id, so starting an export does not depend on one.
  auto first = StartExport(ctx, pool(), {ann.ID, ann.Username, 7, "Line 1", params});
  ASSERT_TRUE(first) << pgtest::Describe(first.err());
  EXPECT_EQ(first->status, "queued");
  EXPECT_EQ(first->title, "Line 1");
  // One queued job still leaves room for another; the second one below uses up the allowance.
  EXPECT_EQ(pgtest::Describe(CheckExportSlot(ctx, pool(), ann.ID)), "none");
  ASSERT_TRUE(StartExport(ctx, pool(), {ann.ID, ann.Username, 7, "Line 1 again", params}));
  // Both jobs are merely queued at this point, so waiting jobs count against the limit just as
  // running ones do.
  EXPECT_EQ(pgtest::Describe(CheckExportSlot(ctx, pool(), ann.ID)),
            "RATE_LIMITED: Two of your exports are still running. Wait for one to finish.");
  // The status is written straight into the table, which ends the first job without having to
  // produce an export.
  ASSERT_TRUE(
      pool().Exec(ctx, "UPDATE export_jobs SET status = 'done' WHERE id = $1", {first->id}));
  EXPECT_EQ(pgtest::Describe(CheckExportSlot(ctx, pool(), ann.ID)), "none")
      << "a finished job is free";

  // 119 letters and a two-byte "é" make 121 bytes, so a cut at 120 bytes would fall inside the
  // last character.
  ScreenExport pdf{.Page = std::string(119, 'p') + "é",
                   .Title = "Shift",
                   .Format = "pdf",
                   .Period = "today",
                   .Filter = "",
                   .Rows = 12};
  // Differs from the accepted export in its format alone, so nothing else can cause the refusal.
  ScreenExport doc = pdf;
  doc.Format = "docx";
  EXPECT_EQ(pgtest::Describe(RecordScreenExport(ctx, pool(), "ann", doc)),
            "format: xlsx, csv, pdf, print or png");
  ASSERT_EQ(pgtest::Describe(RecordScreenExport(ctx, pool(), "ann", pdf)), "none");
  // Three entries for four calls: the refused format left none. A screen report has no entity id,
  // which the query shows as "-".
  EXPECT_EQ(
      queryText("SELECT string_agg(action || ' ' || entity || ' ' || coalesce(entity_id, '-') "
                "|| ' ' || username, ', ' ORDER BY id) FROM audit_log"),
      "export data_table 7 ann, export data_table 7 ann, export screen_report - ann");
  // The lowest audit id belongs to the first export, so its details must name that job. The ->>
  // operator yields text, hence the conversion of the id.
  EXPECT_EQ(queryText("SELECT details->>'job' FROM audit_log ORDER BY id LIMIT 1"),
            std::to_string(first->id));
  // PostgreSQL's length counts characters, so a page kept with its "é" would give 120 here.
  EXPECT_EQ(queryText("SELECT length(details->'after'->>'page')::text FROM audit_log WHERE entity "
                      "= 'screen_report'"),
            "119")
      << "cut before the character that does not fit whole";
}

}  // namespace
}  // namespace kel::tablelog
