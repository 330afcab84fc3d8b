// GET and PUT /admin/settings (the runtime settings and the writes switch) and the
// generic settings rows /admin/settings/{key} (shifts, dashboard pins).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <boost/json.hpp>

#include <array>

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

// One pattern compiled once; match data per call, so any thread may match.
class Pattern {
 public:
  explicit Pattern(const char* re) {
    int code = 0;
    PCRE2_SIZE off = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re), PCRE2_ZERO_TERMINATED,
                        PCRE2_DOLLAR_ENDONLY, &code, &off, nullptr);
  }
  ~Pattern() { pcre2_code_free(re_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool Matches(std::string_view s) const {
    if (!re_) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    const int rc =
        pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* re_ = nullptr;
};

const Pattern& tokenName() {
  static const Pattern p("^[a-z0-9][a-z0-9-]{0,39}$");
  return p;
}
const Pattern& colour() {
  static const Pattern p("^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$");
  return p;
}
const Pattern& logoID() {
  static const Pattern p("^[A-Za-z0-9_-]{1,64}$");
  return p;
}

bool isHeaderControl(std::string_view s) {
  for (std::string_view c : headerControls)
    if (c == s) return true;
  return false;
}

// The generic settings and their texts while nothing is stored.
struct settingDefault {
  std::string_view key, json;
};
constexpr std::array<settingDefault, 2> settingDefaults = {{
    {"shifts",
     R"([{"name":"A","start":"06:00"},{"name":"B","start":"14:00"},{"name":"C","start":"22:00"}])"},
    {"dashboard_pins", "{}"},
}};

const settingDefault* findDefault(std::string_view key) {
  for (const settingDefault& d : settingDefaults)
    if (d.key == key) return &d;
  return nullptr;
}

std::string jsonText(const std::function<void(core::JsonWriter&)>& fn) {
  std::string out;
  core::JsonWriter w(out);
  fn(w);
  return out;
}

// The value as a list of {name, start}; false when it is not one.
bool decodeShifts(const boost::json::value& v, std::vector<aggregate::ShiftDef>& out) {
  if (!v.is_array()) return false;
  for (const boost::json::value& e : v.as_array()) {
    if (!e.is_object()) return false;
    aggregate::ShiftDef d;
    for (const auto& kv : e.as_object()) {
      std::string* dst = kv.key() == "name" ? &d.name : kv.key() == "start" ? &d.start : nullptr;
      if (!dst || kv.value().is_null()) continue;
      if (!kv.value().is_string()) return false;
      *dst = std::string(kv.value().as_string());
    }
    out.push_back(std::move(d));
  }
  return true;
}

// An object from machine id to lists of 64-bit integers.
bool validPins(const boost::json::value& v) {
  if (!v.is_object()) return false;
  for (const auto& kv : v.as_object()) {
    if (kv.value().is_null()) continue;
    if (!kv.value().is_array()) return false;
    for (const boost::json::value& e : kv.value().as_array())
      if (!e.is_int64() && !e.is_uint64()) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, std::string> checkRuntimeSettings(const RuntimeSettings& s) {
  if (s.appearance != "pid" && s.appearance != "mimic" && s.appearance != "simple")
    return {"appearance", "Appearance must be pid, mimic or simple"};
  if (s.idleMinutes < 1 || s.idleMinutes > 1440)
    return {"idleMinutes", "Idle sign-out must be 1 to 1440 minutes"};
  if (s.siteName.size() > 64) return {"siteName", "Site name can be at most 64 characters"};
  for (const std::string& u : s.allowedUrls)
    if (!parseWebURL(core::TrimSpace(u)))
      return {"allowedUrls",
              "Allowed URLs must start with http:// or https:// and a host, with no user name or "
              "password"};
  if (s.colorTokens.size() > 40) return {"colorTokens", "At most 40 colour tokens"};
  for (size_t i = 0; i < s.colorTokens.size(); ++i) {
    const ColorToken& t = s.colorTokens[i];
    const std::string at = "colorTokens[" + std::to_string(i) + "].";
    if (!tokenName().Matches(t.name))
      return {at + "name", "Token names are lower-case letters, digits and -, e.g. water-line"};
    for (size_t j = 0; j < i; ++j)
      if (s.colorTokens[j].name == t.name)
        return {at + "name", "Token " + t.name + " is defined twice"};
    if (!colour().Matches(t.value)) return {at + "value", "A token colour is #rrggbb or #rrggbbaa"};
    if (t.label.size() > 40) return {at + "label", "Labels can be at most 40 characters"};
  }
  for (const std::string& h : s.header.hidden)
    if (!isHeaderControl(h)) return {"header.hidden", "Unknown header control " + h};
  constexpr std::string_view kHeaderColour = "A header colour is #rrggbb, or empty for the theme's";
  if (!s.header.fill.empty() && !colour().Matches(s.header.fill))
    return {"header.fill", std::string(kHeaderColour)};
  if (!s.header.text.empty() && !colour().Matches(s.header.text))
    return {"header.text", std::string(kHeaderColour)};
  if (!s.header.logo.empty() && !logoID().Matches(s.header.logo))
    return {"header.logo", "Choose an uploaded image for the logo"};
  if (s.header.logoHeight != 0 && (s.header.logoHeight < 16 || s.header.logoHeight > 40))
    return {"header.logoHeight", "The logo height is 16 to 40 pixels"};
  return {};
}

SystemRoutes::SystemRoutes(Server& srv, SystemDeps deps) : srv_(srv), d_(std::move(deps)) {}

std::string SystemRoutes::settingsJSON() const {
  std::shared_ptr<const RuntimeSettings> rs = srv_.runtimeSettings();
  const bool writes = srv_.writesEnabled();
  return jsonText([&](core::JsonWriter& w) {
    w.BeginObject();
    WriteRuntimeFields(w, *rs);
    w.Field("writesEnabled", writes).EndObject();
  });
}

void SystemRoutes::getRuntimeSettings(Response& w, Request&) { writeJSON(w, 200, settingsJSON()); }

void SystemRoutes::putRuntimeSettings(Response& w, Request& r) {
  // Absent fields are zero values: a body without writesEnabled switches control off.
  RuntimeSettings in;
  in.appearance.clear();
  in.animations = false;
  in.idleMinutes = 0;
  in.idleEnabled = false;
  bool writesOn = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& j) {
            ReadRuntimeBody(j, in);
            j.Bool("writesEnabled", writesOn);
          },
          kMaxJSONBody))
    return;
  if (auto [field, message] = checkRuntimeSettings(in); !field.empty())
    return validationError(w, field, message);
  const std::shared_ptr<const RuntimeSettings> before = srv_.runtimeSettings();

  struct screenRule {
    const std::string& id;
    std::string_view kind, field;
  };
  const screenRule screens[] = {{in.header.page, "header", "header.page"},
                                {in.header.sidebarPage, "sidebar", "header.sidebarPage"}};
  for (const screenRule& sr : screens) {
    if (sr.id.empty()) continue;
    std::string kind;
    kel::Err e =
        d_.db->QueryRow(r.ctx, "SELECT kind FROM pages WHERE public_id = $1", {sr.id}).Scan(kind);
    if (e && !kel::Is(e, store::NoRows())) return srv_.fail(w, r, e);
    if (e || kind != sr.kind)
      return validationError(
          w, sr.field,
          "Choose a screen of kind " + std::string(sr.kind) + " (Screens > New screen).");
  }

  const std::string siteName(core::TrimSpace(in.siteName));
  const std::vector<std::pair<std::string_view, std::string>> rows = {
      {"runtime_header", jsonText([&](core::JsonWriter& j) { WriteJSON(j, in.header); })},
      {"runtime_appearance", jsonText([&](core::JsonWriter& j) { j.String(in.appearance); })},
      {"runtime_animations", jsonText([&](core::JsonWriter& j) { j.Bool(in.animations); })},
      {"session_idle_minutes", jsonText([&](core::JsonWriter& j) { j.Int(in.idleMinutes); })},
      {"session_idle_enabled", jsonText([&](core::JsonWriter& j) { j.Bool(in.idleEnabled); })},
      {"site_name", jsonText([&](core::JsonWriter& j) { j.String(siteName); })},
      // Stored trimmed: what is checked is what is kept.
      {"allowed_urls", jsonText([&](core::JsonWriter& j) {
         j.BeginArray();
         for (const std::string& u : in.allowedUrls) j.String(core::TrimSpace(u));
         j.EndArray();
       })},
      {"color_tokens", jsonText([&](core::JsonWriter& j) { WriteJSON(j, in.colorTokens); })},
      {"writes_enabled", jsonText([&](core::JsonWriter& j) { j.Bool(writesOn); })},
  };
  const User& u = currentUser(r);
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    for (const auto& [key, value] : rows)
      if (kel::Err err = store::PutSetting(r.ctx, tx, key, value)) return err;
    std::string after = jsonText([&](core::JsonWriter& j) {
      j.BeginObject();
      for (const auto& [key, value] : rows) j.Key(key).Raw(value);
      j.EndObject();
    });
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "update";
    ev.Entity = "settings";
    ev.Details = store::AuditDetails{{"before", RuntimeJSON(*before)}, {"after", after}};
    return store::AppendAudit(r.ctx, tx, ev, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  if (kel::Err le = srv_.LoadSettings(r.ctx)) return srv_.fail(w, r, le);
  if (srv_.hasWriteSwitch() && srv_.writesEnabled() != writesOn)
    srv_.applyWritesEnabled(writesOn, u.Username);
  if (Hub* hub = srv_.hub()) hub->SettingsChanged();
  writeJSON(w, 200, settingsJSON());
}

void SystemRoutes::getSetting(Response& w, Request& r) {
  const settingDefault* d = findDefault(r.Param("key"));
  if (!d) return writeErrorDetails(w, "NOT_FOUND", "Unknown setting", "", "");
  Result<std::optional<std::string>> v = store::GetSetting(r.ctx, *d_.db, d->key);
  if (!v) return srv_.fail(w, r, v.err());
  writeJSON(w, 200, *v ? std::string_view(**v) : d->json);
}

void SystemRoutes::putSetting(Response& w, Request& r) {
  const settingDefault* d = findDefault(r.Param("key"));
  if (!d) return writeErrorDetails(w, "NOT_FOUND", "Unknown setting", "", "");
  std::string value;
  boost::json::value parsed;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            parsed = *in.Value();
            value = core::ToJSON(parsed);
          },
          kMaxJSONBody))
    return;
  if (d->key == "shifts") {
    std::vector<aggregate::ShiftDef> shifts;
    if (!decodeShifts(parsed, shifts))
      return validationError(w, "value", "shifts must be a list of {name, start}");
    if (kel::Err e = aggregate::ValidateShifts(shifts))
      return validationError(w, "value", e.Text());
  } else if (!validPins(parsed)) {
    return validationError(w, "value", "dashboard_pins must map machine IDs to lists of tag IDs");
  }
  const User& u = currentUser(r);
  const std::string after =
      jsonText([&](core::JsonWriter& j) { j.BeginObject().Key(d->key).Raw(value).EndObject(); });
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(r.ctx, tx, d->key, value)) return err;
    return store::Audit(store::WithAuditUser(r.ctx, u.ID), tx, u.Username, "update", "settings", 0,
                        std::nullopt, after, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 200, value);
}

}  // namespace kel::api
