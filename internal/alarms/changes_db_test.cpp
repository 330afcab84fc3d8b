// The audited alarm changes against PostgreSQL: each refusal keeps nothing and writes
// no entry; each change writes its one entry under the acting user.
#include <gtest/gtest.h>

#include "internal/alarms/changes.hpp"
#include "internal/alarms/testing.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/core.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"

namespace kel::alarms {
namespace {

// Drives the change functions through real transactions and compares the tables and the audit log
// with what each step should leave. Both tests first collect refusals and check that no row was
// added, then make the changes that succeed. The audits() helper turns the log into one string, so
// a missing, extra or misplaced entry shows up as a text difference. The log grows through a test,
// so later expectations include the earlier entries.
class AlarmChanges : public pgtest::DBTest {
 protected:
  // "action entity id user userId" per entry, oldest first.
  std::string audits() {
    // string_agg yields null for an empty log, hence the outer coalesce to an empty string. A
    // missing entity id or user id prints as "-", because a null in the concatenation would drop
    // the whole entry.
    return queryText(
        "SELECT coalesce(string_agg(action || ' ' || entity || ' ' || coalesce(entity_id, '-') || "
        "' ' || username || ' ' || coalesce(user_id::text, '-'), ', ' ORDER BY id), '') FROM "
        "audit_log");
  }
  static Def def(std::string name, std::string cond, int64_t tagID, int64_t machineID = 0) {
    return testing::NewDef(std::move(name), std::move(cond), tagID, machineID);
  }

