// The picture tools through the dispatcher against the run's PostgreSQL and the router
// with signed-in people: page routes are doubles, the picture source a fake of canned
// hits, previews and downloads; events are recorded. Also the preview route.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// Runs the picture tools end to end: a signed-in browser calls a route that passes the prepared
// call to the dispatcher, and the tool reads and saves the page through the fixture's page routes.
// FakeSource supplies hits, previews and bytes, the upload hook records file names, and the
// outcome comes back through a fixture member instead of the response body. Draft, revision,
// uploads and conversation id last for a whole test, so later calls build on what earlier ones
// stored, and the order of calls matters.
const std::string kJPEG = "\xFF\xD8\xFF\xE0 a jpeg";

// Can be called from several fetch tasks at once, so the query list is written under mu and the
// counters are atomic. Tests fill hits, stock and previews between runs.
class FakeSource final : public PictureSource {
 public:
  // The hits do not depend on the words; the query and count are recorded so a test can check what
  // the tool asked for.
  std::vector<aiImage> searchImages(const core::Context&, const std::string& q, int n) override {
    std::lock_guard lk(mu);
    queries.emplace_back(q, n);
    return hits;
  }
  // A hit whose source is "Down" is found and can have a preview, yet fails here, which exercises
  // the step after the choice. Other hits give bytes that differ by id.
  kel::Result<aiPicture> fetchPicture(const core::Context&, const aiImage& img) override {
    ++fetches;
    if (img.source == "Down") return Err::New("the picture site (Down) did not answer in time");
    return aiPicture{kJPEG + img.id, img.id + ".jpg"};
  }
  bool hasStockPhotos() const override { return withStock; }
  std::vector<aiImage> stockPhotos(const core::Context&, const std::string& q, int n) override {
    std::lock_guard lk(mu);
    queries.emplace_back(q, n);
    return stock;
  }
  // An address without an entry in previews fails, so a test drops a picture's preview by leaving
  // it out.
  kel::Result<std::string> thumb(const core::Context&, const std::string& address) override {
    std::lock_guard lk(mu);
    if (auto it = previews.find(address); it != previews.end()) return it->second;
    return Err::New("no preview");
  }
  kel::Result<aiDownload> downloadPicture(const core::Context&, std::string_view address) override {
    ++downloads;
    if (address.find("10.0.0.5") != std::string_view::npos)
      return Err::New("could not download it (that address is inside a private network)");
    // Bytes and preview differ, so the two cannot be mistaken for each other.
    return aiDownload{kJPEG, kJPEG + "preview", ".jpg"};
  }
  kel::Result<aiDownload> preparePicture(std::string_view bytes) override {
    // The ending ".png" differs from that of a download, so a stored file name shows which of the
    // two paths a picture took.
    return aiDownload{std::string(bytes), std::string(bytes), ".png"};
  }

  std::mutex mu;
  std::vector<aiImage> hits, stock;
  std::map<std::string, std::string> previews;
  std::vector<std::pair<std::string, int>> queries;
  bool withStock = true;
  std::atomic<int> fetches{0}, downloads{0};
};

struct ranTool {
  ai::ExecResult res;
  std::vector<ai::Event> events;
  // Gives the summary of each event of one type, or its data when the summary is empty: "screen"
  // events yield their text, "pictures" events their JSON.
  std::vector<std::string> of(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.Type == type) out.push_back(e.Summary.empty() ? e.Data : e.Summary);
    return out;
  }
};

aiImage hit(std::string id, std::string title, std::string url, std::string source = "Openverse") {
  aiImage h;
  h.id = std::move(id);
  h.title = std::move(title);
  h.url = std::move(url);
  // Derived from the id; a test gives the hit a preview by adding this address to the source's
  // previews.
  h.thumb = "https://t/" + h.id;
  h.page = "https://page/" + h.id;
  h.source = std::move(source);
  h.licence = "CC BY 4.0";
  return h;
}

// Page 4 lives in draft and rev. A test sets next through run, the tool route executes it, and
// last carries the result back. The conversation id is kept between runs, so pictures used earlier
// stay known to later calls.
class PictureTools : public testing::AccountSite {
 protected:
  std::unique_ptr<Assistant> area;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  json::object draft;
  // Rises by one with each accepted save, so a value still at 1 shows that no draft was written.
  int64_t rev = 1;
  std::vector<std::string> uploads;
  std::mutex umu;
  ai::ToolCall next;
  std::string convID;
  ranTool last;
  bool stopped = false;  // the turn is stopped before the tool runs

