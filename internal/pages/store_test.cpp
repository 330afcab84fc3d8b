// The page store against PostgreSQL: creation, reading, locks, draft saves, editing
// sessions on a manual clock, duplication, references, deletion and templates.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/editrun.hpp"
#include "internal/pages/publish_testing.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/testing/db.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"

namespace kel::pages {

// Looks into the service's map of open editing sessions, which is keyed by page id. Both readers
// take the service's own mutex, so a test sees a consistent map.
class ServiceTestPeer {
 public:
  static size_t runs(Service& s) {
    std::lock_guard lk(s.runMu_);
    return s.runs_.size();
  }
  static int64_t saves(Service& s, int64_t page) {
    std::lock_guard lk(s.runMu_);
    auto it = s.runs_.find(page);
    // -1 means that no session is open for the page, which a save count of 0 would not make clear.
    return it == s.runs_.end() ? -1 : it->second->saves;
  }
};

namespace {

using testing::asError;
using testing::codeOf;

// Counts the calls and ignores their arguments; a test compares the two counters to see which
// event was sent, and how often.
struct countingListener final : Listener {
  int changed = 0, published = 0;
  void PagePublished(std::string_view, int64_t) override { ++published; }
  void PagesChanged(const core::Context&) override { ++changed; }
};

// Gives each test a service over the test database, two users with different tab ids and a clock
// moved by hand. The clock drives the session times. Lock expiry is compared with the database's
// now(), so tests that need a lapsed lock change the row by SQL and do not advance the clock.
class PageStore : public testing::PagesDB {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the pool and makeUser need its database.
    pgtest::DBTest::SetUp();
    svc = NewService(pool(), nullptr, core::Logger(), clock);
    A = Actor{makeUser("ann"), "ann", "tabA"};
    B = Actor{makeUser("bob"), "bob", "tabB"};
  }
  void TearDown() override {
    // The service was built over the pool, so it goes before the base class takes the database
    // down.
    svc.reset();
    pgtest::DBTest::TearDown();
  }

  int64_t audits(std::string_view action, std::string_view entity = "page") {
    return scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = $1 AND entity = $2",
                           {action, entity});
  }
  // The details of the audit rows of the page with this action, oldest first.
  std::vector<boost::json::object> details(std::string_view action, std::string_view pid) {
    std::vector<boost::json::object> out;
    auto rows = pool().Query(ctx,
                             "SELECT details::text FROM audit_log WHERE action = $1 AND "
                             "entity_id = $2 ORDER BY id",
                             {action, pid});
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::string d;
      EXPECT_FALSE(rows->Scan(d));
      out.push_back(core::ParseJSON(d)->as_object());
    }
    return out;
  }

  // On failure the test is marked as failed and an empty page comes back, so the caller goes on
  // with page id 0.
  Page create(std::string name, std::string kind = "page", std::string slug = "") {
    auto p = svc->Create(ctx, A, CreateRequest{.Name = name, .Slug = slug, .Kind = kind});
    EXPECT_TRUE(p) << p.err().Text();
    return p ? *p : Page{};
  }
  // The page's draft with components c0..c(n-1) (ids, names given), as saved text.
  static std::string withComponents(const Page& p, int n, std::string_view prefix = "c") {
    auto v = core::ParseJSON(p.Draft);
    auto& o = v->as_object();
    boost::json::array comps;
    for (int i = 0; i < n; ++i)
      comps.push_back(boost::json::object{{"id", fmt::format("{}{}", prefix, i)},
                                          {"type", "basic.rect"},
                                          {"name", fmt::format("{}{:02}", prefix, i)},
                                          {"x", 0},
                                          {"y", 0},
                                          {"w", 10},
                                          {"h", 10}});
    // The array is assigned whole, so components already in the draft do not survive.
    o["components"] = comps;
    return core::ToJSON(*v);
  }
  Result<int64_t> save(const Actor& who, int64_t id, int64_t base, const std::string& doc) {
    return svc->SaveDraft(ctx, who, id, base, doc);
  }

  core::ManualClock clock;
  std::unique_ptr<Service> svc;
  Actor A, B;
};

