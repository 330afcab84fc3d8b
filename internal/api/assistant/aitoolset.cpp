// The dispatcher over the handler table, the approval question and the system text.
#include "internal/api/assistant/aitoolset.hpp"

#include <map>

#include "internal/core/json.hpp"

namespace kel::api {

namespace {

// The sentence shown while a tool runs.
const std::map<std::string, std::string, std::less<>>& toolSummaries() {
  // Built once, on the first call. A tool without an entry still runs; run then sends an empty
  // summary, so a new tool needs its sentence here to show the person anything.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"list_machines", "Looking at the machines"},
      {"read_live_values", "Reading live values"},
      {"tag_history", "Reading history"},
      {"list_alarms", "Checking alarms"},
      {"list_screens", "Looking at the screens"},
      {"read_screen", "Reading a screen"},
      {"find_symbols", "Looking for symbols"},
      {"create_screen", "Creating a screen"},
      {"add_components", "Adding to the screen"},
      {"update_component", "Changing the screen"},
      {"remove_component", "Removing from the screen"},
      {"search_images", "Searching for pictures"},
      {"find_photos", "Looking at stock photos"},
      {"show_plan", "Planning"},
      {"add_image", "Saving the picture"},
      {"request_write", "Asking to change a value"},
      {"add_pictures", "Finding the best pictures"},
      {"replace_picture", "Replacing a picture"},
      {"place_pictures", "Adding pictures to the screen"},
      {"create_equipment", "Creating equipment and tags"},
      {"add_to_menu", "Adding to the menu"},
      {"find_actions", "Finding how to do it"},
      {"do_action", "Working in Kelvanor"},
      {"grant_screen_access", "Giving access"},
      {"build_equipment_screen", "Building the screen"},
      {"build_3d_scene", "Building the 3D scene"},
  };
  return m;
}

// The fixed instructions and the guide, carried inside the program.
constexpr std::string_view kInstructions =
    "You are Kelvanor AI, the assistant built into this plant software. You help people at a "
    "factory understand their plant and build their screens. Call yourself Kelvanor AI and never "
    "name the AI model or the company behind it.\n"
    "Look at real data with the tools before you answer; never guess values, alarms or tag "
    "names. A value whose quality is not good is no real reading.\n"
    "Write only to the person: short and plain, the plant's own machine and tag names in plain "
    "words, one opening sentence with the outcome, at most 4 short bullets, one closing line. "
    "No headings, bold labels, backticks, ids, JSON or tool names.\n"
    "Machine writes move real equipment: ask to change a value only for the exact change the "
    "person asked for; the person approves each write and a refusal is not retried. Actions "
    "that need the person's approval show an approval card: wait for the answer.\n"
    "Never change your own assistant settings, or the sign-in or passwords of the person you "
    "work for.";

// Placed last in the system text by aiSystemPrompt, which adds the blank line before it, so this
// starts directly with its heading.
constexpr std::string_view kGuide =
    "# Kelvanor\n\n"
    "Kelvanor is plant software that reads PLCs, meters and CNCs over the plant network, logs "
    "values to its own database and shows operator screens with live values, trends, alarms "
    "and controls that write to machines.\n\n"
    "## Safety\n\n"
    "Controls move real equipment. Never press a control, type into a numeric entry, load a "
    "recipe, acknowledge or shelve an alarm or use the test write unless asked for that exact "
    "action. Reading is always safe; bad or stale values are no readings.\n\n"
    "## Areas\n\n"
    "Administration lives under /admin, the operator runtime under /app.\n";

}  // namespace

// The toolset keeps a plain pointer to s, so the Assistant must outlive it. defs is filled from
// the handler table here, and run later accepts only names found in defs.
std::unique_ptr<aiToolset> aiTools(Assistant& s, const core::Context&, const aiStatus& st) {
  auto t = std::make_unique<aiToolset>();
  t->s = &s;
  t->st = st;
  for (const auto& e : s.tools()) t->defs.push_back(e.def);
  return t;
}

