// The stored-chat and project routes: each person's own rows only, no audit.
#include <boost/json.hpp>

#include <cctype>

#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aichatstore.hpp"
#include "internal/api/assistant/aitext.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Only aiPutDisplay uses this limit; the other routes here read their bodies with kMaxJSONBody.
constexpr int64_t kDisplayLimit = 3146752;
constexpr size_t kMaxTitle = 80;
constexpr size_t kMaxProjectName = 60;
constexpr size_t kMaxNotes = 4000;

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 is counted, A9 is not, so n is 1. Limits checked with this treat accented and
// plain letters alike.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Shared by the list and create routes, so a project has the same shape in both. The column
// instructions is called notes in this code.
void writeProject(core::JsonWriter& j, int64_t id, const std::string& name,
                  const std::string& notes, int64_t chats, core::WallTime updated) {
  j.BeginObject().Field("id", id).Field("name", name).Field("instructions", notes);
  j.Field("chats", chats).Field("updatedAt", core::FormatTime(updated)).EndObject();
}

// The body as a JSON value, read with the usual limits and answers.
bool readRaw(Response& w, const Request& r, std::optional<json::value>& out, int64_t limit) {
  return readJSONLimit(
      w, r,
      [&out](JsonIn& in) {
        // out stays empty when the reader has no value to give. Callers therefore test both the
        // return value, false meaning the answer is already written, and the optional.
        if (in.Value()) out = *in.Value();
      },
      limit);
}

// An empty optional means the field was not sent, which differs from an empty string: a patch
// leaves the first alone and stores the second for notes.
struct projectReq {
  std::optional<std::string> name, notes;
};

// Checks a project body; answers 422 and gives nothing when it is not right.
std::optional<projectReq> checkProject(Response& w, const Request& r, bool creating) {
  projectReq p;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("name", p.name).Str("instructions", p.notes); },
          kMaxJSONBody))
    return std::nullopt;
  if (p.name) p.name = collapseSpace(*p.name);
  // Creating needs a name, so an absent one counts as length 0 and is refused. A patch may leave
  // it out, but a name that is sent must pass: one made only of spaces collapses to nothing and is
  // refused too. After a successful create check, p.name is set.
  if (creating || p.name) {
    const size_t n = p.name ? codePoints(*p.name) : 0;
    if (n < 1 || n > kMaxProjectName) {
      validationError(w, "name", "Give the project a name (up to 60 characters).");
      return std::nullopt;
    }
  }
  if (p.notes) {
    // Trimmed before counting, so blank space around the notes does not use up the limit. Empty
    // notes pass, which is how a patch clears them.
    p.notes = trimmed(*p.notes);
    if (codePoints(*p.notes) > kMaxNotes) {
      validationError(w, "instructions", "Notes can be up to 4,000 characters.");
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace

// Builds the whole reply in a string and sends it only at the end, so a database error halfway
// through can still be answered as a failure instead of leaving a broken JSON body.
void Assistant::aiListChats(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  const int64_t uid = currentUser(r).ID;
  auto projects = d_.db->Query(r.ctx,
                               "SELECT p.id, p.name, p.instructions, "
                               "(SELECT count(*) FROM ai_chats c WHERE c.project_id = p.id), "
                               "p.updated_at FROM ai_projects p WHERE p.user_id = $1 "
                               "ORDER BY p.updated_at DESC, p.id DESC",
                               {uid});
  if (!projects) return srv_.fail(w, r, projects.err());
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Key("projects").BeginArray();
  while (projects->Next()) {
    int64_t id = 0, chats = 0;
    std::string name, notes;
    core::WallTime updated;
    if (kel::Err e = projects->Scan(id, name, notes, chats, updated)) return srv_.fail(w, r, e);
    writeProject(j, id, name, notes, chats, updated);
  }
  // Next also stops when reading fails, so without this check a cut-off list would be sent as if
  // it were complete.
  if (kel::Err e = projects->Error()) return srv_.fail(w, r, e);
  j.EndArray().Key("chats").BeginArray();
  // The newest 300 chats are listed; the id in the ordering keeps chats with equal times in a
  // fixed order. Projects above have no such limit.
  auto chats = d_.db->Query(r.ctx,
                            "SELECT id, title, project_id, updated_at FROM ai_chats "
                            "WHERE user_id = $1 ORDER BY updated_at DESC, id LIMIT 300",
                            {uid});
  if (!chats) return srv_.fail(w, r, chats.err());
  while (chats->Next()) {
    std::string id, title;
    std::optional<int64_t> project;
    core::WallTime updated;
    if (kel::Err e = chats->Scan(id, title, project, updated)) return srv_.fail(w, r, e);
    j.BeginObject().Field("id", id).Field("title", title).Key("projectId");
    if (project)
      j.Int(*project);
    else
      j.Null();
    j.Field("updatedAt", core::FormatTime(updated)).EndObject();
  }
  if (kel::Err e = chats->Error()) return srv_.fail(w, r, e);
  j.EndArray().EndObject();
  writeJSON(w, 200, out);
}

// The user id is part of the WHERE clause, so another person's chat and one that does not exist
// give the same NOT_FOUND.
void Assistant::aiGetChat(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  std::string id, title, display;
  std::optional<int64_t> project;
  core::WallTime updated;
  kel::Err e = d_.db
                   ->QueryRow(r.ctx,
                              "SELECT id, title, project_id, updated_at, display::text "
                              "FROM ai_chats WHERE id = $1 AND user_id = $2",
                              {r.Param("id"), currentUser(r).ID})
                   .Scan(id, title, project, updated, display);
  // This has to come before the general error check, or a missing chat would be answered as a
  // server failure.
  if (kel::Is(e, store::NoRows())) return writeError(w, "NOT_FOUND", "That chat was not found.");
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("id", id).Field("title", title).Key("projectId");
    if (project)
      j.Int(*project);
    else
      j.Null();
    // display is already JSON text from the database, so it is written raw; as a normal field it
    // would reach the client as one quoted string.
    j.Field("updatedAt", core::FormatTime(updated)).Key("display").Raw(display).EndObject();
  });
}

