// The access view against PostgreSQL: levels, the checks, the tag sets, and the write
// gate over the view.
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/access/access_testing.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::access {
namespace {

using testing::AccessTest;
using testing::button;
using testing::doc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::spark;
using ::testing::UnorderedElementsAre;

using Refusal = std::pair<std::string, std::string>;

class Levels : public AccessTest {};

TEST_F(Levels, GrantsParentsKindsAndRoles) {
  User admin = account("root", "admin");
  User viewer = account("vic", "viewer");
  User u1 = account("uma", "user");
  User u2 = account("ute", "user");

  // An "operate" grant to a viewer; "view" to all plus "operate" to one user.
  int64_t vp = page("pg_viewer0001", "page", "Viewer page", doc("pg_viewer0001", "page", "[]"));
  grant(vp, viewer.ID, "operate");
  int64_t mix = page("pg_mixed00001", "page", "Mixed", doc("pg_mixed00001", "page", "[]"));
  grant(mix, std::nullopt, "view");
  grant(mix, u1.ID, "operate");

  // A chain of popups five deep below a page every user may operate.
  int64_t top = page("pg_chain00000", "page", "Chain",
                     doc("pg_chain00000", "page", "[]", R"(["pp_chain00001"])"));
  grant(top, std::nullopt, "operate");
  for (int i = 1; i <= 5; ++i) {
    std::string id = fmt::format("pp_chain0000{}", i);
    std::string next = i < 5 ? fmt::format(R"(["pp_chain0000{}"])", i + 1) : "[]";
    page(id, "popup", fmt::format("Chain popup {}", i), doc(id, "popup", "[]", next));
  }
  // A page that lists itself as its popup.
  page("pp_selfish001", "popup", "Selfish",
       doc("pp_selfish001", "popup", "[]", R"(["pp_selfish001"])"));
  // A header with no grant, and a draft that was never published.
  page("pg_header0001", "header", "Header", doc("pg_header0001", "header", "[]"));
  page("pg_draft00001", "page", "Draft only", doc("pg_draft00001", "page", "[]"), false);
  reload();

  struct Case {
    const User& u;
    std::string_view page;
    Level want;
  };
  const Case cases[] = {
      {viewer, "pg_viewer0001", 1},  // viewers never operate
      {u1, "pg_viewer0001", 0},      // no grant, no parent
      {admin, "pg_viewer0001", 2},  {u1, "pg_mixed00001", 2},
      {u2, "pg_mixed00001", 1},     {viewer, "pg_mixed00001", 1},
      {u2, "pp_chain00001", 2},     {u2, "pp_chain00004", 2},  // four steps up: still inherits
      {u2, "pp_chain00005", 0},                                // the fifth page up is not followed
      {viewer, "pp_chain00004", 1}, {u2, "pp_selfish001", 0},
      {u2, "pg_header0001", 1},      // visible to everybody, operable only by a grant
      {viewer, "pg_header0001", 1},  //
      {admin, "pg_draft00001", 0},   // unpublished: 0 for an administrator too
      {admin, "pg_nothing001", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(level(c.u, c.page), c.want) << c.u.Username << " on " << c.page;

  std::shared_ptr<const view> v = acc->current();
  EXPECT_THAT(v->pages.at("pp_selfish001").parentIDs, IsEmpty());
  EXPECT_THAT(v->pages.at("pp_chain00002").parentIDs, ElementsAre("pp_chain00001"));

  // By slug for pages, by public id for every kind.
  struct SlugCase {
    std::string_view slug;
    std::string code, message, found;
  };
  const SlugCase slugs[] = {
      {"mixed", "", "", "pg_mixed00001"},
      {"pg_mixed00001", "", "", "pg_mixed00001"},
      {"chain-popup-1", "NOT_FOUND", "This page does not exist or is not published.", ""},
      {"pp_chain00001", "", "", "pp_chain00001"},
      {"draft-only", "NOT_FOUND", "This page does not exist or is not published.", ""},
      {"viewer-page", "FORBIDDEN", "You do not have access to this page.", ""},
  };
  for (const SlugCase& c : slugs) {
    Result<Service::Found> f = acc->PageBySlug(u2, c.slug);
    if (c.code.empty()) {
      ASSERT_TRUE(f) << c.slug << ": " << f.err().Text();
      EXPECT_EQ(f->page->PublicID, c.found);
      continue;
    }
    ASSERT_FALSE(f) << c.slug;
    const core::Error* e = kel::As<core::Error>(f.err());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code) << c.slug;
    EXPECT_EQ(e->Message, c.message) << c.slug;
  }
}

// The write gate over the view, through the header rule and a later grant.
// Checks read a per-thread copy of the view: a reload must reach the next check of a
// thread that holds the older copy, and two services on one thread must not share one.
TEST_F(Levels, ReloadReachesEveryThreadsNextCheck) {
  User u = account("uma", "user");
  int64_t pid = page("pg_reload0001", "page", "Reload", doc("pg_reload0001", "page", "[]"));
  grant(pid, std::nullopt, "view");
  reload();

  auto other = std::make_unique<Service>(pool(), *cat, svc.get(), core::Logger());
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: worker checked once; 2: reloaded
  std::vector<Level> seen;
  std::thread worker([&] {
    auto level = [&] {
      Result<Level> l = acc->Level(ctx, u, "pg_reload0001");
      Result<Level> o = other->Level(ctx, u, "pg_reload0001");
      std::lock_guard lk(mu);
      seen.push_back(l ? *l : -1);
      seen.push_back(o ? *o : -1);
    };
    level();
    {
      std::unique_lock lk(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lk, [&] { return step == 2; });
    }
    level();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 1; });
  }
  grant(pid, u.ID, "operate");
  reload();
  EXPECT_EQ(level(u, "pg_reload0001"), 2);
  EXPECT_EQ(other->Level(ctx, u, "pg_reload0001").value_or(-1), 0);  // never reloaded
  {
    std::lock_guard lk(mu);
    step = 2;
    cv.notify_all();
  }
  worker.join();
  EXPECT_THAT(seen, ElementsAre(1, 0, 2, 0));
}

class Gate : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    writesvc::Deps d;
    d.Config.Enabled = true;
    d.Access = acc.get();
    catalogOf = std::make_unique<writesvc::CatalogOf<catalog::Catalog>>(*cat);
    d.Catalog = catalogOf.get();
    d.Live = &live;
    live.SetOnline(1, true);
    gate = writesvc::New(std::move(d));
  }
  void TearDown() override {
    gate.reset();
    AccessTest::TearDown();
  }
  // The gate's refusal code and message for a "set" on tag 2 (empty code: allowed).
  Refusal authorise(const User& u, std::string_view pageID, bool preview = false) {
    writesvc::Request req;
    req.PageID = std::string(pageID);
    req.ComponentID = "b1";
    req.ActionID = "a1";
    req.TagID = 2;
    req.Op = "set";
    req.Preview = preview;
    auto r = writesvc::detail::ServiceTestPeer::Authorise(*gate, ctx, "set", u, req);
    if (r) return {};
    const core::Error* e = kel::As<core::Error>(r.err());
    return {e ? e->Code : r.err().Text(), e ? e->Message : ""};
  }

  writesvc::testing::FakeLive live;
  std::unique_ptr<writesvc::CatalogOf<catalog::Catalog>> catalogOf;
  std::unique_ptr<writesvc::Service> gate;
};

