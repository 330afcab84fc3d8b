/*
 * Drives the picture clients against a fake https site on a loopback address and checks the texts,
 * limits and error kinds that come back. The fixture gives each test its own fake and builds
 * options that let that one ip:port pass the guard. Requests go either through downloadPicture,
 * whose network errors are cut down to a short reason, or straight through Client::Get, which
 * keeps the underlying error and the raw body. Proxy variables belong to the whole process, so
 * they are cleared before a test and https_proxy again after it.
 */
#include "internal/picture/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/picture/prepare.hpp"
#include "internal/picture/testing/fakesite.hpp"
#include "internal/picture/testing/pictures.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::picture {
namespace {

namespace fake = picture::testing;
using namespace std::chrono_literals;

class PictureClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the developer's shell would take the requests away from the fake, or be
    // refused by the guard itself.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      unsetenv(v);
    // A fatal failure here makes gtest skip the test body, so no test runs against a site that did
    // not start.
    ASSERT_FALSE(site.startError()) << site.startError().Text();
  }
  void TearDown() override { unsetenv("https_proxy"); }

  ClientOptions options(std::chrono::milliseconds timeout = 45s) {
    ClientOptions o;
    o.timeout = timeout;
    o.caFile = site.caFile();
    o.makerURL = "https://maker.example";
    o.allowAddresses = {site.address()};
    return o;
  }
  // Folds both outcomes into one string, so a table row can hold either: "ok .jpg" for a prepared
  // picture, the error's text otherwise.
  std::string download(const Client& c, const std::string& address) {
    auto r = downloadPicture(core::Context::Background(), c, address);
    return r ? "ok " + r->extension : r.err().Text();
  }

  fake::FakeSite site;
};

TEST_F(PictureClient, DownloadsAndNamesEveryFailure) {
  Client c(options());
  const std::string jpeg = fake::makeJPEG(640, 480);
  site.file("/pump.jpg", jpeg, "image/jpeg");
  site.redirectChain("/four", 4, site.url("/pump.jpg"));
  site.redirectChain("/five", 5, site.url("/pump.jpg"));
  // The target is the very pair the guard allows, so the refusal comes from the https rule for
  // redirects and not from the guard.
  site.redirect("/tohttp", "http://" + site.address() + "/pump.jpg");
  site.redirect("/relative", "/pump.jpg", 301);
  site.status("/gone.jpg", 404);
  site.file("/page", "<!DOCTYPE html><html><body>a pump</body></html>", "image/jpeg");
  // Exactly at the download limit, so it is accepted, but over the stored limit: preparePicture
  // encodes it again as JPEG, which is why a PNG comes back as .jpg. The bounds 2000, 1600 and
  // 1200 leave 1000x800 unscaled; 900 would give 900x720.
  site.file("/exact", fake::makePNGOfSize(1000, 800, kMaxDownload), "image/png");
  // Just fills the request's cap of kMaxDownload + 1, so the body is not cut and the size
  // comparison has to catch it, before the content is looked at.
  site.file("/over", std::string(kMaxDownload + 1, 'x'), "image/png");
  struct {
    std::string address, want;
  } cases[] = {
      {"  " + site.url("/pump.jpg") + "\n", "ok .jpg"},
      {site.url("/four"), "ok .jpg"},
      {site.url("/relative"), "ok .jpg"},
      {site.url("/five"), "could not download it (the site could not be reached)"},
      {site.url("/tohttp"), "could not download it (the site could not be reached)"},
      {site.url("/gone.jpg"), "the site answered 404"},
      {site.url("/page"),
       "that address is not a picture (text/html; charset=utf-8); give the picture's own "
       "address, not the page"},
      {site.url("/exact"), "ok .jpg"},
      {site.url("/over"), "the file is larger than 25 MB"},
      {"http://" + site.address() + "/pump.jpg", "the address must start with https://"},
      {"https:///pump.jpg", "the address must start with https://"},
      {"pump.jpg", "the address must start with https://"},
      {"https://127.0.0.1:1/x.jpg",
       "could not download it (that address is inside a private network)"},
      {"https://10.0.0.5/x.jpg",
       "could not download it (that address is inside a private network)"},
      {"https://[::1]:1/x.jpg", "could not download it (that address is inside a private network)"},
  };
  for (const auto& cs : cases) EXPECT_EQ(download(c, cs.address), cs.want) << cs.address;
  // Four redirects and the picture: five requests; a fifth redirect is never followed.
  EXPECT_EQ(site.hits("/four/3"), 1u);
  EXPECT_EQ(site.hits("/five/4"), 1u);
  const auto seen = site.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().Header("User-Agent"),
            "Kelvanor/1.0 (https://maker.example; industrial HMI picture search)");
  EXPECT_EQ(seen.front().Header("Accept"), "image/*");
}

