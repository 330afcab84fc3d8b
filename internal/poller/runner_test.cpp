// The scan loop through a running Poller: schedule, failures and back-off, switching
// address, deadband, decoding, publication and supervision.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "internal/decode/decode.hpp"
#include "internal/poller/testutil_test.hpp"

namespace kel::poller {
namespace {

using namespace testutil;
using fake::Call;

// The topics follow from the fixture: the rig sets the site to "plant" and the builder names the
// machine "m1". The status topic carries no site. A change to either has to be repeated here.
const std::string kT1 = "uns/plant/_unassigned/m1/t1";
const std::string kT2 = "uns/plant/_unassigned/m1/t2";
const std::string kStatus = "sys/machines/m1/status";

// Both texts are compared word for word in the tests below. This code counts as a link failure,
// which makes values stale, unlike an error the device itself answered with.
kel::Err timeout() { return driver::NewError("TIMEOUT", "The device did not answer."); }

// The key must exist and hold a string; otherwise Boost.JSON throws and the test fails there.
std::string str(const boost::json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}

// The quality of the last message the runner published for a tag of m1.
std::string lastQ(const Rig& rig, std::string_view tag) {
  // With no message yet the result is empty, so a comparison with a quality fails cleanly instead
  // of calling back() on an empty vector.
  auto p = rig.pub.Payloads("uns/plant/_unassigned/m1/" + std::string(tag));
  return p.empty() ? "" : str(p.back(), "q");
}

// The machine has one group, so each cycle makes one ReadRange call and the call count doubles as
// the count of cycles.
TEST(Runner, NeverAnsweringMachineGoesStaleThenOfflineWithBackoff) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.Dev(1).SetError(Call::ReadRange, timeout());
  // The manual clock stands still until a Step, so the first read falls exactly on t0 and the
  // offsets below begin at 0.
  const int64_t t0 = UnixMs(rig.clock.Now());
  // Start returns once the runner sleeps on the clock, so the first cycle is complete and its
  // results can be checked without waiting.
  rig.Start();

  // Cycles 1 and 2, one scan period apart: still "unknown", values stale and empty.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    auto st = rig.cache.MachineStatus(1);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, "unknown") << cycle;
    EXPECT_EQ(st->ErrorCode, "TIMEOUT");
    EXPECT_EQ(st->ErrorMessage, "The device did not answer.");
    EXPECT_EQ(st->ErrorCount, cycle);
    // Zero means that no back-off is running: the first two failures keep the normal scan period.
    EXPECT_EQ(st->RetryAt, 0);
    // The step is skipped after cycle 2, so the loop ends at 1 s with two failures. The next step
    // then produces the third at 2 s.
    if (cycle == 1) rig.Step(1s);
  }
  auto tags = rig.pub.Payloads(kT1);
  ASSERT_EQ(tags.size(), 1u);  // stale once; the unchanged second cycle sends nothing
  EXPECT_TRUE(tags[0].as_object().at("v").is_null());
  EXPECT_EQ(str(tags[0], "q"), "stale");
  auto statuses = rig.pub.Payloads(kStatus);
  // The error count rose from 1 to 2 between the cycles, yet no second status went out: a new
  // count alone is no reason to publish.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(str(statuses[0], "status"), "unknown");
  EXPECT_EQ(str(statuses[0], "errorCode"), "TIMEOUT");

