// Tag usages and find-and-replace against PostgreSQL: dry runs, edit locks, republishing
// and the drafts that must survive it.
#include <gmock/gmock.h>

#include "internal/pages/publish_testing.hpp"
#include "internal/pages/usages.hpp"

namespace kel::pages {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills a one-button component. The doubled braces are fmt escapes for single ones, and id and tag
// go in unescaped, so they must not hold quotes or backslashes. The tag stands in one place, the
// writeTag command, which is why each renamed button counts as 1 change below.
std::string button(std::string_view id, std::string_view tag) {
  return fmt::format(
      R"({{"id":"{}","type":"control.button","x":10,"y":10,"w":120,"h":60,)"
      R"("bindings":{{"value":{{"kind":"static"}}}},"actions":[{{"id":"a1","trigger":"click",)"
      R"("timing":"onUp","command":{{"type":"writeTag","tag":"{}","op":"set","value":1}}}}]}})",
      id, tag);
}

// The new name has to be a tag that publishing accepts, since the tests using this rename expect
// the republish to go through.
const Rename kPressSpeed{"press1.speed", "press1.setpoint", false};

class Replace : public testing::PubTest {
 protected:
  // Leaves the draft and version 1 naming the same tag, so a republish in a test becomes version
  // 2. The listener is emptied at the end, so that a later take() returns only what the
  // replacement sent.
  Page published(std::string name, std::string_view tag) {
    Page p = create(std::move(name));
    saveComponents(p, "[" + button("b1", tag) + "]");
    PublishResult r;
    kel::Err e = svc->Publish(ctx, A, p.Summary.ID, "", r);
    EXPECT_FALSE(e) << e.Text();
    listener.take();
    return p;
  }
  // Counts the entries of all runs, so tests compare the number before and after a call.
  int64_t audits() {
    return scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'replace_tags'");
  }
  // Expects the call as a whole to succeed. A locked page or a blocked republish is no error here;
  // it shows up in that page's own result.
  std::vector<ReplaceResult> replace(ReplaceRequest req) {
    std::vector<ReplaceResult> out;
    kel::Err e = svc->ReplaceTags(ctx, A, std::move(req), out);
    EXPECT_FALSE(e) << e.Text();
    return out;
  }
  // One line per result, such as "page Alpha 1 v2 published", or "page Alpha 1 v0 -" when no
  // version was made. Issues are left out, so a test about them has to look at the result itself.
  static std::vector<std::string> summary(const std::vector<ReplaceResult>& rs) {
    std::vector<std::string> out;
    for (const ReplaceResult& r : rs)
      out.push_back(fmt::format("{} {} {} v{} {}{}", r.Kind, r.Name, r.Changes, r.Version,
                                r.Published ? "published" : "-",
                                r.Skipped.empty() ? "" : " skipped: " + r.Skipped));
    return out;
  }
};

TEST_F(Replace, DryRunReportsTheRealRunAndStoresNothing) {
  Page a = published("Alpha", "press1.speed");
  Page b = published("Beta", "press1.speed");
  Page c = create("Gamma");
  saveComponents(c, "[" + button("b1", "press1.setpoint") + "]");
  // A second user in another tab holds the edit lock on Beta, which the real run must respect.
  Actor other{makeUser("bob"), "bob", "tabB"};
  ASSERT_TRUE(svc->Lock(ctx, other, b.Summary.ID, false));
  const std::string draftA = draftOf(a.Summary.ID);
  const int64_t before = audits();

  // The spaces around the old name are deliberate: the rename must still match, and the audit
  // check at the end expects the trimmed name.
  ReplaceRequest req{.Renames = {{" press1.speed ", "press1.setpoint", false}},
                     .PageIDs = {},
                     .Symbols = true,
                     .Publish = true,
                     .DryRun = true};
  // Gamma already uses the new name and gets no row. Publish is set, but a dry run makes no
  // version, so both rows stay at v0.
  EXPECT_THAT(summary(replace(req)), ElementsAre("page Alpha 1 v0 -", "page Beta 1 v0 -"));
  EXPECT_EQ(draftOf(a.Summary.ID), draftA);
  EXPECT_EQ(audits(), before);
  EXPECT_THAT(listener.take(), IsEmpty());

  req.DryRun = false;
  // The locked page keeps its change count and gets a reason, while Alpha is still replaced and
  // published: one skipped page does not stop the run.
  EXPECT_THAT(summary(replace(req)),
              ElementsAre("page Alpha 1 v2 published",
                          "page Beta 1 v0 - skipped: bob is editing this page; change it there or "
                          "try again later."));
  // ElementsAre fixes the number and the order of the messages, so an extra one for the skipped
  // Beta would fail here.
  EXPECT_THAT(listener.take(),
              ElementsAre("changed", "published " + a.Summary.PublicID + " 2", "changed"));
  // One entry covers the whole run, however many pages it touched.
  EXPECT_EQ(audits(), before + 1);
  // No unpublished edits: the new version and the draft are the same document.
  const std::string v2 = scalar<std::string>(
      "SELECT document::text FROM page_versions WHERE page_id = $1 AND version = 2",
      {a.Summary.ID});
  EXPECT_NE(v2.find("press1.setpoint"), std::string::npos);
  EXPECT_TRUE(jsonEqual(draftOf(a.Summary.ID), v2));
  EXPECT_EQ(scalar<std::string>("SELECT note FROM page_versions WHERE page_id = $1 AND version = 2",
                                {a.Summary.ID}),
            "Tag rename");
  EXPECT_EQ(draftOf(b.Summary.ID).find("press1.setpoint"), std::string::npos);
  // The trimmed rename is what the audit shows.
  EXPECT_EQ(scalar<std::string>("SELECT details->'renames'->0->>'from' FROM audit_log"
                                " WHERE action = 'replace_tags'"),
            "press1.speed");
}

TEST_F(Replace, ARepublishKeepsTheDraftsUnpublishedEdits) {
  Page p = published("Line", "press1.speed");
  // The draft moved on and no longer names the tag.
  saveComponents(p, "[" + button("b9", "press1.setpoint") + "]");
  const std::string edited = draftOf(p.Summary.ID);

  // Without publish: only the audit entry, and the changes reported.
  const int64_t before = audits();
  // The one change counted here comes from published version 1, because the draft no longer names
  // press1.speed.
  EXPECT_THAT(summary(replace({.Renames = {kPressSpeed}})), ElementsAre("page Line 1 v0 -"));
  EXPECT_EQ(audits(), before + 1);
  EXPECT_EQ(draftOf(p.Summary.ID), edited);

  EXPECT_THAT(summary(replace({.Renames = {kPressSpeed}, .Publish = true})),
              ElementsAre("page Line 1 v2 published"));
  EXPECT_TRUE(jsonEqual(draftOf(p.Summary.ID), edited));
  const std::string v2 = scalar<std::string>(
      "SELECT document::text FROM page_versions WHERE page_id = $1 AND version = 2",
      {p.Summary.ID});
  // The draft holds only b9, so finding b1 proves that version 2 was made from version 1 with the
  // tag renamed, and not from the draft.
  EXPECT_NE(v2.find("\"b1\""), std::string::npos);
  EXPECT_NE(v2.find("press1.setpoint"), std::string::npos);
}

TEST_F(Replace, BlockedRepublishStillRewritesTheDraft) {
  Page p = published("Line", "press1.speed");
  // Publishing does not accept press1.gone. The replacement itself still succeeds and reports the
  // problem as issues in the page's result.
  std::vector<ReplaceResult> rs =
      replace({.Renames = {{"press1.speed", "press1.gone", false}}, .Publish = true});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_FALSE(rs[0].Published);
  EXPECT_FALSE(rs[0].Issues.empty());
  EXPECT_NE(draftOf(p.Summary.ID).find("press1.gone"), std::string::npos);
  // The count stays at 1: the blocked republish stored no version.
  EXPECT_EQ(
      scalar<int64_t>("SELECT count(*) FROM page_versions WHERE page_id = $1", {p.Summary.ID}), 1);
}

TEST_F(Replace, SymbolsAreRewrittenAndPublishedAsNewVersions) {
  const std::string body =
      R"({"schemaVersion":1,"name":"Motor","width":64,"height":48,"parameters":[],)"
      R"("components":[)" +
      button("b1", "press1.speed") + "]}";
  Result<Symbol> s = svc->CreateSymbol(ctx, A, body);
  ASSERT_TRUE(s) << s.err().Text();
  PublishResult pr;
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, s->ID, pr));
  // Read before the replacement and used twice below: the new revision must be exactly one higher,
  // so publishing adds no step of its own, and a save that still names this one must be refused.
  const int64_t rev = s->DraftRev;

  // The search text is trimmed, ignores case and may be just the beginning of a tag: " PRESS1 "
  // finds press1.speed.
  auto usages = svc->TagUsages(ctx, " PRESS1 ");
  ASSERT_TRUE(usages);
  ASSERT_EQ(usages->size(), 1u);
  EXPECT_EQ((*usages)[0].Kind, "symbol");
  EXPECT_TRUE((*usages)[0].InDraft && (*usages)[0].InPublished);
  EXPECT_EQ((*usages)[0].Refs.size(), 1u);  // the same place in both documents, once

  EXPECT_THAT(summary(replace({.Renames = {kPressSpeed}, .Symbols = true, .Publish = true})),
              ElementsAre(fmt::format("symbol Motor 1 v{} published", pr.Version + 1)));
  Result<Symbol> after = svc->GetSymbol(ctx, s->ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->DraftRev, rev + 1);
  EXPECT_NE(after->Published.find("press1.setpoint"), std::string::npos);
  // A save based on the revision read before the replacement is refused, not lost.
  EXPECT_EQ(testing::codeOf(svc->SaveSymbolDraft(ctx, A, s->ID, rev, after->Draft).err()),
            "VERSION_CONFLICT");
}

TEST_F(Replace, UsagesListReferencesAndTemplates) {
  Page p = published("Direct", "press1.speed");
  Page t = create("Through");
  // The tag name depends on the $machine parameter, so this button can only be listed as a
  // template and not as a direct reference.
  saveComponents(t, "[" + button("b1", "$machine.speed") + "]");
  // Nothing is left of the text after trimming, and an empty search is refused instead of matching
  // everything.
  EXPECT_EQ(testing::codeOf(svc->TagUsages(ctx, "  ").err()), "VALIDATION_FAILED");
  auto u = svc->TagUsages(ctx, "press1.speed");
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 2u);
  EXPECT_EQ((*u)[0].Name, "Direct");
  EXPECT_TRUE((*u)[0].InDraft && (*u)[0].InPublished);
  EXPECT_EQ((*u)[0].Refs.size(), 1u);
  EXPECT_EQ((*u)[1].Name, "Through");
  EXPECT_TRUE((*u)[1].Refs.empty());
  ASSERT_EQ((*u)[1].Templates.size(), 1u);
  // The place is "write" because the button names its tag in a writeTag command.
  EXPECT_EQ((*u)[1].Templates[0].Where, "write");
}

}  // namespace
}  // namespace kel::pages
