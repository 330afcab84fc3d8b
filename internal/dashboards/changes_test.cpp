// The audited dashboard changes against PostgreSQL: each change keeps its audit entry,
// a refusal keeps neither the write nor an entry.
#include "internal/dashboards/changes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/users.hpp"

namespace kel::dashboards {
namespace {

// Gives each test a database with one admin, ann, and a clock that stands still unless it is
// moved, so times do not vary between runs.
class DashboardChanges : public pgtest::DBTest {
 protected:
  DashboardUser ann;
  core::ManualClock clock{core::WallTime(std::chrono::seconds(1'800'000'000))};

  void SetUp() override {
    DBTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this test the
    // user would be created against a database that may not be there.
    if (HasFatalFailure()) return;
    auto u = store::CreateUser(
        ctx, pool(),
        {.Username = "ann", .DisplayName = "Ann", .PasswordHash = "x", .Role = "admin"});
    ASSERT_TRUE(u) << u.err().Text();
    // The ID is the one the database gave. As an admin, ann passes VisibleShare for any dashboard,
    // so reading back a change does not depend on a share.
    ann = DashboardUser{u->ID, "ann", "admin"};
  }
  std::vector<std::string> audits() { return pgtest::AuditLines(ctx, pool()); }
  // Shortens an error to text the tables can compare: a conflict becomes its code, a space and its
  // field. Without a field the space stays, hence "VERSION_CONFLICT " in the cases below.
  std::string code(const kel::Err& e) {
    if (kel::Is(e, store::NotFound())) return "NOT_FOUND";
    if (const auto* c = kel::As<store::Conflict>(e)) return c->Code + " " + c->Field;
    return e ? e.Text() : "ok";
  }
};

TEST_F(DashboardChanges, EachChangeIsAudited) {
  // The definition is empty, which Validate alone would refuse for having no tabs, yet the stored
  // dashboard comes back with one. The spaces around the name are gone too.
  auto made = AddDashboard(ctx, pool(), ann, std::nullopt, " Line 1 ", {}, clock);
  ASSERT_TRUE(made) << made.err().Text();
  EXPECT_EQ(made->Name, "Line 1");
  EXPECT_EQ(made->Definition.Tabs.size(), 1u);
  const std::string id = std::to_string(made->ID);
  // A new dashboard starts at version 1, so this save names 1 and yields 2.
  auto changed = ChangeDashboard(ctx, pool(), ann, made->ID, 1, std::nullopt, "Line 2",
                                 made->Definition, clock);
  ASSERT_TRUE(changed) << changed.err().Text();
  EXPECT_EQ(changed->Version, 2);
  Document copy;
  copy.Title = " Night ";
  copy.From = clock.Now() - std::chrono::hours(8);
  copy.To = clock.Now();
  auto doc = AddDocument(ctx, pool(), ann, *changed, copy, clock);
  ASSERT_TRUE(doc) << doc.err().Text();
  EXPECT_EQ(doc->CreatedBy, "ann");
  EXPECT_EQ(doc->DashboardID, made->ID);
  // An Err is true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(AuditMailed(ctx, pool(), ann, made->ID, "Night", {"a@x.test", "b@x.test"}, clock));
  ASSERT_FALSE(RemoveDashboard(ctx, pool(), ann, made->ID, clock));

  auto folder = PutFolder(ctx, pool(), ann, Folder{0, std::nullopt, " Shifts "}, clock);
  ASSERT_TRUE(folder) << folder.err().Text();
  EXPECT_EQ(folder->Name, "Shifts");
  const std::string fid = std::to_string(folder->ID);
  auto inner = PutFolder(ctx, pool(), ann, Folder{0, folder->ID, "Night"}, clock);
  ASSERT_TRUE(inner) << inner.err().Text();
  const std::string iid = std::to_string(inner->ID);
  // A nonzero ID makes this a rename of the first folder, the one step here whose entry has both
  // an earlier and a later form.
  ASSERT_TRUE(PutFolder(ctx, pool(), ann, Folder{folder->ID, std::nullopt, "Days"}, clock));
  ASSERT_FALSE(RemoveFolder(ctx, pool(), ann, inner->ID, clock));

  const std::string by = std::to_string(ann.ID) + " ann ";
  // The lines hold user ID, username, action, entity and its id, then the forms that were given,
  // so a dashboard removal shows {}. Keys read back in another order than they were written:
  // AddDocument writes "report" before "title".
  const std::vector<std::string> want = {
      by + "create report_dashboard " + id + R"( {"after": {"name": "Line 1"}})",
      by + "update report_dashboard " + id + R"( {"after": {"name": "Line 2", "version": 2}})",
      by + "create report_document " + std::to_string(doc->ID) +
          R"( {"after": {"title": "Night", "report": "Line 2"}})",
      by + "email report_dashboard " + id +
          R"( {"after": {"to": ["a@x.test", "b@x.test"], "title": "Night"}})",
      by + "delete report_dashboard " + id + " {}",
      by + "create report_folder " + fid + R"( {"after": {"name": "Shifts", "parentId": null}})",
      by + "create report_folder " + iid + R"( {"after": {"name": "Night", "parentId": )" + fid +
          "}}",
      by + "update report_folder " + fid +
          R"( {"after": {"name": "Days", "parentId": null}, "before": {"name": "Shifts", )"
          R"("parentId": null}})",
      by + "delete report_folder " + iid + R"( {"before": {"name": "Night", "parentId": )" + fid +
          "}}",
  };
  // The whole list is compared, so a surplus entry or a changed order fails as well.
  EXPECT_EQ(audits(), want);
}

TEST_F(DashboardChanges, RefusalsKeepNothing) {
  auto made = AddDashboard(ctx, pool(), ann, std::nullopt, "Line 1", {}, clock);
  ASSERT_TRUE(made) << made.err().Text();
  auto folder = PutFolder(ctx, pool(), ann, Folder{0, std::nullopt, "Shifts"}, clock);
  ASSERT_TRUE(folder) << folder.err().Text();
  // Counted after the set-up, whose own entries must not be taken for those of a refused change.
  const size_t before = audits().size();
  Document late;
  late.Title = "Late";
  // Start and end are equal, so the copy covers no time and is refused at its "from" field.
  late.From = late.To = clock.Now();
  const struct {
    const char* name;
    std::function<kel::Err()> change;
    std::string want;
  } cases[] = {
      {"a dashboard without a name",
       [&] { return AddDashboard(ctx, pool(), ann, std::nullopt, " ", {}, clock).err(); },
       "VALIDATION_FAILED name"},
      {"a name taken",
       [&] { return AddDashboard(ctx, pool(), ann, std::nullopt, "Line 1", {}, clock).err(); },
       "VALIDATION_FAILED name"},
      {"a save over another",
       [&] {
         // Version 7 was never reached, as the stored dashboard is at 1, so the save counts as
         // made over another.
         return ChangeDashboard(ctx, pool(), ann, made->ID, 7, std::nullopt, "Line 9",
                                made->Definition, clock)
             .err();
       },
       "VERSION_CONFLICT "},
      {"a change of no dashboard",
       [&] {
         // Only one dashboard is stored, so the id after it belongs to none.
         return ChangeDashboard(ctx, pool(), ann, made->ID + 1, 1, std::nullopt, "Line 9",
                                made->Definition, clock)
             .err();
       },
       "NOT_FOUND"},
      {"a removal of no dashboard",
       [&] { return RemoveDashboard(ctx, pool(), ann, made->ID + 1, clock); }, "NOT_FOUND"},
      {"a folder inside itself",
       [&] {
         // The folder is named as its own parent, which would make a loop in the tree.
         return PutFolder(ctx, pool(), ann, Folder{folder->ID, folder->ID, "Shifts"}, clock).err();
       },
       "VALIDATION_FAILED parentId"},
      {"a change of no folder",
       [&] {
         return PutFolder(ctx, pool(), ann, Folder{folder->ID + 1, std::nullopt, "X"}, clock).err();
       },
       "NOT_FOUND"},
      {"a removal of no folder",
       [&] { return RemoveFolder(ctx, pool(), ann, folder->ID + 1, clock); }, "NOT_FOUND"},
      {"a copy of no time", [&] { return AddDocument(ctx, pool(), ann, *made, late, clock).err(); },
       "VALIDATION_FAILED from"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(c.change()), c.want) << c.name;
    // Compared after each case, so a failure names the very change that left an entry behind.
    EXPECT_EQ(audits().size(), before) << c.name;
  }
  auto kept = Get(ctx, pool(), made->ID, ann);
  ASSERT_TRUE(kept) << kept.err().Text();
  EXPECT_EQ(kept->Name, "Line 1");
  EXPECT_EQ(kept->Version, 1);
}

}  // namespace
}  // namespace kel::dashboards