  RouteHooks makeHooks() override {
    AssistantDeps d;
    d.db = &pool();
    d.keyBox = secretbox::Box::New("test-server-secret", kPurposeAIKey);
    d.relay = [](const core::Context&, std::string, const std::function<bool(std::string_view)>&) {
      return kel::Err::New("no model in these tests");
    };
    d.uploadAsset = [this](const core::Context&, int64_t, const std::string&, const std::string&,
                           const std::string& filename, std::string_view) -> kel::Result<aiAsset> {
      // Guards the list, since uploads may arrive from tasks running side by side.
      std::lock_guard lk(umu);
      if (filename.starts_with("refused")) return Err::New("that file type is not accepted");
      uploads.push_back(filename);
      // Ids count from 1 in upload order and the public id pads them to ten digits: the first
      // upload is asset 1, "as_0000000001". A refused file uses up no number.
      return aiAsset{static_cast<int64_t>(uploads.size()),
                     fmt::format("as_{:010d}", uploads.size()), filename};
    };
    d.pictures = source;
    area = std::make_unique<Assistant>(*srv, std::move(d));
    area->Register(routes);
    auto answer = [](Response& w, int status, const std::string& body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    };
    // Lets a tool name the page by its slug "pumps" as well as by its id 4.
    routes.Handle("listPages", [answer](Response& w, Request&) {
      answer(w, 200, R"([{"id":4,"name":"Pumps","slug":"pumps","kind":"page"}])");
    });
    routes.Handle("getPage", [this, answer](Response& w, Request& r) {
      if (r.Param("id") != "4") return answer(w, 404, R"({"error":{"message":"Not found"}})");
      // Sent with the W/ prefix, while putDraft expects the bare quoted number; the code in
      // between has to convert it.
      w.Header().Set("ETag", fmt::format("W/\"{}\"", rev));
      answer(w, 200, core::ToJSON(json::object{{"id", 4}, {"name", "Pumps"}, {"draft", draft}}));
    });
    routes.Handle("putDraft", [this, answer](Response& w, Request& r) {
      // A save against an older revision gets 409, as when somebody else changed the page in the
      // meantime.
      if (r.header.Get("If-Match") != fmt::format("\"{}\"", rev))
        return answer(w, 409, R"({"error":{"message":"The page was changed elsewhere."}})");
      // Replaces the whole document, so pointers taken from component before a save no longer hold
      // after it.
      draft = core::ParseJSON(r.body)->as_object();
      ++rev;
      answer(w, 200, fmt::format(R"({{"draftRev":{}}})", rev));
    });
    // The tool route: runs `next` through the dispatcher as the signed-in person.
    routes.Handle("aiListChats", [this](Response& w, Request& r) {
      const User& u = currentUser(r);
      // The first call passes an empty id and gets a new conversation; keeping the returned id
      // makes later calls continue it.
      auto [conv, id] = area->aiConvs().get(convID, u.ID);
      convID = id;
      auto t = aiTools(*area, r.ctx, area->aiStatusFor(r.ctx, u));
      ranTool out;
      std::mutex emu;
      ai::Emit emit = [&](const ai::Event& e) {
        // Tools emit from their fetch tasks, so appending to the events needs a lock.
        std::lock_guard lk(emu);
        out.events.push_back(e);
      };
      // Cancels a context derived for the tool alone; the request's own context stays alive, so
      // the route can still answer.
      auto [turn, stop] = core::WithCancel(r.ctx);
      if (stopped) stop();
      out.res = t->run(turn, r, *conv, emit, next);
      last = std::move(out);
      // The status says only that the route ran. A tool error is found in last.res, not here.
      w.WriteHeader(204);
    });
    return AccountSite::makeHooks();
  }

  void SetUp() override {
    AccountSite::SetUp();
    // An empty page with grid 8 on a 1600 × 900 canvas; tests that need components put them into
    // draft before the run.
    draft = core::ParseJSON(R"({"schemaVersion":1,"id":"pg_pumps00001","name":"Pumps",)"
                            R"("slug":"pumps","kind":"page","parameters":[],"popups":[],)"
                            R"("canvas":{"width":1600,"height":900,"grid":8,"scaleMode":"fit"},)"
                            R"("components":[]})")
                ->as_object();
  }

