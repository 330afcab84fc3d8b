// Test writes through the real poller over a fake device, audited in memory or into the
// run's PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/driver/fake/fake.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/poller/poller.hpp"
#include "internal/store/audit.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::writesvc {
namespace {

using namespace std::chrono_literals;
namespace fake = driver::fake;
using fake::Call;

// The poller's machine source, reduced to one fixed machine. Both methods hand out copies, so
// nothing the poller does to its copy changes the next answer.
class Machines final : public poller::MachineSource {
 public:
  explicit Machines(model::Machine m) : m_(std::move(m)) {}
  kel::Result<store::EnabledMachines> ListEnabledMachines(const core::Context&) override {
    store::EnabledMachines out;
    out.Machines.push_back(m_);
    return out;
  }
  kel::Result<model::Machine> GetMachine(const core::Context&, int64_t id) override {
    if (id != m_.ID) return store::NotFound();
    return m_;
  }

 private:
  model::Machine m_;
};

// The fields not named here keep the model's defaults, so a tag has no write limits unless the
// caller adds them afterwards.
model::Tag mtag(int64_t id, std::string name, int64_t addr, std::string type = "UINT16") {
  model::Tag t;
  t.ID = id;
  t.Name = std::move(name);
  t.Address = addr;
  t.DataType = decode::DataType(type);
  return t;
}

// The end is the last address and is included: 9 stands for registers 0-9. No first address is set
// here.
model::Group group(int64_t id, std::string type, int64_t end, std::vector<model::Tag> tags) {
  model::Group g;
  g.ID = id;
  g.Name = "g" + std::to_string(id);
  g.RegisterType = model::RegisterType(type);
  g.End = end;
  g.Tags = std::move(tags);
  return g;
}

// Press1: holding registers 0-9 with speed (11, not marked writable), flag (12, bit 3
// of register 1, masked writes) and limited (15, at most 100); coil run (13); input
// register temp (14).
model::Machine press() {
  model::Machine m;
  m.ID = 1;
  m.Name = "Press1";
  m.Protocol = "modbus_tcp";
  m.IP = "10.0.0.1";
  m.ScanMs = 1000;
  m.TimeoutMs = 1000;
  // Together with the flag tag's mask_write mode this lets a single bit go out as one masked
  // write, which BitsOfCoilsAndRegisters counts.
  m.SupportsMaskWrite = true;
  model::Tag flag = mtag(12, "flag", 1, "BOOL");
  flag.BitIndex = 3;
  flag.BitWriteMode = "mask_write";
  model::Tag limited = mtag(15, "limited", 2);
  // Only a maximum is set, so the refusal of 120 names the missing minimum as "any".
  limited.WriteMax = 100;
  m.Groups = {group(1, "holding_register", 9, {mtag(11, "speed", 0), flag, limited}),
              group(2, "coil", 7, {mtag(13, "run", 0, "BOOL")}),
              group(3, "input_register", 3, {mtag(14, "temp", 0)})};
  return m;
}

// The real poller on the real clock; the service's own clock is a manual one.
struct Plant {
  // Members are destroyed in reverse order. The service therefore goes before the catalog,
  // executor, clock and audit it points at, and the poller before the source and cache it was
  // given. Keep this order when adding a member.
  std::shared_ptr<fake::Device> dev = std::make_shared<fake::Device>();
  Machines src{press()};
  live::Cache cache;
  std::unique_ptr<poller::Poller> poll;
  std::thread runner;
  core::CancelFunc stop;
  testing::FixedCatalog cat;
  LiveOf<live::Cache> liveView{cache};
  std::unique_ptr<ExecutorOf<poller::Poller>> exec;
  // Time for the service moves only when a test advances it, so rate windows can be crossed
  // exactly and without sleeping.
  core::ManualClock clock;
  testing::MemoryAudit mem;
  std::atomic<bool> active{true};
  std::unique_ptr<Service> svc;