  // Cycle 3: offline, values bad, the first retry 1 s ahead.
  rig.Step(1s);
  auto st = rig.cache.MachineStatus(1);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "offline");
  EXPECT_EQ(st->RetryAt, UnixMs(rig.clock.Now()) + 1000);
  tags = rig.pub.Payloads(kT1);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(str(tags[1], "q"), "bad");
  EXPECT_TRUE(tags[1].as_object().at("v").is_null());
  EXPECT_EQ(str(rig.pub.Payloads(kStatus).back(), "status"), "offline");

  // Each retry comes exactly its back-off after the previous failure, not a moment before.
  size_t reads = rig.Dev(1).CallCount(Call::ReadRange);
  ASSERT_EQ(reads, 3u);
  // The wait doubles from 1 s and is capped at 30 s. The third failure was at 2 s, so the retries
  // fall at 3, 5, 9, 17, 33, 63 and 93 s.
  for (int wait : {1, 2, 4, 8, 16, 30, 30}) {
    // Stopping 1 ms short leaves the runner asleep, which shows that it does not retry early; the
    // last millisecond then triggers the read.
    rig.Step(std::chrono::seconds(wait) - 1ms);
    EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), reads) << "early retry before " << wait;
    rig.Step(1ms);
    EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), ++reads) << "no retry after " << wait;
  }
  std::vector<int64_t> at;
  // Other kinds of call may be recorded too, so the list is filtered before the times are
  // compared.
  for (const auto& c : rig.Dev(1).Calls())
    if (c.Kind == Call::ReadRange) at.push_back(UnixMs(c.At) - t0);
  EXPECT_EQ(at,
            (std::vector<int64_t>{0, 1000, 2000, 3000, 5000, 9000, 17000, 33000, 63000, 93000}));

  // One log line for the first failure and one for the third, none for the others.
  auto failed = rig.logs.With("machine read failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].at("failures").as_int64(), 1);
  EXPECT_EQ(failed[1].at("failures").as_int64(), 3);
  for (const auto& l : failed) {
    EXPECT_EQ(l.at("level").as_string(), "WARN");
    EXPECT_EQ(l.at("code").as_string(), "TIMEOUT");
    EXPECT_EQ(l.at("module").as_string(), "poller");
    EXPECT_EQ(l.at("machine").as_string(), "m1");
  }

  // The device answers again: online at the next retry, with the counters reset.
  rig.Dev(1).SetWords("holding_register", 0, {7, 8});
  // An empty error clears the one set at the start, so reads succeed from here on.
  rig.Dev(1).SetError(Call::ReadRange, {});
  // The back-off has reached its cap, so the next retry is a full 30 s away.
  rig.Step(30s);
  EXPECT_EQ(rig.logs.Count("machine back online"), 1u);
  st = rig.cache.MachineStatus(1);
  EXPECT_EQ(st->Status, "online");
  EXPECT_EQ(st->ErrorCode, "");
  EXPECT_EQ(st->RetryAt, 0);
  EXPECT_EQ(st->LastSeen, UnixMs(rig.clock.Now()));
  // Tag 11 sits at register 0, which now holds 7. The value is kept as a signed 64-bit integer
  // although the tag is a UINT16.
  EXPECT_EQ(rig.cache.Latest(11)->V, decode::Value(int64_t{7}));
  rig.Step(1s);  // back on the scan period
  // The loop left reads at the number of failed reads, 10. One more came with the retry after 30 s
  // and one with the scan 1 s later.
  EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), reads + 2);
}

