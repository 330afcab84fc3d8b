// The chat route: one assistant turn per request, streamed as JSON lines; the approve
// and stop routes that reach a running turn; pictures taken out of a finished turn.
#include <boost/json.hpp>

#include <cctype>

#include "internal/ai/friendly.hpp"
#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aichatstore.hpp"
#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/random.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

constexpr size_t kMaxMessage = 20000;
constexpr size_t kMaxPictures = 4;
constexpr size_t kMaxPictureBytes = 3500000;
constexpr size_t kKeptUploads = 12;
constexpr auto kTurnTime = std::chrono::minutes(15);

constexpr std::string_view kShownPicture = "[An attached picture was shown here.]";
constexpr std::string_view kShownPreviews = "[Picture previews were shown here.]";

// Message content is held as one JSON string per block, so plain text has to be wrapped this way
// before it can join a message's Content.
std::string textBlock(std::string_view t) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("type", "text").Field("text", t).EndObject();
  return out;
}

}  // namespace

// Picks the media type from the leading bytes alone; the request sends no type with a picture.
// Each size test comes before its compare, so short or empty input falls through to the empty
// string, which aiChat answers as an unsupported picture.
std::string sniffPicture(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return "image/png";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its length, which varies, so the compare skips them and looks
  // at bytes 8 to 13. That is why 14 bytes are needed here.
  if (b.size() >= 14 && b.substr(0, 4) == "RIFF" && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return {};
}

// Gives a rewritten block only when a picture was taken out. For bad JSON, content that is not a
// list, or a list with no image, it gives nullopt and the caller keeps its own string untouched.
// Content of [text, image, image] becomes [text, note]: one note stands for both pictures.
std::optional<std::string> slimToolResult(std::string_view block) {
  auto v = core::ParseJSON(block, {.maxDepth = 256, .maxBytes = 64u << 20});
  if (!v || !v->is_object()) return std::nullopt;
  json::object o = std::move(v->as_object());
  json::value* c = o.if_contains("content");
  if (!c || !c->is_array()) return std::nullopt;
  json::array kept;
  bool dropped = false;
  for (auto& e : c->as_array()) {
    const json::object* eo = e.if_object();
    const json::value* t = eo ? eo->if_contains("type") : nullptr;
    if (t && t->is_string() && t->as_string() == "image") {
      dropped = true;
      continue;
    }
    // This moves elements out of the parsed copy, not out of block, so returning nullopt
    // afterwards loses nothing.
    kept.push_back(std::move(e));
  }
  if (!dropped) return std::nullopt;
  kept.push_back(json::object{{"type", "text"}, {"text", kShownPreviews}});
  *c = std::move(kept);
  return core::ToJSON(json::value(std::move(o)));
}

// Takes the history by value, so a caller can move its list in or pass a copy and keep the
// pictures. Only "user" messages are searched, both for direct image blocks and for images inside
// tool results. Running it again on its own result changes nothing, since the notes it leaves are
// text blocks.
std::vector<ai::Message> dropOldImages(std::vector<ai::Message> history) {
  for (ai::Message& m : history) {
    if (m.Role != "user") continue;
    bool changed = false;
    std::vector<std::string> out;
    for (std::string& b : m.Content) {
      auto v = core::ParseJSON(b, {.maxDepth = 256, .maxBytes = 64u << 20});
      // A block that does not parse, or is no object, ends up with an empty type and is moved over
      // as it is.
      const json::object* o = v && v->is_object() ? &v->as_object() : nullptr;
      const json::value* t = o ? o->if_contains("type") : nullptr;
      std::string type = t && t->is_string() ? std::string(t->as_string()) : std::string();
      if (type == "tool_result") {
        if (auto slim = slimToolResult(b)) {
          out.push_back(std::move(*slim));
          changed = true;
          continue;
        }
      } else if (type == "image") {
        // Only the first change in a message may add this note. Three attached pictures followed
        // by a question become one note and the question, not three notes.
        if (!changed) out.push_back(textBlock(kShownPicture));
        changed = true;
        continue;
      }
      out.push_back(std::move(b));
    }
    // Unchanged blocks were moved over as they are.
    m.Content = std::move(out);
  }
  return history;
}

// Work is ordered so that every refusal comes before the 200 status: permission, body, pictures,
// model client, then the turn lock. After that the reply is a stream, and a failure can only be
// told as an event line. Without a database the turn still runs, but the chat is neither loaded
// nor saved.
void Assistant::aiChat(Response& w, Request& r) {
  const User& u = currentUser(r);
  // 1. Who may ask.
  aiStatus st = aiStatusFor(r.ctx, u);
  if (!st.Available) return writeError(w, "FORBIDDEN", st.Reason);
  // 2. The body.
  std::string convID, message, level;
  std::optional<std::string> pagePath, pageTitle;
  std::optional<int64_t> projectID;
  bool autoApprove = false;
  struct picture {
    std::string data;
  };
  std::vector<picture> pics;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("conversationId", convID)
                .Str("message", message)
                .Object("page", [&](JsonIn& p) { p.Str("path", pagePath).Str("title", pageTitle); })
                .Int("projectId", projectID)
                .Bool("autoApprove", autoApprove)
                .Str("level", level)
                .Array("images", [&](JsonIn& im) {
                  picture p;
                  im.Str("data", p.data);
                  pics.push_back(std::move(p));
                });
          },
          static_cast<int64_t>(kAIChatBodyLimit)))
    return;
  // 3.-7. The question and its pictures.
  message = trimmed(message);
  if (message.empty() && !pics.empty()) message = "Here is a picture.";
  // "medium" and an absent level mean the same from here on: both leave level empty, while Effort
  // is set to "medium" for each turn further down.
  if (level == "medium") level.clear();
  if (!level.empty() && level != "auto" && level != "low" && level != "max")
    return validationError(w, "level", "Level must be auto, low, medium or max");
  if (message.empty() || message.size() > kMaxMessage)
    return validationError(w, "message", "Type a question (up to 20,000 characters).");
  if (pics.size() > kMaxPictures)
    return validationError(w, "images", fmt::format("Attach up to {} pictures.", kMaxPictures));
  struct decoded {
    std::string bytes, type;
  };
  // All pictures are decoded and checked before the conversation is touched, so one bad picture
  // refuses the whole request and leaves no half-added message. The size limit applies to the
  // decoded bytes, not to the longer base64 text.
  std::vector<decoded> images;
  for (const picture& p : pics) {
    auto bytes = ai::B64Decode(p.data);
    if (!bytes || bytes->empty())
      return validationError(w, "images", "A picture could not be read.");
    if (bytes->size() > kMaxPictureBytes)
      return validationError(w, "images", "Each picture must be under 3.5 MB.");
    std::string type = sniffPicture(*bytes);
    if (type.empty())
      return validationError(w, "images", "Attach PNG, JPEG, GIF or WebP pictures.");
    images.push_back({std::move(*bytes), std::move(type)});
  }
  // 8. The model client.
  auto client = aiClient(r.ctx);
  if (!client) {
    ai::FriendlyText f = ai::Friendly(client.err());
    return writeErrorDetails(w, "AI_UNAVAILABLE", f.message, {}, {});
  }
  // 9. The chat and its project.
  std::optional<int64_t> project;
  // A stored chat keeps its own project, and the projectId of the request is then ignored. The
  // request's project counts only when no stored chat was loaded, and only if the person owns it;
  // otherwise the turn goes on with no project and no error.
  if (!convID.empty() && d_.db) {
    if (auto chat = aiLoadChat(r.ctx, *d_.db, convID, u.ID)) {
      convs_.adopt(convID, u.ID, std::move(chat->history));
      project = chat->projectID;
    } else if (projectID && aiOwnsProject(r.ctx, *d_.db, *projectID, u.ID)) {
      project = projectID;
    }
  } else if (projectID && d_.db && aiOwnsProject(r.ctx, *d_.db, *projectID, u.ID)) {
    project = projectID;
  }
  // 10. The conversation and its turn lock.
  auto got = convs_.get(convID, u.ID);
  const std::shared_ptr<aiConversation> conv = got.first;
  // From here on the id given back by convs_ is used instead of convID. The first stream line
  // carries it, so the client can name this conversation in later approve and stop calls.
  const std::string id = got.second;
  // mu is held for the whole turn, as history is read and replaced without another lock. Trying
  // instead of waiting gives a second request AI_BUSY at once. conv is declared before the lock,
  // so the mutex outlives it.
  std::unique_lock turn(conv->mu, std::try_to_lock);
  if (!turn.owns_lock())
    return writeErrorDetails(w, "AI_BUSY", "Kelvanor AI is still answering. Wait, or press Stop.",
                             {}, {});
  // 11. The turn's context: Stop, a closed connection or 15 minutes end it.
  auto timed = core::WithTimeout(r.ctx, kTurnTime);
  const core::Context turnCtx = timed.first;
  const core::CancelFunc cancelTurn = timed.second;
  // Cancels the turn's context on every way out of the function. Being declared after turn, it is
  // destroyed first, so the context is cancelled before the next turn can take the lock.
  struct cancelOnExit {
    core::CancelFunc f;
    ~cancelOnExit() { f(); }
  } cancelGuard{cancelTurn};
  {
    // amu guards what other requests reach during a turn: cancel, approvals and uploads. aiStop
    // and aiApprove could not use mu for this, because the running turn holds it until the end.
    std::lock_guard lk(conv->amu);
    conv->cancel = cancelTurn;
  }
  // 12. The stream.
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  (void)w.Flush();
  // Keeps an event and its newline together when two emits overlap; without it two JSON lines
  // could run into each other.
  std::mutex wmu;
  ai::Emit emit = [&w, &wmu](const ai::Event& e) {
    std::lock_guard lk(wmu);
    w.Write(ai::EventJSON(e));
    w.Write("\n");
    (void)w.Flush();  // a closed connection is no failure of the turn
  };
  // Saving must still work once Stop, a closed connection or the time limit has ended turnCtx, so
  // the saves and the audit use a context that cancelling does not reach.
  const core::Context saveCtx = core::WithoutCancel(turnCtx);
  // 13.-14. The stored chat and the first line.
  if (d_.db) aiStartChat(turnCtx, *d_.db, srv_.log(), id, u.ID, project, message);
  {
    // The first line tells the client the conversation id, the project in use (null when there is
    // none) and the title. The title comes from message, before the page and upload notes are put
    // in front of the text.
    std::string data;
    core::JsonWriter j(data);
    j.BeginObject().Key("projectId");
    if (project)
      j.Int(*project);
    else
      j.Null();
    j.Field("title", chatTitle(message)).EndObject();
    emit(ai::Event{.Type = "conversation", .ID = id, .Data = data});
  }
  // 15.-16. The person's message.
  std::string text = message;
  // With path "/screens" and title "Lobby" the model reads "[The person is on /screens (Lobby).]"
  // and then the question on the next line. A missing title leaves the brackets empty.
  if (pagePath && !pagePath->empty())
    text = "[The person is on " + *pagePath + " (" + pageTitle.value_or("") + ").]\n" + text;
  if (!images.empty()) {
    std::vector<std::string> fresh;
    {
      std::lock_guard lk(conv->amu);
      if (!conv->uploads) conv->uploads.emplace();
      for (const decoded& im : images) {
        std::string uid = "upload-" + core::RandomHex(4);
        (*conv->uploads)[uid] = im.bytes;
        conv->uploadOrder.push_back(uid);
        fresh.push_back(uid);
      }
      // The oldest uploads go first. With 11 held and 3 added the count is 14, so the two at the
      // front are erased. One request adds at most 4, below the 12 kept, so this turn's own
      // pictures stay.
      while (conv->uploadOrder.size() > kKeptUploads) {
        conv->uploads->erase(conv->uploadOrder.front());
        conv->uploadOrder.erase(conv->uploadOrder.begin());
      }
    }
    std::string list;
    for (const auto& f : fresh) list += (list.empty() ? "" : ", ") + f;
    text = "[The person attached " + list +
           " (shown above). To put one on a screen, use place_pictures with url \"upload:<id>\", "
           "e.g. \"upload:" +
           fresh.front() + "\".]\n" + text;
  }
  // Picture blocks go in before the text block, which is what makes "shown above" in the text
  // true.
  ai::Message user{"user", {}};
  for (const decoded& im : images) {
    std::string b;
    core::JsonWriter j(b);
    j.BeginObject().Field("type", "image").Key("source").BeginObject();
    j.Field("type", "base64").Field("media_type", im.type).Field("data", ai::B64Encode(im.bytes));
    j.EndObject().EndObject();
    user.Content.push_back(std::move(b));
  }
  user.Content.push_back(textBlock(text));
  conv->history.push_back(std::move(user));
  // 17.-19. Tools, web search and the instructions.
  std::unique_ptr<aiToolset> tools = aiTools(*this, turnCtx, st);
  tools->autoApprove = autoApprove;
  // Web search needs both the right to build and the ImageSearch setting; the setting is not read
  // when the person may not build.
  const bool webSearch = st.CanBuild && loadAISettings(r.ctx).ImageSearch;
  std::string system = aiSystemPrompt(st, u);
  if (project && d_.db) {
    auto [pname, notes] = aiProjectNotes(r.ctx, *d_.db, project, u.ID);
    if (!pname.empty()) {
      system += "\n\nThis chat is in the person's project \"" + pname + "\".";
      if (!notes.empty())
        system +=
            " Their notes for this project (follow them unless the person says otherwise in the "
            "chat):\n" +
            notes;
    }
  }
  // 20.-21. The turn.
  ai::Agent a;
  a.Client = *client;
  a.System = std::move(system);
  a.Tools = tools->defs;
  aiConversation& c = *conv;
  // The callbacks hold tools, emit and other locals by reference. That works because Run hands
  // back its outcome before any of these locals is destroyed.
  a.Exec = [&](const core::Context& ctx, const ai::ToolCall& call) {
    return tools->run(ctx, r, c, emit, call);
  };
  a.Effort = "medium";
  a.Level = level;
  // Judged from the person's own words, without the page and upload notes added to text.
  a.Start = ai::AutoStart(message, !images.empty());
  a.WebSearch = webSearch;
  a.OnWeb = [&emit] {
    emit(ai::Event{.Type = "tool", .ID = "web", .Summary = "Searched the web"});
    emit(ai::Event{.Type = "tool_done", .ID = "web", .OK = true});
  };
  // Text from leftToFix goes back to the agent and nothing is shown yet. When it is empty the turn
  // is wrapped up: with no findings the plan is finished, with two findings two "finding" events
  // are sent and finishPlan is not called.
  a.FollowUp = [&](const core::Context& ctx, bool last) {
    std::string more = tools->leftToFix(ctx, last);
    if (!more.empty()) return more;
    if (tools->findings.empty()) tools->finishPlan(emit);
    for (const std::string& f : tools->findings) emit(ai::Event{.Type = "finding", .Text = f});
    return more;
  };
  // h is const, so dropOldImages works on a copy: the stored history loses its pictures while the
  // agent's own list keeps them.
  a.Persist = [&](const std::vector<ai::Message>& h) {
    if (d_.db) aiSaveHistory(saveCtx, *d_.db, srv_.log(), id, u.ID, dropOldImages(h));
  };
  ai::Agent::Outcome out = a.Run(turnCtx, conv->history, emit);
  // 22.-24. Keep, store and audit the turn, also a stopped or failed one.
  conv->history = dropOldImages(std::move(out.history));
  if (d_.db) {
    aiSaveHistory(saveCtx, *d_.db, srv_.log(), id, u.ID, conv->history);
    if (kel::Err e = ai::AuditQuestion(saveCtx, *d_.db, aiActor(u), id, message.size(), clock()))
      srv_.log().Warn("audit ai question", {{"err", e}});
  }
  // 25. A failed turn's last line.
  if (out.err) {
    ai::FriendlyText f = ai::Friendly(out.err);
    // An error that is not meant to be shown ends the stream with "Stopped." and is not logged;
    // other errors are logged and sent with their code.
    if (!f.show) {
      emit(ai::Event{.Type = "error", .Text = "Stopped."});
    } else {
      srv_.log().Warn("kelvanor ai turn failed", {{"user", u.Username}, {"err", out.err}});
      emit(ai::Event{.Type = "error", .Text = f.message, .ID = f.code});
    }
  }
}

