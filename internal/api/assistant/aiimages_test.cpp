// The picture search against the HTTPS fake through the real guarded clients: the merge
// of the sources, the cache key, the pause after refusals on a test clock, the readers of
// both services; the preview cache, single downloads and the full picture's fall-back.
#include "internal/api/assistant/aiimages.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/picture/client.hpp"
#include "internal/picture/testing/fakesite.hpp"
#include "internal/picture/testing/pictures.hpp"
#include "internal/skyloft/client.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;
namespace pt = picture::testing;
using namespace std::chrono_literals;

// Time that moves only by the sleeps it is asked for, which it records.
class StepClock final : public core::Clock {
 public:
  // Now and Steady read the same at_, so one move of the clock shifts both by the same amount:
  // after Advance(31min) each reads 31 minutes later.
  core::WallTime Now() const override {
    std::lock_guard lk(mu_);
    return core::WallTime(std::chrono::seconds(1767225600)) +
           std::chrono::duration_cast<core::WallTime::duration>(at_);
  }
  core::SteadyTime Steady() const override {
    std::lock_guard lk(mu_);
    return core::SteadyTime(at_);
  }
  // Returns at once instead of waiting. A cancelled context gives false with nothing recorded and
  // no time passed, and a wait of zero or less succeeds but is left out of the record, so slept()
  // lists real waits only.
  bool Sleep(const core::Context& ctx, core::Duration d) const override {
    if (ctx.Done()) return false;
    std::lock_guard lk(mu_);
    if (d > core::Duration(0)) {
      slept_.push_back(d);
      at_ += d;
    }
    return true;
  }
  // Moves time without an entry in slept_, so a test can let entries or a pause run out and still
  // compare the recorded waits exactly.
  void Advance(core::Duration d) {
    std::lock_guard lk(mu_);
    at_ += d;
  }
  std::vector<core::Duration> slept() const {
    std::lock_guard lk(mu_);
    return slept_;
  }

 private:
  // These are mutable because the clock interface makes Sleep const, while here a sleep has to
  // change the time and the record.
  mutable std::mutex mu_;
  mutable core::Duration at_{std::chrono::hours(1)};
  mutable std::vector<core::Duration> slept_;
};

// Turns a guarded client into a picGet. The client is captured by reference, so it must outlive
// the returned function.
picGet through(const picture::Client& c) {
  return [&c](const core::Context& ctx, const std::string& url,
              size_t limit) -> kel::Result<picAnswer> {
    // Asking for one byte more than the limit lets the caller tell a body that just fits from one
    // that is too long.
    auto got = c.Get(ctx, picture::GetRequest{url, {}, limit + 1});
    if (!got) return got.err();
    return picAnswer{got->status, got->Header("Content-Type"), std::move(got->body)};
  };
}

// A stock photo with only id, title and source filled, enough to follow it through the merge:
// stock(1) has the id pxpe1.
aiImage stock(int i) {
  aiImage p;
  p.id = "pxpe" + std::to_string(i);
  p.title = "Stock " + std::to_string(i);
  p.source = "Pexels";
  return p;
}

// Runs a real aiImages against the local fake site. The order of the members matters: images is
// declared last and so is destroyed first, while the clients, the clock and the stock list it
// refers to still exist.
class PictureSearch : public ::testing::Test {
 protected:
  pt::FakeSite site;
  std::unique_ptr<picture::Clients> clients;
  StepClock clock;
  std::vector<aiImage> stockList;
  // Read once, when engine() builds the search, so a test has to change it before its first call
  // of engine().
  bool withStock = true;
  std::unique_ptr<aiImages> images;