TEST(Runner, BackupAddressOnEveryThirdFailure) {
  struct Case {
    std::string name;
    bool backupAnswers;
  };
  for (const Case& c : std::vector<Case>{{"backup answers", true}, {"both silent", false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    model::Machine m = Machine(1, "m1");
    m.BackupIP = "10.0.0.201";
    rig.source.Put(m);
    fake::Device& primary = rig.Dev(1);
    // Devices are looked up by host, so the backup address has its own device with its own errors
    // and call list.
    fake::Device& backup = *rig.net->At("10.0.0.201");
    primary.SetError(Call::ReadRange, timeout());
    if (!c.backupAnswers) backup.SetError(Call::ReadRange, timeout());
    rig.Start();
    rig.Step(1s);
    rig.Step(1s);  // failure 3: switches and reads the backup at once
    // The third failure on the primary and the first read of the backup belong to the same step. A
    // runner that waited out a back-off before switching would show 0 calls here.
    ASSERT_EQ(backup.CallCount(Call::ReadRange), 1u);
    EXPECT_EQ(backup.Calls().back().At, rig.clock.Now());
    auto sw = rig.logs.With("machine not answering: switching to its other address");
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].at("host").as_string(), "10.0.0.201");
    EXPECT_TRUE(sw[0].at("backup").as_bool());
    if (c.backupAnswers) {
      EXPECT_EQ(rig.cache.MachineStatus(1)->Status, "online");
      for (int i = 0; i < 5; ++i) rig.Step(1s);  // stays on the backup
      // One read at the switch plus five scans make 6. The primary stays at its three failures, so
      // a working backup is not left to try the first address again.
      EXPECT_EQ(backup.CallCount(Call::ReadRange), 6u);
      EXPECT_EQ(primary.CallCount(Call::ReadRange), 3u);
      continue;
    }
    // Failures 4 and 5 on the backup (back-off 2 s and 4 s), failure 6 switches back.
    EXPECT_EQ(rig.cache.MachineStatus(1)->Status, "offline");
    // The backup is read at 2 s, 4 s and 8 s. Its third failure switches back and the primary is
    // read at 8 s as well, which gives 3 and 4 calls.
    rig.Step(2s);
    rig.Step(4s);
    EXPECT_EQ(backup.CallCount(Call::ReadRange), 3u);
    EXPECT_EQ(primary.CallCount(Call::ReadRange), 4u);
    EXPECT_EQ(primary.Calls().back().At, rig.clock.Now());
    sw = rig.logs.With("machine not answering: switching to its other address");
    ASSERT_EQ(sw.size(), 2u);
    EXPECT_EQ(sw[1].at("host").as_string(), "10.0.0.1");
    EXPECT_FALSE(sw[1].at("backup").as_bool());
    // Switching by itself does not bring the machine back; it takes an answer from either address.
    EXPECT_EQ(rig.cache.MachineStatus(1)->Status, "offline");
  }
}

TEST(Runner, DeadbandPassesHeldValueUntilTheChangeIsLargeEnough) {
  struct Case {
    double deadband;
    std::vector<double> readings;
    // What the cache shows after each reading: the reading itself, or the held value when the
    // change was too small.
    std::vector<double> passed;
    size_t messages;
  };
  // A reading is compared with the last value that passed, not with the last reading. In the first
  // case 10.3 is held at 10.0; 10.6 is 0.3 above the reading before it but 0.6 above 10.0, so it
  // passes; 10.2 is 0.4 below 10.6 and is held. With a band of 0 each change passes, but the
  // repeated 10.3 still sends no message.
  const std::vector<Case> cases = {
      {0.5, {10.0, 10.3, 10.6, 10.2}, {10.0, 10.0, 10.6, 10.6}, 2},
      {0.5, {10.0, 10.5, 10.1, 10.0}, {10.0, 10.5, 10.5, 10.0}, 3},  // equal to the band passes
      {0, {10.0, 10.3, 10.3, 10.2}, {10.0, 10.3, 10.3, 10.2}, 3},
  };
  decode::Spec f32;
  f32.DataType = decode::DataType("FLOAT32");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadband);
    Rig rig;
    model::Machine m = Machine(1, "m1");
    m.Groups[0].Tags = {Tag(11, "t1", 0, "FLOAT32")};
    m.Groups[0].Tags[0].Deadband = c.deadband;
    rig.source.Put(m);
    std::vector<double> got;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      // The reading is encoded into register words with the tag's own type, so the runner has to
      // decode it as it would a real block.
      auto words = decode::Encode(decode::Value(c.readings[i]), f32);
      ASSERT_TRUE(words);
      rig.Dev(1).SetWords("holding_register", 0, *words);
      // The words are set before the runner starts because the first read happens at once; later
      // readings are picked up one scan period apart.
      if (i == 0)
        rig.Start();
      else
        rig.Step(1s);
      auto v = rig.cache.Latest(11);
      ASSERT_TRUE(v);
      got.push_back(v->V.Float());
    }
    // The comparison is exact, so a FLOAT32 of 10.3 must come back as the double 10.3 and not as
    // the widened 10.30000019.
    EXPECT_EQ(got, c.passed);
    EXPECT_EQ(rig.pub.On(kT1).size(), c.messages);
  }
}

