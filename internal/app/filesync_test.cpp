// File sync between two servers' peer surfaces on 127.0.0.1: the Active's list and
// file routes behind its node's signature check, the Standby's pull through its node.
#include "internal/app/filesync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/api/httpserver.hpp"
#include "internal/redundancy/node.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileSync, PathCheck) {
  const std::string home = "/srv/home";
  for (std::string_view ok :
       {"reports/a/b.pdf", "data/audit.anchor", "reports", "backups/x", "archive/2026/t.csv"})
    EXPECT_EQ(syncedPath(home, ok), home + "/" + std::string(ok)) << ok;
  for (std::string_view bad :
       {"reportsX/a", "../x", "reports/../x", "/reports/a", "reports//a", "reports/./a",
        "reports\\a", "data/other.json", "", "reports/", "reports/a..b", "data"})
    EXPECT_FALSE(syncedPath(home, bad)) << bad;
}

TEST(FileSync, ListJSON) {
  EXPECT_EQ(EncodeFileList({}), "null");
  auto empty = DecodeFileList("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<fileEntry> l = {{"reports/a.pdf", 3, 1767225600123, "ab"}};
  EXPECT_EQ(EncodeFileList(l),
            R"([{"path":"reports/a.pdf","size":3,"modMs":1767225600123,"sha256":"ab"}])");
  auto back = DecodeFileList(EncodeFileList(l));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].ModMs, 1767225600123);
  EXPECT_FALSE(DecodeFileList(R"([{"size":"3"}])"));
  EXPECT_FALSE(DecodeFileList("{}"));
}

const std::string kSecret = "0123456789abcdef0123456789abcdef";

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
int64_t modMs(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

class Sync : public ::testing::Test {
 protected:
  fs::path root =
      fs::temp_directory_path() / ("kel-filesync-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path homeA = root / "a", homeB = root / "b";
  core::ManualClock clock;
  std::unique_ptr<redundancy::Node> nodeA, nodeB;
  std::unique_ptr<fileSync> syncA, syncB;
  std::vector<std::string> warnings;
  api::HTTPServer srv;

  std::unique_ptr<redundancy::Node> node(std::string name, std::string link) {
    redundancy::Settings s;
    s.Name = std::move(name);
    s.Links = {std::move(link)};
    s.Secret = kSecret;
    s.Term = redundancy::TermFile((root / s.Name / "term.json").string());
    s.Healthy = s.PlantReachable = [] { return true; };
    s.Clock = &clock;
    auto n = redundancy::NewNode(std::move(s));
    EXPECT_TRUE(n) << n.err().Text();
    return n ? std::move(*n) : nullptr;
  }
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(homeA);
    fs::create_directories(homeB);
    auto addr = srv.Listen("127.0.0.1:0", [this](api::Response& w, api::Request& r) {
      auto body = nodeA->Authorize(r);
      if (!body) {
        w.WriteHeader(403);
        return w.Write("forbidden\n");
      }
      if (r.path == "/peer/v1/files") return nodeA->Reply(w, r, EncodeFileList(syncA->manifest()));
      if (r.path == "/peer/v1/file") return syncA->serveFile(w, r, true);
      w.WriteHeader(404);
    });
    ASSERT_TRUE(addr);
    nodeA = node("A", "http://127.0.0.1:9");
    nodeB = node("B", "http://" + *addr);
    syncA = std::make_unique<fileSync>(homeA.string(), *nodeA, core::Logger());
    core::Logger log(core::NewJSONHandler(
        [this](core::Level, std::string_view l) { warnings.emplace_back(l); }, core::Level::Warn));
    syncB = std::make_unique<fileSync>(homeB.string(), *nodeB, log);
    ASSERT_FALSE(srv.Start());
  }
  void TearDown() override {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)srv.Shutdown(ctx);
    cancel();
    fs::remove_all(root);
  }
};

