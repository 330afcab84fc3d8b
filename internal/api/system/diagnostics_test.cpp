// The problem rules over faked inputs and the log reader over files written here.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>

#include "internal/api/system/diagnostics.hpp"
#include "internal/core/json.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

live::Status machine(std::string name, std::string_view status) {
  live::Status m;
  m.Machine = std::move(name);
  m.Status = std::string(status);
  return m;
}

// Every point gets the same cpu value; a case that needs a dip overwrites single elements
// afterwards.
std::vector<services::Point> cpu(size_t n, double value) {
  std::vector<services::Point> out(n);
  for (services::Point& p : out) p.cpu = value;
  return out;
}

// Owns the data a case sets up, while `in` holds only pointers to it. A case fills health,
// services and values directly, and reaches through `in` for the inputs that are held by value,
// such as history, database and panics.
struct world {
  HealthResponse health;
  std::vector<serviceView> services;
  std::vector<live::Value> values;
  problemInputs in;
  // The pointers are set here, just before the rules run, so they always point at this object's
  // own members. A case therefore never sets them itself, and a pointer it did set would be
  // overwritten.
  std::vector<problem> find() {
    in.health = &health;
    in.services = &services;
    in.values = &values;
    return findProblems(in);
  }
};

// The result points into ps, so the vector must outlive it. Null means no rule with that id
// applied.
const problem* byID(const std::vector<problem>& ps, std::string_view id) {
  for (const problem& p : ps)
    if (p.id == id) return &p;
  return nullptr;
}

