// The turn loop and its helpers.
#include "internal/ai/agent.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/core/jsonfields.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::ai {

namespace json = boost::json;

namespace {

constexpr int kDefaultSteps = 30;
constexpr int kDefaultFollowUps = 3;
// The most messages sent with one request; trim may keep fewer.
constexpr size_t kKeepMessages = 300;
// The most replies accepted at the low level in one turn.
constexpr int kMaxLowSteps = 8;

constexpr std::string_view kStepLimit =
    "\n\n(I stopped after many steps. Say \"continue\" to keep going.)";
constexpr std::string_view kCutShort = "\n\n(The answer was cut short. Ask me to continue.)";
constexpr std::string_view kRefusal = "\n\nKelvanor AI can't help with that request.";
constexpr std::string_view kNotFinished = "Not finished: the turn was stopped.";
constexpr std::string_view kNotRun = "Not run: the person stopped this turn.";
constexpr std::string_view kStoppedWhile =
    "Stopped by the person while this ran; it may or may not have finished. Check before "
    "doing it again.";

// Matched as plain substrings of the lowercased message, so entries must be lower case and "add"
// also hits "address". A false hit merely starts the turn at medium.
constexpr std::string_view kTriggers[] = {
    "build",     "create",     "make",     "add",       "design",  "draw",   "new screen",
    "new page",  "screen for", "page for", "dashboard", "layout",  "change", "edit",
    "update",    "modify",     "move",     "delete",    "remove",  "rename", "replace",
    "fix",       "set up",     "setup",    "configure", "connect", "write",  "turn on",
    "turn off",  "start the",  "stop the", "set the",   "3d",      "recipe", "report",
    "chart",     "trend",      "graph",    "table",     "picture", "image",  "photo",
    "like this", "same as"};
static_assert(std::size(kTriggers) == 44);

// Tools a low-level reply may call. A tool missing from this list moves the turn to medium before
// the call is run.
constexpr std::string_view kReadOnly[] = {"list_machines", "read_live_values", "tag_history",
                                          "list_alarms",   "list_screens",     "read_screen",
                                          "find_symbols",  "find_components",  "find_actions",
                                          "find_photos",   "search_images"};

// Gives nothing for text that does not parse, exceeds the limits or is not an object, so callers
// skip such blocks.
std::optional<json::object> object(std::string_view raw) {
  auto v = core::ParseJSON(raw, {.maxDepth = 256, .maxBytes = 64u << 20});
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

std::string textBlock(std::string_view text) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("type", "text").Field("text", text).EndObject();
  return out;
}

// The content is a plain string when there are no images; otherwise it is an array with the text
// first and then each image in base64.
std::string resultBlock(std::string_view id, const ExecResult& r) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id).Key("content");
  if (r.Images.empty()) {
    w.String(r.Text);
  } else {
    w.BeginArray().BeginObject().Field("type", "text").Field("text", r.Text).EndObject();
    for (const Image& im : r.Images) {
      w.BeginObject().Field("type", "image").Key("source").BeginObject();
      w.Field("type", "base64").Field("media_type", im.MediaType).Field("data", B64Encode(im.Data));
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  w.Field("is_error", r.IsError).EndObject();
  return out;
}

std::vector<std::string> toolUseIDs(const Message& m) {
  std::vector<std::string> ids;
  for (const std::string& b : m.Content) {
    auto o = object(b);
    if (o && core::TextAt(*o, "type") == "tool_use") ids.push_back(core::TextAt(*o, "id"));
  }
  return ids;
}

bool hasToolResults(const Message& m) {
  for (const std::string& b : m.Content) {
    auto o = object(b);
    if (o && core::TextAt(*o, "type") == "tool_result") return true;
  }
  return false;
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 characters alone.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Tool results also travel under the user role, so the role alone does not show that a person
// wrote the message.
bool isPlainUser(const Message& m) { return m.Role == "user" && !hasToolResults(m); }

// Low is chosen only for a short message without pictures or trigger words. The limit of 400
// counts bytes after trimming.
std::string AutoStart(std::string_view message, bool hasPictures) {
  // The cast matters: isspace is undefined for the negative values that a plain char can hold.
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.front())))
    message.remove_prefix(1);
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
    message.remove_suffix(1);
  if (hasPictures || message.empty() || message.size() > 400) return "medium";
  std::string m = lower(message);
  for (std::string_view t : kTriggers)
    if (m.find(t) != std::string::npos) return "medium";
  return "low";
}

