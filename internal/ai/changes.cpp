// The settings row "ai" with its audited change, and the audit entries of the assistant's
// acts. The key is stored sealed and its audit entry never holds it.
#include "internal/ai/changes.hpp"

#include <boost/json.hpp>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/errors.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::ai {

namespace json = boost::json;

namespace {

// Reads and changes the assistant's settings row and writes the audit entries of its acts. A
// change is checked and its key sealed first; then one transaction settles which key to keep,
// stores the row and adds the entry, so an error in either leaves neither. Row and entry share one
// writer for the roles and switches, which keeps the two in step. The other audit functions build
// a small JSON object and hand it to the same entry helper.
constexpr std::string_view kKey = "ai";

// Writes into an object the caller has opened and will close. What is written here lands in the
// audit entry too, so the key must stay out of it.
void writeRoles(core::JsonWriter& w, const Settings& s) {
  w.Key("roles").BeginArray();
  for (const auto& r : s.Roles) w.String(r);
  w.EndArray().Field("allowBuild", s.AllowBuild).Field("allowWrites", s.AllowWrites);
  w.Field("imageSearch", s.ImageSearch);
}

// The row as stored: the sealed key and the model only when set.
std::string settingsJSON(const Settings& s) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  writeRoles(w, s);
  // Leaving an empty value out loses nothing, as loading gives an empty string for a missing
  // member.
  if (!s.OwnKey.empty()) w.Field("ownKey", s.OwnKey);
  if (!s.Model.empty()) w.Field("model", s.Model);
  w.EndObject();
  return out;
}

kel::Err entry(const core::Context& ctx, store::Q& q, const Actor& by, std::string_view action,
               std::string_view entity, int64_t id, const std::string& after,
               const core::Clock& clock) {
  return store::Audit(store::WithAuditUser(ctx, by.ID), q, by.Username, action, entity, id,
                      std::nullopt, after, clock);
}

}  // namespace

// ---- settings ----

Settings LoadSettings(const core::Context& ctx, store::Q& q) {
  Settings s;
  auto v = store::GetSetting(ctx, q, kKey);
  if (!v || !*v || (*v)->empty()) return s;
  auto doc = core::ParseJSON(**v);
  if (!doc || !doc->is_object()) return s;
  const json::object& o = doc->as_object();
  if (const json::value* r = o.if_contains("roles"); r && r->is_array()) {
    // Collected apart so that one bad element rejects the whole list: ["admin", 5] keeps the
    // default roles, not just admin. An empty array is accepted and leaves no roles.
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
  // Touches out only for a real boolean, so an allowBuild stored as the string "false" leaves the
  // default true.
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

kel::Result<Settings> ChangeSettings(const core::Context& ctx, store::Q& db, const Actor& by,
                                     const SettingsChange& in, const secretbox::Box& keyBox,
                                     const core::Clock& clock) {
  for (const auto& role : in.Roles) {
    if (role != "admin" && role != "supervisor" && role != "user" && role != "viewer")
      return model::Invalid("roles", "Roles are admin, supervisor, user and viewer.");
  }
  // Set only for a new key. Sealing before the transaction means a failed seal returns with
  // nothing written.
  std::optional<std::string> sealed;
  if (in.OwnKey && !in.OwnKey->empty()) {
    const std::string& k = *in.OwnKey;
    // Both ends count: 20 and 400 bytes pass, 19 and 401 do not.
    if (k.size() < 20 || k.size() > 400 || k.find_first_of(" \t\n") != std::string::npos)
      return model::Invalid("ownKey", "This does not look like an AI key.");
    auto s = keyBox.Seal(k);
    if (!s) return s.err();
    sealed = std::move(*s);
  }
  Settings next{.Roles = in.Roles,
                .AllowBuild = in.AllowBuild,
                .AllowWrites = in.AllowWrites,
                .ImageSearch = in.ImageSearch,
                .Model = in.Model};
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // With no key sent, the sealed one is read in this same transaction and carried over. An empty
    // key leaves sealed unset, so value_or gives "" and the row loses its ownKey member.
    next.OwnKey = in.OwnKey ? sealed.value_or("") : LoadSettings(ctx, tx).OwnKey;
    if (kel::Err err = store::PutSetting(ctx, tx, kKey, settingsJSON(next))) return err;
    std::string after;
    core::JsonWriter j(after);
    j.BeginObject();
    writeRoles(j, next);
    // An untouched key gets no member at all, which tells that case from the other two.
    if (in.OwnKey) j.Field("key", sealed ? "replaced" : "removed");
    j.EndObject();
    return entry(ctx, tx, by, "update", "ai_settings", 0, after, clock);
  });
  if (e) return e;
  // Reached only once the transaction has succeeded; its OwnKey is the sealed form, not the clear
  // key that was sent.
  return next;
}

// ---- what the assistant did ----

kel::Err AuditQuestion(const core::Context& ctx, store::Q& q, const Actor& by,
                       std::string_view conversationID, size_t chars, const core::Clock& clock) {
  std::string after;
  core::JsonWriter j(after);
  // Holds only the length of the question, not its words.
  j.BeginObject().Field("conversation", conversationID).Field("chars", chars).EndObject();
  return entry(ctx, q, by, "ai_question", "ai", 0, after, clock);
}

kel::Err AuditAction(const core::Context& ctx, store::Q& q, const Actor& by,
                     std::string_view method, std::string_view path, int status, bool autoApproved,
                     const core::Clock& clock) {
  std::string after;
  core::JsonWriter j(after);
  j.BeginObject().Field("method", method).Field("path", path).Field("status", status);
  j.Field("autoApproved", autoApproved).EndObject();
  return entry(ctx, q, by, "ai_action", "api", 0, after, clock);
}

kel::Err AuditActionDeclined(const core::Context& ctx, store::Q& q, const Actor& by,
                             std::string_view method, std::string_view path,
                             const core::Clock& clock) {
  std::string after;
  // The temporary writer fills after by reference and is gone at the end of the statement. A
  // declined call has no answer, so no status is written.
  core::JsonWriter(after).BeginObject().Field("method", method).Field("path", path).EndObject();
  return entry(ctx, q, by, "ai_action_declined", "api", 0, after, clock);
}

kel::Err AuditWriteDeclined(const core::Context& ctx, store::Q& q, const Actor& by, int64_t tagID,
                            std::string_view tagPath, std::string_view valueJSON,
                            const core::Clock& clock) {
  std::string after;
  // Raw inserts valueJSON without quoting or escaping, so it must be complete JSON: {"v":1.5}
  // becomes a nested object, not a string.
  core::JsonWriter(after)
      .BeginObject()
      .Field("tag", tagPath)
      .Key("value")
      .Raw(valueJSON)
      .EndObject();
  return entry(ctx, q, by, "ai_write_declined", "tag_value", tagID, after, clock);
}

kel::Err AuditImage(const core::Context& ctx, store::Q& q, const Actor& by, int64_t assetID,
                    const PictureOrigin& from, const core::Clock& clock) {
  std::string after;
  core::JsonWriter j(after);
  j.BeginObject();
  // Without a hit, source, licence and title are left out; with one, an empty title is still
  // written as "".
  if (from.Hit) j.Field("source", from.Hit->Source);
  j.Field("url", from.URL);
  if (from.Hit) j.Field("licence", from.Hit->Licence).Field("title", from.Hit->Title);
  if (from.For) j.Field("for", *from.For);
  j.EndObject();
  return entry(ctx, q, by, "ai_image", "asset", assetID, after, clock);
}

}  // namespace kel::ai
