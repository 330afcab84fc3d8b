// Alarm audio settings and uploaded alarm sounds through the router, against
// PostgreSQL.
#include <gtest/gtest.h>

#include "internal/api/alarms/alarms_testing.hpp"
#include "internal/core/base64.hpp"

namespace kel::api {
namespace {

using testing::Browser;

// Drives the alarm audio settings and the sound uploads over HTTP and compares status, error
// field, message, audit rows and stored values. The helpers build request bodies: a fake sound
// file is encoded to base64 and sent inside JSON, and the fixture's calls go out as one signed-in
// administrator. Sounds and settings depend on each other, so several tests upload a sound first
// and then name it as "custom:<id>" in the settings. The cases in a table share one database, so
// an accepted case leaves its effect for the checks after the loop.
std::string b64(std::string_view bytes) {
  // The server is sent padded base64: one byte encodes to two characters, and the loop adds "=="
  // to reach four. Text that is already a multiple of four long passes through unchanged.
  std::string s = core::Base64Encode(bytes);
  while (s.size() % 4) s += '=';
  return s;
}

// A WAV file of n bytes.
std::string wav(size_t n) {
  // The length 16 is given because the literal holds zero bytes, which would otherwise end the
  // string after five characters. The header is RIFF, four size bytes, WAVE and "fmt ".
  std::string f("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  // Only the header is real; the rest is filler up to the wanted size. n must be at least 16, or
  // the resize would cut into the header.
  f.resize(n, '\x01');
  return f;
}

// Used with "é", which takes two bytes in UTF-8, so that a limit counted in characters gives
// another result than one counted in bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class AlarmAudioTest : public testing::AlarmSite {
 protected:
  Browser admin;
  // A fatal failure in the base SetUp only leaves that function, so it is checked here before
  // signing in against a site that may be half built.
  void SetUp() override {
    AlarmSite::SetUp();
    if (HasFatalFailure()) return;
    admin = signedIn("boss", "admin");
  }
  // The name goes through json(), which supplies its own quotes; the base64 text needs no escaping
  // and is quoted in the format string.
  Response upload(std::string_view name, std::string_view bytes) {
    return call(admin, "POST", "/admin/alarm-sounds",
                fmt::format("{{\"name\":{},\"data\":\"{}\"}}", json(name), b64(bytes)));
  }
  // Uploads a small valid sound and returns its id. EXPECT is used because the ASSERT macros work
  // only in functions returning void.
  int64_t uploaded(std::string_view name) {
    Response w = upload(name, wav(64));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return body(w).at("id").as_int64();
  }
  Response put(std::string b) { return call(admin, "PUT", "/admin/alarm-audio", std::move(b)); }
};

TEST_F(AlarmAudioTest, DefaultsAndASaveWithoutPriorities) {
  // The exact text of the answer, with key order and the final newline, so a change in the writer
  // shows here as well as a changed default.
  const std::string defaults =
      "{\"enabled\":true,\"volume\":70,\"autoSilenceSec\":0,\"priorities\":{"
      "\"1\":{\"sound\":\"siren\",\"mode\":\"continuous\",\"repeatSec\":2},"
      "\"2\":{\"sound\":\"beep\",\"mode\":\"repeat\",\"repeatSec\":2},"
      "\"3\":{\"sound\":\"chime\",\"mode\":\"once\",\"repeatSec\":2},"
      "\"4\":{\"sound\":\"beep\",\"mode\":\"off\",\"repeatSec\":2}}}\n";
  EXPECT_EQ(call(admin, "GET", "/admin/alarm-audio").Body(), defaults);

  Response w = put("{\"enabled\":true,\"volume\":70}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), defaults) << "all four default priorities";
  // The entry has no entity id, since these settings are a single value and not a row with an id
  // of its own.
  EXPECT_EQ(auditCount("update",
                       "entity = 'alarm_audio' AND entity_id IS NULL AND "
                       "details->'before'->>'volume' = '70' AND "
                       "details ? 'after'"),
            1);
  // Stored "alarm_audio" naming one priority: the others keep their defaults at load.
  exec(
      "UPDATE settings SET value = '{\"volume\":20,\"priorities\":{\"1\":{\"sound\":\"bell\","
      "\"mode\":\"once\"}}}' WHERE key = 'alarm_audio'");
  // The row was changed behind the server's back, so it has to be loaded explicitly. The result is
  // an error value: false means that the load succeeded.
  ASSERT_FALSE(alarmRoutes->LoadAlarmAudio(ctx));
  AlarmAudio a = alarmRoutes->alarmAudio();
  // The stored JSON has no "enabled", so the default true stays, while the volume given there
  // replaces 70 with 20.
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.volume, 20);
  EXPECT_EQ(a.priorities["1"].sound, "bell");
  // The stored entry has no repeatSec. It becomes 0 and not the default 2, because defaults are
  // filled in for each priority and not for each field inside one.
  EXPECT_EQ(a.priorities["1"].repeatSec, 0) << "a named priority replaces its entry whole";
  EXPECT_EQ(a.priorities["4"].mode, "off");
}

TEST_F(AlarmAudioTest, Validation) {
  // Uploaded and then deleted, so the id is well formed and was once valid, unlike the malformed
  // "custom:" in the same table.
  int64_t gone = uploaded("old");
  ASSERT_EQ(call(admin, "DELETE", fmt::format("/admin/alarm-sounds/{}", gone)).Status(), 204);
  int64_t kept = uploaded("horn");
  // Builds a settings body with a single priority, leaving the volume valid so that only the
  // priority entry can be refused.
  auto pr = [](std::string key, std::string entry) {
    return "{\"volume\":50,\"priorities\":{\"" + key + "\":" + entry + "}}";
  };
  // An empty field marks a body that must be accepted. The last two rows show that repeatSec 0
  // passes when the mode is "once", and that 600 is the highest value allowed for "repeat".
  struct Case {
    std::string body, field, message;
  } cases[] = {
      {"{\"volume\":-1}", "volume", "Volume is 0 to 100 %"},
      {"{\"volume\":101}", "volume", "Volume is 0 to 100 %"},
      {"{\"volume\":5,\"autoSilenceSec\":3601}", "autoSilenceSec",
       "Automatic silence is 0 (never) to 3600 seconds"},
      {pr("5", "{\"sound\":\"beep\",\"mode\":\"once\"}"), "priorities.5",
       "Priorities are 1 (critical) to 4 (low)"},
      {pr("x", "{\"sound\":\"beep\",\"mode\":\"once\"}"), "priorities.x",
       "Priorities are 1 (critical) to 4 (low)"},
      {pr("2", "{\"sound\":\"beep\",\"mode\":\"loud\"}"), "priorities.2.mode",
       "Choose continuous, repeat, once or off"},
      {pr("2", "{\"sound\":\"beep\",\"mode\":\"repeat\",\"repeatSec\":0}"),
       "priorities.2.repeatSec", "Repeat every 1 to 600 seconds"},
      {pr("2", "{\"sound\":\"beep\",\"mode\":\"repeat\",\"repeatSec\":601}"),
       "priorities.2.repeatSec", "Repeat every 1 to 600 seconds"},
      {pr("2", "{\"sound\":\"custom:\",\"mode\":\"once\"}"), "priorities.2.sound", "Unknown sound"},
      {pr("2", "{\"sound\":\"custom:" + std::to_string(gone) + "\",\"mode\":\"once\"}"),
       "priorities.2.sound", "That uploaded sound no longer exists"},
      {pr("2", "{\"sound\":\"trumpet\",\"mode\":\"once\"}"), "priorities.2.sound",
       "Choose siren, klaxon, beep, chime, bell or an uploaded sound"},
      {pr("3", "{\"sound\":\"chime\",\"mode\":\"once\",\"repeatSec\":0}"), "", ""},
      {pr("3", "{\"sound\":\"custom:" + std::to_string(kept) + "\",\"mode\":\"repeat\"," +
                   "\"repeatSec\":600}"),
       "", ""},
  };
  for (const Case& c : cases) {
    Response w = put(c.body);
    EXPECT_EQ(w.Status(), c.field.empty() ? 200 : 422) << c.body << " " << w.Body();
    EXPECT_EQ(field(w), c.field) << c.body;
    EXPECT_EQ(message(w), c.message) << c.body;
  }
  // The accepted rows stand last in the table, so the settings in force must be those of the final
  // one.
  EXPECT_EQ(alarmRoutes->alarmAudio().priorities["3"].sound, "custom:" + std::to_string(kept));
}

TEST_F(AlarmAudioTest, AFailedReloadStillAnswersWithTheSavedValue) {
  // Makes the API's reads of the settings table fail, so the save goes through but the reload
  // after it does not.
  apiDB->FailMatching("FROM settings");
  Response w = put("{\"enabled\":false,\"volume\":15}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_NE(w.Body().find("\"volume\":15"), std::string::npos) << w.Body();
  // The settings in memory must follow the saved value even though they could not be read back.
  EXPECT_EQ(alarmRoutes->alarmAudio().volume, 15);
  EXPECT_FALSE(alarmRoutes->alarmAudio().enabled);
  // Confirms that the value reached the database and was not merely kept in memory.
  EXPECT_EQ(scalar<std::string>("SELECT value->>'volume' FROM settings WHERE key = 'alarm_audio'"),
            "15");
}

TEST_F(AlarmAudioTest, UploadLimitsAndKinds) {
  // The sizes lie on both sides of the limit: 1048576 bytes pass and 1048577 do not. The names do
  // the same with 80 and 81 characters; 80 times "é" is 160 bytes, so bytes are not what is
  // counted.
  struct Case {
    std::string name, bytes;
    int status;
    std::string field, message;
  } cases[] = {
      {"big", wav(1048577), 422, "data", "A sound file can be at most 1 MB"},
      {"text", "just some words, not a sound", 422, "data",
       "Upload a .wav, .mp3 or .ogg sound file"},
      {"   ", wav(64), 422, "name", "Name the sound (1 to 80 characters)"},
      {repeat("é", 81), wav(64), 422, "name", "Name the sound (1 to 80 characters)"},
      {"empty", "", 422, "data", "The file could not be read"},
      {repeat("é", 80), wav(64), 201, "", ""},
      {"  Full size  ", wav(1048576), 201, "", ""},
  };
  for (const Case& c : cases) {
    Response w = upload(c.name, c.bytes);
    EXPECT_EQ(w.Status(), c.status) << c.message;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
  // "@" is not in the base64 alphabet, so decoding fails; the answer is the same as for an empty
  // file.
  Response w = call(admin, "POST", "/admin/alarm-sounds", "{\"name\":\"x\",\"data\":\"@@@@\"}");
  EXPECT_EQ(message(w), "The file could not be read");

  w = call(admin, "GET", "/admin/alarm-sounds");
  ASSERT_EQ(w.Status(), 200);
  auto list = body(w).as_array();
  // Only the two accepted uploads are listed, so the refused ones stored nothing.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name").as_string(), "Full size") << "trimmed, ordered by name";
  EXPECT_EQ(list[0].at("size").as_int64(), 1048576);
  EXPECT_EQ(list[0].at("mime").as_string(), "audio/wav");
  EXPECT_EQ(list[0].at("createdBy").as_string(), "boss");
  EXPECT_EQ(auditCount("create", "entity = 'alarm_sound' AND (details->>'size')::int = 1048576"),
            1);
}

TEST_F(AlarmAudioTest, SoundsInUseFilesAndDeletion) {
  int64_t id = uploaded("horn");
  // Assigns the sound to priority 1, which is what makes the deletion below a conflict.
  ASSERT_EQ(put(fmt::format("{{\"volume\":50,\"priorities\":{{\"1\":{{\"sound\":\"custom:{}\","
                            "\"mode\":\"once\"}}}}}}",
                            id))
                .Status(),
            200);
  const std::string path = fmt::format("/admin/alarm-sounds/{}", id);
  Response w = call(admin, "DELETE", path);
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "REFERENCES_EXIST");
  EXPECT_EQ(message(w), "This sound is in use. Choose another sound for that priority first.");

  // A viewer may fetch the sound file, since every operator's browser has to play it, but further
  // down is refused its deletion.
  Browser op = signedIn("olga", "viewer");
  w = call(op, "GET", fmt::format("/alarm-sounds/{}", id));
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "audio/wav");
  // The browser may keep the file for a day (86400 seconds) without asking again, so the content
  // behind an id must not change.
  EXPECT_EQ(w.Header().Get("Cache-Control"), "private, max-age=86400, immutable");
  EXPECT_EQ(w.Body(), wav(64));
  w = call(op, "GET", "/alarm-sounds/999");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "No such sound");
  // An id of 0 gets the general message, whereas 999 is a possible id and gets the one for a
  // missing sound.
  EXPECT_EQ(message(call(op, "GET", "/alarm-sounds/0")), "Not found");
  EXPECT_EQ(call(op, "DELETE", path).Status(), 403);

  // Saving without priorities puts all four back to their defaults, so nothing refers to the
  // uploaded sound any more and it can be deleted.
  ASSERT_EQ(put("{\"volume\":50}").Status(), 200);
  EXPECT_EQ(call(admin, "DELETE", path).Status(), 204);
  EXPECT_EQ(auditCount("delete", "entity = 'alarm_sound' AND details->>'name' = 'horn'"), 1);
  // Deleting twice is reported as missing and not silently accepted.
  w = call(admin, "DELETE", path);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "No such sound");
}

}  // namespace
}  // namespace kel::api