// Each row changes one thing in an otherwise default world. The "nothing" row also pins the
// defaults: it passes only if an untouched HealthResponse already has "ok" as its database state,
// since database_down fires on any other text.
TEST(Problems, Table) {
  struct {
    std::string_view name;
    std::function<void(world&)> setup;
    std::string id;  // expected present; empty: nothing found
    std::string severity;
    std::function<void(const problem&)> more;
  } cases[] = {
      {"nothing", [](world&) {}, "", "", nullptr},
      {"disk 85",
       [](world& w) {
         // 85 is at or above the 80 limit but below 90, so the rule applies and keeps its starting
         // severity.
         w.health.disk = DiskHealth{100, 15, 85};
       },
       "disk_low", "warning", [](const problem& p) { EXPECT_EQ(p.percent, 85); }},
      {"disk 90",
       [](world& w) {
         // Exactly 90 already counts as critical, because the rule compares with >=.
         w.health.disk = DiskHealth{100, 10, 90};
       },
       "disk_low", "critical", nullptr},
      {"disk 79",
       [](world& w) {
         w.health.disk = DiskHealth{100, 21, 79};
       },
       "", "", nullptr},
      {"seven offline",
       [](world& w) {
         // The names are added out of order so that the case proves the sorting. All seven are
         // counted, but only the first five after sorting are kept, so m6 and m7 drop out of the
         // list.
         for (std::string n : {"m7", "m3", "m1", "m6", "m2", "m5", "m4"})
           w.health.machines.push_back(machine(n, live::kOffline));
         // The online machine raises the total to 8 without adding to the count of 7.
         w.health.machines.push_back(machine("ok", live::kOnline));
       },
       "machines_offline", "warning",
       [](const problem& p) {
         EXPECT_EQ(p.count, 7);
         EXPECT_EQ(p.of, 8);
         EXPECT_EQ(p.names, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
       }},
      {"19 cpu points", [](world& w) { w.in.history = cpu(19, 100); }, "", "", nullptr},
      {"20 cpu points lowest 80",
       [](world& w) {
         // With 25 points the rule looks at indexes 5 to 24. The 10 at index 3 lies outside that
         // window and must be ignored; the 80 at index 10 lies inside and becomes the reported
         // percent.
         w.in.history = cpu(25, 100);
         w.in.history[3].cpu = 10;  // before the last 20
         w.in.history[10].cpu = 80;
       },
       "cpu_high", "warning", [](const problem& p) { EXPECT_EQ(p.percent, 80); }},
      {"cpu 79.9",
       [](world& w) {
         w.in.history = cpu(20, 100);
         // One point just under 80 among the last 20 is enough to keep the rule quiet, as it goes
         // by the lowest value and does not round.
         w.in.history[5].cpu = 79.9;
       },
       "", "", nullptr},
      {"bad tags of online machines only",
       [](world& w) {
         // Three values follow: a.t1 bad, a.t2 good and b.t2 bad. Machine b is offline, so its
         // value counts neither as bad nor towards the total, which leaves 1 of 2.
         w.health.machines = {machine("a", live::kOnline), machine("b", live::kOffline)};
         live::Value v;
         v.Machine = "a";
         v.Tag = "t1";
         v.Q = "bad";
         w.values.push_back(v);
         v.Tag = "t2";
         v.Q = "good";
         w.values.push_back(v);
         v.Machine = "b";
         v.Q = "bad";
         w.values.push_back(v);
       },
       "tags_bad", "warning",
       [](const problem& p) {
         EXPECT_EQ(p.count, 1);
         EXPECT_EQ(p.of, 2);
         EXPECT_EQ(p.names, std::vector<std::string>{"a.t1"});
       }},
      {"control stopped",
       [](world& w) {
         // The running service is there to show that the total covers all services while the count
         // and names cover only those not running.
         w.services.push_back({{"polling", "running", {}, "", {}}, true});
         w.services.push_back({{"control", "stopped", {}, "", {}}, true});
       },
       "services_stopped", "warning",
       [](const problem& p) {
         EXPECT_EQ(p.count, 1);
         EXPECT_EQ(p.of, 2);
         EXPECT_EQ(p.names, std::vector<std::string>{"control"});
       }},
      {"db connections",
       [](world& w) {
         // 90 of 100 connections is exactly the 90 percent limit, which is included.
         w.in.database.connections = 90;
         w.in.database.maxConnections = 100;
       },
       "database_connections", "warning", [](const problem& p) { EXPECT_EQ(p.percent, 90); }},
      {"failed sign-ins", [](world& w) { w.health.failedLogins = 20; }, "failed_logins", "warning",
       [](const problem& p) { EXPECT_EQ(p.count, 20); }},
      {"recovered", [](world& w) { w.in.panics = 2; }, "recovered_errors", "warning", nullptr},
  };
  for (const auto& c : cases) {
    world w;
    c.setup(w);
    std::vector<problem> ps = w.find();
    if (c.id.empty()) {
      // The conditional guards ps[0], because the message operands are written with care for an
      // empty list; on failure it names the first unexpected problem.
      EXPECT_TRUE(ps.empty()) << c.name << ": " << (ps.empty() ? "" : ps[0].id);
      continue;
    }
    const problem* p = byID(ps, c.id);
    // The assertion ends the whole test on a missing problem, since the lines below dereference p.
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->severity, c.severity) << c.name;
    if (c.more) c.more(*p);
  }
}

// Four rules apply. database_down and disk_low are critical and move to the front; within each
// group the order of the rule table stays, so machines_offline comes before failed_logins.
TEST(Problems, CriticalFirstThenTableOrder) {
  world w;
  w.health.machines = {machine("a", live::kOffline)};
  w.health.failedLogins = 30;
  w.health.disk = DiskHealth{100, 5, 95};  // critical, found after nothing critical before it
  w.health.database = "error";
  std::vector<problem> ps = w.find();
  std::vector<std::string> ids;
  for (const problem& p : ps) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"database_down", "disk_low", "machines_offline",
                                           "failed_logins"}));

  // Only problems is filled in. The remaining fields stay at their defaults, which shows that
  // empty lists are still written as arrays and not left out.
  diagnosticsResponse d;
  d.problems = ps;
  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, d);
  auto v = boost::json::parse(out).as_object();
  EXPECT_TRUE(v.at("components").as_array().empty());
  EXPECT_TRUE(v.at("services").as_array().empty());
  // The first problem is database_down, whose rule sets no count.
  EXPECT_FALSE(v.at("problems").at(0).as_object().contains("count")) << "0 is left out";
}

