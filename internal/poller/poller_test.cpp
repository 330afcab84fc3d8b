// Runner management: start, replace and stop in step with the configuration, queued
// writes across a replacement, topic clean-up, load failures and retries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/poller/testutil_test.hpp"

namespace kel::poller {
namespace {

using namespace testutil;
using detail::PollerTestPeer;
using fake::Call;

// Judges the last message on the topic: values published earlier do not matter, but a topic
// without any message does not count as cleared.
bool cleared(const RecordingPublisher& pub, const std::string& topic) {
  auto msgs = pub.On(topic);
  return !msgs.empty() && msgs.back().payload.empty() && msgs.back().retain;
}

// Gives an empty string both when nothing was published and when the last payload is null, so it
// cannot tell a cleared status from a missing one.
std::string lastStatus(const RecordingPublisher& pub, const std::string& machine) {
  auto p = pub.Payloads("sys/machines/" + machine + "/status");
  if (p.empty() || p.back().is_null()) return "";
  return std::string(p.back().as_object().at("status").as_string());
}

// A change saved while machine 1 has a write queued: which runners restart, and what
// becomes of the write.
TEST(Poller, ReplacingAMachineRestartsOnlyItsRunnerAndKeepsWritesWhenSafe) {
  struct Case {
    std::string name;
    std::function<void(model::Machine&)> change;
    bool restarts;
    std::string writeErr;  // empty: the write is executed
  };
  auto tag = [](model::Machine& m) -> model::Tag& { return m.Groups[0].Tags[0]; };
  const std::string settingsChanged =
      "WRITE_NOT_SENT: The machine's settings changed while the write waited, so it was not "
      "sent. Check the value and try again.";
  // The four cases with an empty writeErr keep the write layout, so the write must be executed.
  // The other four change where or how a value is written, so it must be refused.
  const std::vector<Case> cases = {
      {"description only", [](model::Machine& m) { m.Description = "new"; }, false, ""},
      {"line renamed, same slug", [](model::Machine& m) { m.LineName = "Line 1 (east)"; }, false,
       ""},
      {"scan period", [](model::Machine& m) { m.ScanMs = 500; }, true, ""},
      {"tag deadband", [&](model::Machine& m) { tag(m).Deadband = 1; }, true, ""},
      {"tag address", [&](model::Machine& m) { tag(m).Address = 4; }, true, settingsChanged},
      {"tag data type", [&](model::Machine& m) { tag(m).DataType = "INT16"; }, true,
       settingsChanged},
      {"tag formula", [&](model::Machine& m) { tag(m).Formula = "{value} / 10"; }, true,
       settingsChanged},
      {"machine address", [](model::Machine& m) { m.IP = "10.0.0.77"; }, true, settingsChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    model::Machine m1 = Machine(1, "m1");
    // The 60 s timeout is longer than the 30 s read set below, so that the read is not cut short
    // by its own limit.
    m1.TimeoutMs = 60000;
    m1.LineID = 4;
    m1.LineName = "Line 1";
    m1.LineSlug = "line-1";
    rig.source.Put(m1);
    rig.source.Put(Machine(2, "m2"));
    rig.Dev(1).SetLatency(Call::ReadRange, 30s);  // machine 1 stays inside its first read
    rig.Start(2);
    auto write = rig.SubmitAsync(1, [] {
      WriteJob j;
      j.RegisterType = model::RegisterType("holding_register");
      j.Address = 0;
      j.Words = {99};
      return j;
    }());
    // Waits in real time, up to about 5 s, because the write is queued from another thread and the
    // test clock has no part in that. The change must not be saved before the write is in the
    // queue.
    for (int i = 0; i < 5000 && PollerTestPeer::QueuedWrites(*rig.poller, 1) == 0; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(PollerTestPeer::QueuedWrites(*rig.poller, 1), 1u);

    // Applies to later reads, so that a replacement runner finishes its first read at once. The
    // read already under way keeps its 30 s.
    rig.Dev(1).SetLatency(Call::ReadRange, 0s);
    c.change(m1);
    rig.source.Put(m1);
    rig.poller->MachineChanged(1);
    if (c.restarts) {
      rig.Logged("polling reloaded", 1, 2);
    } else {
      // A machine saved after it shows that the change of machine 1 was looked at.
      rig.source.Put(Machine(3, "m3"));
      rig.poller->MachineChanged(3);
      rig.Logged("polling started", 3, 3);  // m3 reads at once; m1 is still inside its read
      // Ends the slow first read, after which the untouched runner can execute the waiting write.
      rig.clock.Advance(30s);
    }
    WriteResult r = write.get();
    EXPECT_EQ(r.Err ? r.Err.Text() : "", c.writeErr);
    // One sleeper per machine: two after a restart, three where m3 was added as the marker.
    ASSERT_TRUE(rig.clock.WaitForSleepers(c.restarts ? 2 : 3));

    const uint64_t m1Drivers = rig.Dev(1).DriversMade() + rig.net->At("10.0.0.77")->DriversMade();
    EXPECT_EQ(m1Drivers, c.restarts ? 2u : 1u);
    EXPECT_EQ(rig.Dev(2).DriversMade(), 1u);
    for (const auto& l : rig.logs.With("polling reloaded"))
      EXPECT_EQ(l.at("machine").as_string(), "m1");
    if (c.writeErr.empty()) {
      // Exactly one write must arrive. Two would mean that the old and the new runner had both
      // executed the job.
      std::vector<fake::CallRecord> writes;
      for (const auto& call : rig.Dev(1).Calls())
        if (call.Kind == Call::WriteRange) writes.push_back(call);
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].Driver, c.restarts ? 2u : 1u);  // served by the new runner
    } else {
      EXPECT_EQ(rig.Dev(1).CallCount(Call::WriteRange), 0u);
    }
  }
}

// Each case changes one saved record and sorts every topic into cleared, kept or published.
// Together they cover the loop in startRunner that compares the old and new topic of each tag id.
TEST(Poller, RenamesClearOldTopicsAndTheNewRunnerPublishesAtOnce) {
  struct Case {
    std::string name;
    std::function<void(model::Machine&)> change;
    std::vector<std::string> cleared;
    std::vector<std::string> kept;       // neither cleared nor published again
    std::vector<std::string> published;  // by the new runner's first cycle
  };
  // The fourth part is the machine name and the third the line, with _unassigned for a machine
  // without one. Renaming the machine therefore moves every tag topic, while the status topic
  // depends on the machine name alone.
  const std::string t1 = "uns/plant/_unassigned/m1/t1";
  const std::string t2 = "uns/plant/_unassigned/m1/t2";
  const std::vector<Case> cases = {
      {"machine renamed",
       [](model::Machine& m) { m.Name = "m1b"; },
       {t1, t2, "sys/machines/m1/status"},
       {},
       {"uns/plant/_unassigned/m1b/t1", "uns/plant/_unassigned/m1b/t2", "sys/machines/m1b/status"}},
      {"tag renamed",
       [](model::Machine& m) { m.Groups[0].Tags[1].Name = "t2b"; },
       {t2},
       {t1, "sys/machines/m1/status"},
       {"uns/plant/_unassigned/m1/t2b"}},
      {"tag deleted",
       [](model::Machine& m) { m.Groups[0].Tags.pop_back(); },
       {t2},
       {t1, "sys/machines/m1/status"},
       {}},
      {"moved to a line",
       [](model::Machine& m) {
         // The line is part of the tag topics but not of the status topic, so the status must
         // neither be cleared nor sent again.
         m.LineID = 3;
         m.LineSlug = "packing";
       },
       {t1, t2},
       {"sys/machines/m1/status"},
       {"uns/plant/packing/m1/t1", "uns/plant/packing/m1/t2"}},
      // What was published stays with each tag's id, wherever the tag now lies.
      {"tags listed in another order",
       [](model::Machine& m) { std::swap(m.Groups[0].Tags[0], m.Groups[0].Tags[1]); },
       {},
       {t1, t2, "sys/machines/m1/status"},
       {}},
      {"first tag deleted",
       [](model::Machine& m) { m.Groups[0].Tags.erase(m.Groups[0].Tags.begin()); },
       {t1},
       {t2, "sys/machines/m1/status"},
       {}},
      {"tag added",
       [](model::Machine& m) {
         // Put in front, the new tag shifts t1 and t2 by one place. If records were matched by
         // place instead of id, both would be published again.
         m.Groups[0].Tags.insert(m.Groups[0].Tags.begin(), Tag(13, "t3", 2));
       },
       {},
       {t1, t2, "sys/machines/m1/status"},
       {"uns/plant/_unassigned/m1/t3"}},
      {"an id listed twice takes the topic of its last tag",
       [](model::Machine& m) {
         // The copy keeps the id of t1 and differs in name and address. The id then belongs to the
         // topic of the later entry, so t1 is cleared and t1b alone is published.
         model::Tag again = m.Groups[0].Tags[0];
         again.Name = "t1b";
         again.Address = 2;
         m.Groups[0].Tags.push_back(again);
       },
       {t1},
       {t2, "sys/machines/m1/status"},
       {"uns/plant/_unassigned/m1/t1b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    model::Machine m = Machine(1, "m1");
    rig.source.Put(m);
    // The third word equals the first, so t1b reads 100 just as t1 did. Its message can then come
    // only from the changed topic, not from a changed value.
    rig.Dev(1).SetWords("holding_register", 0, {100, 200, 100});  // t1, t2 and a third
    rig.Start();
    // Drops the messages of the first start, so that the checks below see just what the
    // replacement sent.
    rig.pub.Reset();
    c.change(m);
    rig.source.Put(m);
    rig.poller->MachineChanged(1);
    rig.Logged("polling reloaded", 1);
    for (const auto& t : c.cleared) EXPECT_TRUE(cleared(rig.pub, t)) << t;
    for (const auto& t : c.kept) EXPECT_TRUE(rig.pub.On(t).empty()) << t;
    for (const auto& t : c.published) {
      auto p = rig.pub.Payloads(t);
      ASSERT_EQ(p.size(), 1u) << t;
      EXPECT_FALSE(p[0].is_null()) << t;
    }
    // The total rules out messages on topics that no list names. For the renamed machine it is 3
    // cleared plus 3 published, 6 in all.
    EXPECT_EQ(rig.pub.All().size(), c.cleared.size() + c.published.size());
  }
}

// Both ways of stopping clear the tag topics and empty the cache. They differ in the retained
// status: a disabled machine keeps one, a deleted machine leaves none.
TEST(Poller, StoppingAMachine) {
  struct Case {
    std::string name;
    std::function<void(Source&)> change;
    std::string status;  // the last retained status; empty: the topic is cleared
  };
  const std::vector<Case> cases = {
      {"disabled",
       [](Source& s) {
         model::Machine m = Machine(1, "m1");
         m.Enabled = false;
         s.Put(m);
       },
       "disabled"},
      {"deleted", [](Source& s) { s.Delete(1); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.source.Put(Machine(1, "m1"));
    rig.source.Put(Machine(2, "m2"));
    rig.Start(2);
    c.change(rig.source);
    rig.poller->MachineChanged(1);
    // The log line is the last thing stopRunner does, so once it is there the topics and the cache
    // have been dealt with.
    rig.Logged("polling stopped", 1);
    EXPECT_EQ(rig.logs.With("polling stopped")[0].at("machine").as_string(), "m1");
    EXPECT_TRUE(cleared(rig.pub, "uns/plant/_unassigned/m1/t1"));
    EXPECT_TRUE(cleared(rig.pub, "uns/plant/_unassigned/m1/t2"));
    if (c.status.empty()) {
      EXPECT_TRUE(cleared(rig.pub, "sys/machines/m1/status"));
    } else {
      auto p = rig.pub.Payloads("sys/machines/m1/status").back().as_object();
      EXPECT_EQ(p.at("status").as_string(), c.status);
      // The clock is not advanced after the start, so the time of the stop equals the current test
      // time.
      EXPECT_EQ(p.at("ts").as_int64(), UnixMs(rig.clock.Now()));
      EXPECT_EQ(p.at("latencyMs").as_int64(), 0);
      EXPECT_EQ(p.at("errorCode").as_string(), "");
    }
    // Both lookups come back empty because stopRunner removes the machine after its last update.
    // Machine 2 shows that the removal hits one machine only.
    EXPECT_FALSE(rig.cache.MachineStatus(1));
    EXPECT_FALSE(rig.cache.Latest(11));
    EXPECT_EQ(rig.cache.MachineStatus(2)->Status, "online");
    // Refused because the machine's queue entry is gone, so an empty job and a context without a
    // deadline are enough here.
    EXPECT_EQ(rig.poller->Submit(core::Context(), 1, WriteJob{}).Err.Text(),
              "MACHINE_OFFLINE: The machine is not being polled (disabled or not configured).");
  }
}

// The end of Run stops machines with the reason "disabled", so each keeps a retained status while
// its tag topics are cleared.
TEST(Poller, EndOfRunLeavesEveryMachineDisabled) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.source.Put(Machine(2, "m2"));
  rig.Start(2);
  rig.Stop();
  // The loop variable is a std::string, not a character pointer, so that the topic can be joined
  // with plus.
  for (const std::string m : {"m1", "m2"}) {
    EXPECT_EQ(lastStatus(rig.pub, m), "disabled") << m;
    EXPECT_TRUE(cleared(rig.pub, "uns/plant/_unassigned/" + m + "/t1")) << m;
  }
  EXPECT_TRUE(rig.cache.Snapshot({}).Machines.empty());
  EXPECT_EQ(rig.logs.Count("polling stopped"), 2u);
}

// A machine whose settings its driver refuses is polled like one that does not answer:
// offline with the refusal as its error, on every screen that shows machine states.
TEST(Poller, MachineWhoseDriverCannotBeMadeShowsOffline) {
  Rig rig;
  const std::string refusal = "path \"None\": use the route to the CPU, e.g. 1,0, or none";
  // Makes the factory refuse machine 1's address. Machine 2 has another one and must not be
  // affected.
  rig.net->FailNew("10.0.0.1", kel::Err::New(refusal));
  rig.source.Put(Machine(1, "m1"));
  rig.source.Put(Machine(2, "m2"));
  rig.Start(2);
  auto logged = rig.logs.With("cannot create driver");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("machine").as_string(), "m1");
  EXPECT_EQ(logged[0].at("level").as_string(), "ERROR");
  // The start ran the first failed cycle and the two steps run the second and third, after which
  // the machine counts as offline.
  rig.Step(1s, 2);
  rig.Step(1s, 2);  // the third failed cycle
  auto st = rig.cache.MachineStatus(1);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "offline");
  EXPECT_EQ(st->ErrorCode, "UNKNOWN");
  // The message is the plain text of the refusal; the code stands apart in ErrorCode.
  EXPECT_EQ(st->ErrorMessage, refusal);
  EXPECT_EQ(lastStatus(rig.pub, "m1"), "offline");
  auto v = rig.cache.Latest(Machine(1, "m1").Groups[0].Tags[0].ID);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Q, "bad");
  EXPECT_TRUE(rig.poller->Tracer(1));
  EXPECT_EQ(rig.cache.MachineStatus(2)->Status, "online");

  // A running machine whose new settings have no driver keeps its old runner.
  model::Machine m2 = Machine(2, "m2");
  m2.IP = "10.0.0.99";
  rig.net->FailNew("10.0.0.99", kel::Err::New("no driver"));
  rig.source.Put(m2);
  rig.poller->MachineChanged(2);
  // The count of 2 includes the refusal of machine 1 from the start of the test.
  rig.Logged("cannot create driver", 2, 2);
  const size_t reads = rig.Dev(2).CallCount(Call::ReadRange);
  rig.Step(1s, 2);
  // The read arrives at the device of the old address, which shows that the old runner went on
  // with its old settings. One step of 1 s gives exactly one more read.
  EXPECT_EQ(rig.Dev(2).CallCount(Call::ReadRange), reads + 1);
  EXPECT_EQ(rig.cache.MachineStatus(2)->Status, "online");
}

// Covers two kinds of pending work: first the full load of the start, then a single changed
// machine. Neither is asked for a second time, so both must be kept through the failures.
TEST(Poller, FailedLoadsAreRetriedEveryRetryDelayKeepingWhatWasPending) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.source.Fail(kel::Err::New("connection refused"));
  rig.Start(1);  // the management task waits out its retry delay
  for (size_t n = 1; n <= 3; ++n) {
    auto logged = rig.logs.With("loading machine configuration failed, retrying");
    ASSERT_EQ(logged.size(), n);
    // The logged delay is in milliseconds: 5000 is the default of 5 s.
    EXPECT_EQ(logged.back().at("in").to_number<double>(), 5000.0);
    EXPECT_EQ(logged.back().at("err").as_string(), "connection refused");
    EXPECT_EQ(logged.back().at("level").as_string(), "ERROR");
    if (n < 3) rig.Step(5s);
  }
  // One millisecond short of the delay, so no fourth attempt may have been made. The next step
  // reaches 5000 ms exactly, and a deadline that is just reached counts as due.
  rig.Step(4999ms);
  EXPECT_EQ(rig.logs.Count("loading machine configuration failed, retrying"), 3u);
  rig.source.Fail({});
  rig.Step(1ms);  // the load succeeds: the runner starts and reads at once
  EXPECT_EQ(rig.logs.Count("polling started"), 1u);
  EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), 1u);

  // A change that fails to load is kept and applied once loading works again.
  model::Machine m = Machine(1, "m1");
  m.ScanMs = 2000;
  rig.source.Put(m);
  rig.source.Fail(kel::Err::New("connection refused"));
  rig.poller->MachineChanged(1);
  // The fourth failure comes at once, because a change wakes the management task. Now two tasks
  // sleep: the runner until its next read and the management task for its retry delay.
  rig.Logged("loading machine configuration failed, retrying", 4, 2);
  rig.source.Fail({});
  // No new MachineChanged is sent: the id put back by the failed reload has to be enough.
  rig.clock.Advance(5s);
  rig.Logged("polling reloaded", 1);
}