// Through shortErr both refusals would read "the site could not be reached", so Get is called
// directly to tell them apart.
TEST_F(PictureClient, RedirectRuleErrors) {
  Client c(options());
  site.redirectChain("/five", 5, site.url("/end"));
  site.redirect("/tohttp", "http://" + site.address() + "/end");
  auto five = c.Get(core::Context::Background(), {site.url("/five"), {}, 1024});
  ASSERT_FALSE(five);
  EXPECT_NE(five.err().Text().find("too many redirects"), std::string::npos);
  auto http = c.Get(core::Context::Background(), {site.url("/tohttp"), {}, 1024});
  ASSERT_FALSE(http);
  EXPECT_NE(http.err().Text().find("the picture moved to an address that is not https"),
            std::string::npos);
  EXPECT_EQ(site.hits("/end"), 0u);
}

// A body as long as the cap counts as whole. With a cap of 999 the 1000 bytes are cut, yet the
// result is still a success with status 200, so a caller has to look at truncated.
TEST_F(PictureClient, BodiesStopAtTheCap) {
  Client c(options());
  site.json("/j", std::string(1000, 'a'));
  auto whole = c.Get(core::Context::Background(), {site.url("/j"), {}, 1000});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 1000u);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->Header("content-type"), "application/json");
  auto cut = c.Get(core::Context::Background(), {site.url("/j"), {}, 999});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 999u);
  EXPECT_TRUE(cut->truncated);
}

TEST_F(PictureClient, TimeOutsAndCancellation) {
  site.slow("/slow.jpg", 5s, {200, {{"Content-Type", "image/jpeg"}}, fake::makeJPEG(200, 200)});
  Client quick(options(300ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(download(quick, site.url("/slow.jpg")),
            "could not download it (the site did not answer in time)");
  auto r = quick.Get(core::Context::Background(), {site.url("/slow.jpg"), {}, 1024});
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::netx::NetFaultOf(r.err()), platform::netx::NetFault::Timeout);
  // A context that ends first ends the request too.
  Client patient(options());
  // 300 ms here against the client's own 45 s, so it is the context that ends the request.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  EXPECT_EQ(shortErr(patient.Get(ctx, {site.url("/slow.jpg"), {}, 1024}).err()),
            "the site did not answer in time");
  cancel();
  auto [cctx, stop] = core::WithCancel(core::Context::Background());
  std::thread t([stop = stop] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  auto cancelled = patient.Get(cctx, {site.url("/slow.jpg"), {}, 1024});
  // Joined before the assertion below: a failed ASSERT returns at once, and destroying a joinable
  // std::thread terminates the program.
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.err(), core::Canceled()));
  // The waits add up to about 1.1 s (three of 300 ms, one of 200 ms); a single request that sat
  // out the 5 s answer would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(PictureClient, TheProxyIsCheckedAndSoIsTheTargetBehindIt) {
  // Built before https_proxy is set, so the cases below need the variable to be read at request
  // time.
  Client c(options());
  // The fake as proxy, a private target: refused before anything is sent (a tunnel
  // asked of the fake would have failed with "could not be reached").
  setenv("https_proxy", ("https://" + site.address()).c_str(), 1);
  EXPECT_EQ(download(c, "https://10.0.0.5/x.jpg"),
            "could not download it (that address is inside a private network)");
  EXPECT_EQ(download(c, "https://[fd00::1]/x.jpg"),
            "could not download it (that address is inside a private network)");
  EXPECT_TRUE(site.requests().empty());
  // A public target goes to the proxy, which the guard let through (the fake refuses
  // the tunnel).
  auto viaProxy = c.Get(core::Context::Background(), {"https://8.8.8.8/x.jpg", {}, 1024});
  ASSERT_FALSE(viaProxy);
  EXPECT_EQ(viaProxy.err().Text(),
            "Get \"https://8.8.8.8/x.jpg\": CONNECT tunnel failed, response 400");
  // A proxy on a private address makes every request fail with the private reason.
  setenv("https_proxy", "http://10.0.0.5:3128", 1);
  EXPECT_EQ(download(c, "https://8.8.8.8/x.jpg"),
            "could not download it (that address is inside a private network)");
  // The private proxy is still set, but no_proxy takes this host past it. What happens then
  // depends on the network the test runs in, so only the private reason is ruled out.
  setenv("no_proxy", "8.8.8.8", 1);
  EXPECT_NE(download(c, "https://8.8.8.8:1/x.jpg"),
            "could not download it (that address is inside a private network)");
  unsetenv("no_proxy");
}

TEST_F(PictureClient, TheThreeClientsShareTheirSettings) {
  Clients all(options());
  // The search client gets 20 s although the options ask for 45 s.
  EXPECT_EQ(all.searchClient.options().timeout, 20s);
  EXPECT_EQ(all.pictureClient.options().timeout, 45s);
  EXPECT_EQ(all.downloadClient.options().timeout, 45s);
  site.file("/a.png", fake::makePNG(200, 150), "image/png");
  for (const Client* c : {&all.searchClient, &all.pictureClient, &all.downloadClient}) {
    auto r = downloadPicture(core::Context::Background(), *c, site.url("/a.png"));
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(r->extension, ".png");
  }
  // Without the pair allowed, the fake is a loopback address like any other.
  ClientOptions strict = options();
  strict.allowAddresses.clear();
  Clients none(strict);
  EXPECT_EQ(download(none.downloadClient, site.url("/a.png")),
            "could not download it (that address is inside a private network)");
}

}  // namespace
}  // namespace kel::picture
