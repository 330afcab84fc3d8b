// The runtime settings record as the API server reads it: the decoding of stored rows and
// PUT bodies, and the published record with the writes switch.
#include "internal/api/settings.hpp"

#include <boost/json.hpp>

#include "internal/api/api.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/services/events.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

// An absent key leaves out alone, a null empties it, and a list replaces it whole. The last step
// moves the list in even when reading it failed, so a caller must ask the reader for failure
// before keeping the result, as ReadRuntimeKey does.
void readTokens(JsonIn& in, std::string_view key, std::vector<ColorToken>& out) {
  if (!in.Has(key)) return;
  const boost::json::value* v = in.Get(key);
  if (v && v->is_null()) {
    out.clear();
    return;
  }
  std::vector<ColorToken> list;
  in.Array(key, [&list](JsonIn& e) {
    ColorToken t;
    e.Str("name", t.name).Str("label", t.label).Str("value", t.value);
    list.push_back(std::move(t));
  });
  out = std::move(list);
}

}  // namespace

// Writes straight into a and checks no range; LoadSettings calls normalise on the result once the
// stored rows are read.
void ReadAlarmAudio(JsonIn& in, AlarmAudio& a) {
  in.Bool("enabled", a.enabled).Int("volume", a.volume).Int("autoSilenceSec", a.autoSilenceSec);
  in.Object("priorities", [&a](JsonIn& ps) {
    // as_object throws for any other kind of value, so this relies on Object running the callback
    // for an object.
    const boost::json::object& o = ps.Value()->as_object();
    for (const auto& kv : o) {
      const std::string key(kv.key());
      PriorityAudio p;  // a named priority replaces its entry whole
      ps.Object(key, [&p](JsonIn& e) {
        e.Str("sound", p.sound).Str("mode", p.mode).Int("repeatSec", p.repeatSec);
      });
      // The entry starts from a fresh PriorityAudio: a body that gives just "sound" puts mode and
      // repeatSec back to that type's defaults, while priorities not named keep their entries.
      a.priorities[key] = std::move(p);
    }
  });
}

void ReadHeader(JsonIn& in, RuntimeHeader& h) {
  in.StrList("hidden", h.hidden)
      .Str("fill", h.fill)
      .Str("text", h.text)
      .Str("logo", h.logo)
      .Int("logoHeight", h.logoHeight)
      .Str("page", h.page)
      .Str("sidebarPage", h.sidebarPage);
}

// Fields are written into s one after another, without the copy ReadRuntimeKey makes, so s can be
// half updated when a later field is bad. The member names differ from the stored keys:
// idleMinutes here is the row session_idle_minutes.
void ReadRuntimeBody(JsonIn& in, RuntimeSettings& s) {
  in.Str("appearance", s.appearance)
      .Bool("animations", s.animations)
      .Int("idleMinutes", s.idleMinutes)
      .Bool("idleEnabled", s.idleEnabled)
      .Str("siteName", s.siteName)
      .StrList("allowedUrls", s.allowedUrls);
  readTokens(in, "colorTokens", s.colorTokens);
  in.Object("header", [&s](JsonIn& h) { ReadHeader(h, s.header); });
}

