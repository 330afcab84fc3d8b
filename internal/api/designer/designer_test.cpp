// The designer's routes through the route tree, with the real page service and access
// view on the run's PostgreSQL, signed-in accounts and a recording notice hook.
#include "internal/api/designer/designer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/access/access.hpp"
#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/service.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// It is spliced unescaped into a JSON string further down, so a replacement must have no quotes or
// backslashes and must still be accepted as an image, since those uploads expect 201.
constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

// Builds the area on top of the signed-in site and keeps what it borrows alive. Tests talk to the
// routes through as(), read rows directly with scalar() and draftOf(), and collect change notices
// with takeNotices().
class DesignerSite : public testing::AccountSite {
 protected:
  // Declared in dependency order: the page service takes the catalog, the view takes both, and the
  // area borrows the service and the view. Members are destroyed in reverse, so keep this order
  // when adding one.
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<pages::Service> svc;
  std::unique_ptr<access::Service> view;
  std::unique_ptr<Designer> area;
  testing::Browser admin;

  void SetUp() override {
    AccountSite::SetUp();
    // A fatal assertion in the base only returns from the base's SetUp. Without this check the
    // sign-in would run against a site that is half built.
    if (HasFatalFailure()) return;
    admin = signedIn("admin", "admin");
  }
  // The services are made here because the area needs the server and the route tree that the base
  // provides. Each object must exist before the next one takes a pointer or reference to it, and
  // the area comes last because it registers routes that call into them.
  RouteHooks makeHooks() override {
    cat = std::make_unique<catalog::Catalog>(pool());
    svc = pages::NewService(pool(), cat.get(), core::Logger());
    view = std::make_unique<access::Service>(pool(), *cat, svc.get(), core::Logger());
    DesignerDeps d;
    d.pages = svc.get();
    d.view = view.get();
    d.db = &pool();
    // The lock is needed because a notice can be sent while a request is served over a real
    // socket, away from the test's own thread. The view is turned into an owned string, so the
    // entry outlives the call.
    d.changeNotice = [this](std::string_view n) {
      std::lock_guard lock(mu);
      notices.emplace_back(n);
    };
    area = std::make_unique<Designer>(*srv, std::move(d));
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  // Users go before what they use: the area holds raw pointers to the view and the service, and
  // the view holds the service. All three must be gone before the base takes down the rest of the
  // site.
  void TearDown() override {
    area.reset();
    view.reset();
    svc.reset();
    AccountSite::TearDown();
  }

  // Paths are given relative to the area, so "/pages" becomes "/admin/pages". An omitted body is
  // sent as an empty one, which matters for the routes that treat the body as optional.
  Response as(testing::Browser& b, std::string method, std::string path, std::string body = {},
              testing::RequestSpec::HeaderList extra = {}) {
    return call(b, std::move(method), "/admin" + path, std::move(body), std::move(extra));
  }
  // A body that does not parse becomes a JSON null instead of a dereferenced empty result, so the
  // comparison that follows fails in the test and not in undefined behaviour.
  static json::value body(const Response& w) {
    auto v = core::ParseJSON(w.Body());
    return v ? *v : json::value();
  }
  // Gives an empty string when the answer carries no error object, so comparing the code of a
  // successful answer reports a mismatch and does not throw.
  static std::string code(const Response& w) {
    json::value v = body(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("code").as_string());
  }
  static std::string message(const Response& w) {
    json::value v = body(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("message").as_string());
  }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. After a
  // failure with no JSON object the id is 0. The name goes into the JSON unescaped, so it must not
  // contain quotes or backslashes.
  int64_t createPage(std::string_view name) {
    Response w = as(admin, "POST", "/pages", fmt::format(R"({{"name":"{}","kind":"page"}})", name));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    json::value v = body(w);
    return v.is_object() ? v.at("id").to_number<int64_t>() : 0;
  }
  // Reads the column past the routes, so a test can take a document to send back, or show that a
  // request stored nothing by comparing two reads.
  std::string draftOf(int64_t id) {
    return scalar<std::string>("SELECT draft::text FROM pages WHERE id = $1", {id});
  }
  // Empties the list as it reads it, so each expectation covers only the notices sent since the
  // previous call.
  std::vector<std::string> takeNotices() {
    std::lock_guard lock(mu);
    return std::exchange(notices, {});
  }
};

TEST_F(DesignerSite, DraftRevisionsTravelThroughETagAndIfMatch) {
  int64_t id = createPage("Line 1");
  // Setting the revision by hand shows that the ETag comes from the stored row: a fixed or freshly
  // started revision would not give 7.
  exec("UPDATE pages SET draft_rev = 7 WHERE id = $1", {id});
  Response got = as(admin, "GET", fmt::format("/pages/{}", id));
  ASSERT_EQ(got.Status(), 200) << got.Body();
  EXPECT_EQ(got.Header().Get("ETag"), "\"7\"");
  const std::string doc = draftOf(id);
  const std::string path = fmt::format("/pages/{}/draft", id);

  // W/"7" loses the W/ and then its quotes, leaving 7, which equals the stored revision. The save
  // is accepted and moves the revision to 8, reported both in the body and in the new ETag.
  Response saved = as(admin, "PUT", path, doc, {{"If-Match", "W/\"7\""}});
  ASSERT_EQ(saved.Status(), 200) << saved.Body();
  EXPECT_EQ(body(saved), json::parse(R"({"draftRev":8})"));
  EXPECT_EQ(saved.Header().Get("ETag"), "\"8\"");

  // The same header is now one behind, 7 against 8, as when a second editor saves from an old
  // copy. The conflict carries the current revision so that the client can tell how far it has
  // fallen behind.
  Response again = as(admin, "PUT", path, doc, {{"If-Match", "W/\"7\""}});
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(code(again), "VERSION_CONFLICT");
  EXPECT_EQ(body(again).at("error").at("details").at("currentRev"), json::value(8));

  // Two quotes, or W/ alone, leave nothing after trimming and count the same as no header, hence
  // 428. Text that remains but is not a decimal, such as 8x, gets 400. None of these requests
  // saves, so the revision is still 8 after the loop.
  struct {
    std::optional<std::string> header;
    int status;
    std::string message;
  } cases[] = {
      {std::nullopt, 428, "Send If-Match with the draft revision."},
      {"\"\"", 428, "Send If-Match with the draft revision."},
      {"W/", 428, "Send If-Match with the draft revision."},
      {"eight", 400, "If-Match must be the draft revision."},
      {"\"8x\"", 400, "If-Match must be the draft revision."},
  };
  for (const auto& c : cases) {
    testing::RequestSpec::HeaderList h;
    // The header is left out entirely for the first case, which is a different request from one
    // that sends an empty value.
    if (c.header) h.push_back({"If-Match", *c.header});
    Response w = as(admin, "PUT", path, doc, h);
    EXPECT_EQ(w.Status(), c.status) << c.header.value_or("(none)");
    EXPECT_EQ(message(w), c.message) << c.header.value_or("(none)");
  }
  // Quotes and a sign: revision 8 in every spelling.
  Response plain = as(admin, "PUT", path, doc, {{"If-Match", "+8"}});
  // This save succeeds and raises the revision from 8 to 9, which is why the requests below send
  // 9.
  EXPECT_EQ(plain.Status(), 200) << plain.Body();

  // A raw document of exactly 5 MiB is read; one byte more is refused by the route.
  std::string big = doc;
  // Trailing spaces are legal JSON whitespace, so the document keeps its meaning while its length
  // becomes exactly the limit.
  big.resize(kRawDocumentLimit, ' ');
  Response atLimit = as(admin, "PUT", path, big, {{"If-Match", "9"}});
  // Only the size refusal is ruled out here; the status is not checked, because whether the page
  // service takes the padded document is not the point of this step.
  EXPECT_NE(message(atLimit), "The request body is too large") << atLimit.Body();
  big.push_back(' ');
  Response over = as(admin, "PUT", path, big, {{"If-Match", "9"}});
  EXPECT_EQ(over.Status(), 413);
  EXPECT_EQ(message(over), "The request body is too large");
  // The object is cut off after its colon. The error expected comes from checking the raw bytes,
  // so it does not depend on 9 still being the current revision.
  Response notJSON = as(admin, "PUT", path, "{\"a\":", {{"If-Match", "9"}});
  EXPECT_EQ(notJSON.Status(), 400);
  EXPECT_EQ(message(notJSON), "The request body is not valid JSON");
}

TEST_F(DesignerSite, EditLockSeparatesTabsAndUsers) {
  int64_t id = createPage("Line 1");
  const std::string lock = fmt::format("/pages/{}/lock", id);
  ASSERT_EQ(as(admin, "POST", lock, "", {{"X-Edit-Session", "tabA"}}).Status(), 200);

  // One text serves both refusals below, the second lock request and the save, so the user reads
  // the same explanation whichever comes first.
  const std::string tabText =
      "This page is open for editing in another tab or window. Close it there, or take over "
      "editing here.";
  Response other = as(admin, "POST", lock, "", {{"X-Edit-Session", "tabB"}});
  EXPECT_EQ(other.Status(), 409);
  EXPECT_EQ(code(other), "LOCK_HELD");
  EXPECT_EQ(message(other), tabText);
  // The details hold strings throughout: otherTab is the text "true", not a JSON boolean, and a
  // client must compare it as such.
  EXPECT_EQ(body(other).at("error").at("details"),
            json::parse(R"({"lockedBy":"You, in another tab or window,","otherTab":"true"})"));
  // The same user is refused because the lock belongs to tabA. The expected message shows that the
  // lock, not the revision, is what stops this save.
  Response save = as(admin, "PUT", fmt::format("/pages/{}/draft", id), draftOf(id),
                     {{"X-Edit-Session", "tabB"}, {"If-Match", "1"}});
  EXPECT_EQ(save.Status(), 409);
  EXPECT_EQ(message(save), tabText);

  // Takeover succeeds where a plain lock from tabB had just been refused, and from here on tabB is
  // the holder.
  Response took =
      as(admin, "POST", fmt::format("/pages/{}/takeover", id), "", {{"X-Edit-Session", "tabB"}});
  ASSERT_EQ(took.Status(), 200) << took.Body();
  EXPECT_EQ(body(took).at("lockedBy"), json::value("admin"));
  EXPECT_TRUE(body(took).as_object().contains("expires"));

  testing::Browser bob = signedIn("bob", "admin");
  // A different user gets the holder's name in place of the wording about another tab, even though
  // no edit session header is sent.
  Response held = as(bob, "POST", lock);
  EXPECT_EQ(held.Status(), 409);
  EXPECT_EQ(message(held), "admin is editing this page.");

  // The designer is for administrators only: every route, changing or not.
  testing::Browser sup = signedIn("sue", "supervisor");
  // The first element spells out std::pair so that the list has a type for the bare braces after
  // it to convert to. The lock route is among them while the page is held, so 403 must come before
  // the lock's own 409.
  for (auto [method, path] : {std::pair{"GET", std::string("/pages")},
                              {"POST", lock},
                              {"GET", std::string("/symbols")},
                              {"GET", std::string("/page-templates")}}) {
    Response w = as(sup, method, path);
    EXPECT_EQ(w.Status(), 403) << path;
    EXPECT_EQ(message(w), "Only an administrator can do this.") << path;
  }
  // Sent from tabB because the takeover made that tab the holder; tabA no longer has a lock to
  // release.
  Response unlock =
      as(admin, "POST", fmt::format("/pages/{}/unlock", id), "", {{"X-Edit-Session", "tabB"}});
  EXPECT_EQ(unlock.Status(), 204);
}

TEST_F(DesignerSite, PublishUnpublishAndDeleteSendTheirNotices) {
  // The exact bytes matter: an empty list is written as [] with a newline, not as null.
  EXPECT_EQ(as(admin, "GET", "/pages").Body(), "[]\n");
  int64_t id = createPage("Line 1");
  const std::string publish = fmt::format("/pages/{}/publish", id);
  ASSERT_EQ(as(admin, "POST", publish).Status(), 200);
  // The note is trimmed before it is used: "  v2 fix " appears in the notice as ": v2 fix".
  Response second = as(admin, "POST", publish, R"({"note":"  v2 fix "})");
  ASSERT_EQ(second.Status(), 200) << second.Body();
  EXPECT_EQ(body(second).at("version"), json::value(2));
  // A note of spaces only trims down to nothing, so the third notice has no colon part, just like
  // the first publish, which had no body at all. Creating the page sent no notice either, or it
  // would lead this list.
  Response blanks = as(admin, "POST", publish, R"({"note":"   "})");
  ASSERT_EQ(blanks.Status(), 200) << blanks.Body();
  EXPECT_EQ(takeNotices(), (std::vector<std::string>{
                               R"(Page "Line 1" published version 1 by admin)",
                               R"(Page "Line 1" published version 2: v2 fix by admin)",
                               R"(Page "Line 1" published version 3 by admin)",
                           }));

  // Unpublishing a page that was never published still answers 204, but nothing changed for
  // operators and so no notice goes out.
  int64_t never = createPage("Draft only");
  EXPECT_EQ(as(admin, "POST", fmt::format("/pages/{}/unpublish", never)).Status(), 204);
  EXPECT_TRUE(takeNotices().empty());
  EXPECT_EQ(as(admin, "POST", fmt::format("/pages/{}/unpublish", id)).Status(), 204);
  EXPECT_EQ(takeNotices(),
            (std::vector<std::string>{
                R"(Page "Line 1" unpublished (operators no longer see it) by admin)"}));

  // Rollback and version reads: the route's own 404 text and the service's.
  Response zero = as(admin, "POST", fmt::format("/pages/{}/rollback/0", id));
  // The two 404 texts differ only in the final full stop, so the exact comparison is what tells
  // the two answers apart.
  EXPECT_EQ(zero.Status(), 404);
  EXPECT_EQ(message(zero), "Version not found");
  Response word = as(admin, "GET", fmt::format("/pages/{}/versions/abc", id));
  EXPECT_EQ(word.Status(), 404);
  EXPECT_EQ(message(word), "Version not found.");
  Response v2 = as(admin, "GET", fmt::format("/pages/{}/versions/2", id));
  ASSERT_EQ(v2.Status(), 200) << v2.Body();
  EXPECT_EQ(v2.Header().Get("Content-Type"), "application/json");
  EXPECT_TRUE(core::ParseJSON(v2.Body()));

  // confirm counts only as exactly "true".
  exec(
      "INSERT INTO navigation_items (kind, label, page_id, sort_order) VALUES ('page', 'L', $1, 0)",
      {id});
  // The menu item inserted above refers to the page, so deletion needs confirmation. Each spelling
  // here is refused and leaves the page in place for the next one, and the empty notice list
  // afterwards shows that a refused deletion announces nothing.
  for (std::string_view c : {"TRUE", "1", "yes"}) {
    Response w = as(admin, "DELETE", fmt::format("/pages/{}?confirm={}", id, c));
    EXPECT_EQ(w.Status(), 409) << c;
    EXPECT_EQ(code(w), "REFERENCES_EXIST") << c;
  }
  EXPECT_TRUE(takeNotices().empty());
  EXPECT_EQ(as(admin, "DELETE", fmt::format("/pages/{}?confirm=true", id)).Status(), 204);
  EXPECT_EQ(takeNotices(), (std::vector<std::string>{R"(Page "Line 1" deleted by admin)"}));
}

TEST_F(DesignerSite, TemplatesAndTheUploadWindow) {
  Response list = as(admin, "GET", "/page-templates");
  ASSERT_EQ(list.Status(), 200);
  json::array templates = body(list).as_array();
  ASSERT_GE(templates.size(), 5u);
  // The built-in templates lead the list with the ids -1 to -5 in that order. The list may be
  // longer, so only the first five are checked.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(templates[i].at("id"), json::value(-1 - i));
    EXPECT_FALSE(templates[i].as_object().contains("document"));
  }
  // Three ways to fail: -4 is a built-in, so it is known but protected; abc is not a number; 0 is
  // a number that names no template.
  struct {
    std::string id;
    int status;
    std::string message;
  } deletes[] = {{"-4", 403, "Built-in templates cannot be deleted."},
                 {"abc", 422, "Bad template id"},
                 {"0", 404, "Template not found."}};
  for (const auto& c : deletes) {
    Response w = as(admin, "DELETE", "/page-templates/" + c.id);
    EXPECT_EQ(w.Status(), c.status) << c.id;
    EXPECT_EQ(message(w), c.message) << c.id;
  }