  // Without an auditor the events go to the memory audit. A test that passes its own leaves that
  // memory empty and has to read the events where it put them.
  explicit Plant(Auditor audit = {}) {
    poller::Config pc;
    pc.Site = "plant";
    pc.Machines = &src;
    pc.Cache = &cache;
    pc.NewDriver = fake::FactoryOf(dev, fake::Kind::Registers);
    poll = poller::New(std::move(pc));
    exec = std::make_unique<ExecutorOf<poller::Poller>>(*poll);
    // The catalog gets its own copy of the machine, so a test can swap the snapshot without
    // touching the machine the poller is running.
    cat.snap = testing::SnapshotOf({press()});
    auto [ctx, cancel] = core::WithCancel(core::Context());
    stop = cancel;
    poll->ReloadAll();
    // The context is copied into the thread, because the constructor's local one is gone long
    // before Run returns.
    runner = std::thread([this, ctx = ctx] { poll->Run(ctx); });
    // A test write is refused as offline until the cache shows the machine online, so wait for the
    // first contact: at most 500 turns of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !cache.Online(1); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cache.Online(1)) << "the machine came online";

    Deps d;
    d.Config.Enabled = true;
    d.Exec = exec.get();
    d.Catalog = &cat;
    d.Live = &liveView;
    d.Audit = audit ? std::move(audit) : mem.Func();
    d.Clock = &clock;
    d.Active = [this] { return active.load(); };
    svc = New(std::move(d));
  }
  // Cancel before joining, or the join would wait for a Run that has no reason to end. The join
  // also has to come before the members go, since the thread uses the poller, and destroying a
  // joinable std::thread terminates the program.
  ~Plant() {
    stop();
    runner.join();
  }
  // Adds up both ways a value can be written, so zero means that neither a range write nor a
  // masked write went out.
  size_t deviceWrites() const {
    return dev->CallCount(Call::WriteRange) + dev->CallCount(Call::WriteMasked);
  }
};

// TestWrite's own check reads the Admin flag, which is true for the first user and false for the
// second, and not the role text.
const User kAdmin{1, "root", true, "admin", false, false};
const User kSupervisor{2, "sue", false, "supervisor", false, false};

// The read-back value is not compared here; a test that cares about it checks it separately.
void expectResult(const Result& r, bool ok, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.RID, "test-write");
  EXPECT_EQ(r.OK, ok);
  EXPECT_EQ(r.Code, code);
  EXPECT_EQ(r.Message, message);
}

TEST(TestWrite, WritesAndReadsBack) {
  Plant p;
  Result r = p.svc->TestWrite(core::Context(), 11, Any(42.0), kAdmin);
  expectResult(r, true, "", "");
  // 42.0 goes in as a float and comes back as an integer, because the UINT16 register decodes to
  // one. The service compares the two through the tag's coding, so the write still counts as
  // confirmed.
  EXPECT_EQ(r.ReadBack, Any(int64_t{42}));
  EXPECT_EQ(p.dev->Words("holding_register", 0, 1), std::vector<uint16_t>{42})
      << "a tag not marked writable is written all the same";
  std::vector<store::AuditEvent> evs = p.mem.Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "test_write");
  EXPECT_EQ(evs[0].Entity, "tag_value");
  EXPECT_EQ(evs[0].EntityID, "11");
  EXPECT_EQ(evs[0].UserID, 1);
  // Details are JSON texts, hence the quotes around the path but not around 42. An empty result
  // code is recorded as "OK".
  EXPECT_EQ(*evs[0].Details, (store::AuditDetails{{"tag", R"("Press1.speed")"},
                                                  {"value", "42"},
                                                  {"readBack", "42"},
                                                  {"result", R"("OK")"}}));

  // The device reads back another value than written.
  p.dev->OnCall([&](const fake::CallRecord& c) {
    // Queued only once the write goes out, so that an ordinary scan before it cannot use up the 41
    // meant for the read-back.
    if (c.Kind == Call::WriteRange) p.dev->Push(Call::ReadRange, driver::RawRange{{41}, {}, {}});
  });
  p.clock.Advance(1s);
  r = p.svc->TestWrite(core::Context(), 11, Any(42.0), kAdmin);
  // The write did go out, so OK stays true and the code only warns that the value was not
  // confirmed.
  expectResult(r, true, "WRITE_UNVERIFIED", "The machine did not confirm the new value.");
  EXPECT_EQ(r.ReadBack, Any(int64_t{41}));
  evs = p.mem.Events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Details->at("result"), R"("WRITE_UNVERIFIED")");
  EXPECT_EQ(evs[1].Details->at("readBack"), "41");
}

