// The health report and the support bundle: the period, the log reader over a fixture
// folder whose file times the test sets, the PDF (recorded and read back by poppler),
// and the routes against the run's PostgreSQL with a signed-in administrator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/platform/pdf/pdf.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/platform/zipstream/zipstream.hpp"
#include "internal/store/events.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The zero point of the fixtures: lines, file times and periods are given as distances from it, so
// the results do not depend on when the tests run.
const core::WallTime kT0 = *core::ParseTime("2026-03-05T10:00:00Z");

std::string at(core::Duration d) { return core::FormatTime(kT0 + d); }
// One finished log line with its line feed. msg goes in unescaped and must be valid inside a JSON
// string; rest has to begin with a comma, as it follows the last member directly.
std::string rec(core::Duration d, std::string_view level, std::string_view msg,
                std::string_view rest = "") {
  return R"({"time":")" + at(d) + R"(","level":")" + std::string(level) + R"(","msg":")" +
         std::string(msg) + "\"" + std::string(rest) + "}\n";
}

TEST(DiagHelpers, Texts) {
  // The rows sit on the edges: 1023 bytes is the last size without a unit step, and 1024 to the
  // fifth stays in TB as the largest unit. 91.4 rounds down to 91 and 92.6 up to 93. Five machines
  // with three names leave "2 more", and an unknown service or problem shows its id.
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmtUptime(3540), "59 min"},
      {fmtUptime(11100), "3 h 5 min"},
      {fmtUptime(50 * 3600), "2 d 2 h"},
      {fmtBytes(1023), "1023 B"},
      {fmtBytes(1536), "1.5 KB"},
      {fmtBytes(0), "0 B"},
      {fmtBytes(1024.0 * 1024 * 1024 * 1024 * 1024), "1024.0 TB"},
      {problemText({"tags_bad", "warning", 3, 40, 0, {}}), "Tags without a good value: 3 of 40"},
      {problemText({"memory_high", "warning", 0, 0, 91.4, {}}), "Kelvanor memory high: 91 %"},
      {problemText({"disk_low", "critical", 0, 0, 92.6, {}}), "Kelvanor disk 93 % full"},
      {problemText({"machines_offline", "warning", 5, 12, 0, {"A", "B", "C"}}),
       "Machines offline: 5 of 12 (A, B, C and 2 more)"},
      {problemText({"services_stopped", "warning", 2, 13, 0, {"energy", "pumps"}}),
       "Services stopped: 2 of 13 (Energy monitoring, pumps)"},
      {problemText({"mystery", "warning", 1, 0, 0, {}}), "mystery"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // Spaces around the word and its case do not matter. An empty word with ok true means all
  // levels; the same word with ok false is a refusal, so both are compared.
  struct Level {
    std::string_view in;
    std::string word;
    bool ok;
  } levels[] = {{"", "", true},
                {" ALL ", "", true},
                {" ERROR ", "ERROR", true},
                {"Warnings", "WARN", true},
                {"warn", "WARN", true},
                {"errors", "ERROR", true},
                {"info", "", false}};
  for (const Level& l : levels) {
    auto [word, ok] = diagLevel(l.in);
    EXPECT_EQ(word, l.word) << l.in;
    EXPECT_EQ(ok, l.ok) << l.in;
  }
}

class LogRange : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run side by side out of each other's
  // folder.
  fs::path dir =
      fs::temp_directory_path() / ("kel-logrange-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Times are printed in the local zone, and the expected texts end in Z, so the zone must be UTC.
  // tzset makes the C library read the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(std::string_view name, const std::string& text, core::WallTime modified) {
    // The stream is a temporary and closes at the end of this statement. The time must be set
    // after that, since writing the bytes would otherwise replace it with the present.
    std::ofstream(dir / name, std::ios::binary) << text;
    fs::last_write_time(dir / name,
                        fs::file_time_type::clock::from_sys(
                            std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                std::chrono::system_clock::time_point(modified))));
  }
  std::string path() const { return (dir / "tolvane.log").string(); }
};

