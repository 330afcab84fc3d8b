// Publishing, versions, the allowed-write index and the symbol library against
// PostgreSQL.
#include <gmock/gmock.h>

#include "internal/pages/publish.hpp"
#include "internal/pages/publish_testing.hpp"
#include "internal/pages/symbols.hpp"

namespace kel::pages {
namespace {

using testing::asError;
using testing::codeOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A button that writes 1 to the given tag on click. Doubled braces are fmt's escape for single
// ones. With a known tag it yields one row in the allowed-write index; with an unknown one such as
// "press1.nope" publication is refused.
std::string button(std::string_view id, std::string_view tag) {
  return fmt::format(
      R"({{"id":"{}","type":"control.button","x":10,"y":10,"w":120,"h":60,)"
      R"("bindings":{{"value":{{"kind":"static"}}}},"actions":[{{"id":"a1","trigger":"click",)"
      R"("timing":"onUp","command":{{"type":"writeTag","tag":"{}","op":"set","value":1}}}}]}})",
      id, tag);
}

// A symbol instance with a version already in the text, so tests can tell whether publishing moved
// or kept it. rotation and locked are there to show that pinning does not drop other members.
std::string instance(std::string_view id, std::string_view sym, int64_t version) {
  return fmt::format(
      R"({{"id":"{}","type":"symbol","x":0,"y":0,"w":64,"h":48,"rotation":15,"locked":true,)"
      R"("symbolId":"{}","symbolVersion":{}}})",
      id, sym, version);
}

// The smallest useful symbol: one ellipse filling the 64 by 48 box that instance() also uses.
constexpr std::string_view kSymbolBody =
    R"({"schemaVersion":1,"name":"Motor","width":64,"height":48,"parameters":[],)"
    R"("components":[{"id":"body","type":"basic.ellipse","x":0,"y":0,"w":64,"h":48}]})";

// Adds shorthands over the shared fixture for counting index rows, reading pins and creating
// symbols.
class Publishing : public testing::PubTest {
 protected:
  // Takes the internal page id, not the public one.
  int64_t writes(int64_t page) {
    return scalar<int64_t>("SELECT count(*) FROM page_allowed_writes WHERE page_id = $1", {page});
  }
  // The symbolVersion of every instance in the document, in walk order.
  static std::vector<int64_t> pins(const std::string& doc) {
    std::vector<int64_t> out;
    Result<Document> d = Parse(doc);
    EXPECT_TRUE(d);
    if (d)
      walkComponents(d->Components, [&](const Component& c) {
        if (c.Type == "symbol") out.push_back(c.SymbolVersion);
      });
    // After a parse failure the list is empty, so a comparison with expected pins fails as well
    // instead of crashing.
    return out;
  }
  // A new symbol already has version 1, so the first PublishSymbol gives 2. Symbol names are
  // unique, hence the default body can be used only once per test.
  Symbol makeSymbol(std::string_view body = kSymbolBody) {
    Result<Symbol> s = svc->CreateSymbol(ctx, A, body);
    EXPECT_TRUE(s) << s.err().Text();
    return s ? *s : Symbol{};
  }
};

// The version number goes 1, 2, then 3 after an unpublish, while the index rows go from one to
// none.
TEST_F(Publishing, VersionsGrowAcrossUnpublishAndTheIndexFollows) {
  Page p = create("Line");
  saveComponents(p, "[" + button("b1", "press1.speed") + "]");
  PublishResult r;
  // An Err converts to true when it holds an error, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "first", r));
  EXPECT_EQ(r.Version, 1);
  // take() also empties the record, so the next call shows just what happened since.
  EXPECT_THAT(listener.take(), ElementsAre("changed", "published " + p.Summary.PublicID + " 1"));
  EXPECT_EQ(writes(p.Summary.ID), 1);
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  EXPECT_EQ(r.Version, 2);

  bool changed = false;
  ASSERT_FALSE(svc->Unpublish(ctx, A, p.Summary.ID, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(writes(p.Summary.ID), 0);
  // The unpublish is reported as version 0, after the events of the second publication.
  EXPECT_THAT(listener.take(), ElementsAre("changed", "published " + p.Summary.PublicID + " 2",
                                           "changed", "published " + p.Summary.PublicID + " 0"));
  auto vs = svc->Versions(ctx, p.Summary.ID);
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), 2u);
  // Versions are listed newest first.
  EXPECT_EQ((*vs)[0].Number, 2);
  // With published_version NULL no stored version is current, though both are still there.
  EXPECT_FALSE((*vs)[0].Current || (*vs)[1].Current);
  EXPECT_EQ((*vs)[1].Note, "first");
  EXPECT_EQ((*vs)[1].PublishedBy, "ann");

  // Unpublishing again is silent: no audit entry, no listener call.
  int64_t before = scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'unpublish'");
  ASSERT_FALSE(svc->Unpublish(ctx, A, p.Summary.ID, &changed));
  // changed was true from the call before, so this also proves that it is written when nothing
  // happens.
  EXPECT_FALSE(changed);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'unpublish'"), before);
  EXPECT_TRUE(listener.take().empty());

  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  EXPECT_EQ(r.Version, 3);
  vs = svc->Versions(ctx, p.Summary.ID);
  ASSERT_TRUE(vs);
  EXPECT_TRUE((*vs)[0].Current);
  EXPECT_EQ(codeOf(svc->Publish(ctx, A, 999999, "", r)), "NOT_FOUND");
}

// Covers the two ways to be refused: the analysis rejects an unknown tag, then the schema check
// rejects an incomplete component.
TEST_F(Publishing, RefusalsChangeNothing) {
  Page p = create("Refused");
  saveComponents(p, "[" + button("b1", "press1.nope") + "]");
  // Remembered to show that the refusal leaves draft_rev alone, which a successful publication
  // raises by one.
  int64_t rev = scalar<int64_t>("SELECT draft_rev FROM pages WHERE id = $1", {p.Summary.ID});
  PublishResult r;
  kel::Err e = svc->Publish(ctx, A, p.Summary.ID, "", r);
  ASSERT_TRUE(e);
  const core::Error* ce = asError(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, "PUBLISH_BLOCKED");
  // The message without a finding comes from the analysis branch, so the document passed the
  // schema check.
  EXPECT_EQ(ce->Message, "Fix the errors before publishing.");
  EXPECT_EQ(core::HTTPStatus(ce->Code), 409);
  ASSERT_FALSE(r.Issues.empty());
  EXPECT_EQ(r.Issues.front().Severity, "error");
  // The issues survive the failure for display, but the version stays 0.
  EXPECT_EQ(r.Version, 0);
  EXPECT_EQ(
      scalar<int64_t>("SELECT count(*) FROM page_versions WHERE page_id = $1", {p.Summary.ID}), 0);
  EXPECT_EQ(scalar<int64_t>("SELECT draft_rev FROM pages WHERE id = $1", {p.Summary.ID}), rev);
  EXPECT_EQ(writes(p.Summary.ID), 0);
  EXPECT_TRUE(listener.take().empty());

  // A schema failure names the first plainer finding.
  auto v = core::ParseJSON(p.Draft);
  // The rectangle has no position or size, which the schema check refuses before any analysis.
  v->as_object()["components"] = *core::ParseJSON(R"([{"id":"c1","type":"basic.rect"}])");
  setDraft(p.Summary.ID, core::ToJSON(*v));
  e = svc->Publish(ctx, A, p.Summary.ID, "", r);
  ce = asError(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, "PUBLISH_BLOCKED");
  ASSERT_FALSE(r.Issues.empty());
  // Compared with the first issue rather than a fixed text, as the message is built from that
  // finding.
  EXPECT_EQ(ce->Message, "Fix the errors before publishing: " + r.Issues.front().Message);
}

TEST_F(Publishing, WarningsFirstThenReachWarnings) {
  Page p = create("Lonely");
  // A control far outside the canvas only warns.
  saveComponents(p, R"([{"id":"r1","type":"basic.rect","x":5000,"y":5000,"w":10,"h":10}])");
  PublishResult r;
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  // At least one warning for the position outside the canvas plus the two reach warnings.
  ASSERT_GE(r.Issues.size(), 3u);
  size_t n = r.Issues.size();
  // publishDoc appends the reach warnings after those of the analysis, so they are the last two.
  EXPECT_EQ(r.Issues[n - 2].Code, "NOT_IN_MENU");
  EXPECT_EQ(r.Issues[n - 1].Code, "NO_ACCESS");
  for (size_t i = 0; i < n - 2; ++i) EXPECT_EQ(r.Issues[i].Severity, "warning");

  // A popup gets no reach warnings; a granted page in the menu gets none.
  Page pop = create("Pop", "popup");
  // reachWarnings returns early for any kind other than "page".
  ASSERT_FALSE(svc->Publish(ctx, A, pop.Summary.ID, "", r));
  for (const Issue& i : r.Issues) EXPECT_NE(i.Code, "NOT_IN_MENU");
  // A single grant row is enough to remove NO_ACCESS, and a single menu entry to remove
  // NOT_IN_MENU.
  ASSERT_FALSE(svc->PutGrants(ctx, A, p.Summary.ID, {Grant{std::nullopt, "", "view"}}));
  ASSERT_FALSE(svc->PutNavigation(ctx, A, {[&] {
                                    NavItem n;
                                    n.Kind = "page";
                                    n.PageID = p.Summary.PublicID;
                                    return n;
                                  }()}));
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  // The page still lies partly outside its canvas, so the check is for the two codes and not for
  // an empty list.
  for (const Issue& i : r.Issues) EXPECT_TRUE(i.Code != "NOT_IN_MENU" && i.Code != "NO_ACCESS");
}

TEST_F(Publishing, PinsCurrentSymbolVersionsAndKeepsUnknownMembers) {
  Symbol s = makeSymbol();
  PublishResult r;
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, s.ID, r));
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, s.ID, r));
  // One version from creation plus two publications.
  EXPECT_EQ(r.Version, 3);
  Page p = create("Motors");
  // One instance sits inside a group and one at the top level, so pinning has to match both the
  // path "g1/s1" and the plain "s2". Both ask for version 1.
  saveComponents(p, R"([{"id":"g1","type":"basic.group","x":0,"y":0,"w":300,"h":300,"children":[)" +
                        instance("s1", s.PublicID, 1) + "]}," + instance("s2", s.PublicID, 1) +
                        "]");
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  std::string doc = *svc->VersionDocument(ctx, p.Summary.ID, r.Version);
  // Publishing moved both instances from 1 to the current version 3.
  EXPECT_THAT(pins(doc), ElementsAre(3, 3));
  // The space after the colon comes from PostgreSQL printing jsonb; the pinned text itself is
  // compact.
  EXPECT_THAT(doc, HasSubstr("\"rotation\": 15"));
  EXPECT_THAT(doc, HasSubstr("\"locked\": true"));
  // Publishing writes the pinned document back into the draft. Compared as JSON, so formatting
  // does not matter.
  EXPECT_TRUE(jsonEqual(draftOf(p.Summary.ID), doc));

  // A rollback keeps what the old version pinned.
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, s.ID, r));  // now 4
  // The symbol is at version 4 now, but the rollback has to publish the document of version 1 with
  // its pins of 3.
  ASSERT_FALSE(svc->Rollback(ctx, A, p.Summary.ID, 1, r));
  EXPECT_EQ(r.Version, 2);
  auto vs = svc->Versions(ctx, p.Summary.ID);
  EXPECT_EQ((*vs)[0].Note, "Rollback to version 1");
  EXPECT_THAT(pins(*svc->VersionDocument(ctx, p.Summary.ID, 2)), ElementsAre(3, 3));
  // The page exists and only the version does not, which is the same error as for an unknown page.
  EXPECT_EQ(codeOf(svc->Rollback(ctx, A, p.Summary.ID, 9, r)), "NOT_FOUND");
  EXPECT_EQ(codeOf(svc->VersionDocument(ctx, p.Summary.ID, 9).err()), "NOT_FOUND");
}