TEST(TestWrite, BitsOfCoilsAndRegisters) {
  Plant p;
  Result r = p.svc->TestWrite(core::Context(), 12, Any(true), kAdmin);
  expectResult(r, true, "", "");
  EXPECT_EQ(r.ReadBack, Any(true));
  ASSERT_EQ(p.dev->CallCount(Call::WriteMasked), 1u);
  EXPECT_EQ(p.dev->CallCount(Call::WriteRange), 0u) << "one masked write, no read-modify-write";
  for (const fake::CallRecord& c : p.dev->Calls())
    if (c.Kind == Call::WriteMasked) {
      EXPECT_EQ(c.Address, 1);
      // Bit 3 is the mask 1 << 3 = 0x0008. In a masked write a 0 in the AND mask gives up the old
      // bit, and a 1 in the OR mask puts a 1 in its place.
      EXPECT_EQ(c.OrMask & 0x0008, 0x0008);
      EXPECT_EQ(c.AndMask & 0x0008, 0);
    }
  EXPECT_EQ(p.dev->Words("holding_register", 1, 1), std::vector<uint16_t>{0x0008});

  // The float 1.0 is turned into true before the check, which accepts nothing but a bool for a
  // BOOL tag.
  r = p.svc->TestWrite(core::Context(), 13, Any(1.0), kAdmin);
  expectResult(r, true, "", "");
  EXPECT_EQ(r.ReadBack, Any(true));
  EXPECT_EQ(p.dev->Bits("coil", 0, 1), std::vector<bool>{true}) << "1 to a BOOL coil sends true";
}