  // An ID of 0 is logged without a user id, which audits() prints as "-".
  const Actor ann{0, "ann"};
};

// Goes through the life of one definition: created, refused in five ways, renamed and then deleted
// by force while its alarm is still open.
TEST_F(AlarmChanges, DefinitionsAreCheckedAgainstTheCatalogueAndAudited) {
  const int64_t m = testing::InsertMachine(ctx, pool(), "press");
  const int64_t t = testing::InsertTag(ctx, pool(), m, "temp");
  ASSERT_NE(t, 0);
  // Holds one fixed snapshot with a single machine and a single tag, so m + 100 and t + 100 are
  // ids that it lacks.
  const SnapshotFunc catalog = [snap = testing::Snapshot({{m, "press"}}, {{t, m, "temp", ""}})] {
    return snap;
  };
  auto hot = CreateDefinition(ctx, pool(), ann, catalog, def("Hot", "gt", t));
  ASSERT_TRUE(hot) << pgtest::Describe(hot.err());
  const std::string id = std::to_string(hot->ID);
  // Copied from the stored definition, so it keeps the ID and differs in the name alone.
  Def renamed = *hot;
  renamed.Name = "Very hot";
  // The expected text for the first case comes from Validate itself, so rewording that message
  // does not break this test.
  const auto invalid = def("x", "", t).Validate();
  ASSERT_FALSE(invalid.first.empty());
  // Valid in everything but its ID, so it passes the checks before the transaction and fails at
  // the read of the old row.
  Def missing = renamed;
  missing.ID = 999;
  // An open alarm of the definition: active and not acknowledged.
  ASSERT_TRUE(pool().Exec(ctx,
                          "INSERT INTO alarm_state (key, kind, def_id, machine_id, source, name, "
                          "priority, active, acked, active_at) VALUES ($1, 'def', $2, $3, 'press', "
                          "'Hot', 2, true, false, now())",
                          {"def:" + id, hot->ID, m}));

  // The calls run in order while the array is being initialised, so all five refusals have
  // happened before the first comparison.
  const struct {
    const char* name;
    kel::Err err;
    std::string want;
  } cases[] = {
      {"no condition", CreateDefinition(ctx, pool(), ann, catalog, def("x", "", t)).err(),
       invalid.first + ": " + invalid.second},
      {"a tag the catalogue lacks",
       CreateDefinition(ctx, pool(), ann, catalog, def("x", "gt", t + 100)).err(),
       "tagId: The tag does not exist"},
      {"a machine the catalogue lacks",
       CreateDefinition(ctx, pool(), ann, catalog, def("x", "comm", 0, m + 100)).err(),
       "machineId: The machine does not exist"},
      {"a change of no definition", UpdateDefinition(ctx, pool(), ann, catalog, missing).err(),
       "not found"},
      {"deleting the definition of an open alarm",
       DeleteDefinition(ctx, pool(), ann, nullptr, hot->ID, false),
       "ALARM_OPEN: This alarm is active or not acknowledged yet. Deleting it acknowledges it "
       "in your name and removes it from the live alarm list."},
  };
  for (const auto& c : cases) EXPECT_EQ(pgtest::Describe(c.err), c.want) << c.name;
  // The one row left is "Hot": the refused creations added nothing and the refused deletion
  // removed nothing.
  EXPECT_EQ(queryText("SELECT count(*)::text FROM alarm_defs"), "1");
  EXPECT_EQ(audits(), "create alarm " + id + " ann -");

  auto changed = UpdateDefinition(ctx, pool(), ann, catalog, renamed);
  ASSERT_TRUE(changed) << pgtest::Describe(changed.err());
  EXPECT_EQ(changed->Name, "Very hot");
  // Forced without an engine, so nothing is acknowledged first; the open state row alone does not
  // stop the deletion.
  ASSERT_EQ(pgtest::Describe(DeleteDefinition(ctx, pool(), ann, nullptr, hot->ID, true)), "none");
  EXPECT_EQ(queryText("SELECT count(*)::text FROM alarm_defs"), "0");
  // Both halves of the update entry are read back, which shows that the old definition was
  // captured before the row was rewritten.
  EXPECT_EQ(queryText("SELECT (details->'before'->>'name') || '>' || (details->'after'->>'name') "
                      "FROM audit_log WHERE action = 'update'"),
            "Hot>Very hot");
  EXPECT_EQ(audits(), "create alarm " + id + " ann -, update alarm " + id +
                          " ann -, delete alarm " + id + " ann -");
}

// Covers the checks of an upload, the guard on sounds in use and the entry for the audio settings.
TEST_F(AlarmChanges, SoundsAreCheckedInUseGuardedAndAudited) {
  const Actor boss{0, "boss"};
  // The length of 16 is given because the size field contains zero bytes, which would otherwise
  // end the literal early. Filling up to 64 bytes gives the Size expected below.
  std::string wav("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  wav.resize(64, '\x01');
  const std::string good = core::Base64Encode(wav);
  // Each row passes the checks that come before the one it aims at. The oversized data is no sound
  // either, yet it gets the size message because the length is tested before the signature.
  const struct {
    const char* name;
    std::string soundName, data, want;
  } refusals[] = {
      {"no name", "  ", good, "name: Name the sound (1 to 80 characters)"},
      {"a name of 81 characters", std::string(81, 'n'), good,
       "name: Name the sound (1 to 80 characters)"},
      {"not Base64", "Horn", "%%%", "data: The file could not be read"},
      {"empty", "Horn", "", "data: The file could not be read"},
      {"over 1 MiB", "Horn", core::Base64Encode(std::string(1048577, '\x01')),
       "data: A sound file can be at most 1 MB"},
      {"not a sound", "Horn", core::Base64Encode("hello, this is text"),
       "data: Upload a .wav, .mp3 or .ogg sound file"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(
        pgtest::Describe(AddSound(ctx, pool(), boss, c.soundName, c.data, core::RealClock()).err()),
        c.want)
        << c.name;
  EXPECT_EQ(queryText("SELECT count(*)::text FROM alarm_sounds"), "0");

  // The spaces around the name are there to be trimmed.
  auto horn = AddSound(ctx, pool(), boss, "  Horn ", good, core::RealClock());
  ASSERT_TRUE(horn) << pgtest::Describe(horn.err());
  EXPECT_EQ(horn->Name, "Horn");
  EXPECT_EQ(horn->Mime, "audio/wav");
  EXPECT_EQ(horn->Size, 64);
  const std::string id = std::to_string(horn->ID);
  // The size appears as a bare number while mime and name are quoted, as the details are built
  // from JSON text.
  EXPECT_EQ(queryText("SELECT details::text FROM audit_log"),
            "{\"mime\": \"audio/wav\", \"name\": \"Horn\", \"size\": 64}");

  // The match is the second element, so the guard has to look past the first.
  EXPECT_EQ(pgtest::Describe(DeleteSound(ctx, pool(), boss, horn->ID, {"siren", "custom:" + id},
                                         core::RealClock())),
            "REFERENCES_EXIST: This sound is in use. Choose another sound for that priority "
            "first.");
  EXPECT_EQ(pgtest::Describe(DeleteSound(ctx, pool(), boss, 999, {}, core::RealClock())),
            "NOT_FOUND: No such sound");
  // An id that merely ends in the same digits must not count as in use: for id 1 the list holds
  // "custom:11", and the deletion goes through.
  ASSERT_EQ(pgtest::Describe(
                DeleteSound(ctx, pool(), boss, horn->ID, {"custom:1" + id}, core::RealClock())),
            "none");
  // A non-zero actor ID shows that audio entries take the user id from the Actor; it appears as 7
  // in the last entry below.
  ASSERT_EQ(pgtest::Describe(SaveAudio(ctx, pool(), {7, "boss"}, "{\"volume\":70}",
                                       "{\"volume\":50}", core::RealClock())),
            "none");
  // The space after the colon comes from the database's JSON output; the text passed in had none.
  EXPECT_EQ(queryText("SELECT value::text FROM settings WHERE key = 'alarm_audio'"),
            "{\"volume\": 50}");
  // The two refused deletions and the refused uploads appear nowhere in the log.
  EXPECT_EQ(audits(), "create alarm_sound " + id + " boss -, delete alarm_sound " + id +
                          " boss -, update alarm_audio - boss 7");
}

}  // namespace
}  // namespace kel::alarms