// Follows one page through an outdated symbol: it is listed as a usage, republished with the new
// symbol version, and keeps an unpublished draft change all the while.
TEST_F(Publishing, UsagesAndRepublishKeepDraftChanges) {
  Symbol s = makeSymbol();
  Page p = create("Pump");
  saveComponents(p, "[" + instance("s1", s.PublicID, 1) + "]");
  PublishResult r;
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  // An unpublished change in the draft, then a new symbol version.
  saveComponents(p, "[" + instance("s1", s.PublicID, 1) +
                        R"(,{"id":"extra","type":"basic.rect","x":0,"y":0,"w":5,"h":5}])");
  // The symbol goes to version 2 while the published page still pins 1.
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, s.ID, r));
  // A page that only mentions the id in a label is no usage.
  Page other = create("Mentions");
  saveComponents(other, R"([{"id":"t1","type":"basic.text","x":0,"y":0,"w":5,"h":5,"name":")" +
                            s.PublicID + R"("}])");

  auto us = svc->Usages(ctx, s.ID);
  ASSERT_TRUE(us) << us.err().Text();
  // Only "Pump" is listed: the id inside the name of a text component does not count.
  ASSERT_EQ(us->size(), 1u);
  EXPECT_EQ((*us)[0].PublishedWith, 1);
  EXPECT_TRUE((*us)[0].Outdated);
  // The draft holds the extra rectangle that the published version lacks.
  EXPECT_TRUE((*us)[0].HasDraftChange);
  // Drops the events so far, so the check below sees those of the republication alone.
  listener.take();

  // Unlike Publish, this starts from the published document and must not carry draft changes into
  // the new version or lose them from the draft.
  auto res = svc->RepublishUsages(ctx, A, s.ID);
  ASSERT_TRUE(res) << res.err().Text();
  ASSERT_EQ(res->size(), 1u);
  EXPECT_TRUE((*res)[0].OK);
  EXPECT_EQ((*res)[0].Version, 2);
  EXPECT_THAT(listener.take(), ElementsAre("changed", "published " + p.Summary.PublicID + " 2"));
  auto vs = svc->Versions(ctx, p.Summary.ID);
  EXPECT_EQ((*vs)[0].Note, "Symbol update");
  EXPECT_THAT(pins(*svc->VersionDocument(ctx, p.Summary.ID, 2)), ElementsAre(2));
  // The extra rectangle is still in the draft, which Publish would have replaced by the published
  // text.
  EXPECT_THAT(draftOf(p.Summary.ID), HasSubstr("extra"));
  us = svc->Usages(ctx, s.ID);
  EXPECT_FALSE((*us)[0].Outdated);
  EXPECT_EQ((*us)[0].PublishedWith, 2);

  // The lowest pin counts: an old instance earlier in the walk makes the page outdated.
  exec("UPDATE page_versions SET document = $2::jsonb WHERE page_id = $1 AND version = 2",
       {p.Summary.ID, [&] {
          // The stored version is changed directly in the table, because publishing would move
          // both instances to version 2 and a mix of 1 and 2 could not arise.
          auto v = core::ParseJSON(*svc->VersionDocument(ctx, p.Summary.ID, 2));
          v->as_object()["components"] = *core::ParseJSON(
              "[" + instance("s1", s.PublicID, 1) + "," + instance("s2", s.PublicID, 2) + "]");
          return core::ToJSON(*v);
        }()});
  us = svc->Usages(ctx, s.ID);
  EXPECT_TRUE((*us)[0].Outdated);
  // With pins of 1 and 2 the lower one is reported, and as it is below the current 2 the page is
  // outdated.
  EXPECT_EQ((*us)[0].PublishedWith, 1);
  EXPECT_EQ((*us)[0].Instances, 2);

  // Used by a page: it cannot be deleted.
  kel::Err del = svc->DeleteSymbol(ctx, A, s.ID);
  ASSERT_NE(asError(del), nullptr);
  EXPECT_EQ(asError(del)->Code, "REFERENCES_EXIST");
  // The details name the pages that stand in the way of deletion.
  EXPECT_EQ(asError(del)->Details, R"([{"kind":"page","name":"Pump"}])");
}