// Gives each tool call of an assistant message an answer in the message that follows, since the
// model's interface rejects a history with open calls. Calls left open get an error result saying
// they were not finished.
std::vector<Message> repair(std::vector<Message> h) {
  std::vector<Message> out;
  out.reserve(h.size() + 1);
  for (size_t i = 0; i < h.size(); ++i) {
    out.push_back(std::move(h[i]));
    // This reference lasts only until the next push_back on out, which is why the ids are copied
    // first.
    const Message& a = out.back();
    if (a.Role != "assistant") continue;
    std::vector<std::string> ids = toolUseIDs(a);
    if (ids.empty()) continue;
    std::set<std::string> answered;
    // Points at a message not yet moved out of h, so results added to it are carried over on the
    // next pass of the loop.
    Message* next = i + 1 < h.size() && h[i + 1].Role == "user" ? &h[i + 1] : nullptr;
    bool nextHasResults = false;
    if (next) {
      for (const std::string& b : next->Content) {
        auto o = object(b);
        if (!o || core::TextAt(*o, "type") != "tool_result") continue;
        answered.insert(core::TextAt(*o, "tool_use_id"));
        nextHasResults = true;
      }
    }
    std::vector<std::string> made;
    for (const std::string& id : ids) {
      if (answered.count(id)) continue;
      ExecResult r{std::string(kNotFinished), {}, true};
      made.push_back(resultBlock(id, r));
    }
    if (made.empty()) continue;
    // If t1 is answered and t2 is not, t2's result joins the existing results. If the next message
    // is ordinary text or there is none, a new user message with the results goes in before it.
    if (next && nextHasResults) {
      for (std::string& b : made) next->Content.push_back(std::move(b));
    } else {
      out.push_back(Message{"user", std::move(made)});
    }
  }
  return out;
}

// The cut moves forward to a message a person wrote, so the kept part does not open with results
// whose calls were cut off. With 310 messages the search starts at index 10; if the first plain
// one is at 14, messages 14 to 309 stay. If none is found, just the last message is kept.
std::vector<Message> trim(std::vector<Message> h) {
  if (h.size() <= kKeepMessages) return h;
  size_t from = h.size() - kKeepMessages;
  for (size_t i = from; i < h.size(); ++i) {
    if (isPlainUser(h[i]))
      return std::vector<Message>(std::make_move_iterator(h.begin() + i),
                                  std::make_move_iterator(h.end()));
  }
  return {std::move(h.back())};
}

bool needsMore(const std::vector<std::string>& content) {
  for (const std::string& b : content) {
    auto o = object(b);
    if (!o || core::TextAt(*o, "type") != "tool_use") continue;
    std::string name = core::TextAt(*o, "name");
    if (std::find(std::begin(kReadOnly), std::end(kReadOnly), name) == std::end(kReadOnly))
      return true;
  }
  return false;
}

// Web use is recorded inside opaque blocks, whose data is base64. The search text has an opening
// quote but no closing one, so longer names with the same beginning match too.
bool usedWeb(const std::vector<std::string>& content) {
  for (const std::string& b : content) {
    auto o = object(b);
    if (!o || core::TextAt(*o, "type") != "opaque") continue;
    auto d = B64Decode(core::TextAt(*o, "data"));
    if (d && (d->find("\"web_search") != std::string::npos ||
              d->find("\"web_fetch") != std::string::npos))
      return true;
  }
  return false;
}