TEST(TestWrite, RefusalsSendNothingAndAreAudited) {
  struct Case {
    std::string name;
    User user;
    int64_t tag;
    Any value;
    std::function<void(Plant&)> setup;
    std::string code, message;
    // Whether the audit names the tag's path. That needs a catalog hit that is no system tag, so
    // refusals before or at the lookup go without it.
    bool tagKnown;
    // The value as the caller gave it, in JSON, before any conversion or rounding.
    std::string requested;
  };
  auto noop = [](Plant&) {};
  // Still an administrator, so this refusal comes from the remote check and not from the Admin
  // one, though both answer FORBIDDEN.
  User remote = kAdmin;
  remote.Remote = true;
  // The checks stop at the first failure, so each case passes everything ahead of the one it aims
  // at. The message tells apart refusals that share a code, such as writes off and standby.
  std::vector<Case> cases = {
      {"supervisor", kSupervisor, 11, Any(42.0), noop, "FORBIDDEN",
       "Only an administrator can test writes.", false, "42"},
      {"writes off", kAdmin, 11, Any(42.0), [](Plant& p) { p.svc->SetEnabled(false); },
       "WRITES_DISABLED", "Control is disabled by the administrator.", false, "42"},
      {"standby", kAdmin, 11, Any(42.0), [](Plant& p) { p.active = false; }, "WRITES_DISABLED",
       "This server is the Standby of a redundant pair. Use the Active server to operate "
       "machines.",
       false, "42"},
      {"relay without a gate", remote, 11, Any(42.0), noop, "FORBIDDEN",
       "Controlling machines from outside the plant is off. You can view; a plant administrator "
       "can allow control (Users \u2192 Remote access).",
       false, "42"},
      {"system tag", kAdmin, -5, Any(1.0), noop, "NOT_FOUND", "Tag not found.", false, "1"},
      {"unknown tag", kAdmin, 999, Any(1.0), noop, "NOT_FOUND", "Tag not found.", false, "1"},
      {"input register", kAdmin, 14, Any(1.0), noop, "TAG_NOT_WRITABLE",
       "Only coils and holding registers can be written.", true, "1"},
      {"above the maximum", kAdmin, 15, Any(120.0), noop, "OUT_OF_RANGE",
       "Value must be between any and 100.", true, "120"},
      {"an object", kAdmin, 15, Any::JSON(R"({"a":[1,2]})"), noop, "VALIDATION_FAILED",
       "This tag needs a number.", true, R"({"a":[1,2]})"},
      {"offline machine", kAdmin, 11, Any(1.0),
       [](Plant& p) {
         // Only the catalog's copy is disabled. The poller still has the machine online, so the
         // refusal comes from the Enabled flag alone.
         model::Machine m = press();
         m.Enabled = false;
         p.cat.snap = testing::SnapshotOf({m});
       },
       "MACHINE_OFFLINE", "Machine Press1 is offline.", true, "1"},
  };
  Plant p;
  for (const Case& c : cases) {
    // One plant serves all cases, so what a setup switched off must be restored first. Otherwise
    // "writes off" would also decide the standby case.
    p.svc->SetEnabled(true);
    p.active = true;
    p.cat.snap = testing::SnapshotOf({press()});
    c.setup(p);
    // Events pile up over the loop, so each case is measured against the count before it.
    size_t before = p.mem.Events().size();
    Result r = p.svc->TestWrite(core::Context(), c.tag, c.value, c.user);
    expectResult(r, false, c.code, c.message);
    std::vector<store::AuditEvent> evs = p.mem.Events();
    ASSERT_EQ(evs.size(), before + 1) << c.name;
    const store::AuditEvent& ev = evs.back();
    EXPECT_EQ(ev.Action, "test_write_rejected") << c.name;
    EXPECT_EQ(ev.EntityID, std::to_string(c.tag)) << c.name;
    EXPECT_EQ(ev.Details->at("tagId"), std::to_string(c.tag)) << c.name;
    EXPECT_EQ(ev.Details->at("requested"), c.requested) << c.name;
    EXPECT_EQ(ev.Details->at("result"), "\"" + c.code + "\"") << c.name;
    EXPECT_EQ(ev.Details->contains("tag"), c.tagKnown) << c.name;
  }
  EXPECT_EQ(p.deviceWrites(), 0u) << "no refusal reached the device";
}

// A time-out after the request left the server may have changed the machine: the answer
// says so, and the audit still names it a test write, with the unknown outcome as its result.
TEST(TestWrite, TimeOutAfterSendingIsAnUnknownOutcome) {
  const std::string timeout = "No reply from the device.";
  struct Case {
    std::string name;
    // Whether the error is marked as raised after sending. The mark changes the code that is
    // reported, but not the audit action.
    bool sent;
    std::string code, action;
  } cases[] = {
      {"sent", true, "WRITE_OUTCOME_UNKNOWN", "test_write_rejected"},
      {"never sent", false, "TIMEOUT", "test_write_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plant for each case keeps the audit at exactly one event.
    Plant p;
    kel::Err e = driver::NewError("TIMEOUT", timeout);
    // Queued for the range write alone, so the poller's reads still succeed and the machine stays
    // online.
    p.dev->PushError(Call::WriteRange, c.sent ? driver::MarkSent(e) : e);
    Result r = p.svc->TestWrite(core::Context(), 11, Any(42.0), kAdmin);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.RID, "test-write");
    EXPECT_EQ(r.Code, c.code);
    const std::vector<store::AuditEvent> evs = p.mem.Events();
    ASSERT_EQ(evs.size(), 1u);
    const store::AuditEvent& ev = evs.back();
    EXPECT_EQ(ev.Action, c.action);
    EXPECT_EQ(ev.Entity, "tag_value");
    EXPECT_EQ(ev.EntityID, "11");
    EXPECT_EQ(ev.Details->at("result"), "\"" + c.code + "\"");
    EXPECT_EQ(ev.Details->at("tag"), R"("Press1.speed")");
  }
}