  const std::string good = fmt::format(R"({{"filename":"dot.png","data":"{}"}})", kPNG);
  // A body that is not Base64 is refused and still counts against the window.
  Response bad = as(admin, "POST", "/assets", R"({"filename":"a.png","data":"iVBORw0K*"})");
  // The asterisk is outside the Base64 alphabet.
  EXPECT_EQ(bad.Status(), 422);
  EXPECT_EQ(message(bad), "The file data must be base64");
  Response misplaced =
      as(admin, "POST", "/assets", R"({"filename":"a.png","data":"iVBO=w0KGg=="})");
  // Here each character is legal but a padding sign stands in the middle. Both refused bodies used
  // up a place in the window, at time zero.
  EXPECT_EQ(misplaced.Status(), 422);
  EXPECT_EQ(message(misplaced), "The file data must be base64");
  int64_t firstID = 0;
  // Two bad bodies plus these eight make ten, the full allowance. The clock moves one second after
  // each upload, so the loop ends at 8 s.
  for (int i = 0; i < 8; ++i) {
    Response w = as(admin, "POST", "/assets", good);
    ASSERT_EQ(w.Status(), 201) << i << " " << w.Body();
    if (i == 0) firstID = body(w).at("id").to_number<int64_t>();
    clock.Advance(1s);
  }
  // At 8 s all ten attempts are still inside the 60 s window, so a valid image is refused.
  Response eleventh = as(admin, "POST", "/assets", good);
  EXPECT_EQ(eleventh.Status(), 429);
  EXPECT_EQ(code(eleventh), "RATE_LIMITED");
  EXPECT_EQ(message(eleventh), "Too many uploads. Wait a minute and try again.");
  // The window belongs to the user: another administrator can upload while the first one is
  // blocked.
  testing::Browser bob = signedIn("bob", "admin");
  EXPECT_EQ(as(bob, "POST", "/assets", good).Status(), 201);
  // 60 s after the first attempt (the bad body) the window has room again.
  clock.Advance(60s - 8s);
  // 8 s plus 52 s puts the clock at exactly 60 s, so an attempt made exactly 60 s ago no longer
  // counts.
  EXPECT_EQ(as(admin, "POST", "/assets", good).Status(), 201);