// Each pass sends the history, handles the reply by its stop reason, and either ends the turn or
// adds messages and goes round again. The history is returned on errors as well, so the work done
// so far is not lost.
Agent::Outcome Agent::Run(const core::Context& ctx, std::vector<Message> history,
                          const Emit& emit) const {
  const int maxSteps = MaxSteps <= 0 ? kDefaultSteps : MaxSteps;
  const int maxFollow = MaxFollowUps <= 0 ? kDefaultFollowUps : MaxFollowUps;
  // k counts steps against maxSteps, m the replies received at the low level, and f the follow-ups
  // sent.
  int k = 0, m = 0, f = 0;
  // After a follow-up the person has the turn's answer already: what the model says while
  // it works through the follow-up is not said a second time.
  bool followed = false;
  history = repair(std::move(history));
  const bool autoLevel = Level == "auto";
  bool low = autoLevel && Start == "low";
  auto text = [&emit](std::string_view t) { emit(Event{.Type = "text", .Text = std::string(t)}); };
  auto done = [&emit] { emit(Event{.Type = "done"}); };
  if (autoLevel) emit(Event{.Type = "level", .Text = low ? "low" : "medium"});
  for (;;) {
    if (k >= maxSteps) {
      text(kStepLimit);
      done();
      return {std::move(history), {}};
    }
    // This shortens the turn's own history and not just a copy for the request, so Persist and the
    // caller get the trimmed list.
    history = trim(std::move(history));
    Request req;
    req.System = System;
    req.Tools = Tools;
    req.Messages = history;
    req.Effort = Effort;
    req.WebSearch = WebSearch;
    req.Level = autoLevel ? (low ? "low" : "") : Level;
    // Text of a low-level reply is held back until the reply is accepted; otherwise the person
    // would see an answer that is then thrown away.
    std::vector<std::string> held;
    const bool holding = autoLevel && low;
    OnText onText = [&](std::string_view piece) {
      if (holding)
        held.emplace_back(piece);
      else if (!followed)
        text(piece);
    };
    auto r = Client->Stream(ctx, req, onText);
    // The failed reply is not in the history, and any text held from it is dropped.
    if (!r) return {std::move(history), r.err()};
    if (holding) {
      ++m;
      // The low-level reply is discarded before it reaches the history or any tool runs, and the
      // same request is made again at medium. This happens when it wants a tool outside the
      // read-only list, or on the ninth low reply. The turn does not return to low.
      if (needsMore(r->Content) || m > kMaxLowSteps) {
        emit(Event{.Type = "level", .Text = "medium"});
        low = false;
        ++k;
        continue;
      }
      if (!followed)
        for (const std::string& p : held) text(p);
    }
    history.push_back(Message{"assistant", r->Content});
    if (OnWeb && usedWeb(r->Content)) OnWeb();
    const std::string& stop = r->StopReason;
    if (stop == "max_tokens") {
      text(kCutShort);
      done();
      return {std::move(history), {}};
    }
    // The model paused partway. Its partial reply is already in the history, so sending that again
    // lets it carry on.
    if (stop == "pause_turn") {
      ++k;
      continue;
    }
    if (stop == "refusal") {
      text(kRefusal);
      done();
      return {std::move(history), {}};
    }
    if (stop == "tool_use") {
      std::vector<std::string> results;
      bool stopped = false;
      kel::Err stopErr;
      // Calls run one after the other, in the order of the reply. A block lacking a proper id,
      // name or input is passed over.
      for (const std::string& b : r->Content) {
        auto o = object(b);
        if (!o || core::TextAt(*o, "type") != "tool_use") continue;
        const json::value* id = o->if_contains("id");
        const json::value* name = o->if_contains("name");
        const json::value* input = o->if_contains("input");
        if (!id || !id->is_string() || !name || !name->is_string() || !input) continue;
        ToolCall call{std::string(id->as_string()), std::string(name->as_string()),
                      core::ToJSON(*input)};
        ExecResult res;
        // After a stop the remaining calls are not run but still get a result, so no call stays
        // open in the history.
        if (stopped) {
          res = {std::string(kNotRun), {}, true};
        } else {
          if (Exec) res = Exec(ctx, call);
          // The context is checked after the call, and the tool's own result is replaced because
          // it may reflect work that was broken off.
          if (ctx.Done()) {
            res = {std::string(kStoppedWhile), {}, true};
            stopped = true;
            stopErr = ctx.Err();
          }
        }
        results.push_back(resultBlock(call.ID, res));
      }
      if (results.empty()) {
        done();
        return {std::move(history), {}};
      }
      history.push_back(Message{"user", std::move(results)});
      // Saving comes before the check for a stop, so a stopped turn is stored with its results
      // too.
      if (Persist) Persist(history);
      if (stopped) return {std::move(history), stopErr};
      ++k;
      continue;
    }
    // The natural end.
    if (!FollowUp || f > maxFollow || k >= maxSteps - 1) {
      done();
      return {std::move(history), {}};
    }
    // With a limit of 3 this is called for f = 0 to 3, and the flag is true on the last of these
    // four calls. An empty answer means there is nothing more to do.
    std::string more = FollowUp(ctx, f == maxFollow);
    if (more.empty()) {
      done();
      return {std::move(history), {}};
    }
    // The follow-up enters the history as a user message, so a later trim may also cut there.
    history.push_back(Message{"user", {textBlock(more)}});
    followed = true;
    ++f;
    ++k;
  }
}

}  // namespace kel::ai
