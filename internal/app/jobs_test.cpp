#include "internal/app/jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/app/app.hpp"
#include "internal/app/logfile.hpp"
#include "internal/app/testutil_test.hpp"
#include "internal/config/config.hpp"
#include "internal/live/live.hpp"
#include "internal/sysinfo/fake.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

TEST(RoundTenth, HalfUpToOneDecimal) {
  const std::pair<double, double> cases[] = {{1.25, 1.3}, {1.24, 1.2},  {3.75, 3.8},
                                             {0, 0},      {1100, 1100}, {0.05, 0.1}};
  for (auto [in, want] : cases) EXPECT_DOUBLE_EQ(RoundTenth(in), want) << in;
}

// --- Disk guard --------------------------------------------------------------------

struct diskRig {
  core::ManualClock clock;
  testing::LogCapture log;
  double percent = 0;
  bool readable = true;
  int early = 0;
  std::vector<bool> paused;
  std::vector<std::string> banners, alerts;

  DiskGuardDeps deps(bool withLogging = true) {
    DiskGuardDeps d;
    d.dataDir = "/srv/kel/data";
    d.disk = [this](const std::string& path) -> Result<sysinfo::Disk> {
      EXPECT_EQ(path, "/srv/kel/data");
      if (!readable) return Err::New("statvfs: no such device");
      return sysinfo::Disk{1000, static_cast<uint64_t>(1000 - percent * 10)};
    };
    d.banner = [this](std::string_view level, std::string_view text) {
      banners.push_back(std::string(level) + ": " + std::string(text));
    };
    d.alert = [this](std::string_view title, std::string_view) { alerts.emplace_back(title); };
    if (withLogging) {
      d.setLoggingPaused = [this](bool p) { paused.push_back(p); };
      d.runEarlyRetention = [this](const core::Context&) {
        early++;
        return Err();
      };
    }
    return d;
  }
};

TEST(DiskGuard, NinetyOnePercentNoticesOnceAndRunsRetentionHourly) {
  diskRig r;
  DiskGuard g(r.deps(), r.log.log(), r.clock);
  const core::Context ctx;
  r.percent = 91;
  g.Round(ctx);
  EXPECT_EQ(r.log.With("disk is filling up").size(), 1u);
  EXPECT_EQ(r.alerts, std::vector<std::string>{"Disk 91 % full"});
  EXPECT_EQ(r.early, 1);
  EXPECT_TRUE(r.paused.empty());

  r.clock.Advance(1min);  // a minute later: nothing new
  g.Round(ctx);
  EXPECT_EQ(r.early, 1);
  EXPECT_EQ(r.log.With("disk is filling up").size(), 1u);

  r.clock.Advance(1h);
  r.percent = 92;
  g.Round(ctx);
  EXPECT_EQ(r.early, 2);
  EXPECT_EQ(r.alerts.size(), 1u);
  EXPECT_EQ(r.log.With("disk is filling up").size(), 2u);

  r.percent = 84;  // below 85 the notice is armed again
  g.Round(ctx);
  r.percent = 91;
  g.Round(ctx);
  EXPECT_EQ(r.alerts, (std::vector<std::string>{"Disk 91 % full", "Disk 91 % full"}));
  EXPECT_TRUE(r.banners.empty());
}

TEST(DiskGuard, NinetySixPercentPausesLoggingUntilBelowNinetyThree) {
  diskRig r;
  DiskGuard g(r.deps(), r.log.log(), r.clock);
  const core::Context ctx;
  r.percent = 96;
  g.Round(ctx);
  EXPECT_EQ(r.alerts,
            (std::vector<std::string>{"Disk 96 % full", "Data logging paused: disk full"}));
  EXPECT_EQ(r.early, 1);
  EXPECT_EQ(r.paused, std::vector<bool>{true});
  ASSERT_EQ(r.banners.size(), 1u);
  EXPECT_EQ(r.banners[0],
            "error: Disk 96 % full: data-table logging is paused. Free space or shorten "
            "retention; logging resumes by itself.");
  EXPECT_EQ(r.log.With("disk almost full: data table logging paused").size(), 1u);

  r.percent = 94;
  g.Round(ctx);
  EXPECT_EQ(r.paused.size(), 1u);
  r.percent = 92;
  g.Round(ctx);
  EXPECT_EQ(r.paused, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.banners.back(), "info: Disk space recovered: data-table logging resumed.");
  EXPECT_EQ(r.log.With("disk space recovered").size(), 1u);
}

TEST(DiskGuard, UnreadableDriveOrMissingLoggingChangesNothing) {
  diskRig r;
  r.readable = false;
  DiskGuard g(r.deps(), r.log.log(), r.clock);
  g.Round(core::Context());
  EXPECT_TRUE(r.log.Lines().empty());
  EXPECT_FALSE(g.Policy().paused);

  // Without data-table logging the guard warns and notices but claims no pause.
  diskRig bare;
  bare.percent = 97;
  DiskGuard g2(bare.deps(false), bare.log.log(), bare.clock);
  g2.Round(core::Context());
  EXPECT_EQ(bare.log.With("disk is filling up").size(), 1u);
  EXPECT_TRUE(bare.log.With("paused").empty());
  EXPECT_TRUE(bare.log.With("running retention").empty());
  EXPECT_TRUE(bare.banners.empty());
}

// --- System tags -------------------------------------------------------------------