// Reads the body as a raw value because the presence of a key decides what is changed.
// {"projectId":null} takes the chat out of its project, while a body without that key leaves the
// project as it is. Neither statement sets updated_at, so they do not move the chat in the
// time-ordered list themselves.
void Assistant::aiPatchChat(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  std::optional<json::value> body;
  if (!readRaw(w, r, body, kMaxJSONBody)) return;
  const json::object* o = body ? body->if_object() : nullptr;
  if (!o) return writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
  const std::string id(r.Param("id"));
  const int64_t uid = currentUser(r).ID;
  if (const json::value* t = o->if_contains("title")) {
    // A title that is not a string becomes empty here and gets the same answer as a blank one.
    std::string title = t->is_string() ? collapseSpace(t->as_string()) : std::string();
    if (title.empty() || codePoints(title) > kMaxTitle)
      return validationError(w, "title", "Give the chat a name (up to 80 characters).");
    auto res = d_.db->Exec(r.ctx, "UPDATE ai_chats SET title = $3 WHERE id = $1 AND user_id = $2",
                           {id, uid, title});
    if (!res) return srv_.fail(w, r, res.err());
  }
  if (const json::value* p = o->if_contains("projectId")) {
    // For null this stays empty, the ownership check is skipped and NULL is stored.
    std::optional<int64_t> project;
    if (p->is_int64()) project = p->as_int64();
    if (p->is_uint64()) project = static_cast<int64_t>(p->as_uint64());
    // The UPDATE only checks who owns the chat, so the project's owner must be checked here;
    // otherwise a chat could be tied to another person's project.
    if (project && !aiOwnsProject(r.ctx, *d_.db, *project, uid))
      return validationError(w, "projectId", "That project was not found.");
    auto res =
        d_.db->Exec(r.ctx, "UPDATE ai_chats SET project_id = $3 WHERE id = $1 AND user_id = $2",
                    {id, uid, project});
    if (!res) return srv_.fail(w, r, res.err());
  }
  w.WriteHeader(204);
}