// An editing run is closed by a summary in the audit log. It must appear with a successful
// publication and not with a refused one.
TEST_F(Publishing, EndsTheOpenEditingSession) {
  Page p = create("Edited");
  // The lock opens the editing session to which the two saves below belong.
  ASSERT_TRUE(svc->Lock(ctx, A, p.Summary.ID, false));
  std::string doc = p.Draft;
  int64_t rev = p.Summary.DraftRev;
  for (int i = 0; i < 2; ++i) {
    auto v = core::ParseJSON(doc);
    v->as_object()["components"] = *core::ParseJSON(
        fmt::format(R"([{{"id":"r{}","type":"basic.rect","x":0,"y":0,"w":5,"h":5}}])", i));
    doc = core::ToJSON(*v);
    // Each save must give the revision that the previous one returned, so rev is carried along.
    auto next = svc->SaveDraft(ctx, A, p.Summary.ID, rev, doc);
    ASSERT_TRUE(next) << next.err().Text();
    rev = *next;
  }
  // Audit entries refer to the page by its public id, hence PublicID and not ID.
  auto ended = [&] {
    return scalar<int64_t>(
        "SELECT count(*) FROM audit_log WHERE entity_id = $1 AND details->>'ended' = 'published'",
        {p.Summary.PublicID});
  };
  // A refused publication leaves no summary behind.
  auto bad = core::ParseJSON(doc);
  bad->as_object()["components"] = *core::ParseJSON("[" + button("b1", "press1.nope") + "]");
  setDraft(p.Summary.ID, core::ToJSON(*bad));
  PublishResult r;
  ASSERT_TRUE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  // The summary was written inside the transaction and rolled back with it.
  EXPECT_EQ(ended(), 0);
  setDraft(p.Summary.ID, doc);
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  // The refused attempt did not use up the run, so this publication still records it, once.
  EXPECT_EQ(ended(), 1);
  // Only the successful publication raised the revision since the last save; the refused one left
  // no trace.
  EXPECT_EQ(scalar<int64_t>("SELECT draft_rev FROM pages WHERE id = $1", {p.Summary.ID}), rev + 1);
}

