// File sync between two servers' peer surfaces on 127.0.0.1: the Active's list and
// file routes behind its node's signature check, the Standby's pull through its node.
#include "internal/app/filesync.hpp"

#include "internal/app/redundancy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/api/transport/httpserver.hpp"
#include "internal/redundancy/node.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// syncedPath answers with home joined to the relative path, or with nothing when the path may not
// be synced. A synced folder's own name, such as "reports", is accepted, while under data the test
// accepts data/audit.anchor and refuses both "data" and data/other.json.
TEST(FileSync, PathCheck) {
  const std::string home = "/srv/home";
  for (std::string_view ok :
       {"reports/a/b.pdf", "data/audit.anchor", "reports", "backups/x", "archive/2026/t.csv"})
    EXPECT_EQ(syncedPath(home, ok), home + "/" + std::string(ok)) << ok;
  // "reportsX/a" shows that a root must match as a whole component, not as a prefix.
  // "reports/a..b" is refused although its ".." is no parent step, so the check is stricter than
  // resolving the path would need.
  for (std::string_view bad :
       {"reportsX/a", "../x", "reports/../x", "/reports/a", "reports//a", "reports/./a",
        "reports\\a", "data/other.json", "", "reports/", "reports/a..b", "data"})
    EXPECT_FALSE(syncedPath(home, bad)) << bad;
}

// The two directions have to agree on the empty case: no entries encode as null, and null decodes
// to an empty list, not to an error.
TEST(FileSync, ListJSON) {
  EXPECT_EQ(EncodeFileList({}), "null");
  auto empty = DecodeFileList("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The time ends in 123 ms, so a codec that cut times to whole seconds would fail the round trip.
  std::vector<fileEntry> l = {{"reports/a.pdf", 3, 1767225600123, "ab"}};
  EXPECT_EQ(EncodeFileList(l),
            R"([{"path":"reports/a.pdf","size":3,"modMs":1767225600123,"sha256":"ab"}])");
  auto back = DecodeFileList(EncodeFileList(l));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].ModMs, 1767225600123);
  // A wrong field type or a wrong outer type is an error. Taking either for an empty list would
  // hide a broken answer from the caller.
  EXPECT_FALSE(DecodeFileList(R"([{"size":"3"}])"));
  EXPECT_FALSE(DecodeFileList("{}"));
}

// Both nodes of each fixture get this same secret, because the receiving node checks what the
// calling node signed.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// A heartbeat node as the file sync sees it.
struct nodePeer final : syncPeer {
  // This is a plain reference, so the node must outlive the peer. The fixture declares its nodes
  // before its peers, and members are destroyed in reverse order.
  redundancy::Node& n;
  explicit nodePeer(redundancy::Node& node) : n(node) {}
  Result<std::string> Call(const core::Context& ctx, std::string_view method, std::string_view path,
                           std::string_view body) const override {
    return n.Call(ctx, method, path, body);
  }
  Result<httpc::Response> Fetch(const core::Context& ctx, std::string_view path,
                                const redundancy::BodySink& sink) const override {
    return n.Fetch(ctx, path, sink);
  }
};