TEST(Runner, DeviceErrorsAndBadDataMarkOnlyTheirTags) {
  struct Case {
    std::string name;
    // Runs before the machine is put into the source, so it can change the configuration as well
    // as script the device.
    std::function<void(model::Machine&, fake::Device&)> setup;
    std::string status;
    std::string code;
    std::string message;
    std::vector<std::string> qualities;  // per tag, scan order
  };
  // Adds a second range, so each cycle makes two ReadRange calls, the one for registers 0-9 first.
  auto twoGroups = [](model::Machine& m) {
    m.Groups.push_back(Group(20, "holding_register", 100, 101, {Tag(21, "t3", 100)}));
  };
  const std::vector<Case> cases = {
      {"answered code in the second group",
       [&](model::Machine& m, fake::Device& d) {
         twoGroups(m);
         // Scripted outcomes are used up in order, one per call. An empty error lets the first
         // group's read succeed and the next entry fails the second group's. Two cycles use four
         // entries; the rest are spare.
         for (int i = 0; i < 10; ++i) {
           d.PushError(Call::ReadRange, {});
           d.PushError(Call::ReadRange,
                       driver::NewError("ILLEGAL_DATA_ADDRESS", "No register 100 here."));
         }
       },
       "online",
       "ILLEGAL_DATA_ADDRESS",
       "No register 100 here.",
       {"good", "good", "bad"}},
      {"link failure in the second group",
       [&](model::Machine& m, fake::Device& d) {
         // Same script, but the code says that the link failed and not that the device refused.
         // The tag becomes stale instead of bad, and the machine, which never had a full good
         // cycle, stays "unknown".
         twoGroups(m);
         for (int i = 0; i < 10; ++i) {
           d.PushError(Call::ReadRange, {});
           d.PushError(Call::ReadRange, timeout());
         }
       },
       "unknown",
       "TIMEOUT",
       "The device did not answer.",
       {"good", "good", "stale"}},
      {"tag outside the returned block",
       [](model::Machine& m, fake::Device& d) {
         // Address 5 lies inside the configured range 0-9, but the scripted block has only two
         // words, for registers 0 and 1. The tag is bad while the machine stays online without an
         // error.
         m.Groups[0].Tags[1].Address = 5;
         for (int i = 0; i < 10; ++i) d.Push(Call::ReadRange, driver::RawRange{{1, 2}, {}, {}});
       },
       "online",
       "",
       "",
       {"good", "bad"}},
      {"value longer than the block",
       [](model::Machine& m, fake::Device& d) {
         // A UINT32 takes two registers. At address 1 it needs registers 1 and 2, and the block
         // ends at 1, so the start is inside the block but the value is not.
         m.Groups[0].Tags[1].DataType = "UINT32";
         m.Groups[0].Tags[1].Address = 1;
         for (int i = 0; i < 10; ++i) d.Push(Call::ReadRange, driver::RawRange{{1, 2}, {}, {}});
       },
       "online",
       "",
       "",
       {"good", "bad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    model::Machine m = Machine(1, "m1");
    c.setup(m, rig.Dev(1));
    rig.source.Put(m);
    rig.Start();
    rig.Step(1s);
    auto st = rig.cache.MachineStatus(1);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, c.status);
    EXPECT_EQ(st->ErrorCode, c.code);
    EXPECT_EQ(st->ErrorMessage, c.message);
    // The count grows even when the machine stays online, as with the refused address; bad data in
    // a good answer does not count.
    EXPECT_EQ(st->ErrorCount, c.code.empty() ? 0 : 2);  // one per cycle
    std::vector<std::string> q;
    // Walks the groups and tags in configured order, the order in which the expected qualities are
    // listed.
    for (const auto& g : m.Groups)
      for (const auto& t : g.Tags) q.push_back(lastQ(rig, t.Name));
    EXPECT_EQ(q, c.qualities);
  }
}

TEST(Runner, ItemGroups) {
  auto itemMachine = [] {
    model::Machine m = Machine(1, "m1");
    m.Protocol = "opcua";
    m.Groups = {
        Group(10, "items", 0, 0,
              {Tag(11, "t1", 0, "INT16"), Tag(12, "t2", 0, "INT16"), Tag(13, "t3", 0, "INT16")})};
    // Item tags are found by this string; the numeric address and the group's range stay 0.
    for (size_t i = 0; i < 3; ++i) m.Groups[0].Tags[i].Item = "ns=1;s=v" + std::to_string(i);
    return m;
  };
  struct Case {
    std::string name;
    fake::Kind kind;
    std::function<void(fake::Device&)> setup;
    std::string status;
    std::string code;
    std::string message;
    std::vector<std::string> qualities;
  };
  const std::vector<Case> cases = {
      {"all read",
       fake::Kind::Items,
       [](fake::Device&) {},
       "online",
       "",
       "",
       {"good", "good", "good"}},
      {"one item refused",
       fake::Kind::Items,
       [](fake::Device& d) {
         d.SetItemError("ns=1;s=v1", driver::ItemError("ILLEGAL_DATA_ADDRESS", "No such node."));
       },
       "online",
       "ILLEGAL_DATA_ADDRESS",
       "No such node.",
       {"good", "bad", "good"}},
      {"two answers for three items",
       fake::Kind::Items,
       [](fake::Device& d) {
         // Two values cannot be matched to three tags with certainty, so the whole answer is
         // dropped and no tag gets a value, not even the first two.
         for (int i = 0; i < 5; ++i)
           d.Push(Call::ReadItems, std::vector<driver::ItemValue>{{{1}, {}}, {{2}, {}}});
       },
       "unknown",
       "UNKNOWN",
       "driver returned 2 values for 3 items",
       {"stale", "stale", "stale"}},
      {"register driver",
       fake::Kind::Registers,
       [](fake::Device&) {},
       "unknown",
       "NOT_SUPPORTED",
       "The driver does not read tags by address.",
       {"stale", "stale", "stale"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.kind);
    rig.source.Put(itemMachine());
    // Item v0 holds 0, v1 holds 1 and v2 holds 2, so a value assigned to the wrong tag would show.
    for (int i = 0; i < 3; ++i) rig.Dev(1).SetItem("ns=1;s=v" + std::to_string(i), {uint16_t(i)});
    c.setup(rig.Dev(1));
    rig.Start();
    auto st = rig.cache.MachineStatus(1);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, c.status);
    EXPECT_EQ(st->ErrorCode, c.code);
    EXPECT_EQ(st->ErrorMessage, c.message);
    std::vector<std::string> q;
    for (const char* t : {"t1", "t2", "t3"}) q.push_back(lastQ(rig, t));
    EXPECT_EQ(q, c.qualities);
    if (c.status == "online") {
      // Tag 13 is the third and reads v2, hence 2. In the case with a refused item this also shows
      // that the values after it do not shift.
      EXPECT_EQ(rig.cache.Latest(13)->V, decode::Value(int64_t{2}));
      // Items are asked with the tag's type and in tag order.
      auto calls = rig.Dev(1).Calls();
      ASSERT_FALSE(calls.empty());
      ASSERT_EQ(calls.back().Items.size(), 3u);
      EXPECT_EQ(calls.back().Items[2].Address, "ns=1;s=v2");
      EXPECT_EQ(calls.back().Items[2].DataType.Name(), "INT16");
    }
  }
}

TEST(Runner, LongCyclesRunBackToBackAndWarnOncePerMinute) {
  Rig rig;
  model::Machine m = Machine(1, "m1");
  // The read takes 1.5 s, so the timeout is raised well above that; the cycles must be slow, not
  // failed.
  m.TimeoutMs = 10000;
  rig.source.Put(m);
  rig.Dev(1).SetLatency(Call::ReadRange, 1500ms);
  rig.Start();  // asleep inside the first read
  for (int i = 0; i < 50; ++i) rig.Step(1500ms);
  std::vector<int64_t> at;
  for (const auto& c : rig.Dev(1).Calls())
    if (c.Kind == Call::ReadRange) at.push_back(UnixMs(c.At));
  // One read begins at the start and one at the end of each of the 50 steps.
  ASSERT_EQ(at.size(), 51u);
  for (size_t i = 1; i < at.size(); ++i)  // no pause, no catch-up burst
    EXPECT_EQ(at[i] - at[i - 1], 1500) << i;
  // Fifty cycles have ended, but each status is written before its own overrun is added, so the
  // last one shows 49.
  EXPECT_EQ(rig.cache.MachineStatus(1)->Overruns, 49);  // counted after each status
  auto warned = rig.logs.With("scan cycle took longer than the scan time");
  ASSERT_EQ(warned.size(), 2u);  // at 1.5 s and at 61.5 s of 75 s
  EXPECT_EQ(warned[0].at("took").to_number<double>(), 1500.0);
  EXPECT_EQ(warned[0].at("scanMs").as_int64(), 1000);
  // The second warning comes 60 s after the first. At 1.5 s per cycle, 61.5 s is the end of cycle
  // 41.
  EXPECT_EQ(warned[1].at("overruns").as_int64(), 41);
}

// The runner keeps each distinct unit once; every tag still carries its own, also past
// the units it looks through for a repeat.
TEST(Runner, EveryTagPublishesItsOwnUnit) {
  Rig rig;
  model::Machine m = Machine(1, "m1");
  std::vector<std::string> units;
  for (int i = 0; i < 20; ++i) units.push_back("u" + std::to_string(i));
  // After 20 distinct units come an early one repeated, no unit, a late one twice and the very
  // first again.
  for (std::string u : {"u3", "", "u19", "u19", "u0"}) units.push_back(u);
  std::vector<model::Tag>& tags = m.Groups[0].Tags;
  tags.clear();
  // The range has to cover all 25 tags, one register each, so it ends at 24.
  m.Groups[0].End = static_cast<int64_t>(units.size()) - 1;
  for (size_t i = 0; i < units.size(); ++i) {
    tags.push_back(Tag(100 + int64_t(i), "t" + std::to_string(i), int64_t(i)));
    tags.back().Unit = units[i];
  }
  rig.source.Put(m);
  rig.Start();
  for (size_t i = 0; i < units.size(); ++i) {
    auto p = rig.pub.Payloads("uns/plant/_unassigned/m1/t" + std::to_string(i));
    ASSERT_EQ(p.size(), 1u) << i;
    // A tag without a unit leaves the key out of the message instead of sending an empty string.
    if (units[i].empty())
      EXPECT_FALSE(p[0].as_object().contains("u")) << i;
    else
      EXPECT_EQ(str(p[0], "u"), units[i]) << i;
  }
}

TEST(Runner, UnchangedValuesRepublishOnHeartbeatAndQualityChangesAtOnce) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.Dev(1).SetWords("holding_register", 0, {5, 6});
  rig.Start();
  // Stops at 59 s, one scan short of the heartbeat, to show that nothing is repeated before it.
  for (int i = 0; i < 59; ++i) rig.Step(1s);
  EXPECT_EQ(rig.pub.On(kT1).size(), 1u);
  EXPECT_EQ(rig.pub.On(kStatus).size(), 1u);
  rig.Step(1s);  // 60 s after the first message
  EXPECT_EQ(rig.pub.On(kT1).size(), 2u);
  EXPECT_EQ(rig.pub.On(kStatus).size(), 2u);
  auto first = rig.pub.Payloads(kT1)[0].as_object();
  EXPECT_EQ(first.at("v").as_int64(), 5);
  EXPECT_EQ(first.at("q").as_string(), "good");
  EXPECT_FALSE(first.contains("u"));
  for (const auto& msg : rig.pub.All()) EXPECT_TRUE(msg.retain);

  // A value change goes out at once, only for the tag that changed.
  rig.Dev(1).SetWords("holding_register", 1, {9});
  rig.Step(1s);
  EXPECT_EQ(rig.pub.On(kT1).size(), 2u);
  // The first message, the heartbeat and the change make 3; t1 did not change and stays at 2.
  EXPECT_EQ(rig.pub.On(kT2).size(), 3u);

  // Good to stale at once, with no value; the cache keeps showing the last value.
  rig.Dev(1).SetError(Call::ReadRange, timeout());
  // One failure is below the three that take a machine offline, so its status text keeps its
  // former value: "online" here, "unknown" for a machine that never answered.
  rig.Step(1s);
  auto last = rig.pub.Payloads(kT1).back().as_object();
  EXPECT_EQ(last.at("q").as_string(), "stale");
  EXPECT_TRUE(last.at("v").is_null());
  auto cached = rig.cache.Latest(11);
  EXPECT_EQ(cached->Q, "stale");
  EXPECT_EQ(cached->V, decode::Value(int64_t{5}));
  // A status with a new error code is published although the text stays "online".
  auto st = rig.pub.Payloads(kStatus).back().as_object();
  EXPECT_EQ(st.at("status").as_string(), "online");
  EXPECT_EQ(st.at("errorCode").as_string(), "TIMEOUT");
}