// Two buttons give two index rows, one for each tag.
TEST_F(Publishing, DeletingATagRemovesOnlyItsIndexRows) {
  Page p = create("Writes");
  saveComponents(p,
                 "[" + button("b1", "press1.speed") + "," + button("b2", "press1.setpoint") + "]");
  PublishResult r;
  ASSERT_FALSE(svc->Publish(ctx, A, p.Summary.ID, "", r));
  ASSERT_EQ(writes(p.Summary.ID), 2);
  // Deleted by plain SQL, so no service code takes part and the database itself has to remove the
  // dependent index row. Tag 1 is press1.speed.
  exec("DELETE FROM tags WHERE id = 1");
  EXPECT_EQ(writes(p.Summary.ID), 1);
  // The remaining row belongs to press1.setpoint, tag 2.
  EXPECT_EQ(
      scalar<int64_t>("SELECT tag_id FROM page_allowed_writes WHERE page_id = $1", {p.Summary.ID}),
      2);
}

// Resolves a document that is passed in and not saved, as a preview of what the draft would show.
TEST_F(Publishing, ResolveDraftShowsCurrentSymbols) {
  Symbol s = makeSymbol();
  PublishResult r;
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, s.ID, r));
  Page p = create("Preview");
  auto v = core::ParseJSON(p.Draft);
  v->as_object()["components"] = *core::ParseJSON("[" + instance("s1", s.PublicID, 1) + "," +
                                                  instance("s2", "sym_missing1", 1) + "," +
                                                  button("b1", "press1.speed") + "]");
  auto res = svc->ResolveDraft(ctx, core::ToJSON(*v));
  ASSERT_TRUE(res) << res.err().Text();
  // The instance asks for version 1, but the key ends in "@2": a draft is shown with the current
  // symbol version.
  EXPECT_EQ(res->SymbolDocs.count(s.PublicID + "@2"), 1u);
  // The unknown symbol "sym_missing1" is left out without failing the whole call.
  EXPECT_EQ(res->SymbolDocs.size(), 1u);
  EXPECT_EQ(res->TagMap.at("press1.speed"), 1);
  // A top-level array is valid JSON but no document.
  EXPECT_EQ(codeOf(svc->ResolveDraft(ctx, "[1,2]").err()), "VALIDATION_FAILED");
}