void ReadRuntimeKey(RuntimeSettings& s, std::string_view key, std::string_view json) {
  Result<boost::json::value> v = core::ParseJSON(json);
  // Text that is not JSON ends here with s untouched, so one bad row does not stop the loading of
  // the others.
  if (!v) return;
  // Each row is read as the one member of an object, so the field readers (and their
  // type checks) serve for scalars, lists and objects alike.
  boost::json::object holder;
  // A site_name row holding "Plant 1" is read as {"v":"Plant 1"}.
  holder["v"] = std::move(*v);
  boost::json::value wrapped(std::move(holder));
  JsonIn in(&wrapped);
  // Decoding goes into a copy, because an object can fail halfway: a header with a good fill and a
  // logoHeight of the wrong type must not leave the new fill in s.
  RuntimeSettings next = s;
  // A key added to kRuntimeKeys needs a branch here too, or its row is skipped silently.
  if (key == "runtime_appearance") {
    in.Str("v", next.appearance);
  } else if (key == "runtime_animations") {
    in.Bool("v", next.animations);
  } else if (key == "session_idle_minutes") {
    in.Int("v", next.idleMinutes);
  } else if (key == "session_idle_enabled") {
    in.Bool("v", next.idleEnabled);
  } else if (key == "site_name") {
    in.Str("v", next.siteName);
  } else if (key == "allowed_urls") {
    in.StrList("v", next.allowedUrls);
  } else if (key == "color_tokens") {
    readTokens(in, "v", next.colorTokens);
  } else if (key == "runtime_header") {
    in.Object("v", [&next](JsonIn& h) { ReadHeader(h, next.header); });
  } else if (key == "alarm_audio") {
    in.Object("v", [&next](JsonIn& a) { ReadAlarmAudio(a, next.alarmAudio); });
  } else {
    return;
  }
  if (!in.Failed()) s = std::move(next);
}

}  // namespace kel::api

// --- The published record and the writes switch (methods of Server) ---------------------

namespace kel::api {

// Builds the record from the defaults, lays the stored rows over it and publishes it in one step.
// A failed read returns before the publishing, so the record published earlier stays in use.
kel::Err Server::LoadSettings(const core::Context& ctx) {
  RuntimeSettings s = defaultRuntime(idleDefault_);
  if (store_) {
    for (std::string_view key : kRuntimeKeys) {
      Result<std::optional<std::string>> v = store::GetSetting(ctx, store_->Pool(), key);
      if (!v) return Err::Wrap(v.err(), "load runtime settings");
      // The outer value is the read's result and the inner one the row: with no row stored, the
      // default stays.
      if (*v) ReadRuntimeKey(s, key, **v);
    }
  }
  // Must follow the loop, since an alarm_audio row is decoded without range checks.
  s.alarmAudio.normalise();
  SetRuntimeSettings(std::move(s));
  return {};
}

bool Server::URLAllowed(std::string_view url) const {
  // Holding the pointer keeps this record alive through the loop even if another one is published
  // meanwhile. An empty list allows no address.
  std::shared_ptr<const RuntimeSettings> rs = runtimeSettings();
  for (const std::string& entry : rs->allowedUrls)
    if (urlUnder(url, entry)) return true;
  return false;
}

// A site name of nothing but white space counts as not set and gives site_.
std::string Server::runtimeSiteName() const {
  std::string_view own = core::TrimSpace(runtimeSettings()->siteName);
  return own.empty() ? site_ : std::string(own);
}

// Without a switch, writes count as enabled.
bool Server::writesEnabled() const { return writes_ ? writes_->Enabled() : true; }

// Flips the switch before anything is announced. The earlier state is not compared, so a repeated
// call with the same value moves the time, shows the banner and records an event again.
void Server::applyWritesEnabled(bool on, std::string_view user) {
  if (writes_) writes_->SetEnabled(on);
  // Read once, so the time controlSince gives and the time of the event agree.
  const core::WallTime now = clock_->Now();
  controlChanged_.store(std::make_shared<const core::WallTime>(now));
  if (hub_) {
    if (on)
      hub_->Banner("info", "Control enabled by the administrator.");
    else
      hub_->Banner("warning", "Control disabled by the administrator.");
  }
  if (events_) {
    services::Event e;
    e.ts = now;
    e.kind = "service";
    e.subject = "control";
    e.event = on ? "started" : "stopped";
    e.username = std::string(user);
    events_->Record(std::move(e));
  }
}

// Until applyWritesEnabled has run once, the state dates from started_.
core::WallTime Server::controlSince() const {
  std::shared_ptr<const core::WallTime> t = controlChanged_.load();
  return t ? *t : started_;
}

}  // namespace kel::api
