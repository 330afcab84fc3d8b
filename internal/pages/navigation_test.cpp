// The menu, page grants, kiosk rotations and the asset library against PostgreSQL.
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "internal/pages/publish_testing.hpp"

namespace kel::pages {
namespace {

using testing::asError;
using testing::codeOf;
using ::testing::ElementsAre;

// Builds an entry without a page, view or icon; tests set those fields afterwards where they need
// them.
NavItem item(std::string kind, std::string label, std::vector<NavItem> children = {}) {
  NavItem n;
  n.Kind = std::move(kind);
  n.Label = std::move(label);
  n.Children = std::move(children);
  return n;
}

// The label stays empty, which a page link may have, unlike a folder or heading.
NavItem pageLink(std::string publicID) {
  NavItem n = item("page", "");
  n.PageID = std::move(publicID);
  return n;
}

// Adds to the fixture a way to compare a refusal's field and message in one go.
class Menus : public testing::PubTest {
 protected:
  struct refusal {
    std::string field, message;
  };
  // Takes the field and message out of a validation error. An error of another type, or none,
  // gives an empty field and a telling message, so the caller's comparison fails readably and
  // nothing null is dereferenced.
  refusal refused(const kel::Err& e) {
    const core::Error* ce = asError(e);
    if (!ce) return {"", e ? e.Text() : "no error"};
    EXPECT_EQ(ce->Code, "VALIDATION_FAILED");
    return {ce->Field, ce->Message};
  }
};

// Saves a menu with nesting, lines and params and compares it with what is read back. Both sides
// go through WriteJSON, so one string comparison covers the whole tree.
TEST_F(Menus, TreeRoundTripsInSortOrder) {
  Page p = create("Overview");
  NavItem view = item("view", "");
  view.View = "alarms/active";
  NavItem link = pageLink(p.Summary.PublicID);
  link.Lines = {3, 4};
  link.Params["machine"] = "press1";
  std::vector<NavItem> menu = {
      item("folder", "Area", {item("folder", "Cell", {link, item("divider", "--")})}),
      view,
      item("heading", "Plant"),
  };
  ASSERT_FALSE(svc->PutNavigation(ctx, A, menu));
  EXPECT_THAT(listener.take(), ElementsAre("changed"));
  auto got = svc->Navigation(ctx);
  ASSERT_TRUE(got) << got.err().Text();
  std::string a, b;
  core::JsonWriter wa(a), wb(b);
  WriteJSON(wa, menu);
  WriteJSON(wb, *got);
  EXPECT_EQ(b, a);
  // The order is sort_order's, not the ids'.
  exec("UPDATE navigation_items SET sort_order = 2 - sort_order WHERE parent_id IS NULL");
  // Top-level sort_order 0, 1, 2 has become 2, 1, 0, so the expected menu is the old one reversed.
  // Nested entries weren't touched and keep their order.
  std::reverse(menu.begin(), menu.end());
  a.clear();
  b.clear();
  core::JsonWriter wa2(a), wb2(b);
  WriteJSON(wa2, menu);
  WriteJSON(wb2, *svc->Navigation(ctx));
  EXPECT_EQ(b, a);
  // Most entries have no params, and the key must then be left out, not written as an empty
  // object.
  EXPECT_EQ(b.find("\"params\":{}"), std::string::npos);

  // Saving an empty list is allowed and clears the menu.
  ASSERT_FALSE(svc->PutNavigation(ctx, A, {}));
  EXPECT_TRUE(svc->Navigation(ctx)->empty());
}

// Runs one menu for each rule of the menu writer and checks the path as well as the text. In the
// first case A, B and C fill depths 1 to 3 and the divider would be at depth 4, so the path ends
// in C's children.
TEST_F(Menus, RefusalsInTheirOrderWithPaths) {
  Page p = create("Target");
  Page pop = create("Pop", "popup");
  NavItem badView = item("view", "");
  badView.View = "nope";
  NavItem viewKids = item("view", "", {item("divider", "")});
  viewKids.View = "reports/list";
  NavItem linkKids = pageLink(p.Summary.PublicID);
  linkKids.Children = {item("divider", "")};
  NavItem badIcon = item("folder", "F");
  badIcon.Icon = "Bad Icon";
  struct Case {
    std::vector<NavItem> menu;
    std::string field, message;
  };
  const Case cases[] = {
      {{item("folder", "A", {item("folder", "B", {item("folder", "C", {item("divider", "")})})})},
       "items[0].children[0].children[0].children",
       "Folders can be nested at most 3 deep."},
      {{item("folder", "A"), item("folder", std::string(101, 'x'))},
       "items[1]",
       "Label up to 100 characters and a known icon."},
      {{badIcon}, "items[0]", "Label up to 100 characters and a known icon."},
      {{pageLink(pop.Summary.PublicID)},
       "items[0].pageId",
       "The page does not exist (popups cannot be in the menu)."},
      {{linkKids}, "items[0]", "A page link cannot have children."},
      {{badView}, "items[0].view", "Choose a built-in screen."},
      {{viewKids}, "items[0]", "A built-in screen cannot have children."},
      {{item("folder", "   ")}, "items[0].label", "A folder needs a name."},
      {{item("heading", "")}, "items[0].label", "A heading needs a text."},
      {{item("heading", "H", {item("divider", "")})},
       "items[0]",
       "Headings and dividers cannot have children."},
      {{item("link", "x")},
       "items[0].kind",
       "Kind must be folder, page, view, heading or divider."},
  };
  // This menu is the state that must survive the refusals below.
  ASSERT_FALSE(svc->PutNavigation(ctx, A, {item("heading", "kept")}));
  // Drops the notice of that save, so the later check for an empty listener sees what the refused
  // saves sent.
  listener.take();
  for (const Case& c : cases) {
    refusal r = refused(svc->PutNavigation(ctx, A, c.menu));
    EXPECT_EQ(r.field, c.field) << c.message;
    EXPECT_EQ(r.message, c.message) << c.field;
  }
  // The first refusal rolled each change back.
  auto kept = svc->Navigation(ctx);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Label, "kept");
  EXPECT_TRUE(listener.take().empty());