  // The clients get the fake's certificate file and its address as an allowed one, so requests
  // pass through the real guard code. makerURL comes back in the User-Agent that the merge test
  // checks.
  void SetUp() override {
    ASSERT_FALSE(site.startError()) << site.startError().Text();
    picture::ClientOptions o;
    o.caFile = site.caFile();
    o.makerURL = "https://kelvanor.example";
    o.allowAddresses = {site.address()};
    clients = std::make_unique<picture::Clients>(o);
  }
  // Builds the search on the first call and hands out the same object afterwards, so the cache and
  // the pause carry over between the calls of one test. The stock lambda reads stockList at each
  // call, so that list may still change later.
  aiImages& engine() {
    if (!images) {
      aiImagesDeps d;
      d.searchClient = through(clients->searchClient);
      d.pictureClient = through(clients->pictureClient);
      if (withStock)
        d.stockPhotos = [this](const core::Context&, const std::string&, int) { return stockList; };
      d.searchBase = site.base();
      // Ends in a slash, unlike searchBase, and the requests are still expected at /w/api.php with
      // a single slash in front.
      d.mediaBase = site.base() + "/";
      // Addresses on this host get their size letter rewritten by the image-search reader, as the
      // test of its answers shows with _z, _n and _b.
      d.photoHost = "live.staticflickr.example";
      d.clock = &clock;
      images = std::make_unique<aiImages>(std::move(d));
    }
    return *images;
  }
  // n image-search results ov_o0 … and n media pages wm_100 …
  void services(int n) {
    // The answers carry bare ids such as o0 and 100; the prefixes ov_ and wm_ are added by the
    // readers under test. A test may call this again, or set one path afterwards, to replace what
    // the site answers.
    json::array results;
    for (int i = 0; i < n; ++i)
      results.push_back(json::object{{"id", "o" + std::to_string(i)},
                                     {"title", "Pump " + std::to_string(i)},
                                     {"url", site.url("/img/o" + std::to_string(i) + ".jpg")},
                                     {"thumbnail", site.url("/t/o" + std::to_string(i))},
                                     {"license", "by"},
                                     {"license_version", "4.0"}});
    site.json("/v1/images/", core::ToJSON(json::object{{"results", results}}));
    json::object pages;
    for (int i = 0; i < n; ++i) {
      // The licence is needed for the page to count: the reader drops a page whose licence value
      // is null.
      json::object meta{{"LicenseShortName", json::object{{"value", "CC BY-SA 4.0"}}}};
      pages[std::to_string(100 + i)] = json::object{
          {"pageid", 100 + i},
          {"title", "File:Pump " + std::to_string(i) + ".jpg"},
          {"imageinfo", json::array{json::object{
                            {"thumburl", site.url("/m/960px-p" + std::to_string(i) + ".jpg")},
                            {"descriptionurl", site.url("/page")},
                            {"extmetadata", meta}}}}};
    }
    site.json("/w/api.php", core::ToJSON(json::object{{"query", json::object{{"pages", pages}}}}));
  }
  // Keeps the order of the list, so comparing ids checks the merge order as well as the choice.
  std::vector<std::string> ids(const std::vector<aiImage>& l) {
    std::vector<std::string> out;
    for (const aiImage& i : l) out.push_back(i.id);
    return out;
  }
};

// With a count of 6, the four stock photos lead and do not use up the count. Six service pictures
// follow, taken in turn, three from each service, which makes 10.
TEST_F(PictureSearch, MergesStockThenTheServicesInTurnAndCachesByTrimmedLowerWords) {
  services(6);
  stockList = {stock(1), stock(2), stock(3), stock(4)};
  auto got = engine().searchImages(core::Context::Background(), "Pump ", 6);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"pxpe1", "pxpe2", "pxpe3", "pxpe4", "ov_o0",
                                                "wm_100", "ov_o1", "wm_101", "ov_o2", "wm_102"}));
  // The words go out unchanged; the page size is three times the count.
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The media library is asked first. The blank at the end of "Pump " becomes one plus and the
  // separator before -diagram a second one, hence Pump++-diagram.
  EXPECT_EQ(reqs[0].target,
            "/w/api.php?action=query&format=json&generator=search&gsrlimit=6&gsrnamespace=6&"
            "gsrsearch=filetype%3Abitmap+Pump++-diagram+-schematic+-drawing+-logo+-icon+-map&"
            "iiprop=url%7Cextmetadata&iiurlwidth=800&prop=imageinfo");
  EXPECT_EQ(reqs[1].target,
            "/v1/images/?page_size=18&license_type=commercial&mature=false&q=Pump+");
  EXPECT_EQ(reqs[1].Header("User-Agent"),
            "Kelvanor/1.0 (https://kelvanor.example; industrial HMI picture search)");
  // The same words in other case share the entry; another count does not.
  EXPECT_EQ(engine().searchImages(core::Context::Background(), "pump", 6).size(), 10u);
  // "Pump " and "pump" trim and lower to the same key, so no request was added. The count is part
  // of the key, so the search for 8 below asks both services again and brings the total to 4.
  EXPECT_EQ(site.requests().size(), 2u);
  engine().searchImages(core::Context::Background(), "pump", 8);
  EXPECT_EQ(site.requests().size(), 4u);
  // Stale after 30 minutes.
  clock.Advance(31min);
  engine().searchImages(core::Context::Background(), "PUMP", 6);
  // The entry for 6 pictures was 31 minutes old, so both services were asked once more: 4 + 2 = 6.
  EXPECT_EQ(site.requests().size(), 6u);
}