// Answers a waiting tool request of a running turn. The turn may be blocked on this, so only amu
// is taken, never mu. A body without "approve" counts as a refusal, since the flag starts as
// false.
void Assistant::aiApprove(Response& w, Request& r) {
  std::string convID, callID;
  bool approve = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("conversationId", convID).Str("id", callID).Bool("approve", approve);
          },
          kMaxJSONBody))
    return;
  auto conv = convs_.find(convID, currentUser(r).ID);
  if (!conv) return writeError(w, "NOT_FOUND", "That conversation has ended.");
  std::shared_ptr<approvalChan> ch;
  {
    std::lock_guard lk(conv->amu);
    if (auto it = conv->approvals.find(callID); it != conv->approvals.end()) {
      ch = it->second;
      // Taking the entry out under the lock means each request is answered once: a second click on
      // the same id finds nothing and gets NOT_FOUND. The shared pointer keeps the channel alive
      // for Put, which runs after the lock is released.
      conv->approvals.erase(it);
    }
  }
  if (!ch) return writeError(w, "NOT_FOUND", "That request is no longer waiting.");
  ch->Put(approve);
  writeJSON(w, 200, R"({"ok":true})");
}

// Stop may be sent at any time: an unknown conversation, or one with no cancel function yet, also
// gets ok. It does not wait for the turn, which ends by itself when it notices its context.
void Assistant::aiStop(Response& w, Request& r) {
  std::string convID;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("conversationId", convID); }, kMaxJSONBody))
    return;
  if (auto conv = convs_.find(convID, currentUser(r).ID)) {
    core::CancelFunc cancel;
    {
      std::lock_guard lk(conv->amu);
      // The function is copied out and called after the lock is released, so nothing that
      // cancelling sets off can meet a held amu.
      cancel = conv->cancel;
    }
    if (cancel) cancel();
  }
  writeJSON(w, 200, R"({"ok":true})");
}

}  // namespace kel::api
