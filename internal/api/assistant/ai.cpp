// The assistant's settings, each person's status, the choice of model client and the
// administrators' settings routes.
#include "internal/api/assistant/ai.hpp"

#include <algorithm>

#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

// Goes to the direct client; the relay client is built without a model name.
constexpr std::string_view kDirectModel = "claude-sonnet-5-5";
// Also the answer for kiosk users, whatever their role.
constexpr std::string_view kRoleSentence =
    "Your role cannot use Kelvanor AI. An administrator can change this in Settings.";
constexpr std::string_view kNeedKey =
    "An administrator needs to enter your AI key in Settings > Kelvanor AI.";
constexpr std::string_view kBadKey =
    "The saved AI key cannot be read. Enter it again in Settings > Kelvanor AI.";

// The settings as the settings routes answer: the key only as whether one is set.
void writeSettings(Response& w, const ai::Settings& s, std::string_view mode) {
  // The key itself stays out of the answer, and an empty model leaves its field out. The mode is
  // passed in because it depends on the relay, which this free function cannot see.
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("roles").BeginArray();
    for (const auto& x : s.Roles) j.String(x);
    j.EndArray().Field("allowBuild", s.AllowBuild).Field("allowWrites", s.AllowWrites);
    j.Field("imageSearch", s.ImageSearch);
    if (!s.Model.empty()) j.Field("model", s.Model);
    j.Field("keySet", !s.OwnKey.empty()).Field("mode", mode).EndObject();
  });
}

}  // namespace

// The conversations take their clock from d_, not from the moved-from parameter, so d_ must stay
// declared before convs_ in the class.
Assistant::Assistant(Server& srv, AssistantDeps deps)
    : srv_(srv), d_(std::move(deps)), convs_(d_.clock ? *d_.clock : srv.clock()) {
  addOwnTools();
  addActionTools();
  addBuilderTools();
  addPictureTools();
}

Assistant::~Assistant() = default;

// Makes the same choice as the constructor did for the conversations; change both together, or
// stored chats and settings changes would run on different clocks.
const core::Clock& Assistant::clock() const { return d_.clock ? *d_.clock : srv_.clock(); }