TEST_F(PictureSearch, ShortServiceListsAndEmptyResults) {
  withStock = false;
  services(5);
  // Only one image-search hit: it comes first, then the media pages.
  site.json("/v1/images/", R"({"results":[{"id":"a","url":"https://x.example/a.jpg"}]})");
  // The image search runs out after one picture, so the media library fills the remaining places:
  // 1 + 5 = 6.
  auto got = engine().searchImages(core::Context::Background(), "fan", 6);
  EXPECT_EQ(ids(got),
            (std::vector<std::string>{"ov_a", "wm_100", "wm_101", "wm_102", "wm_103", "wm_104"}));
  // Nothing found is not cached.
  site.json("/v1/images/", R"({"results":[]})");
  // An answer without a "query" member reads as no pages found.
  site.json("/w/api.php", R"({})");
  EXPECT_TRUE(engine().searchImages(core::Context::Background(), "nothing", 6).empty());
  // Counted after the first empty search, so the difference below belongs to the repeat alone: one
  // request to each service.
  const size_t before = site.requests().size();
  EXPECT_TRUE(engine().searchImages(core::Context::Background(), "nothing", 6).empty());
  EXPECT_EQ(site.requests().size(), before + 2);
}

TEST_F(PictureSearch, ThreeRefusalsPauseTheImageSearchForTenMinutes) {
  withStock = false;
  services(3);
  // 429 counts as a refusal, so the one search below makes all three tries before it gives up on
  // this service. The media library's pictures are returned all the same.
  site.status("/v1/images/", 429);
  auto got = engine().searchImages(core::Context::Background(), "valve", 6);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"wm_100", "wm_101", "wm_102"}));
  EXPECT_EQ(site.hits("/v1/images/"), 3u);
  // The spacing behind the media request, then the two waits of the retries.
  EXPECT_EQ(clock.slept(), (std::vector<core::Duration>{250ms, 1500ms, 3000ms}));
  // The clock moves only by sleeps and Advance, so it still stands at the moment of the third
  // refusal and the end of the pause can be compared exactly.
  EXPECT_EQ(engine().searchPausedUntil(), clock.Now() + 10min);
  clock.Advance(9min);
  // Each search in this test uses new words, since a repeated word could be answered from the
  // cache and would prove nothing about the pause. At 9 minutes only the media library is asked.
  engine().searchImages(core::Context::Background(), "motor", 6);
  EXPECT_EQ(site.hits("/v1/images/"), 3u);
  EXPECT_EQ(site.hits("/w/api.php"), 2u);
  clock.Advance(2min);
  // Puts working answers back in place of the 429. Together 9 + 2 = 11 minutes have passed, beyond
  // the pause of 10, so the next search reaches the service with a single request.
  services(3);
  engine().searchImages(core::Context::Background(), "tank", 6);
  EXPECT_EQ(site.hits("/v1/images/"), 4u);
  // Another status is no refusal: one try, no pause.
  site.status("/v1/images/", 404);
  engine().searchImages(core::Context::Background(), "belt", 6);
  EXPECT_EQ(site.hits("/v1/images/"), 5u);
  // The end of the pause set earlier lies in the past by now, and the 404 has not set a new one.
  EXPECT_LT(engine().searchPausedUntil(), clock.Now());
}