TEST_F(LogRange, FilesLevelsAndFields) {
  // One line for each way to be kept or left out: two plain levels, a line that is not JSON, an
  // object without a time, one with other keys, a level that is not known, and a last line still
  // unfinished.
  write("tolvane.log",
        rec(50min, "INFO", "live info") + rec(51min, "ERROR", "live error") + "not json at all\n" +
            R"({"level":"ERROR","msg":"no time"})"
            "\n" +
            rec(52min, "WARN", "with fields",
                R"(,"z":"last","big":12345678901234567890,"a":{"b":[1, 2]})") +
            rec(53min, "TRACE", "unknown level") + rec(54min, "ERROR", "being written"),
        kT0 + 55min);
  // The last line has no line feed yet: it is still being written.
  {
    std::string live;
    std::ifstream in(dir / "tolvane.log");
    std::stringstream ss;
    ss << in.rdbuf();
    live = ss.str();
    // Takes off the final line feed. "being written" is an ERROR within the period, so only the
    // missing line feed can keep it out of the results below.
    live.pop_back();
    write("tolvane.log", live, kT0 + 55min);
  }
  // Last written 30 minutes into the period, before the live file, so it is read first; its lines
  // must still come last in the answer.
  write("tolvane-2026-03-05T10-30-00.000.log",
        rec(20min, "WARN", "rotated warn") + rec(21min, "INFO", "rotated info"), kT0 + 30min);
  // Its line lies within the period, but the file was last written an hour before the start, so it
  // is passed over by its time alone.
  write("tolvane-2026-03-04T09-00-00.000.log", rec(5min, "ERROR", "stale file"), kT0 - 1h);
  // Begins with the right name but does not end in .log; the file after it ends in .log but begins
  // differently. Each checks one half of the name test.
  write("tolvane-x.log.gz", rec(6min, "ERROR", "compressed"), kT0 + 40min);
  write("other.log", rec(7min, "ERROR", "other prefix"), kT0 + 40min);

  Result<logRange> r = readLogRange(path(), 20000, kT0, kT0 + 1h, "WARN");
  ASSERT_TRUE(r) << r.err().Text();
  std::vector<std::string> msgs;
  for (const logLine& l : r->lines) msgs.push_back(l.msg);
  // Newest first over both files: minutes 52, 51 and 20.
  EXPECT_EQ(msgs, (std::vector<std::string>{"with fields", "live error", "rotated warn"}));
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->lines[0].time, "2026-03-05T10:52:00.000Z");
  // Keys in byte order, values as written (no number through a double).
  EXPECT_EQ(r->lines[0].fields, R"({"a":{"b":[1, 2]},"big":12345678901234567890,"z":"last"})");
  std::string json;
  core::JsonWriter j(json);
  WriteJSON(j, r->lines[1]);
  // A line without other keys is written without a fields member.
  EXPECT_EQ(json, R"({"time":"2026-03-05T10:51:00.000Z","level":"ERROR","msg":"live error"})");

  Result<logRange> all = readLogRange(path(), 20000, kT0, kT0 + 1h, "");
  ASSERT_TRUE(all);
  // Four from the live file (minutes 50 to 53) and two from the rotated one.
  EXPECT_EQ(all->lines.size(), 6u);  // INFO and the unknown level too
  // Both ends of the period count.
  Result<logRange> edge = readLogRange(path(), 20000, kT0 + 51min, kT0 + 52min, "");
  ASSERT_TRUE(edge);
  // The period runs from minute 51 to minute 52 and a line lies on each end. The rotated file,
  // last written at minute 30, is passed over.
  EXPECT_EQ(edge->lines.size(), 2u);
  // No folder: no lines and no error; an empty path as well.
  EXPECT_TRUE(
      readLogRange((dir / "none" / "tolvane.log").string(), 10, kT0, kT0 + 1h, "")->lines.empty());
  EXPECT_TRUE(readLogRange("", 10, kT0, kT0 + 1h, "")->lines.empty());
}