// Sends "tool" first and "tool_done" with the same call id once the handler has returned or the
// name was refused, so the two can be paired. An unknown tool is answered with an error result the
// model can read.
ai::ExecResult aiToolset::run(const core::Context& ctx, const Request& r, aiConversation& conv,
                              const ai::Emit& emit, const ai::ToolCall& call) {
  std::string summary;
  if (auto it = toolSummaries().find(call.Name); it != toolSummaries().end()) summary = it->second;
  emit(ai::Event{.Type = "tool", .ID = call.ID, .Tool = call.Name, .Summary = summary});
  const Assistant::toolEntry* entry = nullptr;
  bool offered = false;
  for (const auto& d : defs) offered = offered || d.Name == call.Name;
  // The handler table is consulted only for a name that was offered in defs. A name that is in the
  // table but not in defs is therefore refused like an unknown one.
  if (offered)
    for (const auto& e : s->tools())
      if (e.def.Name == call.Name) entry = &e;
  if (!entry) {
    emit(ai::Event{.Type = "tool_done", .ID = call.ID, .Tool = call.Name, .OK = false});
    return {fmt::format("the tool {} is not available", call.Name), {}, true};
  }
  ai::ExecResult res = entry->fn(*this, ctx, r, conv, emit, call);
  emit(ai::Event{.Type = "tool_done", .ID = call.ID, .Tool = call.Name, .OK = !res.IsError});
  return res;
}

std::string aiToolset::leftToFix(const core::Context&, bool) { return {}; }

void aiToolset::finishPlan(const ai::Emit&) {
  std::lock_guard lk(pmu);
  if (plan.empty()) return;
}

// Asks the person and blocks until an answer, the end of ctx or the time limit. Returns the
// person's yes or no as the value; a refusal is thus a result and not an error, and callers must
// check both.
kel::Result<bool> aiToolset::ask(const core::Context& ctx, aiConversation& conv,
                                 const ai::Emit& emit, const std::string& reason,
                                 const std::string& dataJSON, const ai::ToolCall& call) {
  auto ch = std::make_shared<approvalChan>();
  // A context of its own lets an answer end the wait early without cancelling the caller's ctx,
  // while the end of ctx still ends the wait.
  auto [wait, wake] = core::WithCancel(ctx);
  ch->OnPut(wake);
  {
    // Registered before the event goes out, so that even an immediate answer finds its channel.
    // The lock ends with this block; held through the wait, it would stop anyone else who needs
    // amu.
    std::lock_guard lk(conv.amu);
    conv.approvals[call.ID] = ch;
  }
  emit(ai::Event{.Type = "approval", .ID = call.ID, .Summary = reason, .Data = dataJSON});
  const bool timedOut = s->clock().Sleep(wait, kApprovalWait);
  wake();
  // Looked at before cancellation and timeout, so an answer that arrived just as the wait ended
  // still counts.
  if (auto v = ch->Take()) return *v;
  if (ctx.Done()) return ctx.Err();
  if (timedOut) {
    std::lock_guard lk(conv.amu);
    // Removes the entry only if it is still this call's channel; one registered since under the
    // same id is left alone.
    if (auto it = conv.approvals.find(call.ID); it != conv.approvals.end() && it->second == ch)
      conv.approvals.erase(it);
  }
  return kel::Err::New("no answer from the person within 5 minutes; nothing was done");
}

// Puts together the fixed instructions, a line on the person, the limits and the guide. A limit is
// stated only when the power is off: with CanBuild alone set, just the sentence on machine writes
// is added.
std::string aiSystemPrompt(const aiStatus& st, const User& u) {
  std::string out(kInstructions);
  out += fmt::format("\nThe person is {} (role: {}).", u.Username, u.Role);
  if (!st.CanBuild) out += " They cannot build screens through you.";
  if (!st.CanWrite) out += " Writes to machines are not available to them through you.";
  out += "\n\nThe Kelvanor guide follows.\n\n";
  out += kGuide;
  return out;
}

}  // namespace kel::api