TEST_F(PictureSearch, ImageSearchAnswerReading) {
  withStock = false;
  site.json("/w/api.php", "{}");
  // Three of the six results must go: w because its provider is wikimedia, s1 because its filetype
  // is SVG and s2 because its address ends in .SVG, both in any letter case. That leaves f, n and
  // u in their order.
  site.json("/v1/images/", R"({"results":[
    {"id":"w","provider":"wikimedia","url":"https://a.example/w.jpg"},
    {"id":"s1","filetype":"SVG","url":"https://a.example/s1"},
    {"id":"s2","url":"https://a.example/S2.SVG"},
    {"id":"f","title":"Fan","creator":"Ann","license":"by-sa","license_version":"2.0",
     "foreign_landing_url":"https://a.example/page","thumbnail":"https://a.example/t.jpg",
     "url":"https://live.staticflickr.example/1/2_abc_z.jpg"},
    {"id":"n","thumbnail":"https://a.example/n-thumb.jpg"},
    {"id":"u","url":"https://a.example/_x.jpg","thumbnail":"https://a.example/u.jpg"}]})");
  auto got = engine().searchImages(core::Context::Background(), "fan", 6);
  ASSERT_EQ(ids(got), (std::vector<std::string>{"ov_f", "ov_n", "ov_u"}));
  // The address of f is on photoHost and ends in _z, so its size letter is exchanged: _n for the
  // preview, _b for the full picture. The address as received stays as the second preview, and the
  // t.jpg of the answer is not used.
  const aiImage& f = got[0];
  EXPECT_EQ(f.title, "Fan");
  EXPECT_EQ(f.licence, "CC BY-SA 2.0");
  EXPECT_EQ(f.credit, "Ann");
  EXPECT_EQ(f.page, "https://a.example/page");
  EXPECT_EQ(f.source, "Openverse");
  EXPECT_EQ(f.thumb, "https://live.staticflickr.example/1/2_abc_n.jpg");
  EXPECT_EQ(f.url, "https://live.staticflickr.example/1/2_abc_b.jpg");
  EXPECT_EQ(f.thumb2, "https://live.staticflickr.example/1/2_abc_z.jpg");
  // No url: the thumbnail; a "_" at the first character keeps the rendition.
  EXPECT_EQ(got[1].url, "https://a.example/n-thumb.jpg");
  EXPECT_EQ(got[2].url, "https://a.example/_x.jpg");
}

TEST_F(PictureSearch, MediaLibraryAnswerReading) {
  withStock = false;
  site.status("/v1/images/", 404);
  // Longer than the 120 bytes a credit may have, so the cut shows in the result.
  const std::string artist(300, 'a');
  // Only page 4 may remain. Page 1 has a fair use licence, page 2 a null licence, page 3 an empty
  // thumburl and page 5 no imageinfo entry.
  site.json("/w/api.php", R"({"query":{"pages":{
    "1":{"pageid":1,"title":"File:Fair.jpg","imageinfo":[{"thumburl":"https://m.example/1.jpg",
         "extmetadata":{"LicenseShortName":{"value":"Fair Use"}}}]},
    "2":{"pageid":2,"title":"File:None.jpg","imageinfo":[{"thumburl":"https://m.example/2.jpg",
         "extmetadata":{"LicenseShortName":{"value":null}}}]},
    "3":{"pageid":3,"title":"File:No thumb.jpg","imageinfo":[{"thumburl":"",
         "extmetadata":{"LicenseShortName":{"value":"CC0"}}}]},
    "5":{"pageid":5,"title":"File:Nothing.jpg","imageinfo":[]},
    "4":{"pageid":4,"title":"File:Boiler.jpg","imageinfo":[{
         "thumburl":"https://m.example/a/960px-Boiler.jpg",
         "descriptionurl":"https://m.example/wiki/File:Boiler.jpg",
         "extmetadata":{"LicenseShortName":{"value":" <b>CC BY 3.0</b> "},
                        "Artist":{"value":"<a href='x'>)" +
                              artist + R"(</a>"}}}]}}}})");
  auto got = engine().searchImages(core::Context::Background(), "boiler", 6);
  ASSERT_EQ(ids(got), (std::vector<std::string>{"wm_4"}));
  EXPECT_EQ(got[0].title, "Boiler.jpg");
  // The preview is the same address with 960px- exchanged for 330px-; the full picture keeps the
  // 960px rendition.
  EXPECT_EQ(got[0].thumb, "https://m.example/a/330px-Boiler.jpg");
  EXPECT_EQ(got[0].url, "https://m.example/a/960px-Boiler.jpg");
  EXPECT_EQ(got[0].licence, "CC BY 3.0");
  EXPECT_EQ(got[0].source, "Wikimedia Commons");
  // The markup is removed before the cut, so the link tag around the name uses none of the 120
  // bytes.
  EXPECT_EQ(got[0].credit, std::string(120, 'a') + "…(cut)");
}