TEST(Poller, FullReloadStartsNewAndStopsRemovedMachines) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.source.Put(Machine(2, "m2"));
  rig.Start(2);
  // Machine 2 will be missing from the full listing. It is stopped because its running runner adds
  // its id, and the single read then finds no such machine.
  rig.source.Delete(2);
  rig.source.Put(Machine(3, "m3"));
  rig.poller->ReloadAll();
  rig.Logged("polling stopped", 1, 2);
  // The third start is that of m3, after m1 and m2 at the beginning. An unnecessary restart of m1
  // would be logged as reloaded and raise its driver count below.
  rig.Logged("polling started", 3, 2);
  // Deleted and not disabled, so the status topic must be empty even though a full reload found it
  // out.
  EXPECT_TRUE(cleared(rig.pub, "sys/machines/m2/status"));
  EXPECT_EQ(rig.cache.MachineStatus(3)->Status, "online");
  EXPECT_EQ(rig.Dev(1).DriversMade(), 1u);  // unchanged machines keep their runner
}

// Brings a runner deep into its back-off and shows that a retry request makes it read without any
// time passing.
TEST(Poller, RetryMachineWakesARunnerInItsBackoff) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.Dev(1).SetError(Call::ReadRange, driver::NewError("TIMEOUT", "Late."));
  rig.Start();
  rig.Step(1s);
  rig.Step(1s);  // offline, retry in 1 s
  rig.Step(1s);  // retry in 2 s
  rig.Step(2s);  // retry in 4 s
  // Counted from the start, the reads were at 0, 1, 2, 3 and 5 s. The next one would be due at 9
  // s.
  ASSERT_EQ(rig.Dev(1).CallCount(Call::ReadRange), 5u);
  rig.Dev(1).SetError(Call::ReadRange, {});
  rig.poller->RetryMachine(1);
  ASSERT_TRUE(rig.Dev(1).WaitForCalls(Call::ReadRange, 6));
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  // The clock still stands at 5 s, so the sixth read came from the request and not from the end of
  // the back-off.
  EXPECT_EQ(rig.Dev(1).Calls().back().At, rig.clock.Now());
  EXPECT_EQ(rig.cache.MachineStatus(1)->Status, "online");
  rig.poller->RetryMachine(42);  // no runner: nothing happens
}