TEST_F(LogRange, BoundsKeepTheNewest) {
  std::string text;
  // One line every 100 ms: the last, n24999, lies at 2499.9 seconds, still within the hour asked
  // for.
  for (int i = 0; i < 25000; ++i)
    text += rec(std::chrono::milliseconds(i * 100), "INFO", "n" + std::to_string(i));
  // A 5 MiB line is skipped and reading goes on after it.
  text += R"({"time":")" + at(50min) + R"(","level":"INFO","msg":")" + std::string(5u << 20, 'x') +
          "\"}\n";
  text += rec(51min, "INFO", "after the long one");
  write("tolvane.log", text, kT0 + 52min);
  Result<logRange> r = readLogRange(path(), 20000, kT0, kT0 + 1h, "");
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->lines.size(), 20000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->lines.front().msg, "after the long one");
  EXPECT_EQ(r->lines[1].msg, "n24999");
  // 25000 lines and the one after the long line make 25001. Keeping 20000 drops the first 5001, n0
  // to n5000, so n5001 is the oldest left.
  EXPECT_EQ(r->lines.back().msg, "n5001");
}

// Each amount goes past something the PDF test looks at: 250 events against the 200 printed, 120
// log lines to run over a page, a message of 12 lines, and a service without a label.
diagReport sampleReport() {
  diagReport d;
  d.generatedAt = kT0 + 24h;
  d.from = kT0;
  d.to = kT0 + 24h;
  d.level = "warn";
  d.status = "ok";
  d.build.version = "1.4.0";
  d.uptimeSeconds = 11100;
  for (const char* id : {"polling", "updates", "maintenance", "energy", "pumps"})
    d.services.push_back({{id, "running", kT0, "", {}}, true});
  for (int i = 0; i < 250; ++i) {
    store::SystemEvent e;
    // A minute apart, so the 250 events fill the first 250 minutes of the period.
    e.TS = kT0 + std::chrono::minutes(i);
    e.Kind = "service";
    e.Subject = "polling";
    e.Event = "stopped_unexpectedly";
    e.Username = "root";
    d.events.push_back(e);
  }
  // Peaks of 3 %; the last point comes 10 minutes after the one before it.
  for (int m : {0, 1, 2, 12})
    d.metrics.push_back({services::Point{std::chrono::duration_cast<std::chrono::milliseconds>(
                                             (kT0 + std::chrono::minutes(m)).time_since_epoch())
                                             .count(),
                                         m == 1 ? 3.0 : 1.0, 2.0}});
  std::string longMsg;
  for (int i = 0; i < 12; ++i)
    longMsg += std::string(i ? "\n" : "") + "wrapped line " + std::to_string(i);
  for (int i = 0; i < 120; ++i)
    d.logs.push_back({"2026-03-05T10:00:00.000Z", i % 2 ? "WARN" : "ERROR",
                      i == 1 ? longMsg : "message " + std::to_string(i),
                      i == 0 ? R"({"b":"x y","a":2})" : ""});
  return d;
}

