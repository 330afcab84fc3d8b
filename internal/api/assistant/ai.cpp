// The assistant's settings, each person's status, the choice of model client and the
// administrators' settings routes.
#include "internal/api/assistant/ai.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

constexpr std::string_view kKey = "ai";
constexpr std::string_view kDirectModel = "claude-sonnet-5-5";
constexpr std::string_view kRoleSentence =
    "Your role cannot use Kelvanor AI. An administrator can change this in Settings.";
constexpr std::string_view kNeedKey =
    "An administrator needs to enter your AI key in Settings > Kelvanor AI.";
constexpr std::string_view kBadKey =
    "The saved AI key cannot be read. Enter it again in Settings > Kelvanor AI.";
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES ($1, $2)\n\t\tON CONFLICT (key) DO UPDATE SET value "
    "= EXCLUDED.value, updated_at = now()";

std::string settingsJSON(const aiSettings& s) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("roles").BeginArray();
  for (const auto& r : s.Roles) w.String(r);
  w.EndArray().Field("allowBuild", s.AllowBuild).Field("allowWrites", s.AllowWrites);
  w.Field("imageSearch", s.ImageSearch);
  if (!s.OwnKey.empty()) w.Field("ownKey", s.OwnKey);
  if (!s.Model.empty()) w.Field("model", s.Model);
  w.EndObject();
  return out;
}

}  // namespace

Assistant::Assistant(Server& srv, AssistantDeps deps)
    : srv_(srv), d_(std::move(deps)), convs_(d_.clock ? *d_.clock : srv.clock()) {
  addOwnTools();
  addActionTools();
  addBuilderTools();
  addPictureTools();
}

Assistant::~Assistant() = default;

const core::Clock& Assistant::clock() const { return d_.clock ? *d_.clock : srv_.clock(); }

void Assistant::Register(RouteSet& s) {
  auto h = [this](void (Assistant::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("aiStatusHandler", h(&Assistant::aiStatusHandler));
  s.Handle("getAISettings", h(&Assistant::getAISettings));
  s.Handle("putAISettings", h(&Assistant::putAISettings));
  s.Handle("aiChat", h(&Assistant::aiChat));
  s.Handle("aiApprove", h(&Assistant::aiApprove));
  s.Handle("aiStop", h(&Assistant::aiStop));
  s.Handle("aiListChats", h(&Assistant::aiListChats));
  s.Handle("aiGetChat", h(&Assistant::aiGetChat));
  s.Handle("aiPatchChat", h(&Assistant::aiPatchChat));
  s.Handle("aiDeleteChat", h(&Assistant::aiDeleteChat));
  s.Handle("aiPutDisplay", h(&Assistant::aiPutDisplay));
  s.Handle("aiCreateProject", h(&Assistant::aiCreateProject));
  s.Handle("aiPatchProject", h(&Assistant::aiPatchProject));
  s.Handle("aiDeleteProject", h(&Assistant::aiDeleteProject));
  s.Handle("aiThumb", h(&Assistant::aiThumb));
}

void Assistant::AddTool(std::string name, aiToolFunc fn) {
  tools_.insert_or_assign(std::move(name), std::move(fn));
}

const aiToolFunc* Assistant::handler(std::string_view name, bool viaExec) const {
  if (auto it = tools_.find(name); it != tools_.end()) return &it->second;
  if (viaExec)
    if (auto it = tools_.find(std::string_view("exec")); it != tools_.end()) return &it->second;
  return nullptr;
}

aiBuildApproval Assistant::buildApproval(const ai::ToolCall& call) const {
  return buildApproval_ ? buildApproval_(call) : aiBuildApproval{};
}

aiSettings Assistant::loadAISettings(const core::Context& ctx) const {
  aiSettings s;
  if (!d_.db) return s;
  auto v = store::GetSetting(ctx, *d_.db, kKey);
  if (!v || !*v || (*v)->empty()) return s;
  auto doc = core::ParseJSON(**v);
  if (!doc || !doc->is_object()) return s;
  const json::object& o = doc->as_object();
  if (const json::value* r = o.if_contains("roles"); r && r->is_array()) {
    std::vector<std::string> roles;
    bool ok = true;
    for (const auto& e : r->as_array()) {
      if (!e.is_string()) {
        ok = false;
        break;
      }
      roles.emplace_back(e.as_string());
    }
    if (ok) s.Roles = std::move(roles);
  }
  auto flag = [&o](std::string_view k, bool& out) {
    if (const json::value* x = o.if_contains(k); x && x->is_bool()) out = x->as_bool();
  };
  flag("allowBuild", s.AllowBuild);
  flag("allowWrites", s.AllowWrites);
  flag("imageSearch", s.ImageSearch);
  if (const json::value* x = o.if_contains("ownKey"); x && x->is_string())
    s.OwnKey = x->as_string();
  if (const json::value* x = o.if_contains("model"); x && x->is_string()) s.Model = x->as_string();
  return s;
}

std::string Assistant::mode(const aiSettings& s) const {
  return s.OwnKey.empty() && d_.relay ? "tolvane" : "own_key";
}

aiStatus Assistant::aiStatusFor(const core::Context& ctx, const User& u) const {
  aiSettings s = loadAISettings(ctx);
  aiStatus st;
  st.Mode = mode(s);
  st.KeySet = !s.OwnKey.empty();
  const bool allowed = std::find(s.Roles.begin(), s.Roles.end(), u.Role) != s.Roles.end();
  if (u.IsKiosk || !allowed) {
    st.Reason = kRoleSentence;
  } else if (st.Mode == "own_key" && !st.KeySet) {
    st.Reason = kNeedKey;
  } else {
    st.Available = true;
  }
  st.CanBuild = st.Available && s.AllowBuild && u.Role == "admin";
  st.CanWrite = st.Available && s.AllowWrites && u.Role != "viewer";
  return st;
}

kel::Result<std::shared_ptr<const ai::Client>> Assistant::aiClient(const core::Context& ctx) const {
  aiSettings s = loadAISettings(ctx);
  if (!s.OwnKey.empty()) {
    auto key = d_.keyBox.Open(s.OwnKey);
    if (key)
      return std::shared_ptr<const ai::Client>(std::make_shared<ai::Anthropic>(
          ai::NewAnthropic(*key, std::string(kDirectModel), d_.providerOptions)));
    // A stored key that cannot be opened is reported, never silently replaced by the
    // relay: the administrator chose where plant data goes.
    return ai::Said("AI_NO_KEY", std::string(kBadKey));
  }
  if (d_.relay) return std::shared_ptr<const ai::Client>(std::make_shared<ai::Relay>(d_.relay));
  return ai::Said("AI_NO_KEY", std::string(kNeedKey));
}

void Assistant::aiStatusHandler(Response& w, Request& r) {
  aiStatus st = aiStatusFor(r.ctx, currentUser(r));
  writeJSON(w, 200, [&st](core::JsonWriter& j) {
    j.BeginObject().Field("mode", st.Mode).Field("available", st.Available);
    if (!st.Reason.empty()) j.Field("reason", st.Reason);
    j.Field("canBuild", st.CanBuild).Field("canWrite", st.CanWrite).Field("keySet", st.KeySet);
    j.EndObject();
  });
}

void Assistant::getAISettings(Response& w, Request& r) {
  aiSettings s = loadAISettings(r.ctx);
  const bool keySet = !s.OwnKey.empty();
  const std::string m = mode(s);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("roles").BeginArray();
    for (const auto& x : s.Roles) j.String(x);
    j.EndArray().Field("allowBuild", s.AllowBuild).Field("allowWrites", s.AllowWrites);
    j.Field("imageSearch", s.ImageSearch);
    if (!s.Model.empty()) j.Field("model", s.Model);
    j.Field("keySet", keySet).Field("mode", m).EndObject();
  });
}