TEST(Poller, RetryQueueHoldsSixteen) {
  Rig rig;
  // Run is not started here, so nothing takes requests out. Ids 0 to 15 fill the queue and the
  // last one, 16, is dropped.
  for (int i = 0; i < 17; ++i) rig.poller->RetryMachine(i);
  EXPECT_EQ(PollerTestPeer::RetryQueue(*rig.poller), Poller::kRetryQueue);
}

// The same tracer object must be returned before a replacement, after it and after the machine was
// deleted, with its counters carried on.
TEST(Poller, TracerOutlivesRunners) {
  Rig rig;
  model::Machine m = Machine(1, "m1");
  rig.source.Put(m);
  EXPECT_FALSE(rig.poller->Tracer(1));
  rig.Start();
  auto t = rig.poller->Tracer(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Stats().Requests, 1);
  m.ScanMs = 2000;
  rig.source.Put(m);
  rig.poller->MachineChanged(1);
  rig.Logged("polling reloaded", 1);
  EXPECT_EQ(rig.poller->Tracer(1), t);
  // One request from the first runner and one from its replacement. A fresh tracer would show 1.
  EXPECT_EQ(t->Stats().Requests, 2);
  rig.source.Delete(1);
  rig.poller->MachineChanged(1);
  // No sleeper is expected: the only runner has ended, and the management task waits without a
  // deadline after a good load.
  rig.Logged("polling stopped", 1, 0);
  EXPECT_EQ(rig.poller->Tracer(1), t);
}

}  // namespace
}  // namespace kel::poller