TEST_F(Gate, HeaderControlsNeedAGrant) {
  User u = account("uma", "user");
  pages::Page h = create("Top bar", "header");
  saveComponents(h, "[" + button("b1", "press1.setpoint") + "]");
  pages::PublishResult r;
  ASSERT_FALSE(svc->Publish(ctx, A, h.Summary.ID, "", r));
  reload();
  const std::string id = h.Summary.PublicID;
  EXPECT_EQ(level(u, id), 1);
  EXPECT_EQ(authorise(u, id),
            Refusal("FORBIDDEN", "You can view this page but not operate its controls."));

  // The grant through the service, then the listener's reload.
  ASSERT_FALSE(svc->PutGrants(ctx, A, h.Summary.ID, {pages::Grant{std::nullopt, "", "operate"}}));
  reload();
  EXPECT_EQ(level(u, id), 2);
  EXPECT_EQ(authorise(u, id), Refusal());
  Result<std::vector<writesvc::AllowedWrite>> all = acc->WriteActions(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].PageName, "Top bar");
  EXPECT_EQ((*all)[0].TagID, 2);
}

// An allowed write handed out is the view's own entry: it stays whole after a reload has
// replaced that view and the same thread has checked against the new one.
TEST_F(Gate, AnAllowedWriteOutlivesTheViewItCameFrom) {
  pages::Page p = create("Lifetime");
  saveComponents(p, "[" + button("b1", "press1.setpoint") + "]");
  pages::PublishResult r;
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  reload();
  const std::string id = p.Summary.PublicID;
  auto held = acc->AllowedWrite(ctx, id, "b1", "a1", false);
  ASSERT_TRUE(held);
  ASSERT_TRUE(*held);
  // Unpublished and reloaded: the new view has no such write.
  exec("UPDATE pages SET published_version = NULL WHERE id = $1", {p.Summary.ID});
  reload();
  auto gone = acc->AllowedWrite(ctx, id, "b1", "a1", false);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ((*held)->PageID, id);
  EXPECT_EQ((*held)->ComponentID, "b1");
  EXPECT_EQ((*held)->PageName, "Lifetime");
  EXPECT_EQ((*held)->TagID, 2);
}