  ranTool run(testing::Browser& b, std::string name, std::string input) {
    next = ai::ToolCall{"t_1", std::move(name), std::move(input)};
    Response w = call(b, "GET", "/ai/chats");
    // Not fatal: if the route fails, last still holds the result of the run before, so this
    // failure is the one to look at first.
    EXPECT_EQ(w.Status(), 204) << w.Body();
    return last;
  }
  // Returns the last component with the id, or null when there is none; callers assert on that
  // before they dereference.
  const json::object* component(std::string_view id) {
    const json::object* found = nullptr;
    for (const json::value& c : draft["components"].as_array())
      if (c.as_object().at("id").as_string() == id) found = &c.as_object();
    return found;
  }
  int64_t uid(std::string_view name) {
    return scalar<int64_t>("SELECT id FROM users WHERE username = $1", {std::string(name)});
  }
  // Reads one key of the "after" details in the asset's ai_image record. A key that is absent
  // comes back as an empty string, the same as one stored empty.
  std::string auditFor(int64_t assetID, std::string_view key) {
    return scalar<std::string>(
        fmt::format("SELECT coalesce(details->'after'->>'{}', '') FROM audit_log WHERE action = "
                    "'ai_image' AND entity = 'asset' AND entity_id = '{}'",
                    key, assetID));
  }
};

