/*
 * Exercises the dashboards store against a database handed out by the pgtest fixture: saving with
 * version checks, name rules, sharing, favourites, saved copies and the folder tree. The tests
 * create their rows through the fixture's helpers and then read them back as an admin or as an
 * ordinary user. Two kinds of answer are checked in opposite ways: a result is true on success,
 * while Delete, DeleteFolder and SetFavourite return an error that is false on success. Refusals
 * are told apart by the Conflict they carry or by NotFound.
 */
#include <gtest/gtest.h>

#include "internal/dashboards/dashboards.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/users.hpp"

namespace kel::dashboards {
namespace {

using namespace std::chrono_literals;

// Has the id 0 and no row behind it; the admin role alone lets it see dashboards that are shared
// with nobody.
const DashboardUser kAdmin{0, "root", "admin"};

class DashboardsDB : public pgtest::DBTest {
 protected:
  // A failure is recorded with EXPECT and gives 0, because ASSERT cannot be used in a function
  // that returns a value. The test therefore runs on after a failed creation.
  int64_t user(const std::string& name, const std::string& role) {
    auto u = store::CreateUser(
        ctx, pool(), {.Username = name, .DisplayName = name, .PasswordHash = "x", .Role = role});
    EXPECT_TRUE(u) << u.err().Text();
    return u ? u->ID : 0;
  }
  // Without a folder the dashboard lands at the top level. The default empty Definition is
  // accepted: Create fills in one tab, as the first test checks.
  int64_t dashboard(const std::string& name, std::optional<int64_t> folder = {},
                    Definition d = {}) {
    auto id = Create(ctx, pool(), folder, name, "root", std::move(d));
    EXPECT_TRUE(id) << id.err().Text();
    return id ? *id : 0;
  }
};

// Null when the error carries no Conflict, so a test must assert the pointer before it reads
// Field, Code or Message.
const store::Conflict* conflictOf(const kel::Err& e) { return kel::As<store::Conflict>(e); }

TEST_F(DashboardsDB, CreateSaveAndVersions) {
  const int64_t id = dashboard("Line 1");
  auto d = Get(ctx, pool(), id, kAdmin);
  ASSERT_TRUE(d) << d.err().Text();
  ASSERT_EQ(d->Definition.Tabs.size(), 1u);
  EXPECT_EQ(d->Definition.Tabs[0].ID, "t1");
  EXPECT_EQ(d->Definition.Tabs[0].Name, "Overview");
  EXPECT_EQ(d->Version, 1);

  // Starts from a definition that was accepted, so the widgets are the only thing that can be
  // refused. Three are of kind "kpi"; the fourth is "dial", and the path in the error counts from
  // 0, hence widgets[3].
  Definition bad = d->Definition;
  bad.Tabs[0].Widgets = {Widget{"a", "kpi", 0, 0, 2, 2}, Widget{"b", "kpi", 0, 2, 2, 2},
                         Widget{"c", "kpi", 0, 4, 2, 2}, Widget{"d", "dial", 0, 6, 2, 2}};
  auto refused = Create(ctx, pool(), {}, "Other", "root", bad);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(conflictOf(refused.err()));
  EXPECT_EQ(conflictOf(refused.err())->Field, "definition.tabs[0].widgets[3].kind");

  // Save takes the version the caller last saw and returns the new one: passing 1 gives 2, and
  // passing 5 gives 6. An unchanged definition still makes a new version.
  for (int v = 1; v <= 5; ++v) {
    auto next = Save(ctx, pool(), id, v, {}, "Line 1", d->Definition, "ann");
    ASSERT_TRUE(next) << next.err().Text();
    EXPECT_EQ(*next, v + 1);
  }
  // The dashboard is at version 6 by now, so a save based on 5 must be refused instead of
  // overwriting ann's last one.
  auto stale = Save(ctx, pool(), id, 5, {}, "Line 1", d->Definition, "bob");
  ASSERT_FALSE(stale);
  ASSERT_TRUE(conflictOf(stale.err()));
  EXPECT_EQ(conflictOf(stale.err())->Code, "VERSION_CONFLICT");
  auto vs = Versions(ctx, pool(), id);
  ASSERT_TRUE(vs);
  std::vector<int64_t> numbers;
  for (const auto& v : *vs) numbers.push_back(v.Number);
  // Six versions were made but five are kept, newest first; version 1 has been dropped and can no
  // longer be fetched.
  EXPECT_EQ(numbers, (std::vector<int64_t>{6, 5, 4, 3, 2}));
  EXPECT_TRUE(VersionDefinition(ctx, pool(), id, 2));
  EXPECT_TRUE(kel::Is(VersionDefinition(ctx, pool(), id, 1).err(), store::NotFound()));

  // Version 6 is the current one, so the save that follows can fail only because the dashboard is
  // gone.
  ASSERT_FALSE(Delete(ctx, pool(), id));
  EXPECT_TRUE(
      kel::Is(Save(ctx, pool(), id, 6, {}, "Line 1", d->Definition, "a").err(), store::NotFound()));
}

TEST_F(DashboardsDB, NamesAreUniquePerFolder) {
  auto folder = SaveFolder(ctx, pool(), 0, {}, "  Shifts ");
  ASSERT_TRUE(folder);
  // "line b" at the top level and "Line B" in the folder may coexist, since a name has to be
  // unique only within its own folder.
  const int64_t a = dashboard("Line A");
  dashboard("line b");
  dashboard("Line B", *folder);
  auto d = Get(ctx, pool(), a, kAdmin);
  ASSERT_TRUE(d);
  // Renaming "Line A" to "LINE B" clashes with "line b", which shows that case is ignored.
  auto same = Save(ctx, pool(), a, 1, {}, "LINE B", d->Definition, "root");
  ASSERT_FALSE(same);
  ASSERT_TRUE(conflictOf(same.err()));
  EXPECT_EQ(conflictOf(same.err())->Field, "name");
  EXPECT_EQ(conflictOf(same.err())->Message, "There is already one with this name here");
  // Passing version 1 again works because the refused save did not advance the version. This one
  // renames and moves the dashboard at once.
  auto other = Save(ctx, pool(), a, 1, *folder, "LINE C", d->Definition, "root");
  EXPECT_TRUE(other) << other.err().Text();
  // Three spaces count as an empty name.
  auto blank = Create(ctx, pool(), {}, "   ", "root", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(conflictOf(blank.err())->Message, "Give it a name of 1 to 80 characters");
}

TEST_F(DashboardsDB, SharesAndFavourites) {
  const int64_t ann = user("ann", "user");
  Definition shared;
  // The share names the user in capitals while the account is "ann"; the match ignores case.
  shared.Share = Share{{}, {"ANN"}};
  const int64_t hidden = dashboard("Hidden");
  const int64_t seen = dashboard("Seen", {}, shared);
  const DashboardUser annU{ann, "ann", "user"};
  // Marking twice must succeed both times, so a repeated request is harmless.
  ASSERT_FALSE(SetFavourite(ctx, pool(), ann, seen, true));
  ASSERT_FALSE(SetFavourite(ctx, pool(), ann, seen, true));

  auto lib = Library(ctx, pool(), annU);
  ASSERT_TRUE(lib) << lib.err().Text();
  ASSERT_EQ(lib->Dashboards.size(), 1u);
  EXPECT_EQ(lib->Dashboards[0].ID, seen);
  EXPECT_TRUE(lib->Dashboards[0].Favourite);
  EXPECT_TRUE(lib->Folders.empty());
  // A dashboard she may not see answers NotFound, the same as one that does not exist.
  EXPECT_TRUE(kel::Is(Get(ctx, pool(), hidden, annU).err(), store::NotFound()));
  EXPECT_TRUE(Get(ctx, pool(), seen, annU));
  // Whom a dashboard is shared with is told to those who see them all, not to ann.
  EXPECT_FALSE(lib->Dashboards[0].Share);
  auto all = Library(ctx, pool(), kAdmin);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Dashboards.size(), 2u);
  // Hidden comes before Seen in the list, so index 0 is the one without a share and index 1 the
  // shared one.
  EXPECT_FALSE(all->Dashboards[0].Share);
  ASSERT_TRUE(all->Dashboards[1].Share);
  EXPECT_EQ(all->Dashboards[1].Share->Users, std::vector<std::string>{"ANN"});
  std::string listed;
  core::JsonWriter w(listed);
  WriteJSON(w, all->Dashboards[1]);
  // The favourite is false here although ann marked this dashboard: the flag belongs to the user
  // who asks, and this list was made for the admin.
  EXPECT_NE(listed.find(R"("favourite":false,"share":{"users":["ANN"]})"), std::string::npos)
      << listed;
  // Removing a mark that is already gone is no error either.
  ASSERT_FALSE(SetFavourite(ctx, pool(), ann, seen, false));
  ASSERT_FALSE(SetFavourite(ctx, pool(), ann, seen, false));
  EXPECT_FALSE(Library(ctx, pool(), annU)->Dashboards[0].Favourite);

  // A copy of a dashboard ann cannot see is not found for her.
  auto from = core::WallTime(std::chrono::seconds(1765000000));
  auto doc =
      SaveDocument(ctx, pool(), Document{0, hidden, " Shift A ", from, from + 1h, "", {}, "root"});
  ASSERT_TRUE(doc) << doc.err().Text();
  EXPECT_EQ(doc->Title, "Shift A");
  auto back = GetDocument(ctx, pool(), doc->ID, kAdmin);
  ASSERT_TRUE(back);
  // The document was saved with empty Values, which read back as an empty JSON object.
  EXPECT_EQ(back->Values, "{}");
  EXPECT_TRUE(kel::Is(GetDocument(ctx, pool(), doc->ID, annU).err(), store::NotFound()));
}

TEST_F(DashboardsDB, Documents) {
  const int64_t id = dashboard("Copies");
  auto from = core::WallTime(std::chrono::seconds(1765000000));
  struct Case {
    Document doc;
    std::string field, message;
  };
  // Each document breaks one rule. Equal start and end times are refused too, so a period cannot
  // be empty. The last text is 262143 letters plus two quotes, 262145 characters of well-formed
  // JSON, so its size is what gets it refused.
  std::vector<Case> cases = {
      {{0, id, "", from, from + 1h}, "title", "Give the copy a name of 1 to 120 characters"},
      {{0, id, "A", from, from}, "from", "The start must be before the end"},
      {{0, id, "A", from, from + 1h, "\"" + std::string(262143, 'x') + "\""},
       "values",
       "Too much typed text"},
  };
  for (const auto& c : cases) {
    auto r = SaveDocument(ctx, pool(), c.doc);
    ASSERT_FALSE(r) << c.field;
    ASSERT_TRUE(conflictOf(r.err()));
    EXPECT_EQ(conflictOf(r.err())->Field, c.field);
    EXPECT_EQ(conflictOf(r.err())->Message, c.message);
  }
  // Row g is dated g seconds back, which makes c1 the newest and c205 the oldest. Writing the rows
  // in SQL gives them distinct, known times.
  ASSERT_FALSE(pool()
                   .Exec(ctx,
                         "INSERT INTO report_documents (dashboard_id, title, period_from, "
                         "period_to, \"values\", created_at) SELECT $1, 'c' || g, $2, $3, "
                         "'{\"a\":1}', now() - g * interval '1 second' "
                         "FROM generate_series(1, 205) g",
                         {id, from, from + 1h})
                   .err());
  auto list = Documents(ctx, pool(), id);
  ASSERT_TRUE(list);
  // The list stops at 200, newest first, so c201 to c205 are left out. It also omits Values,
  // although the rows hold some.
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ((*list)[0].Title, "c1");
  EXPECT_TRUE((*list)[0].Values.empty());
}

TEST_F(DashboardsDB, FolderTree) {
  auto a = SaveFolder(ctx, pool(), 0, {}, "A");
  ASSERT_TRUE(a);
  auto b = SaveFolder(ctx, pool(), 0, *a, "B");
  ASSERT_TRUE(b);
  auto c = SaveFolder(ctx, pool(), 0, *b, "C");
  ASSERT_TRUE(c);
  // A is the root of A > B > C. Moving it under itself, its child or its grandchild would close a
  // loop, so the check has to follow the whole chain of parents.
  for (int64_t parent : {*a, *b, *c}) {
    auto r = SaveFolder(ctx, pool(), *a, parent, "A");
    ASSERT_FALSE(r) << parent;
    ASSERT_TRUE(conflictOf(r.err()));
    EXPECT_EQ(conflictOf(r.err())->Field, "parentId");
    EXPECT_EQ(conflictOf(r.err())->Message, "A folder cannot be inside itself");
  }
  EXPECT_TRUE(SaveFolder(ctx, pool(), *c, *a, "C"));  // up the tree is fine

  // Puts a dashboard with a version, a favourite and a document two levels down, so that deleting
  // A has something to remove in all five tables counted below.
  const int64_t ann = user("ann", "user");
  const int64_t inB = dashboard("In B", *b);
  ASSERT_FALSE(SetFavourite(ctx, pool(), ann, inB, true));
  auto from = core::WallTime(std::chrono::seconds(1765000000));
  ASSERT_TRUE(SaveDocument(ctx, pool(), Document{0, inB, "X", from, from + 1h}));
  ASSERT_FALSE(DeleteFolder(ctx, pool(), *a));
  EXPECT_TRUE(kel::Is(DeleteFolder(ctx, pool(), *a), store::NotFound()));
  // Starts at -1 so that a query which stores nothing cannot pass for an empty database.
  int64_t left = -1;
  // Counts are never negative, so a sum of 0 proves that each table is empty.
  ASSERT_FALSE(pool()
                   .QueryRow(ctx,
                             "SELECT (SELECT count(*) FROM report_dashboards) + "
                             "(SELECT count(*) FROM report_dashboard_versions) + "
                             "(SELECT count(*) FROM report_dashboard_favourites) + "
                             "(SELECT count(*) FROM report_documents) + "
                             "(SELECT count(*) FROM report_folders)")
                   .Scan(left));
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace kel::dashboards