// Creates missing parent folders and truncates an existing file in place, so rewriting a file on A
// keeps its path but moves its modification time.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that can't be opened reads as empty text, so the tests check absence with fs::exists and
// not through this helper.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Uses lstat, so a symlink would give its own time and not its target's. Nanoseconds are cut, not
// rounded: 5 s and 123,999,999 ns give 5123, the same unit as ModMs in the list.
int64_t modMs(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

class Sync : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes that run in parallel out of each other's
  // folders.
  fs::path root =
      fs::temp_directory_path() / ("kel-filesync-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Both are built from root in their initialisers, so root has to stay declared above them.
  fs::path homeA = root / "a", homeB = root / "b";
  // Both nodes read this one clock, so they can't disagree about the time.
  core::ManualClock clock;
  std::unique_ptr<redundancy::Node> nodeA, nodeB;
  std::unique_ptr<nodePeer> peerA, peerB;
  std::unique_ptr<fileSync> syncA, syncB;
  std::vector<std::string> warnings;
  api::HTTPServer srv;

  // The checks here are EXPECT and not ASSERT because a fatal assertion can only return from a
  // void function. On failure the test is marked failed and the caller gets null.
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
    // Port 0 lets the system pick a free port, which B's link needs, so listening comes before the
    // nodes are built. The handler uses nodeA and syncA, which don't exist yet at this point; that
    // is why Start is the last step of SetUp.
    auto addr = srv.Listen("127.0.0.1:0", [this](api::Response& w, api::Request& r) {
      // The signature is checked before the path is looked at, so an unsigned caller gets the same
      // 403 for known and unknown routes.
      auto body = nodeA->Authorize(r);
      if (!body) {
        w.WriteHeader(403);
        return w.Write("forbidden\n");
      }
      // The list goes out through the node's Reply, not a plain write, because the puller relies
      // on its hashes. The file route can send bare bytes, since they are checked against the hash
      // from this list.
      if (r.path == "/peer/v1/files") return nodeA->Reply(w, r, EncodeFileList(syncA->manifest()));
      if (r.path == "/peer/v1/file") return syncA->serveFile(w, r, true);
      w.WriteHeader(404);
    });
    ASSERT_TRUE(addr);
    // A makes no calls in these tests, so its link leads to no server that the fixture starts.
    nodeA = node("A", "http://127.0.0.1:9");
    nodeB = node("B", "http://" + *addr);
    peerA = std::make_unique<nodePeer>(*nodeA);
    peerB = std::make_unique<nodePeer>(*nodeB);
    syncA = std::make_unique<fileSync>(homeA.string(), *peerA, core::Logger());
    // Only syncB's log is captured, from Warn upwards, so an empty vector after a pull means that
    // B had nothing to complain about.
    core::Logger log(core::NewJSONHandler(
        [this](core::Level, std::string_view l) { warnings.emplace_back(l); }, core::Level::Warn));
    syncB = std::make_unique<fileSync>(homeB.string(), *peerB, log);
    // Start returns an error value, so false is success here.
    ASSERT_FALSE(srv.Start());
  }
  void TearDown() override {
    // The server is stopped before root is removed and before the members go, because its handler
    // still uses nodeA, syncA and the files under homeA.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)srv.Shutdown(ctx);
    cancel();
    fs::remove_all(root);
  }
};