TEST_F(Gate, PreviewWritesGoThroughTheDraft) {
  User admin = account("root", "admin");
  pages::Page p = create("Preview");
  saveComponents(p, "[" + button("b1", "press1.setpoint") + "]");
  reload();
  const std::string id = p.Summary.PublicID;
  // Not published: only the draft allows the write, and only as a preview.
  EXPECT_EQ(authorise(admin, id).first, "FORBIDDEN");
  EXPECT_EQ(authorise(admin, id, true), Refusal());

  // A draft whose control names a missing tag: refused with that component's error.
  saveComponents(p, "[" + button("b1", "press1.missing") + "]");
  exec("UPDATE pages SET draft_rev = draft_rev + 1 WHERE id = $1", {p.Summary.ID});
  std::string issue = acc->DraftError(ctx, id, "b1");
  ASSERT_FALSE(issue.empty());
  EXPECT_EQ(
      authorise(admin, id, true),
      Refusal("WRITE_NOT_ALLOWED", "This control cannot write until the page is fixed: " + issue));
  // An unknown page has no draft: not found, no error.
  auto none = acc->AllowedWrite(ctx, "pg_unknown001", "b1", "a1", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

class Tags : public AccessTest {};

TEST_F(Tags, SetsFollowPagesMachinesAndReloads) {
  User u = account("uma", "user");
  User admin = account("root", "admin");
  reload();
  std::shared_ptr<const TagSet> none = acc->AllowedTags(u);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, UnorderedElementsAre(-1, -2, -3, -4, -5));
  EXPECT_EQ(acc->AllowedTags(admin), nullptr);

  // A page that shows machine 1 through its machine parameter.
  int64_t pid = page("pg_machine001", "page", "Machine",
                     doc("pg_machine001", "page", "[" + spark("s1", "$machine.speed") + "]", "[]",
                         R"([{"name":"machine","type":"machine",)"
                         R"("allowedMachines":{"machines":["press1"]}}])"));
  grant(pid, u.ID, "view");
  reload();
  std::shared_ptr<const TagSet> first = acc->AllowedTags(u);
  EXPECT_EQ(acc->AllowedTags(u), first);  // cached for the generation
  for (int64_t id : {1, 2, -17, -18, -19, -20}) EXPECT_TRUE(first->contains(id)) << id;
  EXPECT_FALSE(first->contains(-6));

  // A tag added to the machine later, after the catalog change and the reload.
  exec(
      "INSERT INTO tags (id, group_id, machine_id, name, address, data_type, register_type)"
      " VALUES (3, 1, 1, 'temp', 2, 'INT16', 'holding_register')");
  ASSERT_FALSE(cat->Reload(ctx));
  reload();
  std::shared_ptr<const TagSet> second = acc->AllowedTags(u);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->contains(3));
  EXPECT_TRUE(acc->MachineAllowed(u, 1));
  EXPECT_FALSE(acc->MachineAllowed(u, 2));
}