  const std::string del = fmt::format("/assets/{}", firstID);
  EXPECT_EQ(as(admin, "DELETE", del).Status(), 204);
  Response gone = as(admin, "DELETE", del);
  EXPECT_EQ(gone.Status(), 404);
  EXPECT_EQ(message(gone), "Image not found.");
  // Two deletions were sent and one row is expected: the one that found no image must leave no
  // trace in the audit log.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'delete' AND "
                            "entity = 'asset'"),
            1);
}

TEST_F(DesignerSite, MenuAndItsPreview) {
  // A missing or non-numeric id is a form error, answered with 422. A well-formed number that
  // matches no user, including 0 and a negative one, is 404.
  struct {
    std::string query;
    int status;
    std::string message;
  } cases[] = {{"", 422, "Choose a user"},
               {"?userId=abc", 422, "Choose a user"},
               {"?userId=0", 404, "Not found"},
               {"?userId=-3", 404, "Not found"}};
  for (const auto& c : cases) {
    Response w = as(admin, "GET", "/navigation/preview" + c.query);
    EXPECT_EQ(w.Status(), c.status) << c.query;
    EXPECT_EQ(message(w), c.message) << c.query;
    // Only the form error names a field, so that the client can mark the input it belongs to.
    if (c.status == 422) {
      EXPECT_EQ(body(w).at("error").at("field"), json::value("userId"));
    }
  }
  int64_t op = makeUser("olga", "correct horse battery", "user");
  Response preview = as(admin, "GET", fmt::format("/navigation/preview?userId={}", op));
  ASSERT_EQ(preview.Status(), 200) << preview.Body();
  EXPECT_TRUE(body(preview).as_object().contains("items"));

  // An empty array is a valid menu and clears it; the answer is the menu as it now stands.
  Response cleared = as(admin, "PUT", "/navigation", "[]");
  ASSERT_EQ(cleared.Status(), 200) << cleared.Body();
  EXPECT_EQ(cleared.Body(), "[]\n");
  // The error names the path of the field within the document, without the position of the item in
  // the array.
  Response wrong = as(admin, "PUT", "/navigation", R"([{"kind":"page","label":5}])");
  EXPECT_EQ(wrong.Status(), 400);
  EXPECT_EQ(message(wrong), "Wrong type for items.label");
}