TEST(SystemTags, PublishesWhatRunsAndWarnsAboutMemoryEveryTenMinutes) {
  sysinfo::FakeSource src;
  core::ManualClock clock;
  testing::LogCapture log;
  live::Cache cache(clock);
  src.SetSelf(10s, uint64_t{1100} << 20);
  SystemTags tags(cache,
                  SystemTagSources{.bufferRows = {}, .clients = [] { return 3; }, .holds = {}},
                  log.log(), src, clock);
  // 25 minutes of ticks every 2 s: warnings at 0, 10 and 20 minutes.
  for (int i = 0; i <= 750; i++) {
    tags.Tick();
    clock.Advance(2s);
  }
  EXPECT_EQ(log.With("memory use is high").size(), 3u);
  EXPECT_THAT(log.With("memory use is high")[0], HasSubstr("\"mb\":1100"));

  std::optional<live::Value> mem = cache.Latest(-2);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Tag, "$sys.mem_mb");
  EXPECT_EQ(mem->U, "MB");
  EXPECT_DOUBLE_EQ(mem->V.Float(), 1100);
  ASSERT_TRUE(cache.Latest(-1));
  EXPECT_EQ(cache.Latest(-1)->Tag, "$sys.cpu");
  ASSERT_TRUE(cache.Latest(-4));
  EXPECT_DOUBLE_EQ(cache.Latest(-4)->V.Float(), 3);
  // No outage buffer and no write service: their values are not made up.
  EXPECT_FALSE(cache.Latest(-3));
  EXPECT_FALSE(cache.Latest(-5));

  // Back below the limit, the next high reading warns at once.
  src.SetSelf(10s, uint64_t{900} << 20);
  tags.Tick();
  src.SetSelf(10s, uint64_t{1100} << 20);
  tags.Tick();
  EXPECT_EQ(log.With("memory use is high").size(), 4u);
}

// --- Diagnostics bundle ------------------------------------------------------------

class memoryBundle final : public BundleWriter {
 public:
  Err Add(std::string_view name, std::string_view data) override {
    entries.emplace_back(std::string(name), std::string(data));
    return {};
  }
  Err Begin(std::string_view name) override { return Add(name, ""); }
  Err Write(std::string_view piece) override {
    largest = std::max(largest, piece.size());
    entries.back().second.append(piece);
    return {};
  }
  Err End() override { return {}; }
  std::vector<std::pair<std::string, std::string>> entries;
  size_t largest = 0;  // the largest streamed piece
};

TEST(Diagnostics, RedactedConfigAndTheThreeNewestLogs) {
  TempDir dir;
  const std::string current = dir.str("tolvane.log");
  const core::WallTime t0 = core::WallTime(1741183200s);
  for (int i = 0; i < 12; i++)
    testing::WriteAll(RotatedName(current, t0 + std::chrono::hours(i)),
                      "rotated " + std::to_string(i));
  fs::create_directories(dir.path() / "tolvane.zzz");
  testing::WriteAll(dir.path() / "other.log", "other");
  // 30 MiB: only the last 20 MiB go into the bundle.
  std::string big(30u << 20, 'a');
  big.replace(big.size() - 4, 4, "tail");
  testing::WriteAll(current, big);

  config::Config cfg = config::Generate();
  memoryBundle b;
  ASSERT_FALSE(WriteDiagnostics(b, cfg, dir.str()));
  ASSERT_EQ(b.entries.size(), 4u);
  EXPECT_EQ(b.entries[0].first, "config.redacted.yaml");
  EXPECT_THAT(b.entries[0].second, ::testing::Not(HasSubstr(cfg.Auth.JWTSecret)));
  EXPECT_THAT(b.entries[0].second, ::testing::Not(HasSubstr(cfg.MQTT.Password)));
  EXPECT_EQ(b.entries[1].first, "logs/tolvane.log");
  EXPECT_EQ(b.entries[1].second.size(), kBundleLogLimit);
  EXPECT_TRUE(b.entries[1].second.ends_with("tail"));
  EXPECT_EQ(b.entries[2].first,
            "logs/" + fs::path(RotatedName(current, t0 + 11h)).filename().string());
  EXPECT_EQ(b.entries[2].second, "rotated 11");
  EXPECT_EQ(b.entries[3].second, "rotated 10");
  EXPECT_EQ(b.largest, kBundlePiece);  // logs are streamed, never held whole

  EXPECT_TRUE(WriteDiagnostics(b, cfg, dir.str("missing")));
}

TEST(Diagnostics, NoSecretReachesTheBundle) {
  TempDir dir;
  testing::WriteAll(dir.str("tolvane.log"), "{}\n");
  config::Config cfg = config::Generate();
  cfg.RemoteAccess.Key = "remote-access-key-1234";
  cfg.RemoteAccess.Proxy = "http://pu:ppw@proxy:8080";
  cfg.Skyloft.Credential = "skyloft-credential-5678";
  memoryBundle b;
  ASSERT_FALSE(WriteDiagnostics(b, cfg, dir.str()));
  for (const auto& [name, data] : b.entries)
    for (const std::string& secret :
         {cfg.RemoteAccess.Key, cfg.Auth.JWTSecret, cfg.MQTT.Password, std::string("ppw"),
          std::string("pu:"), cfg.Skyloft.Credential})
      EXPECT_THAT(data, ::testing::Not(HasSubstr(secret))) << name;
}

}  // namespace
}  // namespace kel::app