// Looks at the report twice: first at the recorded drawing calls, where positions, colours and
// heights can be checked, then at the text and pages of the finished PDF.
TEST(DiagPdf, RecordedAndReadBack) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const diagReport d = sampleReport();
  platform::pdf::Writer w;
  w.SetRecording(true);
  drawReport(w, d);
  std::vector<std::string> cellTexts;
  int cpuLines = 0, messageHeaders = 0;
  bool tallRow = false;
  for (const platform::pdf::DrawCall& c : w.Calls()) {
    if (c.kind == "cell") cellTexts.push_back(c.text);
    // The lines of the processor curve are told from all others by their colour, so a change of
    // that colour has to be made here too.
    if (c.kind == "line" && c.drawColor == platform::pdf::RGB{25, 113, 194}) ++cpuLines;
    if (c.kind == "cell" && c.text == "Message" && c.font == "Helvetica B") ++messageHeaders;
    // 8 x 4.2 + 1 = 34.6, compared with a tolerance because the sum is made in floating point. The
    // fill colour keeps other rectangles of that height from counting.
    if (c.kind == "rect" && std::abs(c.h - 34.6) < 1e-9 &&
        c.fillColor == platform::pdf::RGB{247, 247, 245})
      tallRow = true;
  }
  // Compares whole cells, so "polling" is found only if a cell holds the bare id and nothing else.
  auto has = [&](const std::string& t) {
    return std::find(cellTexts.begin(), cellTexts.end(), t) != cellTexts.end();
  };
  for (const char* label : {"0 %", "5 %", "10 %", "15 %", "20 %"}) EXPECT_TRUE(has(label)) << label;
  EXPECT_FALSE(has("25 %"));
  // Points at minutes 0, 1, 2 and 12 give the pieces 0 to 1 and 1 to 2; joining across the gap
  // would make it 3.
  EXPECT_EQ(cpuLines, 2);  // the 10-minute gap is not joined
  EXPECT_TRUE(tallRow) << "a message of 12 lines draws 8: 8 x 4.2 + 1 high";
  EXPECT_GE(messageHeaders, 2) << "the log table goes on under a repeated header";
  EXPECT_TRUE(has("No problems. Everything in Kelvanor is running normally."));
  // The keys are written b before a in the sample and come out sorted, with the quotes around the
  // text gone.
  EXPECT_TRUE(has("message 0  a=2 b=x y"));
  for (const char* label :
       {"Data collection", "Software updates", "Maintenance plans", "Energy monitoring", "pumps"})
    EXPECT_TRUE(has(label)) << "the services show their labels: " << label;
  for (const char* id : {"polling", "energy"}) EXPECT_FALSE(has(id)) << id;

  Result<std::string> bytes = PDF(d);
  ASSERT_TRUE(bytes) << bytes.err().Text();
  const std::string text = platform::pdf::testing::Text(*bytes);
  EXPECT_NE(text.find("Kelvanor server \xc2\xb7 version 1.4.0"), std::string::npos) << text;
  EXPECT_NE(text.find("Showing the newest 200 of 250 events; the JSON download of this report has "
                      "all of them."),
            std::string::npos);
  EXPECT_NE(text.find("Kelvanor health report \xc2\xb7"), std::string::npos);
  EXPECT_NE(text.find("Page 1"), std::string::npos);
  EXPECT_NE(text.find("Period 2026-03-05 10:00 to 2026-03-06 10:00 \xc2\xb7 Warnings and errors"),
            std::string::npos);
  EXPECT_NE(text.find("unexpectedly"), std::string::npos);
  // The event is stored as stopped_unexpectedly, so any "stopped_" in the text would be the raw
  // name.
  EXPECT_EQ(text.find("stopped_"), std::string::npos);  // underscores print as spaces
  EXPECT_GE(platform::pdf::testing::Pages(*bytes), 3);
}

// --- The routes ----------------------------------------------------------------

class ReportSite : public testing::AdminSite {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kel-report-" + std::to_string(::getpid()));
  std::unique_ptr<SystemRoutes> area;
  std::unique_ptr<HealthRoutes> health;
  std::mutex mu;
  std::vector<std::string> logged;
  // What the bundle calls for its extra files; each test sets its own, and an empty one counts as
  // success.
  std::function<kel::Err(platform::zipstream::Writer&)> hook;

