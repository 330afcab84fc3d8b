/*
 * Drives the update manager from outside, with signed packages in a temporary folder and, for the
 * online cases, a small local HTTP server. A test puts its starting state on disk or in the
 * server's routes, builds a Manager, calls Check, Scan or Run, and compares the Status that comes
 * back. The fixture holds what the managers share: the folder, the key pair that signs packages
 * and supplies the public key, and the manual clock. Several tests change the folder or routes
 * between two calls, so the order of their steps matters.
 */
#include "internal/updates/manager.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/core/timefmt.hpp"

#include "internal/updates/testing.hpp"
#include "internal/updates/version.hpp"

namespace kel::updates {
namespace {

namespace fs = std::filesystem;

using testing::TinyServer;

class ManagerTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time apart. Only put creates
  // the folder, so a test that never calls it starts with a path that does not exist yet.
  fs::path dir =
      fs::temp_directory_path() / ("kel-updmgr-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  testing::KeyPair keys;
  // Managers get a pointer to this clock through make, so it has to outlive them; as a fixture
  // member it outlasts the locals of a test body.
  core::ManualClock clock;
  void TearDown() override { fs::remove_all(dir); }
  std::string package(const std::string& version, const std::string& setup = "setup bytes") {
    return testing::PackageBytes(
        setup, InfoJSON(testing::Complete(Info{"", version, "", 0, "", ""}, setup)), keys);
  }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  std::unique_ptr<Manager> make(std::string current = "1.1.0", bool key = true,
                                std::string manifest = "") {
    Options o;
    o.Dir = dir.string();
    o.Current = std::move(current);
    if (key) o.Key = keys.pub;
    o.ManifestURL = std::move(manifest);
    o.Clock = &clock;
    auto m = Manager::New(std::move(o));
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_TRUE(m) << m.err().Text();
    return m ? std::move(*m) : nullptr;
  }
};

TEST_F(ManagerTest, ScanOffersTheNewest) {
  put("Kelvanor-Update-1.2.0.exe", package("1.2.0"));
  put("Kelvanor-Update-1.3.0.exe", package("1.3.0"));
  put("old.exe", package("1.1.0"));
  put("notes.txt", "x");
  // Seven bytes are fewer than the 76 byte trailer, so this file fails as not signed.
  put("broken.update", "nothing");
  auto m = make();
  Status s = m->Check(core::Context());
  ASSERT_TRUE(s.available);
  EXPECT_EQ(s.available->version, "1.3.0");
  EXPECT_EQ(s.available->source, "folder");
  // Five files lead to two rejections: notes.txt is not an update file name and is passed over,
  // and the valid 1.2.0 package merely loses to 1.3.0. The broken file comes before old.exe.
  ASSERT_EQ(s.rejected.size(), 2u);
  EXPECT_EQ(s.rejected[0].file, "broken.update");
  EXPECT_EQ(s.rejected[0].reason, ErrNotSigned().Text());
  EXPECT_EQ(s.rejected[1].reason, "Version 1.1.0 is not newer than the installed 1.1.0.");
  std::string json;
  core::JsonWriter j(json);
  j.BeginObject();
  WriteStatusFields(j, s);
  j.EndObject();
  EXPECT_TRUE(json.starts_with("{\"current\":\"1.1.0\",\"folder\":")) << json;
  // A package removed drops out of the offer.
  fs::remove(dir / "Kelvanor-Update-1.3.0.exe");
  m->Scan();
  EXPECT_EQ(m->Status().available->version, "1.2.0");
}

TEST_F(ManagerTest, Blocked) {
  put("Kelvanor-Update-1.2.0.exe", package("1.2.0"));
  // The package itself is good; without a key readInfo refuses it before reading a byte, so it
  // still shows up as rejected.
  auto m = make("1.1.0", false);
  Status s = m->Check(core::Context());
  EXPECT_EQ(s.blocked, "This Kelvanor build has no update key, so it cannot accept updates.");
  ASSERT_EQ(s.rejected.size(), 1u);
  EXPECT_EQ(s.rejected[0].reason, ErrNoKey().Text());
  // This manager does have a key, so the block comes from the version text "dev" alone.
  EXPECT_EQ(make("dev")->Status().blocked, "This is a development build, so it cannot be updated.");
}

TEST_F(ManagerTest, ManifestAddresses) {
  EXPECT_EQ(ManifestURL(" OfF "), "");
  EXPECT_EQ(ManifestURL(""), "") << "no update server is built in";
  EXPECT_EQ(ManifestURL("  https://u.example/x  "), "https://u.example/x");
  EXPECT_FALSE(secureURL("http://127.0.0.1:8081/x"));
  EXPECT_FALSE(secureURL("https://anything/x"));
  EXPECT_EQ(secureURL("http://10.0.0.5:8081/x").Text(),
            "the update server address must start with https:// (http://10.0.0.5:8081/x)");
}

TEST_F(ManagerTest, Online) {
  TinyServer srv;
  srv.routes["/latest.json"] = {200, R"({"version":"1.3.0","url":")" + srv.URL("/pkg") + "\"}"};
  // This package is correctly signed and newer than 1.1.0, so only the mismatch with the promised
  // 1.3.0 can make the check fail.
  srv.routes["/pkg"] = {200, package("1.2.9")};
  auto m = make("1.1.0", true, srv.URL("/latest.json"));
  Status s = m->Check(core::Context());
  EXPECT_EQ(s.onlineError, "the update server promised version 1.3.0 but sent 1.2.9");
  EXPECT_FALSE(fs::exists(dir / "Kelvanor-Update-1.3.0.exe.part"));
  EXPECT_FALSE(s.available);
  // The same manager is asked again, which shows that a failed check neither blocks the next one
  // nor leaves its error text behind.
  srv.routes["/pkg"] = {200, package("1.3.0")};
  s = m->Check(core::Context());
  EXPECT_EQ(s.onlineError, "");
  ASSERT_TRUE(s.available);
  EXPECT_EQ(s.available->source, "online");
  EXPECT_EQ(s.available->file, "Kelvanor-Update-1.3.0.exe");
  srv.routes.erase("/latest.json");
  s = m->Check(core::Context());
  EXPECT_EQ(s.onlineError, "the update server answered 404 Not Found");
  // An address outside the loopback host that is not https is never asked.
  EXPECT_EQ(make("1.1.0", true, "http://10.0.0.5:8081/x")->Check(core::Context()).onlineError,
            "the update server address must start with https:// (http://10.0.0.5:8081/x)");
}

// With the setting empty (or "off") there is no online check: the status says none is set,
// and neither the start nor a person's Check goes out. A configured address is asked at the
// start.
TEST_F(ManagerTest, RunAsksOnlyAConfiguredServer) {
  // Stopped before its first sleep: Run does its start-up steps and returns.
  auto [stopped, stop] = core::WithCancel(core::Context());
  stop();
  for (const char* setting : {"", " off "}) {
    SCOPED_TRACE(std::string("setting '") + setting + "'");
    // " off " passes through ManifestURL and arrives as an empty address, the same as the first
    // setting.
    auto quiet = make("1.1.0", true, ManifestURL(setting));
    EXPECT_FALSE(quiet->Status().onlineConfigured);
    quiet->Run(stopped);
    EXPECT_EQ(quiet->Status().onlineError, "");
    EXPECT_EQ(quiet->Check(core::Context()).onlineError, "") << "nothing was asked";
  }

  // No route is registered, so a 404 answer is the proof that the server was asked.
  TinyServer srv;
  auto asked = make("1.1.0", true, srv.URL("/latest.json"));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread run([&, c = ctx] { asked->Run(c); });
  std::string seen;
  // Run works on another thread, so its result is polled: 200 rounds of 25 ms allow at most about
  // five seconds of sleeping.
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    seen = asked->Status().onlineError;
  }
  // Cancelling has to come before join, which waits for Run to return.
  cancel();
  run.join();
  EXPECT_EQ(seen, "the update server answered 404 Not Found");
}