void Assistant::aiDeleteChat(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  const std::string id(r.Param("id"));
  const int64_t uid = currentUser(r).ID;
  auto res = d_.db->Exec(r.ctx, "DELETE FROM ai_chats WHERE id = $1 AND user_id = $2", {id, uid});
  if (!res) return srv_.fail(w, r, res.err());
  // Runs only after the DELETE went through, so a database failure leaves the live conversation in
  // place along with its row. Deleting a chat that is already gone also ends in 204.
  convs_.forget(id, uid);
  w.WriteHeader(204);
}

// Stores the client's own list of shown items, which aiGetChat hands back under "display". Only
// "items" being a list is checked, not what is in it, and an empty list is accepted. The history
// the model reads is not touched.
void Assistant::aiPutDisplay(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  std::optional<json::value> body;
  if (!readRaw(w, r, body, kDisplayLimit)) return;
  const json::object* o = body ? body->if_object() : nullptr;
  const json::value* items = o ? o->if_contains("items") : nullptr;
  if (!items || !items->is_array()) return validationError(w, "items", "items must be a list.");
  auto res =
      d_.db->Exec(r.ctx, "UPDATE ai_chats SET display = $3::jsonb WHERE id = $1 AND user_id = $2",
                  {r.Param("id"), currentUser(r).ID, core::ToJSON(*items)});
  if (!res) return srv_.fail(w, r, res.err());
  // The UPDATE matches on id and user, so zero rows means the chat is missing or belongs to
  // someone else.
  if (res->rowsAffected == 0) return writeError(w, "NOT_FOUND", "That chat was not found.");
  w.WriteHeader(204);
}

void Assistant::aiCreateProject(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  auto p = checkProject(w, r, true);
  if (!p) return;
  int64_t id = 0;
  core::WallTime updated;
  // Notes that were not sent are stored as an empty string, and the reply shows the same value.
  const std::string notes = p->notes.value_or("");
  kel::Err e = d_.db
                   ->QueryRow(r.ctx,
                              "INSERT INTO ai_projects (user_id, name, instructions) "
                              "VALUES ($1, $2, $3) RETURNING id, updated_at",
                              {currentUser(r).ID, *p->name, notes})
                   .Scan(id, updated);
  if (e) return srv_.fail(w, r, e);
  // The chat count is written as 0 without a query, as a project just inserted has no chats yet.
  // RETURNING supplies the id and time.
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeProject(j, id, *p->name, notes, 0, updated); });
}

void Assistant::aiPatchProject(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto p = checkProject(w, r, false);
  if (!p) return;
  const int64_t uid = currentUser(r).ID;
  // Checked up front because the updates below do not look at how many rows they changed; without
  // it a wrong id would get 204.
  if (!aiOwnsProject(r.ctx, *d_.db, *id, uid))
    return writeError(w, "NOT_FOUND", "That project was not found.");
  // Each field has its own statement, so one that was not sent keeps its stored value. Both set
  // updated_at, which moves the project to the top of the list in aiListChats.
  if (p->name) {
    auto res = d_.db->Exec(r.ctx,
                           "UPDATE ai_projects SET name = $3, updated_at = now() "
                           "WHERE id = $1 AND user_id = $2",
                           {*id, uid, *p->name});
    if (!res) return srv_.fail(w, r, res.err());
  }
  if (p->notes) {
    auto res = d_.db->Exec(r.ctx,
                           "UPDATE ai_projects SET instructions = $3, updated_at = now() "
                           "WHERE id = $1 AND user_id = $2",
                           {*id, uid, *p->notes});
    if (!res) return srv_.fail(w, r, res.err());
  }
  w.WriteHeader(204);
}

// The user id in the DELETE limits it to the person's own project. Rows are not counted, so an
// unknown id, or another person's, also gets 204 and removes nothing.
void Assistant::aiDeleteProject(Response& w, Request& r) {
  if (!d_.db) return writeError(w, "SERVICE_STARTING", "The database is not ready yet");
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto res = d_.db->Exec(r.ctx, "DELETE FROM ai_projects WHERE id = $1 AND user_id = $2",
                         {*id, currentUser(r).ID});
  if (!res) return srv_.fail(w, r, res.err());
  w.WriteHeader(204);
}

}  // namespace kel::api