// The stages build on each other: a full first pull, a pull with nothing to do, a pull with
// changed bytes, then a single fetch against an outdated entry. Moving one changes what the next
// one finds on disk.
TEST_F(Sync, PullsWhatDiffersAndChecksTheContent) {
  writeFile(homeA / "reports" / "2026" / "shift.pdf", std::string(200000, 'r'));
  writeFile(homeA / "reports" / "x.pdf.tmp", "half");
  writeFile(homeA / "backups" / "2026-03-01_020000" / "tolvane.dump", "PGDMP...");
  writeFile(homeA / "data" / "audit.anchor", "anchor");
  writeFile(homeA / "data" / "other.json", "{}");
  writeFile(root / "secret.txt", "outside");
  // The link's target exists and is readable, so its absence from the list is due to its being a
  // link and not to a dangling target.
  fs::create_symlink(root / "secret.txt", homeA / "reports" / "link.pdf");

  // Nothing is listed before it is hashed; then every synced regular file, in walk order.
  EXPECT_TRUE(syncA->manifest().empty());
  // manifest() leaves out files that have no hash yet and hashPending() supplies the hashes, hence
  // the order manifest, hashPending, manifest.
  syncA->hashPending(core::Context());
  auto list = syncA->manifest();
  std::vector<std::string> paths;
  for (const auto& e : list) paths.push_back(e.Path);
  // The order is by synced root, reports then backups then data, and not alphabetical over the
  // whole list.
  EXPECT_EQ(paths, (std::vector<std::string>{"reports/2026/shift.pdf",
                                             "backups/2026-03-01_020000/tolvane.dump",
                                             "data/audit.anchor"}));

  syncB->pullFiles(core::Context());
  // front() on an empty vector is no problem here, because gtest evaluates the streamed message
  // only when the expectation fails.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  for (const char* rel :
       {"reports/2026/shift.pdf", "backups/2026-03-01_020000/tolvane.dump", "data/audit.anchor"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(readFile(homeB / rel), readFile(homeA / rel));
    // The copy must carry A's time, since a later pull uses it to tell that the file is unchanged.
    EXPECT_EQ(modMs(homeB / rel), modMs(homeA / rel));
    // Copies end up readable and writable by the owner alone, whatever mode the umask gave the
    // originals.
    EXPECT_EQ(fs::status(homeB / rel).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(homeB / "reports" / "link.pdf"));
  EXPECT_FALSE(fs::exists(homeB / "reports" / "x.pdf.tmp"));

  // An unchanged copy is not fetched again; a file deleted on A stays on B.
  struct stat before {};
  // The inode stands for the file's identity: a new copy renamed into place would have another
  // one, even with the same content and time.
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
  // "anchor" and "ANCHOR" are both 6 bytes, so with the time put back A sees no change and goes on
  // listing the hash of the old bytes.
  writeFile(anchor, "ANCHOR");
  fs::last_write_time(anchor, stamp);  // same size and time: the listed hash is stale
  // B's copy is made one second older so that it differs from the list. Without this the pull
  // would skip the file and never reach the content check.
  fs::last_write_time(homeB / "data" / "audit.anchor", stamp - 1s);
  syncB->pullFiles(core::Context());
  // Exactly one warning: the report deleted on A earlier causes none.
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
  // The entry in hand keeps the old size while the file shrinks to 5 bytes. For the 8-byte dump
  // the expected text is "got 5 of 8 bytes". fetchFile is called directly, because pullFiles would
  // work from a list of its own and not from this entry.
  writeFile(homeA / e.Path, "short");
  Err err = syncB->fetchFile(core::Context(), e, (homeB / e.Path).string());
  EXPECT_EQ(err.Text(), fmt::format("got 5 of {} bytes", e.Size));
}

TEST_F(Sync, FileRouteRefusals) {
  writeFile(homeA / "reports" / "a.pdf", "pdf");
  // This file really exists, so the 404 for it below comes from the path rule and not from a
  // missing file.
  writeFile(homeA / "data" / "other.json", "{}");
  writeFile(root / "secret.txt", "outside");
  writeFile(root / "etc" / "passwd", "outside");
  fs::create_symlink(root / "secret.txt", homeA / "reports" / "link.pdf");
  // Here the link is a folder in the middle of the path, and reports/etc/passwd ends in a regular
  // file. A check of the last component alone would let it through.
  fs::create_symlink(root / "etc", homeA / "reports" / "etc");
  // Only what the list holds is served.
  syncA->manifest();
  syncA->hashPending(core::Context());
  // Calls serveFile without the server or a signature, so what is tested is the route's own
  // refusals. The parsed request fields must therefore be filled in by hand.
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
  // With path given twice the first one counts: the second names an unlisted file, yet the answer
  // is a.pdf. The %2F also shows that the value is decoded before it is looked up.
  api::Response ok = get("path=reports%2Fa.pdf&path=data%2Fother.json", true);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "pdf");
  // The first case asks for a file that was just served, but with active false, so the role alone
  // refuses it. All cases share one status and body, so the answer doesn't reveal why a path was
  // refused or whether it exists.
  for (auto [q, active] : {std::pair{"path=reports%2Fa.pdf", false},
                           {"path=data%2Fother.json", true},
                           {"path=reports%2Flink.pdf", true},
                           {"path=reports%2Fetc%2Fpasswd", true},
                           {"path=reports%2F..%2F..%2Fsecret.txt", true},
                           {"", true}}) {
    api::Response w = get(q, active);
    EXPECT_EQ(w.Status(), 404) << q;
    EXPECT_EQ(w.Body(), "not found\n");
  }
}