// Walks a single symbol through creation, saving, publication and copying; the revision grows from
// step to step, so the order matters.
TEST_F(Publishing, SymbolRulesAndRefusals) {
  // The body brings its own id and an empty category. The id is replaced by a new one and the
  // category becomes "custom".
  Symbol s = makeSymbol(R"({"id":"sym_other","category":"","schemaVersion":1,"name":"Valve",)"
                        R"("width":10,"height":10,"parameters":[],"components":[]})");
  EXPECT_NE(s.PublicID, "sym_other");
  EXPECT_EQ(s.Category, "custom");
  EXPECT_EQ(s.CurrentVersion, 1);
  EXPECT_EQ(s.DraftRev, 1);
  EXPECT_THAT(s.Draft, HasSubstr(s.PublicID));
  EXPECT_THAT(*svc->GetSymbolDoc(ctx, s.PublicID, 1), HasSubstr(s.PublicID));
  EXPECT_EQ(codeOf(svc->GetSymbolDoc(ctx, s.PublicID, 5).err()), "NOT_FOUND");

  struct Case {
    std::string body;
    std::string code;
    std::string field;
  };
  // In turn: a name that differs from "Valve" only in case, a body that is no object, and a width
  // of zero.
  const Case cases[] = {
      {R"({"schemaVersion":1,"name":"VALVE","width":10,"height":10,"parameters":[],)"
       R"("components":[]})",
       "NAME_TAKEN", "name"},
      {"[1]", "VALIDATION_FAILED", ""},
      {R"({"schemaVersion":1,"name":"X","width":0,"height":10,"parameters":[],"components":[]})",
       "VALIDATION_FAILED", ""},
  };
  for (const Case& c : cases) {
    auto r = svc->CreateSymbol(ctx, A, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(codeOf(r.err()), c.code) << c.body;
    EXPECT_EQ(asError(r.err())->Field, c.field) << c.body;
  }
  // None of the refused bodies left a row behind.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM symbols"), 1);

  // Saving: stale revision, then the right one.
  std::string doc = s.Draft;
  // Revision 7 does not match the stored 1, and the error details carry the current revision.
  auto stale = svc->SaveSymbolDraft(ctx, A, s.ID, 7, doc);
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.err()), "VERSION_CONFLICT");
  EXPECT_EQ(asError(stale.err())->Details, R"({"currentRev":1})");
  auto rev = svc->SaveSymbolDraft(ctx, A, s.ID, 1, doc);
  ASSERT_TRUE(rev) << rev.err().Text();
  EXPECT_EQ(*rev, 2);
  // The revision is right this time, so the refusal is about the document itself.
  EXPECT_EQ(codeOf(svc->SaveSymbolDraft(ctx, A, s.ID, 2, R"({"id":"sym_zz","name":"x"})").err()),
            "VALIDATION_FAILED");

  // A symbol holding itself is refused on publication.
  auto self = core::ParseJSON(doc);
  self->as_object()["components"] =
      *core::ParseJSON(R"([{"id":"me","type":"symbol","x":0,"y":0,"w":5,"h":5,"symbolId":")" +
                       s.PublicID + R"("}])");
  // Saving a draft accepts the self-reference; the refusal comes with publication. This save takes
  // the revision to 3.
  ASSERT_TRUE(svc->SaveSymbolDraft(ctx, A, s.ID, 2, core::ToJSON(*self)));
  PublishResult pr;
  kel::Err e = svc->PublishSymbol(ctx, A, s.ID, pr);
  EXPECT_EQ(codeOf(e), "PUBLISH_BLOCKED");
  bool sawSelf = false;
  // The issue must also name the component that holds the reference.
  for (const Issue& i : pr.Issues) sawSelf |= i.Code == "SELF_REFERENCE" && i.ComponentID == "me";
  EXPECT_TRUE(sawSelf);

  // Built-in symbols are read-only but may be copied, once per name.
  exec("UPDATE symbols SET built_in = true WHERE id = $1", {s.ID});
  // 3 is the current revision, so the refusal comes from the built-in flag and not from a
  // conflict.
  EXPECT_EQ(asError(svc->SaveSymbolDraft(ctx, A, s.ID, 3, doc).err())->Message,
            "Built-in symbols are read-only. Duplicate it to change it.");
  EXPECT_EQ(asError(svc->PublishSymbol(ctx, A, s.ID, pr))->Message,
            "Built-in symbols are read-only.");
  EXPECT_EQ(asError(svc->DeleteSymbol(ctx, A, s.ID))->Message,
            "Built-in symbols cannot be deleted.");
  auto copy = svc->DuplicateSymbol(ctx, A, s.ID, "");
  ASSERT_TRUE(copy) << copy.err().Text();
  // An empty name asks for the default one, made from the original's. A second copy would get the
  // same name and is refused below.
  EXPECT_EQ(copy->Name, "Valve (copy)");
  EXPECT_FALSE(copy->BuiltIn);
  EXPECT_EQ(codeOf(svc->DuplicateSymbol(ctx, A, s.ID, "").err()), "NAME_TAKEN");
  ASSERT_FALSE(svc->DeleteSymbol(ctx, A, copy->ID));
  EXPECT_EQ(codeOf(svc->GetSymbol(ctx, copy->ID).err()), "NOT_FOUND");

  auto list = svc->ListSymbols(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The list leaves the draft text out but includes the published document.
  EXPECT_TRUE((*list)[0].Draft.empty());
  EXPECT_FALSE((*list)[0].Published.empty());
}