TEST_F(PageStore, CreateChecksAndDefaults) {
  // Covers three defaults at once: the name is trimmed, the slug comes from the name, and the
  // height of 500 is dropped because no width goes with it.
  auto p = svc->Create(ctx, A, {.Name = "  Öl  ", .Height = 500});
  ASSERT_TRUE(p) << p.err().Text();
  EXPECT_EQ(p->Summary.Name, "Öl");
  EXPECT_EQ(p->Summary.Slug, "page-l");
  EXPECT_EQ(p->Summary.PublicID.substr(0, 3), "pg_");
  auto d = core::ParseJSON(p->Draft)->as_object();
  EXPECT_EQ(d["canvas"].as_object()["width"].to_number<int64_t>(), 1920);
  EXPECT_EQ(d["canvas"].as_object()["height"].to_number<int64_t>(), 1080);
  EXPECT_EQ(d["id"].as_string(), p->Summary.PublicID);
  // Never published.
  EXPECT_TRUE(p->Summary.Unpublished);
  EXPECT_FALSE(p->Summary.PublishedVersion);
  EXPECT_FALSE(p->Summary.PublishedAt);
  EXPECT_EQ(p->Summary.LastVersion, 0);
  // Create does not set draft_rev in its insert; the 1 comes from the database and is the base
  // revision of the first save.
  EXPECT_EQ(p->Summary.DraftRev, 1);
  EXPECT_EQ(p->Summary.DraftUpdatedBy, "ann");
  EXPECT_TRUE(p->Summary.Symbols.empty());
  EXPECT_EQ(audits("create"), 1);

  auto pp = svc->Create(ctx, A, {.Name = "Pop", .Kind = "popup"});
  ASSERT_TRUE(pp);
  EXPECT_EQ(pp->Summary.PublicID.substr(0, 3), "pp_");

  // Each request breaks one rule and is otherwise acceptable, so the field and message tell which
  // check refused it. The 101-character name, for example, still yields a valid slug, as Slugify
  // cuts it to 63.
  struct {
    CreateRequest req;
    std::string field, message;
  } bad[] = {
      {{.Name = "   "}, "name", "Enter a name of up to 100 characters."},
      {{.Name = std::string(101, 'n')}, "name", "Enter a name of up to 100 characters."},
      {{.Name = "x", .Slug = "-x"}, "slug", "Use 2–63 lower-case letters, numbers and dashes."},
      {{.Name = "Odd", .Kind = "window"}, "kind", "Kind must be page, popup, header or sidebar."},
      {{.Name = "Big", .Width = 1000}, "width", "Canvas size must be 100–7680 × 100–4320."},
      {{.Name = "Ico", .Icon = "Bad"}, "icon", "Unknown icon."},
      {{.Name = "Tpl", .TemplateID = -3}, "templateId", "This template is for a popup."},
  };
  // The loop expects the same code for all of them, the template of the wrong kind included.
  for (const auto& c : bad) {
    auto r = svc->Create(ctx, A, c.req);
    ASSERT_FALSE(r) << c.message;
    const core::Error* e = asError(r.err());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "VALIDATION_FAILED");
    EXPECT_EQ(e->Field, c.field);
    EXPECT_EQ(e->Message, c.message);
  }
  // The longest name allowed, one character below the refused case above.
  EXPECT_TRUE(svc->Create(ctx, A, {.Name = std::string(100, 'n')}));

  // A slug in use: NAME_TAKEN, and neither a row nor an audit entry stays.
  int64_t before = scalar<int64_t>("SELECT count(*) FROM audit_log");
  // "page-l" is the slug the first page got from its name. The insert fails inside the
  // transaction, and the two counts below show that nothing of it remained.
  auto dup = svc->Create(ctx, A, {.Name = "Again", .Slug = "page-l"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(asError(dup.err())->Code, "NAME_TAKEN");
  EXPECT_EQ(asError(dup.err())->Field, "slug");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), before);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM pages WHERE name = 'Again'"), 0);
}

// Built-in templates come first in the list with ids -1 to -5, and the list leaves their documents
// empty. A page is made from each one and its stored draft has to pass the schema check, so a
// template that no longer fits the schema fails here by name.
TEST_F(PageStore, BuiltInTemplatesCreateValidPages) {
  auto list = svc->Templates(ctx);
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const Template& t = (*list)[i];
    EXPECT_EQ(t.ID, -(i + 1));
    EXPECT_TRUE(t.BuiltIn);
    EXPECT_TRUE(t.CreatedBy.empty());
    EXPECT_FALSE(t.CreatedAt);
    EXPECT_TRUE(t.Document.empty());
    // The kind is taken from the template because a page of another kind is refused. The differing
    // names keep the slugs apart.
    auto p = svc->Create(ctx, A, {.Name = "From " + t.Name, .Kind = t.Kind, .TemplateID = t.ID});
    ASSERT_TRUE(p) << t.Name << ": " << p.err().Text();
    auto issues = ValidateSchema(p->Draft, false);
    EXPECT_TRUE(issues.empty()) << t.Name << ": " << (issues.empty() ? "" : issues[0].Message);
  }
  auto del = svc->DeleteTemplate(ctx, A, -3);
  // An Err is true when it holds an error, so ASSERT_TRUE wants a refusal here, and EXPECT_FALSE
  // on an Err elsewhere in these tests wants success.
  ASSERT_TRUE(del);
  EXPECT_EQ(asError(del)->Code, "FORBIDDEN");
  EXPECT_EQ(asError(del)->Message, "Built-in templates cannot be deleted.");
}