// --- Two pairs' web surfaces on loopback ---------------------------------------------

// A real heartbeat node for the signed calls, with the role and the partner scripted.
class loopNode final : public pairNode {
 public:
  // Takes over the real node. Authorize, Reply, Call and Fetch pass through to it, so signatures
  // are real, while role and partner are fields that the tests set directly.
  explicit loopNode(std::unique_ptr<redundancy::Node> n) : n_(std::move(n)) {}
  // Standby by default, so the fixture has to change only A's role.
  std::string role{redundancy::kStandby};
  std::optional<redundancy::Status> partner;

  std::string Role() const override { return role; }
  std::optional<redundancy::Status> Partner() const override { return partner; }
  std::optional<redundancy::Observation> Heard() const override { return std::nullopt; }
  redundancy::NodeSnapshot Snapshot() const override { return {}; }
  // Sends no heartbeats and just waits for the end of the context, so role and partner change only
  // when a test changes them.
  void Run(const core::Context& ctx) override { ctx.Wait(); }
  void StepDown(std::chrono::milliseconds) override {}
  void HandingOver(bool) override {}
  bool TakeOver() override { return false; }
  void Beat(api::Response& w, api::Request&) override { w.WriteHeader(404); }
  Result<std::string> Authorize(const api::Request& r) const override { return n_->Authorize(r); }
  void Reply(api::Response& w, const api::Request& r, std::string_view body) const override {
    n_->Reply(w, r, body);
  }
  Result<std::string> Call(const core::Context& ctx, std::string_view method, std::string_view path,
                           std::string_view body) const override {
    return n_->Call(ctx, method, path, body);
  }
  Result<httpc::Response> Fetch(const core::Context& ctx, std::string_view path,
                                const redundancy::BodySink& sink) const override {
    return n_->Fetch(ctx, path, sink);
  }

 private:
  std::unique_ptr<redundancy::Node> n_;
};