TEST_F(Tags, HistoryAndAlarmLevels) {
  User u = account("uma", "user");
  exec("INSERT INTO machines (id, name, protocol, ip) VALUES (2, 'press2', 'modbus_tcp', 'h')");
  exec(
      "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address)"
      " VALUES (2, 2, 'holding_register', 0, 99)");
  exec(
      "INSERT INTO tags (id, group_id, machine_id, name, address, data_type, register_type)"
      " VALUES (11, 2, 2, 'SPEED', 0, 'INT16', 'holding_register')");
  ASSERT_FALSE(cat->Reload(ctx));
  // A trend of "$machine.Speed" on a page that shows press1 only, and a plain value.
  int64_t pid = page(
      "pg_history001", "page", "History",
      doc("pg_history001", "page",
          R"([{"id":"t1","type":"data.trend","x":0,"y":0,"w":10,"h":10,)"
          R"("props":{"pens":[{"tag":{"kind":"tag","tag":"$machine.Speed"}}]}}])",
          "[]",
          R"([{"name":"machine","type":"machine","allowedMachines":{"machines":["press1"]}}])"));
  grant(pid, std::nullopt, "operate");
  reload();
  EXPECT_TRUE(acc->HistoryAllowed(u, 1));    // press1.speed: other case, shown machine
  EXPECT_FALSE(acc->HistoryAllowed(u, 11));  // same name on a machine not shown
  EXPECT_FALSE(acc->HistoryAllowed(u, 999));
  EXPECT_EQ(acc->AlarmLevel(u, 0, 1), 2);
  EXPECT_EQ(acc->AlarmLevel(u, 11, 2), 0);

  // A page binding a tag of press2 without showing the machine: a machine alarm counts.
  int64_t bound = page("pg_bound00001", "page", "Bound",
                       doc("pg_bound00001", "page", "[" + spark("s1", "press2.SPEED") + "]"));
  grant(bound, u.ID, "view");
  reload();
  EXPECT_EQ(acc->AlarmLevel(u, 0, 2), 1);
  EXPECT_EQ(acc->AlarmLevel(u, 11, 2), 1);
  EXPECT_TRUE(acc->HistoryAllowed(u, 11));

  // A tag gone from the catalog is gone for the next check of a thread that saw it.
  exec("DELETE FROM tags WHERE id = 1");
  ASSERT_FALSE(cat->Reload(ctx));
  EXPECT_FALSE(acc->HistoryAllowed(u, 1));
}

TEST_F(Tags, AssetsOfPagesAndTheirSymbols) {
  User u = account("uma", "user");
  int64_t pid = page(
      "pg_assets001", "page", "Assets",
      R"({"id":"pg_assets001","kind":"page","canvas":{"width":0,"height":0,)"
      R"("backgroundImage":"as_Bg12345678@64x32"},"parameters":[],"components":[],"popups":[],)"
      R"("description":"not as_Nope1234 inside text"})");
  grant(pid, u.ID, "view");
  reload();
  EXPECT_TRUE(acc->AssetAllowed(u, "as_Bg12345678"));
  EXPECT_FALSE(acc->AssetAllowed(u, "as_Nope1234"));
  EXPECT_FALSE(acc->AssetAllowed(u, "as_Bg12345678@64x32"));
}

// A symbol's assets reach the pages that show it. The symbol is read while the pages
// stream in, so on a pool of one connection its query must wait for that read, not for
// the end of the reload.
TEST_F(Tags, SymbolAssetsOnAPoolOfOneConnection) {
  User u = account("sam", "user");
  exec(
      "INSERT INTO symbols (public_id, name, draft, current_version)"
      " VALUES ('sym_Assets0001', 'with asset', '{}', 1)");
  exec(
      "INSERT INTO symbol_versions (symbol_id, version, document) SELECT id, 1, $1::jsonb"
      " FROM symbols WHERE public_id = 'sym_Assets0001'",
      {std::string(R"({"id":"sym_Assets0001","name":"n","width":1,"height":1,"parameters":[],)"
                   R"("components":[],"description":"as_Sym12345678"})")});
  int64_t pid = page("pg_symas0001", "page", "Symbol assets",
                     doc("pg_symas0001", "page",
                         R"([{"id":"i1","type":"symbol","x":0,"y":0,"w":1,"h":1,)"
                         R"("symbolId":"sym_Assets0001","symbolVersion":1}])"));
  grant(pid, u.ID, "view");
  for (int conns : {1, 4}) {
    SCOPED_TRACE(conns);
    auto narrow = store::Pool::Open(db->URL(), {.maxConns = conns});
    ASSERT_TRUE(narrow) << narrow.err().Text();
    Service s(**narrow, *cat, nullptr, core::Logger());
    auto [bounded, cancel] = core::WithTimeout(ctx, std::chrono::seconds(20));
    kel::Err e = s.Reload(bounded);
    cancel();
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(s.AssetAllowed(u, "as_Sym12345678"));
    EXPECT_EQ(s.current()->pages.size(), 1u);
  }
}

}  // namespace
}  // namespace kel::access