  void SetUp() override {
    // The folder's name holds only the process id, so the tests of this fixture share it. Clearing
    // it before and after keeps one test's logs from reaching the next.
    fs::remove_all(dir);
    AdminSite::SetUp();
  }
  void TearDown() override {
    AccountSite::TearDown();
    fs::remove_all(dir);
  }
  void editServer(ServerDeps& d) override {
    AccountSite::editServer(d);
    d.store = st.get();
    d.log = core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view line) {
          // The same lock is taken by the test that reads logged, as lines may come while it
          // looks.
          std::lock_guard lk(mu);
          logged.emplace_back(line);
        },
        core::Level::Debug));
  }
  RouteHooks makeHooks() override {
    HealthDeps h;
    h.server = srv.get();
    h.site = "Riverside";
    h.store = st.get();
    h.panics = [] { return uint64_t{0}; };
    health = std::make_unique<HealthRoutes>(h);
    SystemDeps d{&pool(), [] { return "plant-pc"; }, {}};
    d.diag.health = health.get();
    d.diag.logPath = (dir / "logs" / "tolvane.log").string();
    // Looks at hook on each call and not once here, so a test can set or change it after the
    // routes are registered.
    d.diag.bundle = [this](platform::zipstream::Writer& z) { return hook ? hook(z) : kel::Err(); };
    area = std::make_unique<SystemRoutes>(*srv, std::move(d));
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  Response get(const std::string& path) { return call(admin, "GET", "/admin/diagnostics" + path); }
  std::string unzip(const Response& w, const std::string& args) { return unzip(w.Body(), args); }
  // The archive stays on disk as b.zip, and the tests' later unzip -p commands read that file, so
  // they see the last archive given here. Error output is joined to the text, so a failed match
  // shows what unzip complained of.
  std::string unzip(const std::string& bytes, const std::string& args) {
    fs::create_directories(dir);
    const fs::path zip = dir / "b.zip";
    std::ofstream(zip, std::ios::binary) << bytes;
    return platform::pdf::testing::Run("unzip " + args + " " + zip.string() + " 2>&1");
  }
  // A request of the administrator whose answer goes out through s as it is made.
  Response streamed(const std::string& path, ResponseStream& s) {
    testing::RequestSpec q{"GET", "/api/v1/admin/diagnostics" + path};
    q.headers.push_back({"Cookie", admin.CookieHeader()});
    if (!admin.slot.empty()) q.headers.push_back({"X-Session-Slot", admin.slot});
    q.remoteAddr = admin.remote;
    Request r = testing::MakeRequest(q);
    Response w;
    // Set before the routes run, so that the pieces go to s as they are flushed.
    w.SetStream(&s);
    root(w, r);
    return w;
  }
};

// The socket layer's side of a streamed answer: every piece as it is sent.
class recordingStream final : public ResponseStream {
 public:
  kel::Err Send(int, const Headers&, std::string_view data) override {
    // The largest single piece shows whether the answer was really sent in parts; body alone could
    // not tell.
    largest = std::max(largest, data.size());
    body.append(data);
    return {};
  }
  std::string body;
  size_t largest = 0;
};

TEST_F(ReportSite, Period) {
  Response w = get("/report");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = *core::ParseJSON(w.Body());
  EXPECT_EQ(v.at("level"), "all");
  const auto from = *core::ParseTime(v.at("from").as_string());
  const auto to = *core::ParseTime(v.at("to").as_string());
  // With neither end given, both come from one reading of the clock, so the difference is exactly
  // a day.
  EXPECT_EQ(to - from, 24h);
  for (const char* k : {"events", "metrics", "logs", "problems"})
    EXPECT_TRUE(v.at(k).is_array()) << k;
  // Nothing has made the logs folder in this test, so this also covers a missing folder: an empty
  // list and status 200.
  EXPECT_TRUE(v.at("logs").as_array().empty());
  const std::string now = core::FormatTime(clock.Now());
  struct Case {
    std::string query;
    int status;
    std::string field, message;
  };
  // 40 days back is too long because to is now, while exactly 31 days passes. The level is trimmed
  // and its case ignored, but format is compared as written, so PDF in capitals is refused. An
  // empty message means that only the field is checked.
  const std::vector<Case> cases = {
      {"?from=" + core::FormatTime(clock.Now() - 40 * 24h), 422, "from",
       "Choose a period of at most 31 days"},
      {"?from=" + core::FormatTime(clock.Now() - 31 * 24h) + "&to=" + now, 200, "", ""},
      {"?from=" + now + "&to=" + now, 422, "from", "The start must be before the end"},
      {"?level=%20ERROR%20", 200, "", ""},
      {"?level=Warnings", 200, "", ""},
      {"?level=info", 422, "level", "level must be all, warn or error"},
      {"?format=PDF", 422, "format", "format must be json or pdf"},
      {"?from=yesterday", 422, "from", ""},
  };
  for (const Case& c : cases) {
    Response r = get("/report" + c.query);
    EXPECT_EQ(r.Status(), c.status) << c.query << " " << r.Body();
    if (c.status != 422) continue;
    auto e = core::ParseJSON(r.Body())->at("error");
    EXPECT_EQ(e.at("code"), "VALIDATION_FAILED");
    EXPECT_EQ(e.at("field").as_string(), c.field);
    if (!c.message.empty()) {
      EXPECT_EQ(e.at("message").as_string(), c.message) << c.query;
    }
  }
  Response pdf = get("/report?format=pdf&from=2026-03-05T10:00:00Z&to=2026-03-05T12:00:00Z");
  ASSERT_EQ(pdf.Status(), 200) << pdf.Body();
  EXPECT_EQ(pdf.Header().Get("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.Header().Get("Content-Disposition").find("attachment; filename=\"kelvanor-health-"),
            0u);
  EXPECT_TRUE(pdf.Body().starts_with("%PDF-"));
  // Only the PDF export counts here: the JSON reports are recorded under another id, and refused
  // requests end before the record is made.
  EXPECT_EQ(auditCount("export", "entity = 'diagnostics' AND entity_id = 'pdf'"), 1);
}