class PairSync : public ::testing::Test {
 protected:
  fs::path root =
      fs::temp_directory_path() / ("kel-pairsync-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path homeA = root / "a", homeB = root / "b";
  core::ManualClock clock;
  api::HTTPServer srvA, srvB;
  std::string addrA, addrB;
  std::unique_ptr<pair> pairA, pairB;
  // These point into the nodes owned by pairA and pairB and are valid only as long as those live.
  loopNode *nodeA = nullptr, *nodeB = nullptr;
  std::vector<std::string> logs;
  // Both pairs log into the one vector, and their routes also run for server requests, so writes
  // and searches take this lock.
  std::mutex logMu;

  // Builds what a node would have heard from its partner; a test assigns it to the other side's
  // partner field.
  redundancy::Status status(std::string name, std::string_view role) {
    redundancy::Status s;
    s.Server = std::move(name);
    s.Role = std::string(role);
    s.Healthy = s.PlantReachable = true;
    return s;
  }
  std::unique_ptr<pair> makePair(const std::string& name, const fs::path& home,
                                 const std::string& link, loopNode*& out) {
    fs::create_directories(home / "data");
    redundancy::Settings s;
    s.Name = name;
    s.Links = {link};
    s.Secret = kSecret;
    s.Term = redundancy::TermFile((home / "data" / "term.json").string());
    s.Healthy = s.PlantReachable = [] { return true; };
    s.Clock = &clock;
    auto n = redundancy::NewNode(std::move(s));
    EXPECT_TRUE(n) << n.err().Text();
    auto ln = std::make_unique<loopNode>(std::move(*n));
    // The pointer has to be taken before the move into the pair, after which ln is empty.
    out = ln.get();
    pairDeps d;
    d.cfg.Redundancy.Enabled = true;
    d.cfg.Redundancy.ServerName = name;
    d.cfg.Redundancy.PartnerURLs = {link};
    d.cfg.Redundancy.Secret = kSecret;
    d.dataDir = (home / "data").string();
    d.clock = &clock;
    // Debug level catches the message about a removed backup whatever level it is logged at.
    d.log = core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view l) {
          std::lock_guard lk(logMu);
          logs.emplace_back(l);
        },
        core::Level::Debug));
    return std::make_unique<pair>(std::move(d), std::move(ln));
  }
  void SetUp() override {
    fs::remove_all(root);
    // Each pair needs the other's address, so both ports are bound before either pair is built.
    // The handlers look up pairA and pairB only when a request comes, and neither server starts
    // until both exist.
    auto a = srvA.Listen("127.0.0.1:0",
                         [this](api::Response& w, api::Request& r) { pairA->ServeHTTP(w, r); });
    auto b = srvB.Listen("127.0.0.1:0",
                         [this](api::Response& w, api::Request& r) { pairB->ServeHTTP(w, r); });
    ASSERT_TRUE(a && b);
    pairA = makePair("A", homeA, "http://" + *b, nodeA);
    pairB = makePair("B", homeB, "http://" + *a, nodeB);
    nodeA->role = std::string(redundancy::kActive);
    nodeA->partner = status("B", redundancy::kStandby);
    nodeB->partner = status("A", redundancy::kActive);
    ASSERT_FALSE(srvA.Start());
    ASSERT_FALSE(srvB.Start());
  }
  void TearDown() override {
    // One 5 s limit covers both shutdowns together, not 5 s for each.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)srvA.Shutdown(ctx);
    (void)srvB.Shutdown(ctx);
    cancel();
    fs::remove_all(root);
  }
  bool logged(std::string_view text) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(PairSync, StandbyCopiesTheActivesFilesAndDropsBackupsItNoLongerKeeps) {
  writeFile(homeA / "reports" / "daily.pdf", "%PDF report");
  writeFile(homeA / "reports" / "x.pdf.tmp", "half");
  writeFile(homeA / "backups" / "2026-03-02_020000" / "tolvane.dump", "PGDMP 2");
  writeFile(homeA / "backups" / "2026-03-03_020000" / "tolvane.dump", "PGDMP 3");
  writeFile(homeA / "data" / "audit.anchor", "anchor");
  writeFile(root / "secret.txt", "outside");
  fs::create_symlink(root / "secret.txt", homeA / "reports" / "link.pdf");
  // On B: a backup older than any the Active keeps (removed), one it lacks but that is
  // newer (kept), an old folder without a dump and one without the backup name (kept).
  writeFile(homeB / "backups" / "2026-02-01_020000" / "tolvane.dump", "old");
  writeFile(homeB / "backups" / "2026-04-01_020000" / "tolvane.dump", "newer");
  writeFile(homeB / "backups" / "2026-01-01_020000" / "config.yaml", "no dump");
  writeFile(homeB / "backups" / "keep-me" / "tolvane.dump", "other");

  // The Standby's routes answer nothing, whatever A asks.
  Result<std::string> list = nodeA->Call(core::Context(), "GET", "/peer/v1/files", "");
  // B holds the Standby role here, so its routes refuse even a correctly signed call from its
  // partner.
  ASSERT_FALSE(list);
  EXPECT_NE(list.err().Text().find("not active"), std::string::npos) << list.err().Text();
  auto fetched = nodeA->Fetch(core::Context(), "/peer/v1/file?path=data%2Faudit.anchor",
                              [](std::string_view) { return true; });
  EXPECT_FALSE(fetched);

  // A has to hash first, because a file without a hash is not listed and B would not see it.
  pairA->hashFiles(core::Context());
  pairB->pullFiles(core::Context());
  for (const char* rel : {"reports/daily.pdf", "backups/2026-03-02_020000/tolvane.dump",
                          "backups/2026-03-03_020000/tolvane.dump", "data/audit.anchor"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(readFile(homeB / rel), readFile(homeA / rel));
    EXPECT_EQ(modMs(homeB / rel), modMs(homeA / rel));
    EXPECT_EQ(fs::status(homeB / rel).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // The test never creates this folder on B, so its owner-only mode comes from the pull that made
  // it.
  EXPECT_EQ(fs::status(homeB / "reports").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(homeB / "reports" / "link.pdf"));
  EXPECT_FALSE(fs::exists(homeB / "reports" / "x.pdf.tmp"));
  EXPECT_FALSE(fs::exists(homeB / "backups" / "2026-02-01_020000"));
  EXPECT_TRUE(logged(R"("msg":"removed a backup the Active no longer keeps")"));
  // The oldest backup A lists is 2026-03-02_020000. 2026-02-01 lies before it and is dropped,
  // while 2026-04-01 lies after it and stays; the other two fail the dump or the name condition.
  for (const char* kept : {"2026-04-01_020000", "2026-01-01_020000", "keep-me"})
    EXPECT_TRUE(fs::exists(homeB / "backups" / kept)) << kept;

  // The next pull fetches nothing; a report deleted on A stays on B.
  struct stat before {};
  ASSERT_EQ(::stat((homeB / "reports" / "daily.pdf").c_str(), &before), 0);
  fs::remove(homeA / "reports" / "daily.pdf");
  pairB->pullFiles(core::Context());
  struct stat after {};
  ASSERT_EQ(::stat((homeB / "reports" / "daily.pdf").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Without a fresh Active partner, or on the Active, no pull happens.
  writeFile(homeA / "reports" / "late.pdf", "late");
  // late.pdf is hashed and ready on A before the refused pulls, so its absence on B can't come
  // from an incomplete list. The last pull, with the roles restored, confirms this by fetching it.
  pairA->hashFiles(core::Context());
  // Three refusals in turn: the partner is itself a Standby, no partner is known, and B is Active
  // while its partner is too.
  nodeB->partner = status("A", redundancy::kStandby);
  pairB->pullFiles(core::Context());
  nodeB->partner.reset();
  pairB->pullFiles(core::Context());
  nodeB->partner = status("A", redundancy::kActive);
  nodeB->role = std::string(redundancy::kActive);
  pairB->pullFiles(core::Context());
  EXPECT_FALSE(fs::exists(homeB / "reports" / "late.pdf"));
  nodeB->role = std::string(redundancy::kStandby);
  pairB->pullFiles(core::Context());
  EXPECT_EQ(readFile(homeB / "reports" / "late.pdf"), "late");
}

TEST_F(Sync, BackupPruneNeedsAListedBackup) {
  writeFile(homeB / "backups" / "2026-02-01_020000" / "tolvane.dump", "old");
  // Neither list names a valid backup, so there is no oldest kept backup to compare with. Pruning
  // on such a list could wipe every local backup, for instance when A's folder is empty.
  syncB->pruneBackups({{"reports/a.pdf", 1, 1, "ab"}});
  syncB->pruneBackups({{"backups/not-a-backup/tolvane.dump", 1, 1, "ab"}});
  EXPECT_TRUE(fs::exists(homeB / "backups" / "2026-02-01_020000"));
  // Now 2026-03-01 sets the limit, and the local 2026-02-01 folder is older and goes.
  syncB->pruneBackups({{"backups/2026-03-01_020000/tolvane.dump", 1, 1, "ab"}});
  EXPECT_FALSE(fs::exists(homeB / "backups" / "2026-02-01_020000"));
}

}  // namespace
}  // namespace kel::app