namespace kel::poller {
namespace {

TEST(Poller, TracerHidesTheMachinesSecrets) {
  Rig rig;
  model::Machine m = Machine(1, "m1");
  // The same word is a secret setting and part of the driver's error text, so it would show up in
  // the captured traffic if it were not replaced.
  m.Settings["password"] = "hunter2";
  rig.source.Put(m);
  rig.Dev(1).SetError(fake::Call::ReadRange, Err::New("login hunter2 refused"));
  rig.Start();
  auto t = rig.poller->Tracer(1);
  ASSERT_TRUE(t);
  t->Capture(true);
  // Capturing begins after the first read, so time must pass until another exchange is recorded.
  // The steps are bounded at 20, as the waits between failed reads grow.
  for (int i = 0; i < 20 && t->Traffic(0).empty(); ++i) rig.Step(1s);
  auto log = t->Traffic(0);
  // Without an entry the loop below would check nothing and the test would pass for no reason.
  ASSERT_FALSE(log.empty());
  for (const auto& x : log) {
    EXPECT_EQ(x.Error.find("hunter2"), std::string::npos) << x.Error;
    EXPECT_EQ(x.Request.find("hunter2"), std::string::npos) << x.Request;
  }
  // The mark shows that the error was recorded with the secret replaced, and not just left out.
  EXPECT_NE(log.back().Error.find("(hidden)"), std::string::npos) << log.back().Error;
}

}  // namespace
}  // namespace kel::poller