  // 100 characters outside ASCII are 200 bytes and still fit; three levels are fine.
  std::string label;
  // The two bytes C3 A9 form one character, so the label passes a limit counted in characters but
  // would fail one counted in bytes.
  for (int i = 0; i < 100; ++i) label += "\xC3\xA9";
  EXPECT_FALSE(svc->PutNavigation(
      ctx, A,
      {item("folder", label, {item("folder", "B", {item("folder", "C", {})})}),
       item("folder", "D", {item("folder", "E", {pageLink(p.Summary.PublicID)})})}));
  // A divider needs no label, but one that is given must be kept.
  NavItem divider = item("divider", "with label");
  EXPECT_FALSE(svc->PutNavigation(ctx, A, {divider}));
  EXPECT_EQ((*svc->Navigation(ctx))[0].Label, "with label");
}

// Two threads save different menus of 30 entries at the same time. Both saves must succeed, and
// the table must end up with one of the menus; which one is left open.
TEST_F(Menus, ConcurrentSavesLeaveOneMenu) {
  std::vector<NavItem> m1, m2;
  for (int i = 0; i < 30; ++i) {
    m1.push_back(item("heading", "one"));
    m2.push_back(item("heading", "two"));
  }
  for (int round = 0; round < 3; ++round) {
    kel::Err e1, e2;
    std::thread t1([&] { e1 = svc->PutNavigation(ctx, A, m1); });
    std::thread t2([&] { e2 = svc->PutNavigation(ctx, A, m2); });
    t1.join();
    t2.join();
    ASSERT_FALSE(e1) << e1.Text();
    ASSERT_FALSE(e2) << e2.Text();
    // A count of 60 would mean that both menus stayed. The single distinct label also rules out a
    // mixture that happens to add up to 30.
    EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM navigation_items"), 30);
    EXPECT_EQ(scalar<int64_t>("SELECT count(DISTINCT label) FROM navigation_items"), 1);
  }
}

// Covers replacing a page's grants, their order when read, and the refusals. A grant without a
// user id stands for all users.
TEST_F(Menus, GrantsReplaceAndRefuse) {
  Page p = create("Granted");
  int64_t bob = makeUser("bob");
  ASSERT_FALSE(svc->PutGrants(ctx, A, p.Summary.ID,
                              {Grant{bob, "", "operate"}, Grant{std::nullopt, "", "view"}}));
  EXPECT_THAT(listener.take(), ElementsAre("changed"));
  auto gs = svc->Grants(ctx, p.Summary.ID);
  ASSERT_TRUE(gs);
  ASSERT_EQ(gs->size(), 2u);
  EXPECT_FALSE((*gs)[0].UserID);  // all users first
  EXPECT_EQ((*gs)[1].Username, "bob");
  EXPECT_EQ((*gs)[1].Level, "operate");

  struct Case {
    std::vector<Grant> grants;
    std::string field, message;
  };
  // A duplicate is reported at its second occurrence, hence grants[1]. Two grants for all users
  // count as a duplicate too, although neither has an id.
  const Case cases[] = {
      {{Grant{std::nullopt, "", "view"}, Grant{std::nullopt, "", "operate"}},
       "grants[1].userId",
       "A user is listed twice."},
      {{Grant{bob, "", "view"}, Grant{bob, "", "view"}},
       "grants[1].userId",
       "A user is listed twice."},
      {{Grant{bob, "", "admin"}}, "grants[0].level", "Level must be view or operate."},
      {{Grant{bob, "", "view"}, Grant{987654, "", "view"}},
       "grants[1].userId",
       "The user does not exist."},
  };
  for (const Case& c : cases) {
    refusal r = refused(svc->PutGrants(ctx, A, p.Summary.ID, c.grants));
    EXPECT_EQ(r.field, c.field) << c.message;
    EXPECT_EQ(r.message, c.message) << c.field;
  }
  // The refused lists must have left the two grants from the start in place.
  EXPECT_EQ(svc->Grants(ctx, p.Summary.ID)->size(), 2u);
  // An unknown page is an error when writing, but reading its grants gives an empty list.
  EXPECT_EQ(codeOf(svc->PutGrants(ctx, A, 99999, {})), "NOT_FOUND");
  EXPECT_TRUE(svc->Grants(ctx, 99999)->empty());
}

// Checks the order, limits and duplicates of a rotation, then what deleting a page does to
// everything that refers to it.
TEST_F(Menus, KioskRotationStoredInOrder) {
  Page p1 = create("First");
  Page p2 = create("Second");
  Page pop = create("Pop", "popup");
  int64_t kiosk = makeUser("kiosk1");
  // The page created later comes first, so a result sorted by page id would fail. The slug is left
  // empty here and must come back filled from the page.
  std::vector<RotationEntry> rot = {{p2.Summary.PublicID, 30, ""}, {p1.Summary.PublicID, 5, ""}};
  ASSERT_FALSE(svc->PutKioskRotation(ctx, A, kiosk, rot));
  auto got = svc->KioskRotation(ctx, kiosk);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].PageID, p2.Summary.PublicID);
  EXPECT_EQ((*got)[0].Slug, p2.Summary.Slug);
  EXPECT_EQ((*got)[1].Seconds, 5);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'user' AND entity_id = "
                            "$1 AND details ? 'kioskRotation'",
                            {std::to_string(kiosk)}),
            1);

  struct Case {
    std::vector<RotationEntry> entries;
    std::string field, message;
  };
  // 4 and 3601 lie just outside the allowed range; the lower bound of 5 was accepted above.
  const Case cases[] = {
      {{{p1.Summary.PublicID, 4, ""}}, "entries[0].seconds", "Show each page for 5–3600 seconds."},
      {{{p1.Summary.PublicID, 60, ""}, {p2.Summary.PublicID, 3601, ""}},
       "entries[1].seconds",
       "Show each page for 5–3600 seconds."},
      {{{pop.Summary.PublicID, 60, ""}}, "entries[0].pageId", "The page does not exist."},
      {{{p1.Summary.PublicID, 60, ""}, {p1.Summary.PublicID, 60, ""}},
       "entries[1].pageId",
       "A page is listed twice."},
  };
  for (const Case& c : cases) {
    refusal r = refused(svc->PutKioskRotation(ctx, A, kiosk, c.entries));
    EXPECT_EQ(r.field, c.field) << c.message;
    EXPECT_EQ(r.message, c.message) << c.field;
  }
  EXPECT_EQ(svc->KioskRotation(ctx, kiosk)->size(), 2u);
  EXPECT_TRUE(svc->KioskRotation(ctx, 424242)->empty());
  // Here an error is expected: a rotation can't be saved for an unknown user, though reading one
  // just gives an empty list.
  EXPECT_TRUE(svc->PutKioskRotation(ctx, A, 424242, {}));

  // Deleting a page takes its menu entries, grants and rotation entries with it.
  ASSERT_FALSE(svc->PutNavigation(ctx, A, {pageLink(p1.Summary.PublicID)}));
  ASSERT_FALSE(svc->PutGrants(ctx, A, p1.Summary.ID, {Grant{std::nullopt, "", "view"}}));
  // The row is deleted by plain SQL, past the service, so the database itself has to remove what
  // refers to the page.
  exec("DELETE FROM pages WHERE id = $1", {p1.Summary.ID});
  EXPECT_TRUE(svc->Navigation(ctx)->empty());
  // The entry of the deleted page is gone, and the other page's entry stays.
  EXPECT_EQ(svc->KioskRotation(ctx, kiosk)->size(), 1u);
}