TEST_F(PictureSearch, FullPictureFallsBackToItsPreviews) {
  withStock = false;
  const std::string jpeg = pt::makeJPEG(320, 240);
  site.file("/t/ok", jpeg, "image/jpeg");
  site.status("/full.jpg", 500);
  aiImage img;
  img.id = "ov_1";
  img.title = "Big pump.png";
  img.source = "Openverse";
  img.url = site.url("/full.jpg");
  // The site has no file here, so the first preview fails too and the picture has to come from
  // thumb2.
  img.thumb = site.url("/t/missing");
  img.thumb2 = site.url("/t/ok");
  auto got = engine().fetchPicture(core::Context::Background(), img);
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(got->bytes, jpeg);
  // The extension follows the bytes received, not the title: the .png goes, the JPEG preview gives
  // .jpg, and the blank becomes a hyphen.
  EXPECT_EQ(got->filename, "Big-pump.jpg");
  // The full address was tried twice before the call settled for a preview.
  EXPECT_EQ(site.hits("/full.jpg"), 2u);
  // Nothing at all: the same words whatever the cause.
  img.thumb2.clear();
  got = engine().fetchPicture(core::Context::Background(), img);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.err().Text(),
            "the picture site (Openverse) did not answer in time. Try again, or pick another "
            "picture");
  // A full picture that answers needs nothing else.
  site.file("/full.jpg", jpeg, "image/jpeg; charset=binary");
  img.title = "Pump / Valve.png";
  got = engine().fetchPicture(core::Context::Background(), img);
  ASSERT_TRUE(got);
  // The blank, the slash and the second blank each become a hyphen, hence three in a row. The
  // parameter behind image/jpeg does not matter.
  EXPECT_EQ(got->filename, "Pump---Valve.jpg");
}

// ---- the same parts without a network ----

// A client of canned answers by address, counting the requests.
struct cannedClient {
  std::map<std::string, picAnswer> answers;
  std::map<std::string, int> asked;
  std::mutex mu;
  // The function keeps a pointer to this object, so the object must outlive every cache or
  // download that uses it.
  picGet fn() {
    return [this](const core::Context&, const std::string& url,
                  size_t limit) -> kel::Result<picAnswer> {
      std::lock_guard lk(mu);
      ++asked[url];
      auto it = answers.find(url);
      // An address without an answer acts as a failed connection, not as a status; the download
      // test expects these words in its message.
      if (it == answers.end()) return Err::New("connection refused");
      picAnswer a = it->second;
      // Keeps the picGet contract: a body over the limit still shows as one byte too long, so the
      // caller's size check can see it.
      if (a.body.size() > limit + 1) a.body.resize(limit + 1);
      return a;
    };
  }
};

TEST(PicturePreviews, TheOldestOf301IsFetchedAgainAndFailuresAreNotKept) {
  StepClock clock;
  cannedClient c;
  const std::string png = "\x89PNG\r\n\x1a\n....";
  for (int i = 0; i <= 300; ++i)
    c.answers["https://p.example/" + std::to_string(i)] = {200, "image/png", png};
  thumbCache cache(c.fn(), clock);
  const core::Context ctx;
  for (int i = 0; i <= 300; ++i)
    ASSERT_TRUE(cache.get(ctx, "https://p.example/" + std::to_string(i)));
  // Addresses 0 to 300 are 301 entries, so storing the last one dropped address 0. Addresses 300
  // and 1 are still held and cost no second request.
  ASSERT_TRUE(cache.get(ctx, "https://p.example/300"));
  ASSERT_TRUE(cache.get(ctx, "https://p.example/1"));
  EXPECT_EQ(c.asked["https://p.example/300"], 1);
  EXPECT_EQ(c.asked["https://p.example/1"], 1);
  ASSERT_TRUE(cache.get(ctx, "https://p.example/0"));
  EXPECT_EQ(c.asked["https://p.example/0"], 2);
  // Two tries 700 ms apart; nothing kept.
  EXPECT_FALSE(cache.get(ctx, "https://p.example/gone"));
  EXPECT_EQ(c.asked["https://p.example/gone"], 2);
  // The 301 successful fetches waited for nothing, so the only recorded sleep is the one between
  // the two tries for the missing address.
  EXPECT_EQ(clock.slept(), (std::vector<core::Duration>{700ms}));
  EXPECT_FALSE(cache.get(ctx, "https://p.example/gone"));
  EXPECT_EQ(c.asked["https://p.example/gone"], 4);
  // A cancelled caller gets no slot.
  auto [done, cancel] = core::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(cache.get(done, "https://p.example/new"));
}