TEST_F(ReportSite, Bundle) {
  Response refused = get("?level=info");
  EXPECT_EQ(refused.Status(), 422);
  EXPECT_EQ(core::ParseJSON(refused.Body())->at("error").at("code"), "VALIDATION_FAILED");
  // The period is checked before the zip headers are set, so a refusal must not carry the zip
  // type.
  EXPECT_NE(refused.Header().Get("Content-Type"), "application/zip");

  fs::create_directories(dir / "logs");
  // An hour old and so within the default day. The text holds <, > and &, whose escaped form is
  // checked in logs.json further down.
  std::ofstream(dir / "logs" / "tolvane.log")
      << R"({"time":")" << core::FormatTime(clock.Now() - 1h)
      << R"(","level":"WARN","msg":"<b> & co"})"
      << "\n";
  hook = [](platform::zipstream::Writer& z) { return z.Add("config.redacted.yaml", "site: x\n"); };
  // An empty level is still a parameter, so the bundle gets a period, and period.json must name
  // the level "all".
  Response w = get("?level=");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/zip");
  EXPECT_EQ(
      w.Header().Get("Content-Disposition").find("attachment; filename=\"tolvane-diagnostics-"),
      0u);
  EXPECT_NE(unzip(w, "-t").find("No errors detected"), std::string::npos);
  const std::string list = unzip(w, "-v");
  for (const char* name : {"health.json", "version.json", "migrations.json", "period.json",
                           "logs.json", "system_events.json", "config.redacted.yaml"})
    EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
  // In the -v listing "Stored" marks an entry that was not compressed; none may be.
  size_t stored = list.find("Stored");
  EXPECT_EQ(stored, std::string::npos) << list;
  // The opening brace, a line break and two spaces show that the entry was indented and not
  // written on one line.
  EXPECT_TRUE(platform::pdf::testing::Run("unzip -p " + (dir / "b.zip").string() + " health.json")
                  .starts_with("{\n  \"status\": "));
  const std::string period =
      platform::pdf::testing::Run("unzip -p " + (dir / "b.zip").string() + " period.json");
  EXPECT_NE(period.find("\"level\": \"all\""), std::string::npos) << period;
  EXPECT_TRUE(period.ends_with("}\n"));
  const std::string logs =
      platform::pdf::testing::Run("unzip -p " + (dir / "b.zip").string() + " logs.json");
  EXPECT_NE(logs.find("\\u003cb\\u003e \\u0026 co"), std::string::npos) << logs;
  EXPECT_NE(platform::pdf::testing::Run("unzip -p " + (dir / "b.zip").string() + " migrations.json")
                .find("\"applied\": true"),
            std::string::npos);

  // Without a period: no period.json and no logs.json. A failing hook is logged and the
  // archive stays whole; health.json was already on its way when the hook ran.
  hook = [](platform::zipstream::Writer&) { return kel::Err::New("disk gone"); };
  w = get("");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_NE(unzip(w, "-t").find("No errors detected"), std::string::npos);
  const std::string bare = unzip(w, "-v");
  EXPECT_EQ(bare.find("period.json"), std::string::npos);
  EXPECT_EQ(bare.find("logs.json"), std::string::npos);
  std::lock_guard lk(mu);
  bool warned = false;
  for (const std::string& l : logged)
    if (l.find("diagnostics: extra files failed") != std::string::npos &&
        l.find("disk gone") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
  // The two bundles answered with 200, including the one whose hook failed. The refused request
  // leaves no record.
  EXPECT_EQ(auditCount("export", "entity = 'diagnostics' AND entity_id IS NULL"), 2);
}