// Uploads the same image twice, a model of the largest size and an SVG, then checks the digests,
// the list and a refused file.
TEST_F(Menus, AssetsStoredWithTheirDigest) {
  // A PNG signature of 8 bytes plus "rest" makes 12; the length is passed to fix the size checked
  // below.
  std::string png("\x89PNG\r\n\x1A\nrest", 12);
  // The name comes with a Windows path, of which just the last part may be stored.
  auto a1 = svc->UploadAsset(ctx, A, "C:\\Users\\me\\logo.png", png);
  ASSERT_TRUE(a1) << a1.err().Text();
  auto a2 = svc->UploadAsset(ctx, A, "logo.png", png);
  ASSERT_TRUE(a2) << a2.err().Text();
  EXPECT_EQ(a1->Filename, "logo.png");
  EXPECT_EQ(a1->Mime, "image/png");
  EXPECT_EQ(a1->Size, 12);
  EXPECT_NE(a1->PublicID, a2->PublicID);
  EXPECT_EQ(a1->PublicID.substr(0, 3), "as_");
  // Equal bytes give two assets with ids of their own but the same digest, which is 64 characters
  // long as hexadecimal SHA-256.
  EXPECT_EQ(scalar<int64_t>("SELECT count(DISTINCT sha256) FROM assets"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT sha256 FROM assets LIMIT 1").size(), 64u);

  // The start of a binary glTF file: the magic, then version 2 as a little-endian number. The
  // length argument is needed because the string contains zero bytes.
  std::string model = "glTF" + std::string("\x02\0\0\0", 4);
  uint32_t n = static_cast<uint32_t>(kModelLimit);
  // Writes the total file length as the third header field, lowest byte first. It has to match the
  // size that resize gives the file next, which is exactly the limit and must still be accepted.
  for (int i = 0; i < 4; ++i) model += static_cast<char>((n >> (8 * i)) & 0xFF);
  model.resize(kModelLimit, '\0');
  auto big = svc->UploadAsset(ctx, A, "plant.glb", model);
  ASSERT_TRUE(big) << big.err().Text();
  EXPECT_EQ(big->Size, static_cast<int64_t>(kModelLimit));

  auto svg = svc->UploadAsset(ctx, A, "i.svg", "<svg><script>x</script><rect/></svg>");
  ASSERT_TRUE(svg) << svg.err().Text();
  auto bytes = svc->AssetBytes(ctx, svg->PublicID);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->first, "image/svg+xml");
  // The stored SVG differs from the upload: the script is removed and the namespace added.
  EXPECT_EQ(bytes->second, "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>");

  auto list = svc->ListAssets(ctx);
  ASSERT_TRUE(list);
  // Two images, the model and the SVG; uploading equal bytes doesn't merge entries.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].PublicID, svg->PublicID);  // newest first
  auto missing = svc->AssetBytes(ctx, "as_nothing22");
  ASSERT_FALSE(missing);
  EXPECT_EQ(asError(missing.err())->Message, "Image not found.");
  auto bad = svc->UploadAsset(ctx, A, "x.svg", "<!DOCTYPE svg [<!ENTITY e \"x\">]><svg>&e;</svg>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::HTTPStatus(codeOf(bad.err())), 400);  // the API answers 422
  // Compares just the start of the message, because the rest depends on the cause.
  EXPECT_EQ(asError(bad.err())->Message.rfind("The SVG file could not be read: ", 0), 0u);
  // One audit entry for each of the four uploads that succeeded, none for the refused one.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'asset'"), 4);
}

}  // namespace
}  // namespace kel::pages