TEST_F(PageStore, SavedTemplates) {
  Page pop = create("Valve faceplate", "popup");
  // Both texts carry outer spaces to show that name and description are trimmed before they are
  // stored.
  auto t = svc->SaveTemplate(ctx, A, pop.Summary.ID, "  Valve  ", "  for valves ");
  ASSERT_TRUE(t) << t.err().Text();
  EXPECT_EQ(t->Name, "Valve");
  EXPECT_EQ(t->Description, "for valves");
  EXPECT_EQ(t->Kind, "popup");
  EXPECT_EQ(t->CreatedBy, "ann");
  EXPECT_TRUE(t->CreatedAt);
  EXPECT_EQ(scalar<std::string>("SELECT entity_id FROM audit_log WHERE entity = 'template'"),
            pop.Summary.PublicID);
  // Only canvas, parameters and components are kept.
  auto doc = scalar<std::string>("SELECT document::text FROM page_templates");
  // Id, name, slug and the popup list belong to the one page and would be wrong in a page made
  // from the template later.
  auto keys = core::ParseJSON(doc)->as_object();
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.contains("canvas") && keys.contains("parameters") &&
              keys.contains("components"));

  // Template names are compared without regard to case: "VALVE" collides with "Valve".
  auto same = svc->SaveTemplate(ctx, A, pop.Summary.ID, "VALVE", "");
  ASSERT_FALSE(same);
  EXPECT_EQ(asError(same.err())->Code, "NAME_TAKEN");
  EXPECT_EQ(asError(same.err())->Field, "name");
  auto blank = svc->SaveTemplate(ctx, A, pop.Summary.ID, "   ", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(asError(blank.err())->Field, "name");

  // No kind is given, so Create takes "page" and the popup template does not fit.
  auto page = svc->Create(ctx, A, {.Name = "Wrong kind", .TemplateID = t->ID});
  ASSERT_FALSE(page);
  EXPECT_EQ(asError(page.err())->Message, "This template is for a popup.");
  auto made = svc->Create(ctx, A, {.Name = "Valve 2", .Kind = "popup", .TemplateID = t->ID});
  ASSERT_TRUE(made) << made.err().Text();
  // Name and id in the draft have to be those of the new page, and popups is back as an empty
  // array although the template has no such key.
  auto md = core::ParseJSON(made->Draft)->as_object();
  EXPECT_EQ(md["name"].as_string(), "Valve 2");
  EXPECT_EQ(md["id"].as_string(), made->Summary.PublicID);
  EXPECT_TRUE(md["popups"].as_array().empty());

  auto list = svc->Templates(ctx);
  ASSERT_TRUE(list);
  // The five built-in templates and the saved one, which comes after them.
  ASSERT_EQ(list->size(), 6u);
  EXPECT_EQ(list->back().Name, "Valve");
  EXPECT_FALSE(list->back().BuiltIn);

  EXPECT_FALSE(svc->DeleteTemplate(ctx, A, t->ID));
  // The second delete finds no row. The query below shows that deleting leaves entity_id null and
  // keeps the template's id in the details.
  EXPECT_EQ(codeOf(svc->DeleteTemplate(ctx, A, t->ID)), "NOT_FOUND");
  EXPECT_EQ(scalar<std::string>("SELECT details->>'id' FROM audit_log WHERE entity = "
                                "'template' AND action = 'delete' AND entity_id IS NULL"),
            std::to_string(t->ID));
}

// With name and slug left empty, the copy takes "Mixer (copy)" and the slug made from it. The
// document must carry the copy's own id and slug while the canvas stays that of the source.
TEST_F(PageStore, DuplicateMixer) {
  Page mixer = create("Mixer");
  auto copy = svc->Duplicate(ctx, A, mixer.Summary.ID, "", "");
  ASSERT_TRUE(copy) << copy.err().Text();
  EXPECT_EQ(copy->Summary.Name, "Mixer (copy)");
  EXPECT_EQ(copy->Summary.Slug, "mixer-copy");
  EXPECT_EQ(copy->Summary.DraftRev, 1);
  auto d = core::ParseJSON(copy->Draft)->as_object();
  EXPECT_EQ(d["id"].as_string(), copy->Summary.PublicID);
  EXPECT_EQ(d["slug"].as_string(), "mixer-copy");
  EXPECT_EQ(d["canvas"], core::ParseJSON(mixer.Draft)->as_object()["canvas"]);
  // A copy is audited as a create under its own public id; duplicateOf leads back to the source
  // page.
  auto det = details("create", copy->Summary.PublicID);
  ASSERT_EQ(det.size(), 1u);
  EXPECT_EQ(det[0]["duplicateOf"].as_string(), mixer.Summary.PublicID);

  int64_t rows = scalar<int64_t>("SELECT count(*) FROM pages");
  int64_t log = scalar<int64_t>("SELECT count(*) FROM audit_log");
  // The same call again arrives at the same slug "mixer-copy" and is refused. Row and audit counts
  // are taken before it to show that the failed copy leaves no trace.
  auto again = svc->Duplicate(ctx, A, mixer.Summary.ID, "", "");
  ASSERT_FALSE(again);
  const core::Error* e = asError(again.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "NAME_TAKEN");
  EXPECT_EQ(core::HTTPStatus(e->Code), 409);
  EXPECT_EQ(e->Message, "Another page already uses this URL slug.");
  EXPECT_EQ(e->Field, "slug");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM pages"), rows);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), log);

  Page pop = create("Pop", "popup");
  // With a name but no slug, the slug follows the new name. The prefix shows that the kind came
  // along from the source.
  auto pc = svc->Duplicate(ctx, A, pop.Summary.ID, "Pop two", "");
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->Summary.PublicID.substr(0, 3), "pp_");
  EXPECT_EQ(pc->Summary.Slug, "pop-two");
  EXPECT_EQ(codeOf(svc->Duplicate(ctx, A, 99999, "", "").err()), "NOT_FOUND");
}