void Assistant::Register(RouteSet& s) {
  // Wraps a member function into a route handler that captures this, so the Assistant must outlive
  // the routes registered here.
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

// A tool's own entry wins over "exec". For a name without an entry, viaExec true gives the "exec"
// entry if there is one, and false gives null. The pointer refers into the map: adding other names
// leaves it valid, but registering the same name again changes the function behind it.
const aiToolFunc* Assistant::handler(std::string_view name, bool viaExec) const {
  if (auto it = tools_.find(name); it != tools_.end()) return &it->second;
  if (viaExec)
    if (auto it = tools_.find(std::string_view("exec")); it != tools_.end()) return &it->second;
  return nullptr;
}

aiBuildApproval Assistant::buildApproval(const ai::ToolCall& call) const {
  // Calling an empty std::function throws, so an unset hook yields the empty approval instead.
  return buildApproval_ ? buildApproval_(call) : aiBuildApproval{};
}

ai::Settings Assistant::loadAISettings(const core::Context& ctx) const {
  // Settings are loaded on each call and not kept here. Without a database the defaults apply,
  // which spares callers a null check.
  return d_.db ? ai::LoadSettings(ctx, *d_.db) : ai::Settings{};
}

std::string Assistant::mode(const ai::Settings& s) const {
  // A saved key takes precedence over the relay. With neither, the mode is still "own_key", and
  // aiStatusFor relies on that to ask for a key.
  return s.OwnKey.empty() && d_.relay ? "tolvane" : "own_key";
}

// Tests the person first and the key second. An allowed admin with no key and no relay gets mode
// "own_key", KeySet false and the request for a key; with a relay the same admin is available. The
// key is tested for presence here and opened in aiClient.
aiStatus Assistant::aiStatusFor(const core::Context& ctx, const User& u) const {
  ai::Settings s = loadAISettings(ctx);
  aiStatus st;
  st.Mode = mode(s);
  st.KeySet = !s.OwnKey.empty();
  // An exact match on the role name; an empty list admits nobody, administrators included.
  const bool allowed = std::find(s.Roles.begin(), s.Roles.end(), u.Role) != s.Roles.end();
  if (u.IsKiosk || !allowed) {
    st.Reason = kRoleSentence;
  } else if (st.Mode == "own_key" && !st.KeySet) {
    st.Reason = kNeedKey;
  } else {
    st.Available = true;
  }
  // Both rights build on Available, so a refused person gets neither. A viewer whose role is
  // listed can be available and still not write.
  st.CanBuild = st.Available && s.AllowBuild && u.Role == "admin";
  st.CanWrite = st.Available && s.AllowWrites && u.Role != "viewer";
  return st;
}

// Builds a new client from freshly loaded settings on each call, so a changed key counts from the
// next call.
kel::Result<std::shared_ptr<const ai::Client>> Assistant::aiClient(const core::Context& ctx) const {
  ai::Settings s = loadAISettings(ctx);
  if (!s.OwnKey.empty()) {
    auto key = d_.keyBox.Open(s.OwnKey);
    if (key)
      return std::shared_ptr<const ai::Client>(std::make_shared<ai::Anthropic>(
          ai::NewAnthropic(*key, std::string(kDirectModel), d_.providerOptions)));
    // A stored key that cannot be opened is reported, never silently replaced by the
    // relay: the administrator chose where plant data goes.
    return ai::Said("AI_NO_KEY", std::string(kBadKey));
  }
  // Reached when no key is saved; a key that fails to open has already returned above.
  if (d_.relay) return std::shared_ptr<const ai::Client>(std::make_shared<ai::Relay>(d_.relay));
  return ai::Said("AI_NO_KEY", std::string(kNeedKey));
}

void Assistant::aiStatusHandler(Response& w, Request& r) {
  aiStatus st = aiStatusFor(r.ctx, currentUser(r));
  writeJSON(w, 200, [&st](core::JsonWriter& j) {
    j.BeginObject().Field("mode", st.Mode).Field("available", st.Available);
    // The reason is empty exactly when the assistant is available, so the field marks a refusal.
    if (!st.Reason.empty()) j.Field("reason", st.Reason);
    j.Field("canBuild", st.CanBuild).Field("canWrite", st.CanWrite).Field("keySet", st.KeySet);
    j.EndObject();
  });
}

void Assistant::getAISettings(Response& w, Request& r) {
  ai::Settings s = loadAISettings(r.ctx);
  writeSettings(w, s, mode(s));
}

void Assistant::putAISettings(Response& w, Request& r) {
  ai::SettingsChange c;
  // On false the handler ends here, before any setting is changed.
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.StrList("roles", c.Roles)
                .Bool("allowBuild", c.AllowBuild)
                .Bool("allowWrites", c.AllowWrites)
                .Bool("imageSearch", c.ImageSearch)
                .Str("model", c.Model)
                .Str("ownKey", c.OwnKey);
          },
          kMaxJSONBody))
    return;
  c.Model = trimmed(c.Model);
  // An absent key stays absent instead of becoming an empty text, so ChangeSettings can tell the
  // two apart.
  if (c.OwnKey) c.OwnKey = trimmed(*c.OwnKey);
  // ChangeSettings takes the pool by reference, so a null pointer must be turned away first.
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  auto s = ai::ChangeSettings(r.ctx, *d_.db, aiActor(currentUser(r)), c, d_.keyBox, clock());
  if (!s) return srv_.fail(w, r, s.err());
  // The mode is worked out again from the changed settings: saving a first key while a relay
  // exists moves it from "tolvane" to "own_key".
  writeSettings(w, *s, mode(*s));
}

}  // namespace kel::api