TEST_F(Sync, PullsWhatDiffersAndChecksTheContent) {
  writeFile(homeA / "reports" / "2026" / "shift.pdf", std::string(200000, 'r'));
  writeFile(homeA / "reports" / "x.pdf.tmp", "half");
  writeFile(homeA / "backups" / "2026-03-01_020000" / "tolvane.dump", "PGDMP...");
  writeFile(homeA / "data" / "audit.anchor", "anchor");
  writeFile(homeA / "data" / "other.json", "{}");
  writeFile(root / "secret.txt", "outside");
  fs::create_symlink(root / "secret.txt", homeA / "reports" / "link.pdf");

  // Nothing is listed before it is hashed; then every synced regular file, in walk order.
  EXPECT_TRUE(syncA->manifest().empty());
  syncA->hashPending(core::Context());
  auto list = syncA->manifest();
  std::vector<std::string> paths;
  for (const auto& e : list) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"reports/2026/shift.pdf",
                                             "backups/2026-03-01_020000/tolvane.dump",
                                             "data/audit.anchor"}));

  syncB->pullFiles(core::Context());
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  for (const char* rel :
       {"reports/2026/shift.pdf", "backups/2026-03-01_020000/tolvane.dump", "data/audit.anchor"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(readFile(homeB / rel), readFile(homeA / rel));
    EXPECT_EQ(modMs(homeB / rel), modMs(homeA / rel));
    EXPECT_EQ(fs::status(homeB / rel).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(homeB / "reports" / "link.pdf"));
  EXPECT_FALSE(fs::exists(homeB / "reports" / "x.pdf.tmp"));

  // An unchanged copy is not fetched again; a file deleted on A stays on B.
  struct stat before {};
  ASSERT_EQ(::stat((homeB / "data" / "audit.anchor").c_str(), &before), 0);
  fs::remove(homeA / "reports" / "2026" / "shift.pdf");
  syncB->pullFiles(core::Context());
  struct stat after {};
  ASSERT_EQ(::stat((homeB / "data" / "audit.anchor").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(fs::exists(homeB / "reports" / "2026" / "shift.pdf"));

  // Bytes that differ from the signed list are refused and the local copy stays.
  const auto anchor = homeA / "data" / "audit.anchor";
  const auto stamp = fs::last_write_time(anchor);
  writeFile(anchor, "ANCHOR");
  fs::last_write_time(anchor, stamp);  // same size and time: the listed hash is stale
  fs::last_write_time(homeB / "data" / "audit.anchor", stamp - 1s);
  syncB->pullFiles(core::Context());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(
      warnings[0].find(R"("msg":"copy file from the Active","file":"data/audit.anchor",)"
                       R"("err":"content of data/audit.anchor differs from the Active's list")"),
      std::string::npos)
      << warnings[0];
  EXPECT_EQ(readFile(homeB / "data" / "audit.anchor"), "anchor");
  EXPECT_FALSE(fs::exists(homeB / "data" / "audit.anchor.tmp"));

  // A file that changed size between list and fetch.
  fileEntry e = syncA->manifest()[0];
  writeFile(homeA / e.Path, "short");
  Err err = syncB->fetchFile(core::Context(), e, (homeB / e.Path).string());
  EXPECT_EQ(err.Text(), fmt::format("got 5 of {} bytes", e.Size));
}

TEST_F(Sync, FileRouteRefusals) {
  writeFile(homeA / "reports" / "a.pdf", "pdf");
  writeFile(homeA / "data" / "other.json", "{}");
  writeFile(root / "secret.txt", "outside");
  fs::create_symlink(root / "secret.txt", homeA / "reports" / "link.pdf");
  auto get = [&](std::string query, bool active) {
    api::Request r;
    r.method = "GET";
    r.target = "/peer/v1/file?" + query;
    r.path = "/peer/v1/file";
    r.rawQuery = query;
    api::Response w;
    syncA->serveFile(w, r, active);
    return w;
  };
  api::Response ok = get("path=reports%2Fa.pdf&path=data%2Fother.json", true);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "pdf");
  for (auto [q, active] : {std::pair{"path=reports%2Fa.pdf", false},
                           {"path=data%2Fother.json", true},
                           {"path=reports%2Flink.pdf", true},
                           {"path=reports%2F..%2F..%2Fsecret.txt", true},
                           {"", true}}) {
    api::Response w = get(q, active);
    EXPECT_EQ(w.Status(), 404) << q;
    EXPECT_EQ(w.Body(), "not found\n");
  }
}

}  // namespace
}  // namespace kel::app