TEST_F(ManagerTest, DownloadCap) {
  TinyServer srv;
  const std::string pkg = package("1.3.0");
  srv.routes["/latest.json"] = {200, R"({"version":"1.3.0","url":")" + srv.URL("/pkg") + "\"}"};
  srv.routes["/pkg"] = {200, pkg};
  Options o;
  o.Dir = dir.string();
  o.Current = "1.1.0";
  o.Key = keys.pub;
  o.ManifestURL = srv.URL("/latest.json");
  // One byte below the package size must fail and the exact size, tried further down, must pass,
  // so the limit is inclusive.
  o.MaxDownload = static_cast<int64_t>(pkg.size()) - 1;
  // The options are passed as a copy, not moved, because they are used again with another limit.
  auto m = std::move(*Manager::New(o));
  EXPECT_EQ(m->Check(core::Context()).onlineError, "the download is larger than any update can be");
  EXPECT_FALSE(fs::exists(dir / "Kelvanor-Update-1.3.0.exe.part"));
  o.MaxDownload = static_cast<int64_t>(pkg.size());
  m = std::move(*Manager::New(o));
  EXPECT_EQ(m->Check(core::Context()).onlineError, "");
}

TEST_F(ManagerTest, SettleAfterRestart) {
  // From here the folder is set up as a finished install leaves it: the pending record and the
  // result both name 1.2.0, and the manager starts as 1.2.0.
  put("Kelvanor-Update-1.2.0.exe", package("1.2.0"));
  put("pending.json", R"({"from":"1.1.0","to":"1.2.0","file":"Kelvanor-Update-1.2.0.exe","at":")" +
                          core::FormatTime(clock.Now()) + "\"}");
  put("result.json", R"({"to":"1.2.0","exitCode":0,"message":"done"})");
  fs::create_directories(dir / ".staged" / "run-1");
  int told = 0;
  Options o;
  o.Dir = dir.string();
  o.Current = "1.2.0";
  o.Key = keys.pub;
  o.Clock = &clock;
  o.OnFinished = [&](const InstallResult& r) {
    ++told;
    EXPECT_TRUE(r.ok);
  };
  auto m = std::move(*Manager::New(o));
  // The callback has already run when New returns, so settling is part of construction and needs
  // neither Check nor Run.
  EXPECT_EQ(told, 1);
  Status s = m->Status();
  ASSERT_TRUE(s.last);
  EXPECT_TRUE(s.last->ok);
  for (const char* gone : {"Kelvanor-Update-1.2.0.exe", "pending.json", "result.json", ".staged"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  // The outcome moves to this file while result.json goes away; the next start reads it back.
  EXPECT_TRUE(fs::exists(dir / "last-result.json"));
  // The outcome survives the next start.
  EXPECT_TRUE(std::move(*Manager::New(o))->Status().last->ok);
}

}  // namespace
}  // namespace kel::updates
