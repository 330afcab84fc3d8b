// The alarm API: operators list, acknowledge and shelve the alarms their pages show
// and read the history; administrators edit alarm definitions, the alarm audio
// settings and the uploaded alarm sounds (alarmaudio.cpp), each change through package
// alarms. Every operator check goes through the access view; without one only
// administrators see alarms.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/alarms/changes.hpp"
#include "internal/alarms/engine.hpp"
#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"

namespace kel::store {
class Q;
}

namespace kel::api {

class Hub;
class JsonIn;
class RouteSet;

// The access view as the alarm routes ask it: a user's level on an alarm's tag (0 for
// a machine alarm) and machine: 0 none, 1 view, 2 operate. Read from request threads
// without locks.
class AlarmAccess {
 public:
  virtual ~AlarmAccess() = default;
  virtual int AlarmLevel(const WritePrincipal& u, int64_t tagID, int64_t machineID) const = 0;
};

// --- Alarm audio ------------------------------------------------------------------

// PriorityAudio, AlarmAudio and their readers and writers are the runtime settings'
// (internal/api/settings.hpp).

// --- The routes -------------------------------------------------------------------

struct AlarmDeps {
  store::Q* db = nullptr;               // the pool
  alarms::Engine* engine = nullptr;     // none: the operator routes answer 503
  alarms::SnapshotFunc catalog;         // none: definitions are not checked against it
  const AlarmAccess* access = nullptr;  // none yet: see SetAccess
  Hub* hub = nullptr;                   // none: no "settings.updated"
};

class AlarmRoutes {
 public:
  // srv and everything in deps must outlive the value.
  AlarmRoutes(Server& srv, AlarmDeps deps);
  AlarmRoutes(const AlarmRoutes&) = delete;
  AlarmRoutes& operator=(const AlarmRoutes&) = delete;

  // Every handler of the alarm, alarm-audio and alarm-sound routes.
  void Register(RouteSet& s);
  // The access view, once it is built; null: none.
  void SetAccess(const AlarmAccess* a) { access_.store(a); }

  // The alarm audio of the runtime settings: "alarm_audio" read over the defaults and
  // normalised. A database error keeps the settings in force and is returned.
  kel::Err LoadAlarmAudio(const core::Context& ctx);
  // The alarm audio in force (the defaults before the first load).
  AlarmAudio alarmAudio() const;

  // Operators.
  void appAlarms(Response& w, Request& r);
  void ackAlarms(Response& w, Request& r);
  void shelveAlarm(Response& w, Request& r);
  void alarmHistory(Response& w, Request& r);
  // Administrators: definitions.
  void listAlarmDefs(Response& w, Request& r);
  void createAlarmDef(Response& w, Request& r);
  void updateAlarmDef(Response& w, Request& r);
  void deleteAlarmDef(Response& w, Request& r);
  // Administrators: audio and sounds (alarmaudio.cpp); the sound file for anyone
  // signed in.
  void getAlarmAudio(Response& w, Request& r);
  void putAlarmAudio(Response& w, Request& r);
  void listAlarmSounds(Response& w, Request& r);
  void uploadAlarmSound(Response& w, Request& r);
  void deleteAlarmSound(Response& w, Request& r);
  void alarmSoundFile(Response& w, Request& r);

  // The user's level on a: 2 for an administrator, else the view's (at most 1 for a
  // viewer); 0 without a view.
  int alarmLevel(const WritePrincipal& u, const alarms::Alarm& a) const;
  // The history keys a non-administrator may read in [from, to).
  Result<std::vector<std::string>> visibleAlarmKeys(const core::Context& ctx, core::WallTime from,
                                                    core::WallTime to, const WritePrincipal& u);

 private:
  bool alarmsReady(Response& w);
  // The signed-in user as the alarm changes name them.
  static alarms::Actor actor(const Request& r);
  bool readDef(Response& w, Request& r, alarms::Def& d);
  void reloadSettings(const core::Context& ctx, const AlarmAudio& saved);

  Server& srv_;
  AlarmDeps d_;
  std::atomic<const AlarmAccess*> access_;
  std::atomic<std::shared_ptr<const AlarmAudio>> audio_;
};

}  // namespace kel::api