void Assistant::putAISettings(Response& w, Request& r) {
  std::vector<std::string> roles;
  bool allowBuild = false, allowWrites = false, imageSearch = false;
  std::string model;
  std::optional<std::string> ownKey;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.StrList("roles", roles)
                .Bool("allowBuild", allowBuild)
                .Bool("allowWrites", allowWrites)
                .Bool("imageSearch", imageSearch)
                .Str("model", model)
                .Str("ownKey", ownKey);
          },
          kMaxJSONBody))
    return;
  for (const auto& role : roles) {
    if (role != "admin" && role != "supervisor" && role != "user" && role != "viewer")
      return validationError(w, "roles", "Roles are admin, supervisor, user and viewer.");
  }
  aiSettings cur = loadAISettings(r.ctx);
  aiSettings next;
  next.Roles = roles;
  next.AllowBuild = allowBuild;
  next.AllowWrites = allowWrites;
  next.ImageSearch = imageSearch;
  next.Model = trimmed(model);
  next.OwnKey = cur.OwnKey;
  std::string keyWord;
  if (ownKey) {
    std::string k = trimmed(*ownKey);
    if (k.empty()) {
      next.OwnKey.clear();
      keyWord = "removed";
    } else {
      if (k.size() < 20 || k.size() > 400 || k.find_first_of(" \t\n") != std::string::npos)
        return validationError(w, "ownKey", "This does not look like an AI key.");
      auto sealed = d_.keyBox.Seal(k);
      if (!sealed) return srv_.fail(w, r, sealed.err());
      next.OwnKey = std::move(*sealed);
      keyWord = "replaced";
    }
  }
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  auto res = d_.db->Exec(r.ctx, kUpsert, {kKey, settingsJSON(next)});
  if (!res) return srv_.fail(w, r, res.err());
  std::string after;
  core::JsonWriter j(after);
  j.BeginObject().Key("roles").BeginArray();
  for (const auto& x : next.Roles) j.String(x);
  j.EndArray().Field("allowBuild", next.AllowBuild).Field("allowWrites", next.AllowWrites);
  j.Field("imageSearch", next.ImageSearch);
  if (!keyWord.empty()) j.Field("key", keyWord);
  j.EndObject();
  const User& u = currentUser(r);
  if (kel::Err e = store::Audit(r.ctx, *d_.db, u.Username, "update", "ai_settings", 0, std::nullopt,
                                after, clock()))
    srv_.log().Warn("audit ai settings", {{"err", e}});
  getAISettings(w, r);
}

}  // namespace kel::api