TEST(Runner, PublishFailuresAreLoggedAndPollingGoesOn) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  // The publisher still records each message but returns this error for it.
  rig.pub.Fail(kel::Err::New("broker closed"));
  rig.Start();
  rig.Step(1s);
  EXPECT_EQ(rig.cache.MachineStatus(1)->Status, "online");
  EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), 2u);
  auto failed = rig.logs.With("mqtt publish failed");
  // The second cycle reads the same values and does not send the failed messages again.
  ASSERT_EQ(failed.size(), 3u);  // two tags and the status, once: records are kept anyway
  EXPECT_EQ(failed[0].at("err").as_string(), "broker closed");
}

TEST(Runner, FaultInTheLoopIsSupervisedAndStateSurvives) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.Start();
  ASSERT_EQ(rig.cache.MachineStatus(1)->Status, "online");
  std::atomic<bool> thrown{false};
  rig.Dev(1).OnCall([&](const fake::CallRecord& c) {
    // The kind is tested first, so another call cannot use up the single throw; exchange lets the
    // reads after it through.
    if (c.Kind == Call::ReadRange && !thrown.exchange(true)) throw std::runtime_error("boom");
  });
  rig.Step(1s);  // the fault; Supervise pauses 1 s
  auto panics = rig.logs.With("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].at("task").as_string(), "poller m1");
  EXPECT_EQ(panics[0].at("panic").as_string(), "boom");
  rig.Step(1s);  // restarted: reads at once
  // The read at the start, the one that threw and the one after the restart.
  EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), 3u);
  auto st = rig.cache.MachineStatus(1);
  EXPECT_EQ(st->Status, "online");
  // The restarted loop does not treat its first good read as a return from offline.
  EXPECT_EQ(rig.logs.Count("machine back online"), 0u);
}

TEST(Runner, MachineWithoutGroupsIsCheckedWithConnect) {
  Rig rig;
  model::Machine m = Machine(1, "m1");
  m.Groups.clear();
  rig.source.Put(m);
  // With no groups there is nothing to read, so each cycle makes one Connect call instead. The
  // empty error is the success of the first cycle, the refusal belongs to the second.
  rig.Dev(1).PushError(Call::Connect, {});
  rig.Dev(1).PushError(Call::Connect, driver::NewError("CONNECTION_REFUSED", "Refused."));
  rig.Start();
  EXPECT_EQ(rig.cache.MachineStatus(1)->Status, "online");
  rig.Step(1s);
  auto st = rig.cache.MachineStatus(1);
  EXPECT_EQ(st->ErrorCode, "CONNECTION_REFUSED");
  // A failed Connect is counted like a failed read.
  EXPECT_EQ(st->ErrorCount, 1);
  EXPECT_EQ(rig.Dev(1).CallCount(Call::Connect), 2u);
}

}  // namespace
}  // namespace kel::poller