TEST_F(ReportSite, HealthGoesOutBeforeTheHook) {
  std::string seen;
  hook = [&](platform::zipstream::Writer&) {
    seen = "called";
    return kel::Err();
  };
  Response w = get("");
  ASSERT_EQ(seen, "called");
  // The zip's first entry is health.json: its local header opens the body.
  EXPECT_EQ(w.Body().substr(30, 11), "health.json");
}

TEST_F(ReportSite, BundleStreamsLargeLogs) {
  // Three 20 MiB log files, copied by the hook in 64 KiB pieces as the application's
  // bundle does: the answer goes out in pieces of at most 1 MiB while they are copied,
  // health.json first, and no piece holds a whole file.
  constexpr size_t kFile = 20u << 20, kPiece = 64u << 10;
  std::string piece;
  uint32_t seed = 7;
  while (piece.size() < kPiece) {
    // Changing numbers keep the text from shrinking to almost nothing, which would leave too few
    // bytes to show many pieces. The unsigned product wraps by rule, so the sequence is the same
    // on each run.
    seed = seed * 1103515245u + 12345u;
    piece += R"({"time":"2026-03-05T10:00:00.000Z","level":"INFO","msg":"cycle )" +
             std::to_string(seed >> 8) + "\"}\n";
  }
  // Cuts the last line short, so that 320 pieces make exactly the size looked for in the listing.
  piece.resize(kPiece);
  recordingStream out;
  size_t seenAtHook = 0;
  std::string firstName;
  hook = [&](platform::zipstream::Writer& z) -> kel::Err {
    // Taken before the hook writes anything: what is in the stream now was sent by the entries
    // before it.
    seenAtHook = out.body.size();
    // 30 bytes of header and 11 of name; with fewer than 41 the name would not be complete.
    if (out.body.size() >= 41) firstName = out.body.substr(30, 11);
    for (int f = 0; f < 3; ++f) {
      if (kel::Err e = z.Open("logs/tolvane-" + std::to_string(f) + ".log")) return e;
      for (size_t n = 0; n < kFile; n += kPiece)
        if (kel::Err e = z.Write(piece)) return e;
      if (kel::Err e = z.CloseEntry()) return e;
    }
    return {};
  };
  Response w = streamed("", out);
  ASSERT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Flushed());
  EXPECT_GT(seenAtHook, 0u);
  EXPECT_EQ(firstName, "health.json");
  EXPECT_LE(out.largest, platform::zipstream::Writer::kMaxPiece);
  EXPECT_GT(out.body.size(), 3 * platform::zipstream::Writer::kMaxPiece);  // many pieces, not one
  // The other half of the check: the bytes must have left through the stream and not also have
  // piled up in the response.
  EXPECT_LE(w.Body().size(), platform::zipstream::Writer::kMaxPiece);      // nothing gathered here
  EXPECT_NE(unzip(out.body, "-t").find("No errors detected"), std::string::npos);
  const std::string list = unzip(out.body, "-l");
  int whole = 0;  // entries of the full size
  // Spaces on both sides match the size as a whole number, so the total of the three files in the
  // listing's last line does not count.
  for (size_t at = 0; (at = list.find(" " + std::to_string(kFile) + " ", at)) != std::string::npos;
       ++at)
    ++whole;
  EXPECT_EQ(whole, 3) << list;
  EXPECT_NE(list.find("logs/tolvane-2.log"), std::string::npos) << list;
}

}  // namespace
}  // namespace kel::api