TEST_F(PictureTools, AddPicturesChoosesStoresAndLaysOut) {
  testing::Browser admin = signedIn("root", "admin");
  source->hits = {hit("ov_d", "Centrifugal pump diagram", "https://a/d.png"),
                  hit("ov_a", "Centrifugal pump", "https://a/a.jpg"),
                  hit("ov_b", "Centrifugal pumps in a row", "https://a/b.jpg"),
                  hit("ov_s", "Centrifugal pump small", "https://a/s.jpg"),
                  hit("ov_x", "Centrifugal pump x", "https://a/x.jpg", "Down")};
  // Each hit gets a preview, including the one from "Down", so that hit is lost at the fetch and
  // not for want of a preview.
  for (const aiImage& h : source->hits) source->previews[h.thumb] = kJPEG + "thumb " + h.id;
  // The first name has blanks to be trimmed, and the second item has no name, so its query serves
  // as one.
  ranTool r = run(admin, "add_pictures",
                  R"({"page":"pumps","items":[{"name":" Pump ","query":"centrifugal pump"},)"
                  R"({"query":"centrifugal pump"}]})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  // Two items with the same words get two different pictures, the best ones.
  std::set<std::string> chosen;
  // The conversation's images hold the chosen pictures by id; a set of two shows that the items
  // did not share one.
  for (const auto& [id, img] : area->aiConvs().find(convID, uid("root"))->images) chosen.insert(id);
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_TRUE(chosen.contains("ov_a"));
  EXPECT_EQ(source->queries[0], (std::pair<std::string, int>{"centrifugal pump", 8}));
  EXPECT_NE(r.res.Text.find("Placed the pictures on the draft in a 2-column grid of equal cards:\n"
                            "1. Pump: picture 1 below, component pic_pump\n"
                            "2. centrifugal pump: picture 2 below, component "
                            "pic_centrifugal_pump\n"),
            std::string::npos)
      << r.res.Text;
  EXPECT_EQ(r.res.Images.size(), 2u);
  ASSERT_NE(component("pic_pump"), nullptr);
  EXPECT_EQ(component("pic_pump_label")->at("props").at("text"), "Pump");
  EXPECT_NE(component("pic_title"), nullptr);
  auto progress = r.of("tool_progress");
  ASSERT_EQ(progress.size(), 2u);
  // The text in brackets is left open, because the items are worked on side by side and either can
  // finish first.
  EXPECT_TRUE(progress[0].starts_with("Finding pictures: 1 of 2 ("));
  EXPECT_TRUE(progress[1].starts_with("Finding pictures: 2 of 2 ("));
  EXPECT_EQ(r.of("screen"), (std::vector<std::string>{"Added 2 pictures"}));
  EXPECT_EQ(auditFor(1, "licence"), "CC BY 4.0");
  // For the same reason either item may own asset 1, so both orders are accepted.
  const std::string forWhat = auditFor(1, "for") + "|" + auditFor(2, "for");
  EXPECT_TRUE(forWhat == "Pump|centrifugal pump" || forWhat == "centrifugal pump|Pump") << forWhat;
  // The record names the page the picture was found on, not the address of the image file.
  EXPECT_EQ(auditFor(1, "url").rfind("https://page/", 0), 0u);

  // A later call never picks a picture stored earlier; the grid grows from its top.
  r = run(admin, "add_pictures", R"({"page":"4","items":[{"name":"pump"}]})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  std::set<std::string> now;
  for (const auto& [id, img] : area->aiConvs().find(convID, uid("root"))->images) now.insert(id);
  EXPECT_EQ(now.size(), 3u);
  EXPECT_NE(r.res.Text.find("in a 3-column grid"), std::string::npos);
  // Line numbers go on from the two earlier cards, while preview numbers restart at 1, since just
  // the new picture is shown. "pic_pump" is taken, hence "_2".
  EXPECT_NE(r.res.Text.find("3. pump: picture 1 below, component pic_pump_2"), std::string::npos)
      << r.res.Text;

  // Nothing usable: the item's line, the earlier cards laid out again.
  source->hits = {hit("ov_x", "Centrifugal pump x", "https://a/x.jpg", "Down")};
  // Not a tool error although no picture was found: the earlier cards are still laid out, and the
  // failed item has its line.
  r = run(admin, "add_pictures", R"({"page":"4","items":[{"name":"fan"}]})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  EXPECT_NE(r.res.Text.find("4. fan: not placed (no usable picture found for \"fan\")"),
            std::string::npos)
      << r.res.Text;
}

TEST_F(PictureTools, ToolErrorsAndPlacing) {
  testing::Browser admin = signedIn("root", "admin");
  std::string many = "[";
  // 41 items, one more than either tool accepts.
  for (int i = 0; i < 41; ++i)
    many += std::string(i ? "," : "") + R"({"name":"p","url":"https://a/p.jpg"})";
  many += "]";
  struct row {
    std::string tool, input, want;
  } rows[] = {
      {"place_pictures", R"({"page":"4","items":)" + many + "}", "send 1 to 40 pictures"},
      {"place_pictures", R"({"page":"4","items":[]})", "send 1 to 40 pictures"},
      {"add_pictures", R"({"page":"4","items":)" + many + "}", "send 1 to 40 items"},
      {"add_pictures", R"({"page":"4","items":[{"name":"a"}],"captions":"yes"})",
       "the tool input is not valid"},
      {"place_pictures", R"({"page":"4","items":[{"name":7,"url":"x"}]})",
       "the tool input is not valid"},
      {"place_pictures", R"({"page":"nowhere","items":[{"name":"a","url":"https://a/a.jpg"}]})",
       "no screen \"nowhere\"; use list_screens"},
      {"replace_picture", R"({"page":"4","id":"missing","query":""})",
       "no picture component \"missing\" on that screen"},
      {"find_photos", R"({"query":"  "})", "give what to look for"},
      {"find_photos", R"({"query":"pump","count":"6"})", "give what to look for"},
      {"find_photos", R"({"query":"pump","count":1e300})", "give what to look for"},
      {"find_photos", R"({"query":"pump","count":2.5})", "give what to look for"},
  };
  for (const row& rw : rows) {
    ranTool r = run(admin, rw.tool, rw.input);
    EXPECT_TRUE(r.res.IsError) << rw.tool << " " << rw.want;
    EXPECT_EQ(r.res.Text, rw.want) << rw.tool;
  }
  // None of the rejected calls reached the picture source, so the checks come before any search or
  // download.
  EXPECT_EQ(source->downloads, 0);
  EXPECT_TRUE(source->queries.empty());

  // Mixed items: an unknown attachment, a private address, a component of another type,
  // one attached picture and one download.
  draft["components"] = json::array{json::object{{"id", "x"},
                                                 {"type", "basic.text"},
                                                 {"x", 24},
                                                 {"y", 24},
                                                 {"w", 100},
                                                 {"h", 20},
                                                 {"props", json::object{{"text", "x"}}}}};
  {
    auto [conv, id] = area->aiConvs().get(convID, uid("root"));
    convID = id;
    // The block has to end before the tool runs, because placePictures takes the same mutex to
    // read the uploads.
    std::lock_guard lk(conv->amu);
    conv->uploads = std::map<std::string, std::string>{{"upload-0000beef", kJPEG + "mine"}};
  }
  // The order matters for the expected text and asset numbers. The blanks around the second upload
  // address have to be trimmed for its prefix to be recognised.
  ranTool r = run(admin, "place_pictures",
                  R"({"page":"4","items":[{"name":"a","url":"upload:upload-0000abcd"},)"
                  R"({"name":"x","url":"https://10.0.0.5/x.jpg"},)"
                  R"({"name":"b","url":"https://a/b.jpg","replace":"x"},)"
                  R"({"name":"Mine","url":" upload:upload-0000beef "},)"
                  R"({"name":"","url":"https://a/c/Fan.photo.jpg"}]})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  // Report lines come first, then a blank line, then the layout's text, which numbers just the two
  // placed pictures. The item without a name keeps an empty one there, and its component id is the
  // bare "pic_".
  EXPECT_TRUE(r.res.Text.starts_with(
      "a: not placed, no attached picture \"upload-0000abcd\" in this conversation. Find another "
      "picture.\n"
      "x: not placed, could not download it (that address is inside a private network). Find "
      "another picture.\n"
      "b: no picture component \"x\" on the screen\n\n"
      "Placed the pictures on the draft in a 2-column grid of equal cards:\n"
      "1. Mine: picture 1 below, component pic_mine\n"
      "2. : picture 2 below, component pic_\n"))
      << r.res.Text;
  // The two failed items uploaded nothing. "b" was stored before its replace target was looked up,
  // and "Fan.photo" keeps its inner dot because only the last ending is swapped.
  EXPECT_EQ(uploads, (std::vector<std::string>{"b.jpg", "mine.png", "Fan.photo.jpg"}));
  // The replaced-nothing picture stays stored and audited.
  EXPECT_EQ(auditFor(1, "for"), "b");
  EXPECT_EQ(auditFor(1, "url"), "https://a/b.jpg");
  auto progress = r.of("tool_progress");
  // One event per item, failed ones included.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.back(), "Adding pictures: 5 of 5");
}

TEST_F(PictureTools, ReplacingPictures) {
  testing::Browser admin = signedIn("root", "admin");
  // Two image components share an id on purpose, with different fit values to tell them apart: the
  // tools treat such duplicates differently, as the checks below show.
  draft["components"] = json::array{
      json::object{{"id", "pic_pump"},
                   {"type", "basic.image"},
                   {"name", "Pump"},
                   {"x", 40},
                   {"y", 48},
                   {"w", 300},
                   {"h", 200},
                   {"props", json::object{{"assetId", "as_0000000000"}, {"fit", "cover"}}}},
      json::object{{"id", "pic_pump"},
                   {"type", "basic.image"},
                   {"name", "Pump two"},
                   {"x", 400},
                   {"y", 48},
                   {"w", 300},
                   {"h", 200},
                   {"props", json::object{{"assetId", "as_0000000000"}, {"fit", "contain"}}}}};
  source->hits = {hit("ov_a", "Centrifugal pump", "https://a/a.jpg")};
  source->previews["https://t/ov_a"] = kJPEG + "thumb";
  ranTool r = run(admin, "replace_picture", R"({"page":"4","id":"pic_pump","query":"  "})");
  EXPECT_EQ(r.res.Text, "say what the picture should show");
  // The blanks around the query are trimmed before the search; the event and the audit record
  // below carry the trimmed words.
  r = run(admin, "replace_picture", R"({"page":"4","id":"pic_pump","query":" centrifugal pump "})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  EXPECT_EQ(
      r.res.Text,
      "Replaced the picture in pic_pump with \"Centrifugal pump\" (Openverse, CC BY 4.0). It is "
      "shown below; check it.");
  ASSERT_EQ(r.res.Images.size(), 1u);
  EXPECT_EQ(r.res.Images[0].MediaType, "image/jpeg");
  // Only the later of the two changes, and only its asset.
  const json::array& comps = draft["components"].as_array();
  EXPECT_EQ(comps[0].at("props").at("assetId"), "as_0000000000");
  const json::object& changed = comps[1].as_object();
  // The first upload of this test, which also shows that the call with the blank query stored
  // nothing.
  EXPECT_EQ(changed.at("props").at("assetId"), "as_0000000001");
  EXPECT_EQ(changed.at("props").at("fit"), "contain");
  EXPECT_EQ(changed.at("name"), "Pump two");
  EXPECT_EQ(changed.at("x"), 400);
  EXPECT_EQ(r.of("pictures"),
            (std::vector<std::string>{
                R"({"pageId":4,"items":[{"name":"centrifugal pump","photoId":"ov_a",)"
                R"("title":"Centrifugal pump","licence":"CC BY 4.0","source":"Openverse"}]})"}));
  EXPECT_EQ(auditFor(1, "for"), "centrifugal pump");
  // The stored picture is never its own replacement.
  r = run(admin, "replace_picture", R"({"page":"4","id":"pic_pump","query":"centrifugal pump"})");
  // The source still returns just this one hit, and the conversation has already used it, so no
  // candidate is left.
  EXPECT_EQ(r.res.Text, "no usable picture found for \"centrifugal pump\"");

  // place_pictures with replace only: saved without a layout, previews first.
  r = run(
      admin, "place_pictures",
      R"({"page":"4","items":[{"name":"New pump","url":"https://a/n.jpg","replace":"pic_pump"}]})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  // An exact match, so the page checks appended to the report add no text here.
  EXPECT_EQ(r.res.Text, "New pump: replaced in pic_pump (picture 1 below)");
  // The first of the two duplicates has changed too, unlike with replace_picture. The number is 2
  // because the failed search in between uploaded nothing.
  EXPECT_EQ(draft["components"].as_array()[0].at("props").at("assetId"), "as_0000000002");
}

TEST_F(PictureTools, StockPhotos) {
  testing::Browser admin = signedIn("root", "admin");
  // 130 characters, ten more than a title may have in the list; the second photo gets no preview
  // and the third a GIF one.
  aiImage a = hit("pxpe1", std::string(130, 't'), "https://u/1");
  aiImage b = hit("pxpe2", "No preview", "https://u/2");
  aiImage c = hit("pxpe3", "Fan", "https://u/3");
  source->stock = {a, b, c};
  source->previews[a.thumb] = kJPEG + "1";
  source->previews[c.thumb] = "GIF89a...";
  ranTool r = run(admin, "find_photos", R"({"query":" air compressor ","count":9})");
  ASSERT_FALSE(r.res.IsError) << r.res.Text;
  // A count of 9 is lowered to 6, while the query reaches the source with its blanks.
  EXPECT_EQ(source->queries.back(), (std::pair<std::string, int>{" air compressor ", 6}));
  // The photo without a preview is left out and the numbering closes up, so "Fan" is 2 and matches
  // the second image.
  EXPECT_EQ(r.res.Text, "1. " + std::string(120, 't') +
                            "…(cut) — url: https://u/1\n2. Fan — url: https://u/3\n"
                            "The previews follow in the same order. Use only photos that meet "
                            "the industrial standard; if none do, try more specific words once, "
                            "then use a Kelvanor equipment symbol.");
  ASSERT_EQ(r.res.Images.size(), 2u);
  EXPECT_EQ(r.res.Images[1].MediaType, "image/gif");
  r = run(admin, "find_photos", R"({"query":"x","count":1})");
  EXPECT_EQ(source->queries.back().second, 1);
  source->stock.clear();
  r = run(admin, "find_photos", R"({"query":"x \"y\""})");
  EXPECT_EQ(r.res.Text,
            "No stock photos found for \"x \\\"y\\\"\". Try other words, search the web, or use a "
            "Kelvanor equipment symbol.");
  // Photos were found but none has a preview, which is reported differently from an empty search.
  source->stock = {b};
  r = run(admin, "find_photos", R"({"query":"x"})");
  EXPECT_EQ(r.res.Text,
            "The stock photos could not be loaded right now. Search the web instead, or use a "
            "Kelvanor equipment symbol.");
  source->withStock = false;
  r = run(admin, "find_photos", R"({"query":"x"})");
  // A missing photo service is an ordinary answer that points the model to another way, not a tool
  // error.
  EXPECT_FALSE(r.res.IsError);
  EXPECT_EQ(r.res.Text,
            "Stock photos are not available on this Kelvanor (it is not connected to the Tolvane "
            "Skyloft). Search the web instead, or use a Kelvanor equipment symbol.");
}

TEST_F(PictureTools, OfferedOnlyWhilePictureSearchIsOn) {
  testing::Browser admin = signedIn("root", "admin");
  Response w = call(admin, "PUT", "/admin/ai",
                    R"({"roles":["admin","supervisor"],"allowBuild":true,"allowWrites":true,)"
                    R"("imageSearch":false})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  for (const char* tool : {"add_pictures", "replace_picture", "find_photos", "place_pictures",
                           "search_images", "add_image"}) {
    // The empty input would be rejected by a tool that ran, so this answer shows that availability
    // is decided first.
    ranTool r = run(admin, tool, "{}");
    EXPECT_EQ(r.res.Text, fmt::format("the tool {} is not available", tool));
  }
  // The reverse case: picture search is on but building is not, and the tool is withheld all the
  // same.
  w = call(admin, "PUT", "/admin/ai",
           R"({"roles":["admin","supervisor"],"allowBuild":false,"allowWrites":true,)"
           R"("imageSearch":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(run(admin, "find_photos", R"({"query":"x"})").res.Text,
            "the tool find_photos is not available");
}

TEST_F(PictureTools, AStoppedTurnStoresNothing) {
  testing::Browser admin = signedIn("root", "admin");
  source->hits = {hit("ov_a", "Pump", "https://a/a.jpg")};
  source->previews["https://t/ov_a"] = kJPEG;
  // Stays set for both runs below, so each tool starts with a context that is already cancelled.
  stopped = true;
  ranTool r = run(admin, "place_pictures",
                  R"({"page":"4","items":[{"name":"pump","url":"https://a/p.jpg"}]})");
  EXPECT_TRUE(r.res.IsError);
  EXPECT_EQ(r.res.Text, core::Canceled().Text());
  r = run(admin, "add_pictures", R"({"page":"4","items":[{"name":"pump"}]})");
  EXPECT_TRUE(r.res.IsError) << r.res.Text;
  EXPECT_TRUE(uploads.empty());
  // Together with the empty upload list this shows that neither an asset nor a draft was written.
  EXPECT_EQ(rev, 1);
}

TEST_F(PictureTools, PreviewRoute) {
  testing::Browser admin = signedIn("root", "admin");
  testing::Browser other = signedIn("other", "admin");
  // A fresh conversation owned by root; the last check depends on that owner.
  auto [conv, id] = area->aiConvs().get("", uid("root"));
  {
    std::lock_guard lk(conv->amu);
    aiImage page = hit("p1", "Page", "https://u/1");
    page.thumb = "https://t/html";
    conv->images["p1"] = page;
    aiImage pic = hit("p2", "Pic", "https://u/2");
    pic.thumb = "https://t/none";
    // The first address of p2 has no preview, so its picture can only come from this second one.
    pic.thumb2 = "https://t/jpeg";
    conv->images["p2"] = pic;
  }
  source->previews["https://t/html"] = "<!DOCTYPE html><html><body>hi</body></html>";
  source->previews["https://t/jpeg"] = kJPEG;
  Response w = call(admin, "GET", "/ai/thumb/" + id + "/p1");
  // The source did answer for p1, but with an HTML page; the route turns that into 502 and does
  // not pass the page on.
  EXPECT_EQ(w.Status(), 502);
  EXPECT_EQ(w.Body(), "not available");
  w = call(admin, "GET", "/ai/thumb/" + id + "/p2");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), kJPEG);
  EXPECT_EQ(w.Header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "private, max-age=3600");
  // Browsers must not guess another type for the bytes, and the policy below keeps a document from
  // loading or running anything, since the content comes from other sites.
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Header().Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  // An unknown picture and an unknown conversation get the same answer, so the response does not
  // tell which part was wrong.
  for (std::string path : {"/ai/thumb/" + id + "/p3", std::string("/ai/thumb/nope/p2")}) {
    w = call(admin, "GET", path);
    EXPECT_EQ(w.Status(), 404) << path;
    EXPECT_EQ(w.Body(), "404 page not found");
  }
  // The other user is an admin as well: access follows the conversation's owner, not the role, and
  // the answer is 404, as if it did not exist.
  w = call(other, "GET", "/ai/thumb/" + id + "/p2");
  EXPECT_EQ(w.Status(), 404);
}

}  // namespace
}  // namespace kel::api