TEST_F(DesignerSite, ChunkedPublishBodyThroughTheSocket) {
  int64_t id = createPage("Line 1");
  HTTPServer http;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. Listen returns the
  // address actually bound, which the client needs.
  Result<std::string> addr = http.Listen("127.0.0.1:0", root);
  ASSERT_TRUE(addr) << addr.err().Text();
  // A truthy result here is an error, so the assertion passes when the server has started.
  ASSERT_FALSE(http.Start());
  {
    testing::TestClient c(*addr);
    ASSERT_TRUE(c.Connected());
    const std::string body = R"({"note":"x"})";
    // A chunked request has no Content-Length, so the presence of the optional body cannot be
    // judged from an announced length. The 12 bytes of the note go out as one chunk headed "c",
    // their length in hexadecimal, followed by the zero chunk that ends the body.
    ASSERT_FALSE(c.Send(
        fmt::format("POST /api/v1/admin/pages/{}/publish HTTP/1.1\r\nHost: h\r\nCookie: {}\r\n"
                    "X-Requested-With: test\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                    id, admin.CookieHeader(), body.size(), body)));
    auto w = c.Read();
    ASSERT_TRUE(w) << w.err().Text();
    EXPECT_EQ(w->status, 200) << w->body;
  }
  auto [sctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  (void)http.Shutdown(sctx);
  cancel();
  // The ": x" is the real check: had the body been taken as absent, the publish would still answer
  // 200 but the notice would lack the note.
  EXPECT_EQ(takeNotices(),
            (std::vector<std::string>{R"(Page "Line 1" published version 1: x by admin)"}));
}

TEST_F(DesignerSite, ValidateDuplicateAndGrants) {
  int64_t id = createPage("Line 1");
  const std::string stored = draftOf(id);
  // With a body the body is checked and nothing stored; without one, the stored draft.
  Response bodyCheck = as(admin, "POST", fmt::format("/pages/{}/validate", id), R"({"id":5})");
  // The body is well-formed JSON but not a proper page document. Findings are the result of a
  // check, not a failure of the request, so the status is 200 with a list that is not empty.
  ASSERT_EQ(bodyCheck.Status(), 200) << bodyCheck.Body();
  EXPECT_FALSE(body(bodyCheck).at("issues").as_array().empty());
  EXPECT_EQ(draftOf(id), stored);
  Response draftCheck = as(admin, "POST", fmt::format("/pages/{}/validate", id));
  ASSERT_EQ(draftCheck.Status(), 200) << draftCheck.Body();
  EXPECT_EQ(json::serialize(body(draftCheck)), R"({"issues":[]})");
  EXPECT_EQ(as(admin, "POST", "/pages/0/validate").Status(), 404);

  Response copy = as(admin, "POST", fmt::format("/pages/{}/duplicate", id));
  ASSERT_EQ(copy.Status(), 201) << copy.Body();
  // Without a body the copy gets the source's name with " (copy)" added; the next request shows
  // that a body can set both name and slug.
  EXPECT_EQ(body(copy).at("name"), json::value("Line 1 (copy)"));
  Response named = as(admin, "POST", fmt::format("/pages/{}/duplicate", id),
                      R"({"name":"Line 2","slug":"line-two"})");
  ASSERT_EQ(named.Status(), 201) << named.Body();
  EXPECT_EQ(body(named).at("slug"), json::value("line-two"));

  int64_t olga = makeUser("olga", "correct horse battery", "user");
  const std::string grants = fmt::format("/pages/{}/grants", id);
  // userId may be a number or null; a string is refused below as a wrong type.
  Response put = as(admin, "PUT", grants,
                    fmt::format(R"([{{"userId":{},"level":"view"}},{{"userId":null,)"
                                R"("level":"operate"}}])",
                                olga));
  ASSERT_EQ(put.Status(), 200) << put.Body();
  // The PUT answers with the same bytes a following GET gives, so a client can replace its copy
  // without reading again.
  EXPECT_EQ(put.Body(), as(admin, "GET", grants).Body());
  EXPECT_EQ(body(put).as_array().size(), 2u);
  // The body is required here, unlike for validate, publish and duplicate. A request without one
  // is refused and is not read as an empty list of grants.
  Response empty = as(admin, "PUT", grants);
  EXPECT_EQ(empty.Status(), 400);
  EXPECT_EQ(message(empty), "The request body is empty");
  Response wrong = as(admin, "PUT", grants, R"([{"userId":"x","level":"view"}])");
  EXPECT_EQ(wrong.Status(), 400);
  EXPECT_EQ(message(wrong), "Wrong type for grants.userId");
}

// A recipe navigator shows only the templates whose machine one of the person's screens
// shows; the Check says when none of the page's audience would see its template's machine.
TEST_F(DesignerSite, CheckWarnsOfARecipeNavigatorItsAudienceCannotFill) {
  // The rows are chained through their returned ids: machine, register group, tag, then a recipe
  // template tied to the same machine. The names mixer, speed and Mix turn up again in the
  // bindings and messages below.
  const int64_t mixer = scalar<int64_t>(
      "INSERT INTO machines (name, protocol, ip) VALUES ('mixer', 'modbus_tcp', '127.0.0.1') "
      "RETURNING id");
  const int64_t group = scalar<int64_t>(
      "INSERT INTO register_groups (machine_id, register_type, start_address, end_address) "
      "VALUES ($1, 'holding_register', 0, 10) RETURNING id",
      {mixer});
  exec(
      "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES ($1, $2, "
      "'speed', 0, 'UINT16')",
      {group, mixer});
  exec("INSERT INTO recipe_templates (name, machine_id) VALUES ('Mix', $1)", {mixer});
  const int64_t olga = makeUser("olga", "correct horse battery", "user");

  // The page's draft with these components added.
  auto withComponents = [&](int64_t id, std::string_view components) {
    json::value doc = *core::ParseJSON(draftOf(id));
    // The assignment replaces the whole components array, so each call starts from the stored
    // draft and carries only what it was given.
    doc.as_object()["components"] = *core::ParseJSON(components);
    return json::serialize(doc);
  };
  auto grant = [&](int64_t id) {
    Response w = as(admin, "PUT", fmt::format("/pages/{}/grants", id),
                    fmt::format(R"([{{"userId":{},"level":"operate"}}])", olga));
    ASSERT_EQ(w.Status(), 200) << w.Body();
  };
  // Runs the check and keeps only issues whose code starts with RECIPE_, each as "CODE component:
  // message", so other findings about these small documents do not disturb the comparisons. An
  // empty doc sends no body and so checks the stored draft.
  auto findings = [&](int64_t id, const std::string& doc) {
    Response w = as(admin, "POST", fmt::format("/pages/{}/validate", id), doc);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    std::vector<std::string> out;
    // Kept in a named value because the loop below walks an array inside it; iterating over a
    // temporary would leave the loop with a destroyed array.
    const json::value answer = body(w);
    if (!answer.is_object()) return out;
    for (const json::value& i : answer.at("issues").as_array())
      if (std::string c(i.at("code").as_string()); c.rfind("RECIPE_", 0) == 0)
        out.push_back(c + " " + std::string(i.at("componentId").as_string()) + ": " +
                      std::string(i.at("message").as_string()));
    return out;
  };
  const std::string nav =
      R"({"id":"rec","type":"data.recipe","x":0,"y":0,"w":760,"h":480,"props":{"template":"Mix"}})";
  // Placed at y 500, below the navigator, which ends at 480, so the two do not overlap when used
  // on one page.
  const std::string value = R"({"id":"v","type":"display.value","x":0,"y":500,"w":200,"h":40,)"
                            R"("bindings":{"value":{"kind":"tag","tag":"mixer.speed"}}})";

  const int64_t recipes = createPage("Recipes");
  // Administrators only: they see every template.
  EXPECT_TRUE(findings(recipes, withComponents(recipes, "[" + nav + "]")).empty());
  // From here on olga is part of the page's audience, and no screen open to her shows the mixer
  // yet. The same document that passed a moment ago now gives a finding.
  grant(recipes);
  const std::string hidden =
      "RECIPE_MACHINE_NOT_SHOWN rec: The recipes of \"Mix\" stay hidden from olga: no screen "
      "they may open shows the machine mixer. Show one of its tags on this page or on another "
      "screen they may open.";
  EXPECT_EQ(findings(recipes, withComponents(recipes, "[" + nav + "]")),
            std::vector<std::string>{hidden});
  // Also on the stored draft, checked without a body.
  exec("UPDATE pages SET draft = $1::jsonb WHERE id = $2",
       {withComponents(recipes, "[" + nav + "]"), recipes});
  EXPECT_EQ(findings(recipes, ""), std::vector<std::string>{hidden});
  // The page itself showing one of the machine's tags is enough.
  EXPECT_TRUE(findings(recipes, withComponents(recipes, "[" + nav + "," + value + "]")).empty());
  // A template no longer there.
  EXPECT_EQ(findings(recipes, withComponents(recipes, R"([{"id":"old","type":"data.recipe",)"
                                                      R"("x":0,"y":0,"w":9,"h":9,"props":)"
                                                      R"({"template":"Gone"}}])")),
            std::vector<std::string>{"RECIPE_TEMPLATE_UNKNOWN old: No recipe template is named "
                                     "\"Gone\": choose one in the component's settings."});

  // Another published screen of hers showing the machine: the navigator fills.
  const int64_t line = createPage("Mixer");
  exec("UPDATE pages SET draft = $1::jsonb WHERE id = $2",
       {withComponents(line, "[" + value + "]"), line});
  auto ctx = core::Context::Background();
  // The machine and its tag were inserted with plain SQL, so the catalog is reloaded before
  // publishing a page that binds to mixer.speed.
  ASSERT_FALSE(cat->Reload(ctx));
  Response published = as(admin, "POST", fmt::format("/pages/{}/publish", line));
  ASSERT_EQ(published.Status(), 200) << published.Body();
  grant(line);
  // The view is reloaded after both the publish and the grant, so that it works from a state in
  // which olga may open the second screen. The recipes document itself is the same one that gave
  // the finding earlier.
  ASSERT_FALSE(view->Reload(ctx));
  EXPECT_TRUE(findings(recipes, withComponents(recipes, "[" + nav + "]")).empty());
}

TEST_F(DesignerSite, SymbolsUnderTheRevisionProtocol) {
  const std::string doc =
      R"({"schemaVersion":1,"name":"Motor","width":64,"height":48,"parameters":[],)"
      R"("components":[{"id":"body","type":"basic.ellipse","x":0,"y":0,"w":64,"h":48}]})";
  EXPECT_EQ(as(admin, "GET", "/symbols").Body(), "[]\n");
  Response created = as(admin, "POST", "/symbols", doc);
  ASSERT_EQ(created.Status(), 201) << created.Body();
  // Creating a symbol already gives it version 1, unlike a page, which starts as a draft only.
  // That is why the explicit publish below yields version 2.
  EXPECT_EQ(body(created).at("currentVersion"), json::value(1));
  const int64_t id = body(created).at("id").to_number<int64_t>();
  const std::string base = fmt::format("/symbols/{}", id);

  Response got = as(admin, "GET", base);
  ASSERT_EQ(got.Status(), 200);
  // The starting revision is read, not assumed; the steps after it rely only on a save adding one.
  const int64_t rev = body(got).at("draftRev").to_number<int64_t>();
  EXPECT_EQ(got.Header().Get("ETag"), fmt::format("\"{}\"", rev));
  std::string draft = json::serialize(body(got).at("draft"));
  EXPECT_EQ(as(admin, "PUT", base + "/draft", draft).Status(), 428);
  Response saved = as(admin, "PUT", base + "/draft", draft, {{"If-Match", std::to_string(rev)}});
  ASSERT_EQ(saved.Status(), 200) << saved.Body();
  EXPECT_EQ(saved.Header().Get("ETag"), fmt::format("\"{}\"", rev + 1));
  // The save above moved the revision to rev + 1, so repeating the request with rev is refused
  // although the document is the same.
  Response stale = as(admin, "PUT", base + "/draft", draft, {{"If-Match", std::to_string(rev)}});
  EXPECT_EQ(stale.Status(), 409);

  Response published = as(admin, "POST", base + "/publish");
  ASSERT_EQ(published.Status(), 200) << published.Body();
  EXPECT_EQ(body(published).at("version"), json::value(2));
  // No page uses the symbol, so both the usages and the pages to republish are empty arrays and
  // not errors.
  EXPECT_EQ(as(admin, "GET", base + "/usages").Body(), "[]\n");
  EXPECT_EQ(as(admin, "POST", base + "/republish-usages").Body(), "[]\n");
  Response copy = as(admin, "POST", base + "/duplicate", R"({"name":"Motor B"})");
  ASSERT_EQ(copy.Status(), 201) << copy.Body();
  EXPECT_EQ(body(copy).at("name"), json::value("Motor B"));
  Response plain = as(admin, "POST", base + "/duplicate");
  ASSERT_EQ(plain.Status(), 201) << plain.Body();
  EXPECT_EQ(body(plain).at("name"), json::value("Motor (copy)"));
  // The list carries no documents.
  const json::value listed = body(as(admin, "GET", "/symbols"));
  // The original and its two copies, "Motor B" and "Motor (copy)".
  ASSERT_EQ(listed.as_array().size(), 3u);
  for (const json::value& s : listed.as_array()) {
    EXPECT_FALSE(s.as_object().contains("draft"));
    EXPECT_FALSE(s.as_object().contains("published"));
  }
  EXPECT_EQ(as(admin, "DELETE", base).Status(), 204);
  Response gone = as(admin, "GET", base);
  EXPECT_EQ(gone.Status(), 404);
  EXPECT_EQ(message(gone), "Symbol not found.");
}

// Uploads are read as the browser sends them: standard Base64, padded or not.
TEST(DesignerBase64, StandardPaddedOrNot) {
  // Q is 010000, so QQ gives 01000001, the letter A, with four zero bits left over. QR== leaves
  // 0001 there and is refused, so one byte has one spelling. Padding must be complete or absent,
  // which rules out QQ=; a lone Q holds only 6 bits, less than a byte; and the hyphen belongs to
  // the URL alphabet, not the standard one.
  struct {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {{"", ""},
               {"QQ==", "A"},
               {"QUI=", "AB"},
               {"QUJD", "ABC"},
               {"QQ", "A"},
               {"QQ=", std::nullopt},
               {"Q===", std::nullopt},
               {"QR==", std::nullopt},
               {"Q=Q=", std::nullopt},
               {"QU-=", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(core::Base64Decode(c.in, core::B64::Std, core::B64Pad::Optional), c.out) << c.in;
}

}  // namespace
}  // namespace kel::api