// A lock belongs to a user and an edit session together. The steps build on each other: A holds
// the lock, another tab of A and then B ask for it, B takes it over, and finally it lapses.
TEST_F(PageStore, LocksBetweenUsersAndTabs) {
  Page p = create("Locked");
  int64_t id = p.Summary.ID;
  ASSERT_TRUE(svc->Lock(ctx, A, id, false));

  // The last argument is the takeover flag; without it a lock held by someone else is refused.
  auto held = svc->Lock(ctx, B, id, false);
  ASSERT_FALSE(held);
  const core::Error* e = asError(held.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "LOCK_HELD");
  EXPECT_EQ(e->Message, "ann is editing this page.");
  EXPECT_EQ(e->Details, R"({"lockedBy":"ann"})");

  // The same user in another tab; without a tab id it passes.
  Actor a2 = A;
  // Same user, different tab id: the lock is refused as for a stranger, but the details say
  // otherTab so that the two cases can be told apart.
  a2.EditSession = "tabA2";
  auto tab = svc->Lock(ctx, a2, id, false);
  ASSERT_FALSE(tab);
  EXPECT_EQ(asError(tab.err())->Details,
            R"({"lockedBy":"You, in another tab or window,","otherTab":"true"})");
  Actor noTab = A;
  noTab.EditSession.clear();
  EXPECT_TRUE(svc->Lock(ctx, noTab, id, false));
  // Taking over from one's own other tab is allowed and is no takeover for the audit log.
  EXPECT_TRUE(svc->Lock(ctx, a2, id, true));
  EXPECT_EQ(audits("takeover"), 0);

  // B takes over: audited under the database id, and A's next save names B.
  ASSERT_TRUE(svc->Lock(ctx, B, id, true));
  EXPECT_EQ(scalar<std::string>("SELECT entity_id FROM audit_log WHERE action = 'takeover'"),
            std::to_string(id));
  EXPECT_EQ(scalar<std::string>("SELECT details->>'from' FROM audit_log WHERE action = "
                                "'takeover'"),
            "ann");
  // Revision 1 is still current, so the refusal can only come from the lock.
  auto s = save(A, id, 1, p.Draft);
  ASSERT_FALSE(s);
  EXPECT_EQ(asError(s.err())->Message, "bob is editing this page.");

  // Unlock from someone else changes nothing.
  EXPECT_FALSE(svc->Unlock(ctx, A, id));
  EXPECT_EQ(codeOf(svc->Lock(ctx, A, id, false).err()), "LOCK_HELD");

  // A lapsed lock is no obstacle to a lock or a save.
  exec("UPDATE pages SET edit_lock_expires = now() - interval '1 second' WHERE id = $1", {id});
  auto summary = svc->Get(ctx, id);
  ASSERT_TRUE(summary);
  // Holder and expiry are both blank although the row still has its edit_lock_user: the select in
  // readPages hides a lapsed lock.
  EXPECT_TRUE(summary->Summary.LockedBy.empty());
  EXPECT_FALSE(summary->Summary.LockExpires);
  // The base is still 1, as the refused save left the revision alone, and the accepted one returns
  // 2.
  auto saved = save(A, id, 1, p.Draft);
  ASSERT_TRUE(saved) << saved.err().Text();
  EXPECT_EQ(*saved, 2);
  summary = svc->Get(ctx, id);
  // The save took the lock for A, with no Lock call before it.
  EXPECT_EQ(summary->Summary.LockedBy, "ann");
  exec("UPDATE pages SET edit_lock_expires = now() - interval '1 second' WHERE id = $1", {id});
  // No takeover flag is needed, since A's lock has lapsed again.
  EXPECT_TRUE(svc->Lock(ctx, B, id, false));
  EXPECT_EQ(codeOf(svc->Lock(ctx, A, 424242, false).err()), "NOT_FOUND");
}