// For one user and one tag, two accepted writes fill a window of 1 s. Those at 0 and 400 ms pass,
// the third at 400 ms is refused, and at 1000 ms the first has left the window. The refused one
// takes no place, or the fourth would be refused too.
TEST(TestWrite, RateWindows) {
  Plant p;
  EXPECT_TRUE(p.svc->TestWrite(core::Context(), 11, Any(1.0), kAdmin).OK);
  p.clock.Advance(400ms);
  EXPECT_TRUE(p.svc->TestWrite(core::Context(), 11, Any(2.0), kAdmin).OK);
  Result third = p.svc->TestWrite(core::Context(), 11, Any(3.0), kAdmin);
  expectResult(third, false, "RATE_LIMITED", "Too many commands. Wait a moment and try again.");
  EXPECT_EQ(p.mem.Events().back().Action, "test_write_rejected") << "every rate refusal is audited";
  p.clock.Advance(600ms);
  EXPECT_TRUE(p.svc->TestWrite(core::Context(), 11, Any(4.0), kAdmin).OK)
      << "exactly 1 s after the first accepted write";
  // Three of the four attempts reached the device; the refused one is not among them.
  EXPECT_EQ(p.dev->CallCount(Call::WriteRange), 3u);
}

// --- Against the run's PostgreSQL ---------------------------------------------------

class TestWriteDB : public pgtest::DBTest {};

TEST_F(TestWriteDB, AuditRowsInTheLog) {
  // Each event goes straight into the audit table, so the outcome is read back with SQL and not
  // from the memory audit.
  Plant p([this](const core::Context& c, const store::AuditEvent& ev) {
    return store::AppendAudit(c, pool(), ev);
  });
  Result refused = p.svc->TestWrite(ctx, 11, Any(42.0), kSupervisor);
  expectResult(refused, false, "FORBIDDEN", "Only an administrator can test writes.");
  EXPECT_EQ(p.deviceWrites(), 0u);
  Result done = p.svc->TestWrite(ctx, 11, Any(42.0), kAdmin);
  expectResult(done, true, "", "");

  kel::Result<store::Rows> rows = pool().Query(
      ctx,
      "SELECT action, entity, entity_id, user_id, username, details::text FROM audit_log "
      "WHERE entity = 'tag_value' ORDER BY id");
  ASSERT_TRUE(rows) << rows.err().Text();
  std::vector<std::vector<std::string>> got;
  while (rows->Next()) {
    std::string action, entity, id, username, details;
    int64_t user = 0;
    // Scan returns an error, so false means success.
    ASSERT_FALSE(rows->Scan(action, entity, id, user, username, details));
    got.push_back({action, entity, id, std::to_string(user), username, details});
  }
  // Next also returns false when reading fails, so only this check shows that the loop ended
  // because the rows did.
  ASSERT_FALSE(rows->Error());
  // The texts follow the key order of PostgreSQL's jsonb, shorter keys first: tagId, result,
  // requested. Numbers stay unquoted because the details are stored as JSON values.
  std::vector<std::vector<std::string>> want = {
      {"test_write_rejected", "tag_value", "11", "2", "sue",
       R"({"tagId": 11, "result": "FORBIDDEN", "requested": 42})"},
      {"test_write", "tag_value", "11", "1", "root",
       R"({"tag": "Press1.speed", "value": 42, "result": "OK", "readBack": 42})"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kel::writesvc
