/*
 * Checks the role decisions of Manager, the JSON form of Status and the term file on disk. The
 * role tests do not sleep: they hand times counted from t0 to Decide and freshest, so a limit can
 * be met to the millisecond. The large table builds a new Manager for each row, brings it into the
 * wanted state through its public calls, makes one decision and compares the whole outcome.
 * Sequences that need several decisions on one Manager have tests of their own. The term file
 * tests use real files in a folder that their fixture makes and removes.
 */
#include "internal/redundancy/role.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/redundancy/term.hpp"
#include "internal/redundancy/testing/fixed.hpp"

namespace kel::redundancy {
namespace {

using std::chrono::milliseconds;
using testing::t0;
// The ages and start offsets below are chosen around this value: 1999 is still inside the
// time-out, 2000 is already outside it.
constexpr milliseconds kTimeout{2000};

// The defaults describe a partner fit to be Active, so a test names only what makes it unfit or
// preferred. SentAt stays 0 because no rule reads it.
Status peer(std::string name, std::string_view role, uint64_t term, bool healthy = true,
            bool plant = true, bool preferred = false) {
  return Status{std::move(name), "1.0", std::string(role), term, healthy, plant, preferred, 0};
}

// An observation by its age at the moment of the decision; the loop below turns it into an arrival
// time.
struct obsAt {
  int64_t ageMs;  // -1: never filled
  Status st;
};

// One row of the table. The defaults give a healthy standby A with term 0 and two silent links,
// deciding 5 s after its start and so well past the time-out. Designated initialisers must follow
// the order of declaration, so moving a field here means reordering the rows.
struct decideCase {
  std::string name = {};
  // The manager.
  std::string self = "A";
  bool preferred = false;
  bool active = false;  // made Active (with the term) before the decision
  uint64_t term = 0;
  int links = 2;
  bool singleLinkOK = false;
  // 0 means no hand-over. The row that uses it takes 30000, which is still running when the
  // decision falls at 5000.
  int64_t stepDownFor = 0;  // a planned hand-over at t0 for this long
  bool force = false;
  // The decision.
  int64_t sinceStart = 5000;
  // Left empty, the partner counts as silent on every link.
  std::vector<obsAt> obs = {};
  bool healthy = true, plant = true;
  // What it gives.
  std::string_view role = {};
  uint64_t wantTerm = 0;
  bool changed = false;
  // Compared in full, so rewording a reason in the rules breaks the matching row.
  std::string reason = {};
};

TEST(Decide, Rules) {
  const std::string silentOne =
      "partner silent on the only link: not taking over, it may still be Active (add the "
      "dedicated sync link, or allow single-link failover)";
  // The wanted terms show how a new Active period is numbered: one above the highest term known,
  // counting only a fresh partner. Own term 3 against a partner at 7 gives 8, and 2 against an
  // unhealthy Active at 5 gives 6. With that 5 exactly one time-out old, it no longer counts and
  // the result is 3. A standby that stays standby takes over the partner's higher term without
  // adding one.
  const std::vector<decideCase> cases = {
      {.name = "both active, equal terms: the lower name stays",
       .active = true,
       .term = 4,
       .obs = {{100, peer("B", kActive, 4)}},
       .role = kActive,
       .wantTerm = 4,
       .changed = false,
       .reason = "active"},
      {.name = "both active, equal terms: the higher name yields",
       .self = "B",
       .active = true,
       .term = 4,
       .obs = {{100, peer("A", kActive, 4)}},
       .role = kStandby,
       .wantTerm = 4,
       .changed = true,
       .reason = "server A is Active with term 4"},
      {.name = "both active, the preferred partner wins the tie",
       .active = true,
       .term = 4,
       .obs = {{100, peer("B", kActive, 4, true, true, true)}},
       .role = kStandby,
       .wantTerm = 4,
       .changed = true,
       .reason = "server B is Active with term 4"},
      {.name = "both active, the partner's higher term wins",
       .active = true,
       .term = 4,
       .obs = {{100, peer("B", kActive, 6)}},
       .role = kStandby,
       .wantTerm = 6,
       .changed = true,
       .reason = "server B is Active with term 6"},
      {.name = "active with a stale active partner stays",
       .self = "B",
       .active = true,
       .term = 4,
       .obs = {{2000, peer("A", kActive, 9)}},
       .role = kActive,
       .wantTerm = 4,
       .changed = false,
       .reason = "active"},
      {.name = "standby adopts a higher term from a healthy active",
       .term = 3,
       .obs = {{100, peer("B", kActive, 7)}},
       .role = kStandby,
       .wantTerm = 7,
       .changed = false,
       .reason = "partner B is Active"},
      {.name = "planned take-over beats a healthy active",
       .term = 3,
       .force = true,
       .obs = {{100, peer("B", kActive, 7)}},
       .role = kActive,
       .wantTerm = 8,
       .changed = true,
       .reason = "planned switchover"},
      {.name = "planned take-over refused while not healthy",
       .force = true,
       .healthy = false,
       .role = kStandby,
       .wantTerm = 0,
       .changed = false,
       .reason = "cannot take over: own database not healthy"},
      {.name = "handing over keeps out of the Active role",
       .stepDownFor = 30000,
       .role = kStandby,
       .wantTerm = 0,
       .changed = false,
       .reason = "handing over to the partner"},
      {.name = "no machine answers",
       .plant = false,
       .role = kStandby,
       .wantTerm = 0,
       .changed = false,
       .reason = "cannot take over: no machine answers"},
      {.name = "within one time-out of the start",
       .sinceStart = 1999,
       .role = kStandby,
       .wantTerm = 0,
       .changed = false,
       .reason = "waiting for the Active"},
      {.name = "exactly one time-out after the start, two silent links",
       .sinceStart = 2000,
       .role = kActive,
       .wantTerm = 1,
       .changed = true,
       .reason = "partner silent on every link"},
      {.name = "one silent link, single-link failover off",
       .links = 1,
       .role = kStandby,
       .wantTerm = 0,
       .changed = false,
       .reason = silentOne},
      {.name = "one silent link, single-link failover on",
       .links = 1,
       .singleLinkOK = true,
       .role = kActive,
       .wantTerm = 1,
       .changed = true,
       .reason = "partner silent on every link"},
      {.name = "an observation exactly one time-out old is stale",
       .term = 2,
       .obs = {{2000, peer("B", kActive, 5)}},
       .role = kActive,
       .wantTerm = 3,
       .changed = true,
       .reason = "partner silent on every link"},
      {.name = "active partner not healthy",
       .term = 2,
       .obs = {{100, peer("B", kActive, 5, false)}},
       .role = kActive,
       .wantTerm = 6,
       .changed = true,
       .reason = "partner B is Active but not healthy"},
      {.name = "fit standby partner with the lower name goes first",
       .self = "B",
       .obs = {{100, peer("A", kStandby, 0)}},
       .role = kStandby,
       .wantTerm = 0,
       .changed = false,
       .reason = "partner A takes over first"},
      {.name = "fit standby partner with the higher name waits",
       .obs = {{100, peer("B", kStandby, 0)}},
       .role = kActive,
       .wantTerm = 1,
       .changed = true,
       .reason = "no Active server"},
      {.name = "preferred standby partner goes first whatever the names",
       .obs = {{100, peer("B", kStandby, 0, true, true, true)}},
       .role = kStandby,
       .wantTerm = 0,
       .changed = false,
       .reason = "partner B takes over first"},
      {.name = "standby partner that does not reach the plant",
       .self = "B",
       .obs = {{100, peer("A", kStandby, 0, true, false)}},
       .role = kActive,
       .wantTerm = 1,
       .changed = true,
       .reason = "no Active server"},
      {.name = "the received heartbeat counts when the links are silent",
       .term = 1,
       .obs = {{-1, {}}, {-1, {}}, {100, peer("B", kActive, 3)}},
       .role = kStandby,
       .wantTerm = 3,
       .changed = false,
       .reason = "partner B is Active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Becoming Active raises the term by one, so an Active row starts one lower: for term 4 the
    // manager is built with 3. An Active row therefore needs a term of at least 1, or the
    // subtraction wraps round.
    uint64_t start = c.active ? c.term - 1 : c.term;
    Manager m(c.self, c.preferred, kTimeout, start, t0, c.links, c.singleLinkOK);
    if (c.active) {
      // The forced take-over is needed because at t0 no time has passed since the start, and the
      // normal rules would answer that they are waiting for the Active.
      m.TakeOver();
      Decision d = m.Decide(t0, {}, true, true);
      // A failed ASSERT leaves the whole test, so the later rows do not run; the EXPECT checks
      // further down let the loop go on.
      ASSERT_EQ(d.Role, kActive);
      ASSERT_EQ(d.Term, c.term);
    }
    if (c.stepDownFor) m.StepDown(t0, milliseconds(c.stepDownFor));
    if (c.force) m.TakeOver();
    const core::WallTime now = t0 + milliseconds(c.sinceStart);
    std::vector<Observation> obs;
    // Ages count back from the decision, not from t0: an age of 2000 in a row deciding at 5000
    // arrives at t0 + 3000. A negative age becomes the zero time that marks a link as never
    // filled.
    for (const auto& o : c.obs)
      obs.push_back({o.ageMs < 0 ? core::WallTime{} : now - milliseconds(o.ageMs), o.st});
    Decision d = m.Decide(now, obs, c.healthy, c.plant);
    EXPECT_EQ(d.Role, c.role);
    EXPECT_EQ(d.Term, c.wantTerm);
    // The manager must keep the term it announced, since the next decision builds on it.
    EXPECT_EQ(m.Term(), c.wantTerm);
    EXPECT_EQ(d.Changed, c.changed);
    EXPECT_EQ(d.Reason, c.reason);
  }
}

// A take-over request is used up by the decision that refuses it. Had it been kept, the second
// call, now healthy, would switch to Active at once instead of waiting.
TEST(Decide, RefusedTakeOverIsNotRemembered) {
  Manager m("B", false, kTimeout, 0, t0, 2, false);
  const auto now = t0 + milliseconds(500);
  m.TakeOver();
  EXPECT_EQ(m.Decide(now, {}, false, true).Reason, "cannot take over: own database not healthy");
  // Healthy again but within the time-out of the start: the normal rules apply.
  Decision d = m.Decide(now, {}, true, true);
  EXPECT_EQ(d.Role, kStandby);
  EXPECT_EQ(d.Reason, "waiting for the Active");
}

// The wait for a silent partner runs from the last time a healthy Active was heard, not from the
// start. Counted from t0 it would have ended at t0 + 2000, and the check at 5999 would find this
// server Active.
TEST(Decide, HealthyActivePartnerRestartsTheFailoverClock) {
  Manager m("B", false, kTimeout, 1, t0, 2, false);
  // Same term as the manager's own, so nothing is adopted and the final 2 comes from the take-over
  // alone.
  const Status a = peer("A", kActive, 1);
  // Heard at t0+4s; silent afterwards: no take-over before t0+6s.
  EXPECT_EQ(m.Decide(t0 + milliseconds(4000), {{t0 + milliseconds(4000), a}}, true, true).Reason,
            "partner A is Active");
  EXPECT_EQ(m.Decide(t0 + milliseconds(5999), {}, true, true).Reason, "waiting for the Active");
  Decision d = m.Decide(t0 + milliseconds(6000), {}, true, true);
  EXPECT_EQ(d.Role, kActive);
  EXPECT_EQ(d.Term, 2u);
}

// The terms differ only to show which entry was picked.
TEST(Freshest, LatestWinsAndTiesKeepTheEarlierEntry) {
  Manager m("A", false, kTimeout, 0, t0, 2, false);
  const auto now = t0 + milliseconds(10000);
  const auto at = now - milliseconds(300);
  // The first two arrive together and the first must win. The third is 1999 ms old, so still
  // fresh, but older than both.
  std::vector<Observation> obs = {{at, peer("B", kStandby, 1)},
                                  {at, peer("B", kActive, 2)},
                                  {now - milliseconds(1999), peer("B", kActive, 3)}};
  auto f = m.freshest(now, obs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Term, 1u);
  // Last in the list yet newest, so arrival time decides before position does.
  obs.push_back({now - milliseconds(100), peer("B", kActive, 4)});
  EXPECT_EQ(m.freshest(now, obs)->Term, 4u);
  // Moving the clock on by 1900 makes the newest entry exactly 2000 ms old, which is already
  // stale.
  EXPECT_FALSE(m.freshest(now + milliseconds(1900), obs));
  EXPECT_FALSE(m.freshest(now, {{core::WallTime{}, peer("B", kActive, 9)}}));
}

TEST(StatusJSON, KeysInOrderAndLenientDecoding) {
  // The largest unsigned term and a negative time show that neither number passes through a type
  // that would round it or change its sign.
  Status s{"A", "2.1.0", "active", 18446744073709551615ull, true, false, true, -5};
  EXPECT_EQ(EncodeStatus(s),
            R"({"server":"A","version":"2.1.0","role":"active","term":18446744073709551615,)"
            R"("healthy":true,"plantReachable":false,"preferred":true,"sentAt":-5})");
  auto back = DecodeStatus(EncodeStatus(s));
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ(*back, s);
  auto partial = DecodeStatus(R"({"server":"B","extra":[1,2],"term":3})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Server, "B");
  EXPECT_EQ(partial->Term, 3u);
  EXPECT_FALSE(partial->Healthy);
  for (std::string_view bad :
       {R"({"term":-1})", R"({"term":"3"})", R"({"healthy":1})", R"([1])", R"({"server":)", ""})
    EXPECT_FALSE(DecodeStatus(bad)) << bad;
}

// Gives each test its own empty folder. Process id and test name are both in the path, so test
// processes running side by side do not share files.
class TermFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kel-term-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the caller goes on.
  void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(TermFileTest, Load) {
  const std::string p = (dir_ / "redundancy-term.json").string();
  TermFile f(p);
  auto missing = f.Load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
  struct row {
    std::string text;
    uint64_t want;  // when ok
    bool ok;
  };
  // Absent and wrong are kept apart: no term key reads as 0, while a negative, quoted or
  // fractional term is an error and must not pass for 0.
  for (const auto& r : std::vector<row>{{"{}", 0, true},
                                        {R"({"term":7,"other":"x"})", 7, true},
                                        {R"({"term":18446744073709551615})", UINT64_MAX, true},
                                        {R"({"term":-1})", 0, false},
                                        {R"({"term":"7"})", 0, false},
                                        {R"({"term":1.5})", 0, false},
                                        {"not json", 0, false}}) {
    SCOPED_TRACE(r.text);
    write(p, r.text);
    auto got = f.Load();
    EXPECT_EQ(got.ok(), r.ok);
    if (got)
      EXPECT_EQ(*got, r.want);
    else
      EXPECT_TRUE(got.err().Text().starts_with("parse term file " + p + ": ")) << got.err().Text();
  }
  // A folder in place of the file gives a read error, not the 0 of a missing file.
  auto dir = TermFile(dir_.string()).Load();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.err().Text().starts_with("read term: ")) << dir.err().Text();
}

TEST_F(TermFileTest, SaveReplacesTheFileWhole) {
  // Two levels of folders are missing here, so the first Save has to create both.
  const std::string p = (dir_ / "data" / "sub" / "redundancy-term.json").string();
  TermFile f(p);
  ASSERT_FALSE(f.Save(1));
  EXPECT_EQ(read(p), R"({"term":1})");
  ASSERT_FALSE(f.Save(42));
  EXPECT_EQ(read(p), R"({"term":42})");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  // mkdir applies the process umask to 0755, so the wanted mode depends on where the test runs:
  // umask 022 leaves 0755, 077 leaves 0700.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        // umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_EQ(*f.Load(), 42u);

  write((dir_ / "blocker").string(), "x");
  // The parent is a plain file: mkdir reports that the name exists, and only the check for a
  // folder afterwards turns this into an error.
  Err e = TermFile((dir_ / "blocker" / "t.json").string()).Save(3);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("create term dir: ")) << e.Text();
  // The temporary name taken by a folder: the write fails and the old term stays.
  std::filesystem::create_directories(p + ".tmp");
  e = f.Save(43);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("write term: ")) << e.Text();
  EXPECT_EQ(read(p), R"({"term":42})");
}

}  // namespace
}  // namespace kel::redundancy
