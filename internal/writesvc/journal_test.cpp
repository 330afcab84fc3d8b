// The journal of a recipe load: what a crash in the middle of a load leaves behind, and
// how the next start tells it.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/timefmt.hpp"
#include "internal/writesvc/bench_test.hpp"
#include "internal/writesvc/journal.hpp"

namespace kel::writesvc {
namespace {

using namespace testing;
namespace fake = driver::fake;
namespace fs = std::filesystem;

// Checks both halves of the journal: a real load over a fake device whose file is copied in
// mid-flight, and hand-written journal text given straight to readJournal. JournalDirs gives a
// test its own temporary root and deletes it at the end. The copy stands in for the disk after a
// kill, since the live file is gone once LoadValues returns.
struct JournalDirs {
  std::string root;
  JournalDirs() {
    // mkdtemp replaces the X's in place, so it needs a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kel-journal-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~JournalDirs() { fs::remove_all(root); }
  std::string at(std::string_view name) const { return root + "/" + std::string(name); }
};

// A directory that does not exist counts as empty, because the iterator reports through ec instead
// of throwing.
size_t filesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A crash while the second value is on its way: the first reached the machine, the
// second may have, the third was never sent.
TEST(LoadJournal, ACrashMidLoadLeavesTheLoadAndItsValues) {
  JournalDirs dirs;
  const std::string live = dirs.at("loads");
  const std::string crashed = dirs.at("crashed");
  Bench b([&](Deps& d) { d.LoadJournalDir = live; });
  // Tag 99 is the plan's running tag; false means the machine stands still and the load may go on.
  b.liveView.over.Set(99, decode::Value(false));
  int writes = 0;
  b.dev->OnCall([&](const fake::CallRecord& c) {
    // The count goes up only for WriteRange, as the first test cuts the others off. At the second
    // write the journal holds the start, both lines of the first value and the sending line of the
    // second.
    if (c.Kind != fake::Call::WriteRange || ++writes != 2) return;
    // What kill -9 at this moment would leave on disk.
    fs::create_directories(crashed);
    for (const auto& e : fs::directory_iterator(live))
      fs::copy_file(e.path(), crashed + "/" + e.path().filename().string());
  });
  LoadPlan p;
  p.RecipeID = 5;
  p.Recipe = "Blue";
  p.Version = 2;
  p.MachineID = 1;
  p.RunningTagID = 99;
  p.Items = {{"a", 21, Any(10.0)}, {"b", 23, Any(true)}, {"c", 21, Any(12.0)}};
  LoadResult r = b.svc->LoadValues({}, "", "", kOp, p);
  // The copy does not disturb the load: all three values still go out.
  ASSERT_EQ(writes, 3) << r.Message;
  EXPECT_EQ(filesIn(live), 0u) << "a load that ends leaves no journal";

  ASSERT_EQ(filesIn(crashed), 1u);
  std::vector<InterruptedLoad> found = TakeInterruptedLoads(crashed, core::Logger());
  EXPECT_EQ(filesIn(crashed), 0u) << "each journal is told once";
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].User, "op1");
  EXPECT_EQ(found[0].At, b.clock.Now());
  const std::string& d = found[0].Detail;
  // Two of the three values count as reached, the second only perhaps, which leaves 1 of 3 not
  // written.
  EXPECT_NE(d.find("Recipe \"Blue\" version 2 on Press1 (started "), std::string::npos) << d;
  EXPECT_NE(d.find(" by op1) was cut short. Written: Press1.setpoint=10. Perhaps "
                   "written: Press1.lamp=true. 1 of 3 values were not written."),
            std::string::npos)
      << d;
}

TEST(LoadJournal, TellsEachValueByWhatIsKnownOfIt) {
  // Version 0 is left out of the story, so the wanted texts below name no version.
  const std::string start =
      R"({"at":"2026-12-15T10:00:00Z","recipe":"Mix","recipeId":3,"version":0,)"
      R"("machine":"M1","user":"anna","of":4})"
      "\n";
  // The value goes in as raw JSON, so a text value has to bring its own quotes.
  auto sent = [](std::string tag, std::string v) {
    return R"({"at":"2026-12-15T10:00:01Z","sending":")" + tag + R"(","value":)" + v + "}\n";
  };
  auto back = [](std::string tag, std::string v, std::string status, std::string code) {
    return R"({"at":"2026-12-15T10:00:02Z","tag":")" + tag + R"(","value":)" + v +
           R"(,"status":")" + status + R"(","code":")" + code + "\"}\n";
  };
  // Each case adds lines after the same start line, whose four planned values are the base for the
  // count at the end of the story.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"started, nothing sent", start,
       "Recipe \"Mix\" on M1 (started 2026-12-15T10:00:00Z by anna) was cut short. No value "
       "was confirmed written. 4 of 4 values were not written."},
      {"written, unverified, refused, timed out",
       start + sent("M1.a", "1") + back("M1.a", "1", "ok", "") + sent("M1.b", "\"x\"") +
           back("M1.b", "\"x\"", "unverified", "WRITE_UNVERIFIED") + sent("M1.c", "3") +
           back("M1.c", "3", "failed", "ILLEGAL_DATA_VALUE") + sent("M1.d", "4") +
           back("M1.d", "4", "failed", "WRITE_OUTCOME_UNKNOWN"),
       "Recipe \"Mix\" on M1 (started 2026-12-15T10:00:00Z by anna) was cut short. Written: "
       "M1.a=1, M1.b=\"x\". Perhaps written: M1.d=4. 1 of 4 values were not written."},
      {"a last line cut short", start + sent("M1.a", "1") + R"({"at":"2026-12-15T10:00:02Z","ta)",
       "Recipe \"Mix\" on M1 (started 2026-12-15T10:00:00Z by anna) was cut short. No value "
       "was confirmed written. Perhaps written: M1.a=1. 3 of 4 values were not written."},
  };
  // The user comes from the start line alone, so it is the same in each case, even where the last
  // line is cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<detail::journalStory> s = detail::readJournal(c.text);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->detail, c.want);
    EXPECT_EQ(s->user, "anna");
  }
  // Neither empty text nor a complete line that is not JSON holds a start line, so there is no
  // story.
  EXPECT_FALSE(detail::readJournal(""));
  EXPECT_FALSE(detail::readJournal("not json\n"));
}

}  // namespace
}  // namespace kel::writesvc