// A cycle over two symbols, where neither component refers directly to its own symbol.
TEST_F(Publishing, IndirectSymbolCycleEndsInNesting) {
  Symbol b = makeSymbol();
  Symbol a = makeSymbol(
      R"({"schemaVersion":1,"name":"Holder","width":64,"height":48,"parameters":[],)"
      R"("components":[{"id":"hb","type":"symbol","x":0,"y":0,"w":64,"h":48,"symbolId":")" +
      b.PublicID + R"("}]})");
  // B now holds A, which holds B at its current version: a cycle once B is published.
  auto bDoc = core::ParseJSON(b.Draft);
  bDoc->as_object()["components"] =
      *core::ParseJSON(R"([{"id":"ha","type":"symbol","x":0,"y":0,"w":64,"h":48,"symbolId":")" +
                       a.PublicID + R"("}])");
  ASSERT_TRUE(svc->SaveSymbolDraft(ctx, A, b.ID, 1, core::ToJSON(*bDoc)));
  PublishResult r;
  // Still accepted: A holds B at its current version, which until this publication is the plain
  // version 1, so the chain ends there.
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, b.ID, r));
  // Now B's current version 2 holds A, whose version holds B again, so following the chain does
  // not end.
  kel::Err e = svc->PublishSymbol(ctx, A, a.ID, r);
  EXPECT_EQ(codeOf(e), "PUBLISH_BLOCKED");
  bool nesting = false;
  // The cycle is reported as too deep nesting rather than as SELF_REFERENCE, which the test above
  // expects for a symbol that holds itself directly.
  for (const Issue& i : r.Issues) nesting |= i.Code == "NESTING";
  EXPECT_TRUE(nesting);
}

}  // namespace
}  // namespace kel::pages
