// The chat storage functions over ai_chats and ai_projects.
#include "internal/api/assistant/aichatstore.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {
// The first limit counts code points, the second is a byte offset. In a title of two-byte letters
// a space after 16 of them sits at byte 32 and already passes the second limit.
constexpr size_t kTitleChars = 60;
constexpr size_t kTitleSpaceFrom = 30;
}  // namespace

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT gives a negative value for ill-formed UTF-8. Such bytes are not taken for white
    // space and are copied as they stand.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      gap = true;
      continue;
    }
    // The space is written when the next visible character arrives, so a run at the end leaves
    // nothing, and the check on out drops one at the start.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

std::string chatTitle(std::string_view message) {
  std::string t = collapseSpace(message);
  if (t.empty()) return "New chat";
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(t.size());
  size_t count = 0;
  while (i < n && count < kTitleChars) {
    UChar32 c;
    U8_NEXT(t.data(), i, n, c);
    ++count;
  }
  // Reaching the end here means at most 60 code points: a text of exactly 60 is returned whole,
  // without the ellipsis.
  if (i >= n) return t;
  std::string head = t.substr(0, static_cast<size_t>(i));
  size_t sp = head.rfind(' ');
  // Ten words "abcdef" are cut inside the ninth; the last space is at byte 55, so eight whole
  // words stay. In "ab ccc…" the space at byte 2 is too early and the long word itself is cut.
  if (sp != std::string::npos && sp > kTitleSpaceFrom) head.resize(sp);
  return head + "\u2026";
}

bool hasToolResult(const ai::Message& m) {
  for (const std::string& b : m.Content) {
    auto v = core::ParseJSON(b, {.maxDepth = 256, .maxBytes = 64u << 20});
    // A block that can't be read as a JSON object counts as no tool result; the search goes on
    // with the next one.
    if (!v || !v->is_object()) continue;
    const auto* t = v->as_object().if_contains("type");
    if (t && t->is_string() && t->as_string() == "tool_result") return true;
  }
  return false;
}

std::vector<ai::Message> trimToUser(std::vector<ai::Message> h) {
  for (size_t i = 0; i < h.size(); ++i) {
    // Tool results also travel under the role "user". A history starting with one would answer a
    // call that was cut away, so the start must be a user message without any.
    if (h[i].Role == "user" && !hasToolResult(h[i]))
      return std::vector<ai::Message>(std::make_move_iterator(h.begin() + static_cast<long>(i)),
                                      std::make_move_iterator(h.end()));
  }
  return {};
}

std::string storedHistory(std::vector<ai::Message> h) {
  std::string enc = ai::HistoryJSON(h);
  while (enc.size() > kMaxStoredHistory && h.size() > 2) {
    // With three messages this is 0, so only trimToUser can still shorten the list.
    size_t drop = h.size() / 4;
    std::vector<ai::Message> shorter(std::make_move_iterator(h.begin() + static_cast<long>(drop)),
                                     std::make_move_iterator(h.end()));
    shorter = trimToUser(std::move(shorter));
    std::string next = ai::HistoryJSON(shorter);
    // Nothing shrank (a quarter of three is none): store what there is, so every save ends.
    if (next.size() >= enc.size()) break;
    h = std::move(shorter);
    enc = std::move(next);
  }
  return enc;
}

std::optional<loadedChat> aiLoadChat(const core::Context& ctx, store::Pool& db, std::string_view id,
                                     int64_t userID) {
  std::string history;
  std::optional<int64_t> project;
  kel::Err e = db.QueryRow(ctx,
                           "SELECT history::text, project_id FROM ai_chats WHERE id = $1 AND "
                           "user_id = $2",
                           {id, userID})
                   .Scan(history, project);
  // No such chat, another person's chat and a failed query look the same to the caller.
  if (e) return std::nullopt;
  return loadedChat{ai::ParseHistory(history), project};
}

std::pair<std::string, std::string> aiProjectNotes(const core::Context& ctx, store::Pool& db,
                                                   std::optional<int64_t> projectID,
                                                   int64_t userID) {
  if (!projectID) return {};
  std::string name, notes;
  kel::Err e = db.QueryRow(ctx,
                           "SELECT name, instructions FROM ai_projects WHERE id = $1 AND "
                           "user_id = $2",
                           {*projectID, userID})
                   .Scan(name, notes);
  if (e) return {};
  return {name, notes};
}

void aiStartChat(const core::Context& ctx, store::Pool& db, const core::Logger& log,
                 std::string_view id, int64_t userID, std::optional<int64_t> projectID,
                 std::string_view message) {
  // Title and project are set on the first insert only; later messages just move updated_at. If
  // the id belongs to another user, the WHERE leaves that row alone and nothing is logged.
  auto r = db.Exec(ctx,
                   "INSERT INTO ai_chats (id, user_id, project_id, title) VALUES ($1, $2, $3, $4) "
                   "ON CONFLICT (id) DO UPDATE SET updated_at = now() "
                   "WHERE ai_chats.user_id = EXCLUDED.user_id",
                   {id, userID, projectID, chatTitle(message)});
  if (!r) log.Warn("kelvanor ai: chat not saved", {{"err", r.err()}});
}

void aiSaveHistory(const core::Context& ctx, store::Pool& db, const core::Logger& log,
                   std::string_view id, int64_t userID, const std::vector<ai::Message>& history) {
  // The row must exist already, from aiStartChat: an UPDATE that matches nothing is no error and
  // gives no warning. storedHistory shortens its own copy, so the caller's history stays complete.
  auto r = db.Exec(ctx,
                   "UPDATE ai_chats SET history = $3::jsonb, updated_at = now() "
                   "WHERE id = $1 AND user_id = $2",
                   {id, userID, storedHistory(history)});
  if (!r) log.Warn("kelvanor ai: chat history not saved", {{"err", r.err()}});
}

bool aiOwnsProject(const core::Context& ctx, store::Pool& db, int64_t projectID, int64_t userID) {
  int64_t n = 0;
  kel::Err e = db.QueryRow(ctx, "SELECT count(*) FROM ai_projects WHERE id = $1 AND user_id = $2",
                           {projectID, userID})
                   .Scan(n);
  // A failed query answers false, so ownership is never assumed.
  return !e && n == 1;
}

}  // namespace kel::api