// Gives each test its own directory. The process id and the test name are both part of the path,
// so tests run in parallel processes don't see each other's files, which matters because readLogs
// scans the whole directory.
class LogFiles : public ::testing::Test {
 protected:
  fs::path dir =
      fs::temp_directory_path() / ("kel-logs-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(std::string_view name, std::string_view text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode keeps \r\n and \n exactly as
    // given.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }
};

TEST_F(LogFiles, LevelSearchOrderAndTopUp) {
  // The live file covers the edge cases of line splitting: a line that is not JSON and ends in
  // \r\n, a blank line that yields no entry, and a last line without a newline. Five lines thus
  // give four entries.
  const std::string live =
      write("tolvane.log", R"({"time":"t1","level":"INFO","msg":"started","module":"app"})"
                           "\n"
                           "plain text line\r\n"
                           "\n"
                           R"({"time":"t2","level":"WARN","msg":"Device TIMEOUT"})"
                           "\n"
                           R"({"time":"t3","level":"ERROR","msg":"broken"})");
  write("tolvane-2026-01-01T00-00-00.000.log", R"({"time":"old","level":"ERROR","msg":"oldest"})");
  write("tolvane-2026-02-01T00-00-00.000.log", R"({"time":"o1","level":"ERROR","msg":"older a"})"
                                               "\n"
                                               R"({"time":"o2","level":"WARN","msg":"older b"})");
  // It carries a later date than the tolvane files but lacks their prefix, so it must never be
  // picked for topping up.
  write("other-2027-01-01.log", R"({"time":"x","level":"ERROR","msg":"not ours"})");

  auto all = readLogTail(live, "", "", 500);
  ASSERT_TRUE(all) << all.err().Text();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].msg, "broken") << "newest first";
  EXPECT_EQ((*all)[2].msg, "plain text line");
  EXPECT_EQ((*all)[2].level, "INFO");
  EXPECT_EQ((*all)[3].fields, R"({"module":"app"})");

  auto warn = readLogTail(live, "warn", "", 500);
  ASSERT_TRUE(warn);
  ASSERT_EQ(warn->size(), 2u) << "WARN and ERROR only, no plain text";
  // The search text is lower case and the message is not: the line is lowered before the search,
  // while the returned msg keeps its own case.
  auto found = readLogTail(live, "", "timeout", 500);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].msg, "Device TIMEOUT");

  // The live file alone reaches the limit of 2, so no rotated file is opened.
  auto two = readLogs(live, "", "", 2);
  ASSERT_EQ(two->size(), 2u) << "the limit holds the newest";
  // The live file holds one ERROR line, which leaves room for nine more. The February file adds
  // "older a"; its WARN line is filtered out, and the January file is not read although there is
  // still room.
  auto topped = readLogs(live, "error", "", 10);
  ASSERT_TRUE(topped);
  std::vector<std::string> msgs;
  for (const logLine& l : *topped) msgs.push_back(l.msg);
  EXPECT_EQ(msgs, (std::vector<std::string>{"broken", "older a"}))
      << "topped up from the newest rotated file only";

  // A log that does not exist yet is an empty result and not an error.
  auto missing = readLogs((dir / "none.log").string(), "", "", 10);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(LogFiles, HugeLineIsSkippedAndTailIsBounded) {
  std::string text = R"({"level":"INFO","msg":"before"})"
                     "\n";
  // The test relies on this line being longer than kMaxLine. It also spans many read chunks, so it
  // checks that skipping carries on across chunks and that the next line is read normally.
  text += std::string(4194305, 'x') + "\n";
  text += R"({"level":"INFO","msg":"after"})";
  auto lines = readLogTail(write("big.log", text), "", "", 10);
  ASSERT_TRUE(lines) << lines.err().Text();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].msg, "after");
  EXPECT_EQ((*lines)[1].msg, "before");

  // Over 8 MiB: the cut first line is dropped, the rest read.
  std::string many;
  // The extra 100 bytes make sure the file is larger than the tail that is read, so reading starts
  // part way in.
  while (many.size() < 8388608 + 100)
    many += R"({"level":"INFO","msg":"line"})"
            "\n";
  many += R"({"level":"INFO","msg":"last"})";
  lines = readLogTail(write("many.log", many), "", "", 2000);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 2000u);
  EXPECT_EQ((*lines)[0].msg, "last");
  for (const logLine& l : *lines) EXPECT_TRUE(l.msg == "line" || l.msg == "last") << l.msg;
}

}  // namespace
}  // namespace kel::api