TEST(PictureSearchCache, HoldsAtMost500KeysDroppingStaleThenOldest) {
  StepClock clock;
  std::map<std::string, int> asked;  // image-search requests by query
  aiImagesDeps d;
  d.searchClient = [&](const core::Context&, const std::string& url,
                       size_t) -> kel::Result<picAnswer> {
    // Tells the two services apart by the q parameter, which is the last one of the image-search
    // address, so the rest of the address is the query. The media library gets an empty object and
    // adds nothing.
    const size_t q = url.find("&q=");
    if (q == std::string::npos) return picAnswer{200, "application/json", "{}"};
    ++asked[url.substr(q + 3)];
    // One hit is enough, but there must be one, because an empty result would not be stored and
    // the cache would never fill.
    return picAnswer{200, "application/json",
                     R"({"results":[{"id":"1","url":"https://a.example/1.jpg"}]})"};
  };
  d.searchBase = "https://s.example";
  d.mediaBase = "https://m.example";
  d.clock = &clock;
  aiImages images(std::move(d));
  const core::Context ctx;
  images.searchImages(ctx, "stale", 6);
  // Puts the first entry beyond its 30 minutes, while the 500 that follow stay fresh.
  clock.Advance(31min);
  for (int i = 0; i < 500; ++i) {
    images.searchImages(ctx, "q" + std::to_string(i), 6);
    // Gives the entries different ages, so it is clear which one is the oldest.
    clock.Advance(1ms);
  }
  // The 501st key dropped the stale one only.
  images.searchImages(ctx, "q0", 6);
  EXPECT_EQ(asked["q0"], 1);
  // The cache now holds q0 to q499, all fresh, so q500 pushes out q0 although q0 was just read: a
  // hit does not renew an entry. q501 then pushes out q1, and q0 has to be fetched a second time.
  images.searchImages(ctx, "q500", 6);
  images.searchImages(ctx, "q1", 6);
  EXPECT_EQ(asked["q1"], 1);
  // None stale: the oldest goes.
  images.searchImages(ctx, "q501", 6);
  images.searchImages(ctx, "q0", 6);
  EXPECT_EQ(asked["q0"], 2);
}

TEST(PicturePreviews, KeepTheirBytesWithin64MiB) {
  StepClock clock;
  cannedClient c;
  // The 8 bytes of the signature and the filling make exactly 2 MiB, so 32 of these fill the 64
  // MiB and the 33rd drops one, long before the limit of 300 entries matters.
  const std::string big = "\x89PNG\r\n\x1a\n" + std::string((2u << 20) - 8, 'p');
  for (int i = 0; i < 33; ++i)
    c.answers["https://p.example/" + std::to_string(i)] = {200, "image/png", big};
  thumbCache cache(c.fn(), clock);
  const core::Context ctx;
  for (int i = 0; i < 33; ++i)
    ASSERT_TRUE(cache.get(ctx, "https://p.example/" + std::to_string(i)));
  // has() looks without fetching; get() would load the dropped preview again and push out another.
  EXPECT_FALSE(cache.has("https://p.example/0"));
  EXPECT_TRUE(cache.has("https://p.example/1"));
  EXPECT_TRUE(cache.has("https://p.example/32"));
}

TEST(PictureDownload, OneDownloadOfAFoundPicture) {
  cannedClient c;
  const std::string jpeg = "\xFF\xD8\xFF\xE0jpeg";
  // Upper case and a parameter in the Content-Type must not keep the picture from being accepted.
  c.answers["https://p.example/a"] = {200, "Image/JPEG; q=1", jpeg};
  c.answers["https://p.example/svg"] = {200, "image/svg+xml", "<svg/>"};
  c.answers["https://p.example/404"] = {404, "text/html", "no"};
  // One byte over the limit, and below it a body of exactly 2 MiB, which must pass. Neither has a
  // PNG signature, so the .png in the row for /max comes from the Content-Type.
  c.answers["https://p.example/big"] = {200, "image/png", std::string((2u << 20) + 1, 'x')};
  c.answers["https://p.example/max"] = {200, "image/png", std::string(2u << 20, 'x')};
  // want is the file name or "error: " and the message. A title of 200 letters is cut to 80 bytes
  // before the extension is added, an empty title gives way to the id, and in "a.b/c" the part
  // behind the dot holds a slash and is kept, giving a.b-c.
  struct row {
    std::string url, title, want;
  } rows[] = {
      {"https://p.example/a", "Pump / Valve.png", "Pump---Valve.jpg"},
      {"https://p.example/a", std::string(200, 'x'), std::string(80, 'x') + "…(cut).jpg"},
      {"https://p.example/a", "", "ov_9.jpg"},
      {"https://p.example/max", "a.b/c", "a.b-c.png"},
      {"http://p.example/a", "x", "error: that picture cannot be downloaded"},
      {"https:///a", "x", "error: that picture cannot be downloaded"},
      {"https://p.example/svg", "x",
       "error: that is not a picture Kelvanor can show (image/svg+xml)"},
      {"https://p.example/404", "x", "error: the picture could not be downloaded (status 404)"},
      {"https://p.example/big", "x", "error: that picture is larger than 2 MB; pick another"},
      {"https://p.example/down", "x",
       "error: the picture could not be downloaded: connection refused"},
  };
  for (const row& r : rows) {
    aiImage img;
    img.id = "ov_9";
    img.url = r.url;
    img.title = r.title;
    auto got = downloadImageWith(core::Context::Background(), c.fn(), img);
    EXPECT_EQ(got ? got->filename : "error: " + got.err().Text(), r.want) << r.url;
  }
}

TEST(PictureTexts, StripTagsPhotosAndPreviewNames) {
  EXPECT_EQ(stripTags("  <a href=\"x\">Ann</a> Lee "), "Ann Lee");
  // Only tags are removed; character entities stay as they are.
  EXPECT_EQ(stripTags("Tom &amp; Jerry"), "Tom &amp; Jerry");
  // The literal is split because a hex escape takes every hex digit that follows, and the b would
  // become part of it.
  EXPECT_EQ(stripTags("a\xff"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");

  // The last two fields, source and licence, are empty, so the result falls back to Pexels and its
  // licence text.
  skyloft::Photo ok{"123", "Pump", "https://t/1", "https://u/1", "https://p/1", "Ann", "", ""};
  // Each of the next two copies has one http address, once for the full picture and once for the
  // preview; either is enough to drop the photo.
  skyloft::Photo http = ok;
  http.url = "http://u/1";
  skyloft::Photo thumbHTTP = ok;
  thumbHTTP.thumb = "http://t/1";
  skyloft::Photo other{"7", "Fan", "https://t/2", "https://u/2", "", "", "Unsplash", "Free"};
  auto got = photosToImages({ok, http, thumbHTTP, other});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "pxpe123");
  EXPECT_EQ(got[0].source, "Pexels");
  EXPECT_EQ(got[0].licence, "Pexels licence (free to use)");
  EXPECT_EQ(got[0].credit, "Ann (Pexels)");
  EXPECT_TRUE(got[0].thumb2.empty());
  EXPECT_EQ(got[1].id, "pxun7");
  EXPECT_EQ(got[1].licence, "Free");
  // Without a photographer the credit stays empty and does not name the source alone.
  EXPECT_EQ(got[1].credit, "");

  aiImage img;
  img.id = "wm_1";
  img.title = "Big pump.png";
  EXPECT_EQ(downloadName("\x89PNG\r\n\x1a\nxx", img), "Big-pump.png");
  EXPECT_EQ(downloadName("GIF89a....", img), "Big-pump.gif");
  // Bytes of no known picture type get .jpg.
  EXPECT_EQ(downloadName("<html>", img), "Big-pump.jpg");
  img.title = "";
  EXPECT_EQ(downloadName("GIF89a....", img), "wm_1.gif");
}

}  // namespace
}  // namespace kel::api