// Refused saves leave the revision at 1, which lets the cases below all use base 1 and fail for
// their own reason, not for a stale base.
TEST_F(PageStore, SaveRefusals) {
  Page p = create("Saved");
  int64_t id = p.Summary.ID;
  // The draft is at revision 1 and the save claims to start from 7. The details return the current
  // revision to the caller.
  auto stale = save(A, id, 7, p.Draft);
  ASSERT_FALSE(stale);
  const core::Error* e = asError(stale.err());
  EXPECT_EQ(e->Code, "VERSION_CONFLICT");
  EXPECT_EQ(e->Message, "The page was changed elsewhere. Reload it to continue.");
  EXPECT_EQ(e->Details, R"({"currentRev":1})");

  auto doc = core::ParseJSON(p.Draft)->as_object();
  auto with = [&](std::string_view key, boost::json::value v) {
    // Works on a fresh copy each time, so one case does not carry its change into the next.
    auto d = doc;
    d[key] = v;
    return core::ToJSON(d);
  };
  // Kind and id of a page are fixed once it exists, a slug has to be valid, and the text has to
  // parse. The last case is all spaces and also not JSON, so its code shows that the size is
  // judged first.
  struct {
    std::string doc, code, field;
  } cases[] = {
      {with("kind", "popup"), "VALIDATION_FAILED", ""},
      {with("id", "pg_Other12345"), "VALIDATION_FAILED", ""},
      {with("slug", "Bad slug"), "VALIDATION_FAILED", "slug"},
      {"[1,2", "VALIDATION_FAILED", ""},
      {std::string(kMaxDraftBytes + 1, ' '), "PAYLOAD_TOO_LARGE", ""},
  };
  for (const auto& c : cases) {
    auto r = save(A, id, 1, c.doc);
    ASSERT_FALSE(r) << c.doc.substr(0, 80);
    EXPECT_EQ(asError(r.err())->Code, c.code) << c.doc.substr(0, 80);
    EXPECT_EQ(asError(r.err())->Field, c.field);
  }
  // Exactly 5 MiB is accepted (padded with spaces after the object).
  std::string big = p.Draft;
  big.resize(kMaxDraftBytes, ' ');
  // Trailing spaces are valid JSON white space, so only the size could refuse this text. The save
  // moves the draft to revision 2, the base of the slug case below.
  EXPECT_TRUE(save(A, id, 1, big));
  EXPECT_EQ(codeOf(save(A, 777777, 1, p.Draft).err()), "NOT_FOUND");

  // A slug another page uses.
  create("Other", "page", "other-page");
  auto taken = save(A, id, 2, with("slug", "other-page"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(asError(taken.err())->Code, "NAME_TAKEN");
}

// Three saves follow at revisions 2, 3 and 4, the last without a change of content. The session
// must count two saves, write one entry when it starts and one summary when the lock is released.
TEST_F(PageStore, SessionsFoldSavesIntoOneSummary) {
  Page p = create("Session");
  int64_t id = p.Summary.ID;
  ASSERT_TRUE(svc->Lock(ctx, A, id, false));
  auto r1 = save(A, id, 1, withComponents(p, 1));
  ASSERT_TRUE(r1) << r1.err().Text();
  clock.Advance(std::chrono::seconds(60));
  auto r2 = save(A, id, 2, withComponents(p, 2));
  ASSERT_TRUE(r2);

  // The same content with keys in another order: revision up, lock renewed, nothing else.
  auto reordered = core::ParseJSON(withComponents(p, 2))->as_object();
  boost::json::object flipped;
  std::vector<std::string> keys;
  for (const auto& kv : reordered) keys.emplace_back(kv.key());
  // Inserting the keys from last to first gives the same content in a different text.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) flipped[*it] = reordered[*it];
  // Cuts the lock to five seconds, so that more than 30 seconds left afterwards can only come from
  // a renewal by the save.
  exec("UPDATE pages SET edit_lock_expires = now() + interval '5 seconds' WHERE id = $1", {id});
  auto r3 = save(A, id, 3, core::ToJSON(flipped));
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, 4);
  EXPECT_GT(scalar<double>("SELECT extract(epoch FROM edit_lock_expires - now()) FROM pages "
                           "WHERE id = $1",
                           {id}),
            30.0);
  // The reordered save does not count: still two saves, and so far just the start entry in the
  // log.
  EXPECT_EQ(ServiceTestPeer::saves(*svc, id), 2);
  EXPECT_EQ(audits("save"), 1);

  ASSERT_FALSE(svc->Unlock(ctx, A, id));
  auto det = details("save", p.Summary.PublicID);
  ASSERT_EQ(det.size(), 2u);
  EXPECT_EQ(det[0]["session"].as_string(), "started");
  // The start entry is written with the first save, so it knows revision 2 and one added
  // component.
  EXPECT_EQ(det[0]["rev"].to_number<int64_t>(), 2);
  EXPECT_EQ(det[0]["added"].as_array().size(), 1u);
  EXPECT_EQ(det[1]["session"].as_string(), "ended");
  EXPECT_EQ(det[1]["ended"].as_string(), "closed");
  EXPECT_EQ(det[1]["saves"].to_number<int64_t>(), 2);
  EXPECT_EQ(det[1]["fromRev"].to_number<int64_t>(), 1);
  // The summary ends at 3, the last save that changed something, although the draft is at 4 by
  // now.
  EXPECT_EQ(det[1]["toRev"].to_number<int64_t>(), 3);
  // Start and last save come from the manual clock, one minute apart, as advanced between the
  // first two saves.
  EXPECT_EQ(det[1]["started"].as_string(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(det[1]["lastSave"].as_string(), "2026-01-01T00:01:00Z");
  // The components added by both saves are merged into one list, by name.
  EXPECT_EQ(det[1]["added"], (boost::json::array{"c00", "c01"}));
  EXPECT_EQ(ServiceTestPeer::runs(*svc), 0u);
}

// A session continues when the next save comes after 900 seconds or less; one millisecond more
// ends it and starts another.
TEST_F(PageStore, SessionIdleBoundary) {
  Page p = create("Idle");
  int64_t id = p.Summary.ID;
  ASSERT_TRUE(save(A, id, 1, withComponents(p, 1)));
  clock.Advance(std::chrono::seconds(900));
  ASSERT_TRUE(save(A, id, 2, withComponents(p, 2)));
  EXPECT_EQ(ServiceTestPeer::saves(*svc, id), 2);  // exactly 900 s: the same session
  clock.Advance(std::chrono::seconds(900) + std::chrono::milliseconds(1));
  ASSERT_TRUE(save(A, id, 3, withComponents(p, 3)));
  EXPECT_EQ(ServiceTestPeer::saves(*svc, id), 1);  // a new one
  auto det = details("save", p.Summary.PublicID);
  // Start of the first session, its idle summary, start of the second. The summary exists because
  // the first session had two saves.
  ASSERT_EQ(det.size(), 3u);
  EXPECT_EQ(det[1]["ended"].as_string(), "idle");
  EXPECT_EQ(det[2]["session"].as_string(), "started");

  // A single-save session ends without a summary; the idle sweep of any Lock ends it.
  clock.Advance(std::chrono::seconds(901));
  Page other = create("Elsewhere");
  // B locks a different page, and that still closes the idle session of this one.
  ASSERT_TRUE(svc->Lock(ctx, B, other.Summary.ID, false));
  EXPECT_EQ(ServiceTestPeer::runs(*svc), 0u);
  // Still three entries: with a single save, the start entry has told everything and no summary
  // follows.
  EXPECT_EQ(details("save", p.Summary.PublicID).size(), 3u);
}

// The list of added names stops at 50 and an ellipsis stands for the rest, so 51 components give
// 51 entries, the last of them the ellipsis and not "c50".
TEST_F(PageStore, FiftyOneAddedComponents) {
  Page p = create("Many");
  ASSERT_TRUE(save(A, p.Summary.ID, 1, withComponents(p, 51)));
  auto det = details("save", p.Summary.PublicID);
  ASSERT_EQ(det.size(), 1u);
  auto added = det[0]["added"].as_array();
  ASSERT_EQ(added.size(), 51u);
  EXPECT_EQ(added[0].as_string(), "c00");
  EXPECT_EQ(added[49].as_string(), "c49");
  EXPECT_EQ(added[50].as_string(), "…");
}

TEST_F(PageStore, AnotherAdminSavedAndFailedSaveKeepsSession) {
  Page p = create("Shared");
  int64_t id = p.Summary.ID;
  for (int i = 1; i <= 3; ++i) {
    // Each save raises the revision by one, so i serves as both the base revision and the
    // component count; after the loop the draft is at revision 4.
    ASSERT_TRUE(save(A, id, i, withComponents(p, i)));
    clock.Advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(ServiceTestPeer::saves(*svc, id), 3);
  // Lets B save without a takeover, so that the lock is not what refuses the save below.
  exec("UPDATE pages SET edit_lock_expires = now() - interval '1 second' WHERE id = $1", {id});

  // B's start entry is refused: the save fails and A's session is back.
  exec(R"(CREATE FUNCTION refuse_bob() RETURNS trigger LANGUAGE plpgsql AS $$
          BEGIN
            IF NEW.username = 'bob' THEN RAISE EXCEPTION 'refused for the test'; END IF;
            RETURN NEW;
          END $$)");
  exec(
      "CREATE TRIGGER refuse_bob BEFORE INSERT ON audit_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_bob()");
  // Base 4 is current and the lock has lapsed, so the trigger is the only thing left that can fail
  // this save.
  auto failed = save(B, id, 4, withComponents(p, 5));
  ASSERT_FALSE(failed);
  // The session of three saves must be open again as if B had not tried.
  EXPECT_EQ(ServiceTestPeer::saves(*svc, id), 3);
  // The draft write was undone along with the refused audit entry.
  EXPECT_EQ(scalar<int64_t>("SELECT draft_rev FROM pages WHERE id = $1", {id}), 4);
  EXPECT_EQ(details("save", p.Summary.PublicID).size(), 1u);  // A's start entry only

  // Unlock writes A's whole session.
  exec(
      "UPDATE pages SET edit_lock_user = $2, edit_lock_expires = now() + interval '1 minute' "
      "WHERE id = $1",
      {id, A.ID});
  ASSERT_FALSE(svc->Unlock(ctx, A, id));
  auto det = details("save", p.Summary.PublicID);
  ASSERT_EQ(det.size(), 2u);
  EXPECT_EQ(det[1]["saves"].to_number<int64_t>(), 3);
  EXPECT_EQ(det[1]["ended"].as_string(), "closed");

  // Without the trigger, B's save ends A's next session with "another admin saved".
  exec("DROP TRIGGER refuse_bob ON audit_log");
  // B's failed save used up no revision, so A goes on from base 4.
  ASSERT_TRUE(save(A, id, 4, withComponents(p, 6)));
  ASSERT_TRUE(save(A, id, 5, withComponents(p, 7)));
  exec("UPDATE pages SET edit_lock_expires = now() - interval '1 second' WHERE id = $1", {id});
  ASSERT_TRUE(save(B, id, 6, withComponents(p, 8)));
  det = details("save", p.Summary.PublicID);
  // Start and "closed" summary of A's first session, start and summary of A's second, then the
  // start of B's.
  ASSERT_EQ(det.size(), 5u);
  EXPECT_EQ(det[3]["ended"].as_string(), "another admin saved");
  EXPECT_EQ(det[3]["saves"].to_number<int64_t>(), 2);
  EXPECT_EQ(det[4]["session"].as_string(), "started");
}

// Ending all sessions at shutdown follows the same rule as the other endings: page One with a
// single save keeps just its start entry, and page Two gets a summary with its own reason.
TEST_F(PageStore, EndAllRunsWritesSessionsOfTwoOrMoreSaves) {
  Page one = create("One");
  Page two = create("Two");
  ASSERT_TRUE(save(A, one.Summary.ID, 1, withComponents(one, 1)));
  ASSERT_TRUE(save(A, two.Summary.ID, 1, withComponents(two, 1)));
  ASSERT_TRUE(save(A, two.Summary.ID, 2, withComponents(two, 2)));
  svc->EndAllRuns(ctx);
  EXPECT_EQ(ServiceTestPeer::runs(*svc), 0u);
  EXPECT_EQ(details("save", one.Summary.PublicID).size(), 1u);
  auto det = details("save", two.Summary.PublicID);
  ASSERT_EQ(det.size(), 2u);
  EXPECT_EQ(det[1]["ended"].as_string(), "server stopped");
}

// Sets up references of each kind plus a near miss, checks the list, then the refused and the
// confirmed delete.
TEST_F(PageStore, ReferencesAndDelete) {
  Page target = create("Target");
  Page viaDraft = create("Via draft");
  Page viaPublished = create("Via published");
  Page lookalike = create("Look-alike");
  const std::string& pid = target.Summary.PublicID;
  std::string fake = pid;
  // Index 2 is the underscore after the two-letter prefix. In a LIKE pattern an underscore matches
  // any one character, so an unescaped search would report this page too.
  fake[2] = 'x';  // the "_" replaced: LIKE would match it

  exec(
      "UPDATE pages SET draft = jsonb_set(draft, '{popups}', jsonb_build_array($2::text)) "
      "WHERE id = $1",
      {viaDraft.Summary.ID, pid});
  // The id appears only in the published document, not in the draft, and with "@3" behind it, so
  // the search must cover published versions and ids inside longer text.
  exec(
      "INSERT INTO page_versions (page_id, version, document) "
      "SELECT id, 1, jsonb_set(draft, '{note}', to_jsonb($2::text)) FROM pages WHERE id = $1",
      {viaPublished.Summary.ID, pid + "@3"});
  exec("UPDATE pages SET published_version = 1 WHERE id = $1", {viaPublished.Summary.ID});
  exec(
      "UPDATE pages SET draft = jsonb_set(draft, '{popups}', jsonb_build_array($2::text)) "
      "WHERE id = $1",
      {lookalike.Summary.ID, fake});
  // The second item has no label and must be listed under the name of the page it leads to.
  exec(
      "INSERT INTO navigation_items (kind, label, page_id) VALUES ('page', 'Menu', $1), "
      "('page', '', $1)",
      {target.Summary.ID});
  exec("UPDATE users SET home_page_id = $1 WHERE id = $2", {target.Summary.ID, B.ID});
  // The target's own documents contain its id as well, yet the page must not be listed as a
  // reference to itself.
  exec(
      "INSERT INTO page_versions (page_id, version, document) SELECT id, 1, draft FROM pages "
      "WHERE id = $1",
      {target.Summary.ID});
  // Grants and kiosk entries are not references, as the expected list shows; they simply have to
  // disappear with the page.
  exec("INSERT INTO page_grants (page_id, user_id, level) VALUES ($1, NULL, 'view')",
       {target.Summary.ID});
  exec("INSERT INTO kiosk_rotation (user_id, page_id) VALUES ($1, $2)", {B.ID, target.Summary.ID});

  auto refs = svc->References(ctx, target.Summary.ID);
  ASSERT_TRUE(refs) << refs.err().Text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *refs) got.emplace_back(r.Kind, r.Name);
  std::vector<std::pair<std::string, std::string>> want = {{"navigation", "Menu"},
                                                           {"navigation", "Target"},
                                                           {"home_page", "bob"},
                                                           {"page", "Via draft"},
                                                           {"page", "Via published"}};
  EXPECT_EQ(got, want);

  countingListener heard;
  svc->SetListener(&heard);
  // The last argument confirms the delete. Without it, existing references stop it and come back
  // in the details, so that they can be shown to the user.
  auto refused = svc->Delete(ctx, A, target.Summary.ID, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(asError(refused)->Code, "REFERENCES_EXIST");
  EXPECT_EQ(asError(refused)->Message, "Other items refer to this page.");
  EXPECT_EQ(asError(refused)->Details.substr(0, 34), R"([{"kind":"navigation","name":"Menu)");

  // The listener hears nothing of a refused delete and exactly one change of the page list for the
  // one that works.
  EXPECT_EQ(heard.changed, 0);
  ASSERT_FALSE(svc->Delete(ctx, A, target.Summary.ID, true));
  EXPECT_EQ(heard.changed, 1);
  EXPECT_EQ(heard.published, 0);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM pages WHERE id = $1", {target.Summary.ID}), 0);
  for (std::string_view table : {"page_versions", "page_grants", "kiosk_rotation"})
    EXPECT_EQ(scalar<int64_t>(fmt::format("SELECT count(*) FROM {} WHERE page_id = $1", table),
                              {target.Summary.ID}),
              0)
        << table;
  // Both menu items are removed, whereas the user stays and merely loses the home page.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM navigation_items"), 0);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users WHERE home_page_id IS NOT NULL"), 0);
  auto det = details("delete", pid);
  ASSERT_EQ(det.size(), 1u);
  // The audit entry keeps the list of what referred to the page, which can no longer be looked up
  // once the rows are gone.
  EXPECT_EQ(det[0]["references"].as_array().size(), 5u);
  EXPECT_EQ(codeOf(svc->Delete(ctx, A, target.Summary.ID, false)), "NOT_FOUND");

  // Nothing refers to the look-alike's target any more: an empty list, deleted at once.
  auto none = svc->References(ctx, viaDraft.Summary.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(svc->Delete(ctx, A, viaDraft.Summary.ID, false));
}

// Checks the order of List and the symbol lists that readPages derives from the published
// document.
TEST_F(PageStore, ListOrderAndPublishedSymbols) {
  create("beta");
  create("Alpha");
  create("Top", "header");
  Page pub = create("Published");
  exec(
      "INSERT INTO symbols (public_id, name, draft, current_version) VALUES "
      "('sym_Aaaaaaaaaa', 's1', '{}', 3), ('sym_Bbbbbbbbbb', 's2', '{}', 1)");
  auto doc = core::ParseJSON(pub.Draft)->as_object();
  // The component id joins the last letter of the symbol id and the version, as in "ia2" and
  // "ia3", so no two instances share an id.
  auto inst = [](std::string_view sid, int v) {
    return boost::json::object{{"id", fmt::format("i{}{}", sid.back(), v)},
                               {"type", "symbol"},
                               {"x", 0},
                               {"y", 0},
                               {"w", 1},
                               {"h", 1},
                               {"symbolId", sid},
                               {"symbolVersion", v}};
  };
  boost::json::object group{{"id", "g"}, {"type", "basic.group"}, {"x", 0}, {"y", 0}, {"w", 1},
                            {"h", 1}};
  // The outdated instance sits inside a group and is found only if the walk goes down into
  // children.
  group["children"] = boost::json::array{inst("sym_Aaaaaaaaaa", 2)};
  // The last symbol has no row in the symbols table: it counts as version 0, so its pin of 0 is
  // listed but not outdated.
  doc["components"] = boost::json::array{group, inst("sym_Bbbbbbbbbb", 1),
                                         inst("sym_Aaaaaaaaaa", 3), inst("sym_Cccccccccc", 0)};
  exec("INSERT INTO page_versions (page_id, version, document) VALUES ($1, 1, $2::jsonb)",
       {pub.Summary.ID, core::ToJSON(doc)});
  // Draft and published version get the same content, which is why Unpublished is false further
  // down.
  exec("UPDATE pages SET published_version = 1, draft = $2::jsonb WHERE id = $1",
       {pub.Summary.ID, core::ToJSON(doc)});

  auto list = svc->List(ctx);
  ASSERT_TRUE(list) << list.err().Text();
  std::vector<std::string> order;
  for (const auto& p : *list) order.push_back(p.Summary.Name);
  // The header comes before the pages because kind sorts first. Within the pages, case is ignored,
  // so "beta" stands between "Alpha" and "Published".
  EXPECT_EQ(order, (std::vector<std::string>{"Top", "Alpha", "beta", "Published"}));
  const Page& p = list->back();
  EXPECT_TRUE(p.Draft.empty());
  std::string out;
  core::JsonWriter w(out);
  // The front of the list is the header page, which has no published version, lock or grant to all
  // users, so both the null and the left-out fields show up in its JSON.
  WriteJSON(w, list->front());
  auto js = core::ParseJSON(out)->as_object();
  EXPECT_TRUE(js["draft"].is_null());
  EXPECT_TRUE(js["publishedVersion"].is_null());
  EXPECT_TRUE(js["parameters"].is_array());
  EXPECT_FALSE(js.contains("lockedBy"));
  EXPECT_FALSE(js.contains("allUsers"));
  EXPECT_EQ(js["unpublishedChanges"], true);
  EXPECT_FALSE(p.Summary.Unpublished);
  EXPECT_EQ(p.Summary.PublishedVersion, 1);
  EXPECT_TRUE(p.Summary.PublishedAt);
  EXPECT_EQ(p.Summary.LastVersion, 1);
  EXPECT_EQ(p.Summary.Symbols,
            (std::vector<std::string>{"sym_Aaaaaaaaaa", "sym_Bbbbbbbbbb", "sym_Cccccccccc"}));
  // The first instance of A pins 2 < 3; the later one at 3 is not looked at.
  EXPECT_EQ(p.Summary.OutdatedSymbols, (std::vector<std::string>{"sym_Aaaaaaaaaa"}));
}

// Validate reads a stored page by id, ValidateDocument takes the text directly. The findings are
// the result, and an error is left for cases such as an unknown page.
TEST_F(PageStore, ValidateRunsSchemaThenAnalysis) {
  Page p = create("Checked");
  Page pop = create("A popup", "popup");
  auto clean = svc->Validate(ctx, p.Summary.ID);
  ASSERT_TRUE(clean) << clean.err().Text();
  EXPECT_TRUE(clean->empty());
  EXPECT_EQ(codeOf(svc->Validate(ctx, 55555).err()), "NOT_FOUND");

  // The analysis sees the stored pages: a known popup passes, an unknown one does not.
  auto doc = core::ParseJSON(p.Draft)->as_object();
  doc["popups"] = boost::json::array{pop.Summary.PublicID, "pp_Nowhere234"};
  auto found = svc->ValidateDocument(ctx, core::ToJSON(doc));
  ASSERT_TRUE(found) << found.err().Text();
  // Of the two popups, just the unknown one is reported.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Path, "popups");
  EXPECT_NE((*found)[0].Message.find("pp_Nowhere234"), std::string::npos);

  // A schema finding comes back as a finding, not as an error.
  doc["canvas"].as_object()["width"] = "wide";
  auto schema = svc->ValidateDocument(ctx, core::ToJSON(doc));
  ASSERT_TRUE(schema) << schema.err().Text();
  ASSERT_FALSE(schema->empty());
  EXPECT_EQ((*schema)[0].Code, "SCHEMA");
}

// A summary that cannot be written must not be lost: the session stays open and a later ending
// writes it.
TEST_F(PageStore, FailedSummaryWriteKeepsSessionForTheNextEnding) {
  Page p = create("Retry");
  int64_t id = p.Summary.ID;
  ASSERT_TRUE(save(A, id, 1, withComponents(p, 1)));
  ASSERT_TRUE(save(A, id, 2, withComponents(p, 2)));
  exec(R"(CREATE FUNCTION refuse_all() RETURNS trigger LANGUAGE plpgsql AS $$
          BEGIN RAISE EXCEPTION 'refused for the test'; END $$)");
  // Put in place after the saves, so the start entry is already stored and only the summary meets
  // the trigger.
  exec(
      "CREATE TRIGGER refuse_all BEFORE INSERT ON audit_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_all()");
  // Unlock still succeeds; the session stays for the next ending.
  ASSERT_FALSE(svc->Unlock(ctx, A, id));
  EXPECT_EQ(ServiceTestPeer::saves(*svc, id), 2);
  exec("DROP TRIGGER refuse_all ON audit_log");

  clock.Advance(std::chrono::seconds(901));
  // Unlock did release A's lock, so B gets it without a takeover. The same call finds the session
  // idle for 901 seconds and writes the summary that failed before.
  ASSERT_TRUE(svc->Lock(ctx, B, id, false));
  EXPECT_EQ(ServiceTestPeer::runs(*svc), 0u);
  auto det = details("save", p.Summary.PublicID);
  ASSERT_EQ(det.size(), 2u);
  // The reason is that of the ending that worked, not "closed" from the failed attempt, and the
  // count of two saves is intact.
  EXPECT_EQ(det[1]["ended"].as_string(), "idle");
  EXPECT_EQ(det[1]["saves"].to_number<int64_t>(), 2);
}

}  // namespace
}  // namespace kel::pages
