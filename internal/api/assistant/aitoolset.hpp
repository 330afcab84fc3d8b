// The assistant's tools of one turn: the catalogue offered to the model, the
// dispatcher that reports each call and hands it to its handler, the person's
// approval (ask), the plan shown to the person, the API actions, the
// end-of-turn check and the system text.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/ai/agent.hpp"
#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aiplant_layout.hpp"
#include "internal/api/assistant/aitidy.hpp"

namespace kel::api {

struct chosenPicture;

// A screen's draft as the screen tools read it.
struct aiDraft {
  boost::json::object doc;
  int64_t version = 0;  // the draft revision; 0 when the answer had none
  std::string name;
};

// A tool's text answer as the model gets it; a failure's text is marked as an error.
inline ai::ExecResult toolResult(kel::Result<std::string> r) {
  if (!r) return ai::ExecResult{r.err().Text(), {}, true};
  return ai::ExecResult{std::move(*r), {}, false};
}

// The question to the person goes unanswered after this long.
inline constexpr auto kApprovalWait = std::chrono::seconds(300);
// The result of a call the person refused.
inline constexpr std::string_view kDeclined =
    "The person declined this. Do not try again unless they ask.";

// One tag of a machine that create_equipment makes. An optional member counts as given
// when present, 0 and false included; Initial when present and not null.
struct eqTag {
  std::string Name, Type, Unit, Description, Pattern;
  std::optional<double> Min, Max, PeriodS, Noise, LagS;
  std::optional<boost::json::value> Initial;
  std::string Expr, Source;
  boost::json::array Values;
  std::optional<bool> Writable;
};

// A screen as the menu and access tools name it.
struct aiPageRef {
  int64_t id = 0;
  std::string publicID;
  std::string name;
  bool published = false;
};

struct aiToolset {
  Assistant* s = nullptr;
  aiStatus st;
  std::vector<ai::Tool> defs;
  std::mutex tmu;
  std::set<int64_t> touched;  // under tmu
  std::mutex pmu;
  std::vector<std::string> plan;  // under pmu
  int planDone = 0;
  std::vector<std::vector<std::string>> planWork;
  bool autoApprove = false;  // the chat request's autoApprove
  // Set by ask when the person refuses inside the running call; run reads it
  // after the handler (calls run one at a time on the turn's task).
  bool refused = false;

  // Runs one tool call of the turn (the turn loop's executor).
  ai::ExecResult run(const core::Context& ctx, const Request& r, aiConversation& conv,
                     const ai::Emit& emit, const ai::ToolCall& call);
  // Marks a screen changed in this turn; ids below 1 are ignored.
  void touch(int64_t pageID);
  // The nudge about changed screens that still have problems; empty when none, and empty
  // on the last round or when the model's round since the last nudge changed nothing of
  // what it named: then findings holds what is left, a sentence per screen for the person.
  std::string leftToFix(const core::Context& ctx, bool last);
  std::string nudged;                 // the problems the last nudge named
  std::vector<std::string> findings;  // what leftToFix left to the person

  // The plan (aisteps.cpp).
  kel::Result<std::string> showPlan(const ai::ToolCall& call, const ai::Emit& emit);
  void advancePlan(std::string_view milestone, const ai::Emit& emit);
  // Every step done, once; nothing without a plan or when it is finished
  // already.
  void finishPlan(const ai::Emit& emit);

  // The API actions (aiactions.cpp); they ask and touch through the toolset (aitools.cpp).
  kel::Result<std::string> findActions(const ai::ToolCall& call);
  // The designer's components matching the query's words (aicomponents.cpp).
  kel::Result<std::string> findComponents(const ai::ToolCall& call);
  kel::Result<std::string> doAction(const core::Context& ctx, const Request& r,
                                    aiConversation& conv, const ai::Emit& emit,
                                    const ai::ToolCall& call);
  // Asks the person; true when approved. Fails when the turn ends first or nobody
  // answers within 5 minutes. A refusal marks the running call as refused.
  kel::Result<bool> ask(
      const core::Context& ctx, aiConversation& conv, const ai::Emit& emit,
      const std::string& reason, const std::string& dataJSON, const ai::ToolCall& call,
      std::string_view noAnswer = "no answer from the person within 5 minutes; nothing was done");

  // The builder kit (aitidy.cpp). Stores a draft loaded at version after checking the
  // page rules; nothing is sent when the document breaks them.
  Err saveDraft(const core::Context& ctx, const Request& r, int64_t pageID,
                const boost::json::object& doc, int64_t version);
  // A screen (not a popup) by reference, with its public id and whether it is published.
  kel::Result<aiPageRef> pagePublicID(const core::Context& ctx, const Request& r,
                                      std::string_view ref);

  // The plant tools (aiplant.cpp). Internal machines with simulated tags, one inner
  // POST each.
  kel::Result<std::string> createEquipment(const core::Context& ctx, const Request& r,
                                           const ai::Emit& emit, const ai::ToolCall& call);
  // Makes sure every trend tag is a column of some data table; the answer line, never
  // an error.
  std::string ensureLogged(const core::Context& ctx, const Request& r,
                           const std::vector<std::string>& paths);

  // The equipment overview screen, laid out by the server.
  ai::ExecResult buildEquipmentScreen(const core::Context& ctx, const Request& r,
                                      aiConversation& conv, const ai::Emit& emit,
                                      const ai::ToolCall& call);
  // Fetches a picture file from a public address.
  kel::Result<aiDownload> downloadPicture(const core::Context& ctx, std::string_view address);
  // Stores a fetched picture as "equipment" + extension and audits it; its public id.
  kel::Result<std::string> storePicture(const core::Context& ctx, const Request& r,
                                        const std::string& address, const aiDownload& p);

  // The picture tools (aipictures.cpp, aiplace.cpp, aiimages.cpp): add_pictures and
  // replace_picture, place_pictures, find_photos, and the card grid both placing tools
  // end with.
  kel::Result<ai::ExecResult> pictures(const core::Context& ctx, const Request& r,
                                       aiConversation& conv, const ai::Emit& emit,
                                       const ai::ToolCall& call);
  kel::Result<ai::ExecResult> placePictures(const core::Context& ctx, const Request& r,
                                            aiConversation& conv, const ai::Emit& emit,
                                            const ai::ToolCall& call);
  kel::Result<ai::ExecResult> findPhotos(const core::Context& ctx, const ai::ToolCall& call);
  // first: the number the first preview gets (after previews the caller returns ahead).
  kel::Result<ai::ExecResult> layOut(const core::Context& ctx, const Request& r, int64_t pageID,
                                     boost::json::object& doc, int64_t version, bool labels,
                                     boost::json::array components,
                                     std::vector<chosenPicture>& pics, const ai::Emit& emit,
                                     int first = 1);

  // The live 3D view of plant equipment (ai3d.cpp); one per screen.
  kel::Result<std::string> build3DScene(const core::Context& ctx, const Request& r,
                                        const ai::Emit& emit, const ai::ToolCall& call);

  // The menu and access tools (aiaccess.cpp).
  kel::Result<std::string> addToMenu(const core::Context& ctx, const Request& r,
                                     const ai::ToolCall& call);
  kel::Result<std::string> grantScreenAccess(const core::Context& ctx, const Request& r,
                                             aiConversation& conv, const ai::Emit& emit,
                                             const ai::ToolCall& call);

  // The tools without a handler of their own (aiexec.cpp).
  kel::Result<std::string> exec(const core::Context& ctx, const Request& r, aiConversation& conv,
                                const ai::Emit& emit, const ai::ToolCall& call);
  // Published symbols matching query, best first; none when they cannot be listed.
  std::optional<std::vector<aiSymbolRow>> symbols(const core::Context& ctx, std::string_view query,
                                                  size_t limit);

  // Screens (aiscreens.cpp): a page id from an id, name, slug or address; a draft with
  // its revision and the page's name.
  kel::Result<int64_t> pageID(const core::Context& ctx, const Request& r, std::string_view ref);
  kel::Result<aiDraft> loadDraftNamed(const core::Context& ctx, const Request& r, int64_t id);
  // Marks the page touched and answers its check text (aiwords.cpp); never fails.
  std::string checks(const core::Context& ctx, int64_t pageID);

 private:
  // The screen tools and request_write (aiscreens.cpp), and the picture tools
  // (aipictures.cpp), as exec hands them on; none for another name.
  std::optional<kel::Result<std::string>> screenTool(const core::Context& ctx, const Request& r,
                                                     aiConversation& conv, const ai::Emit& emit,
                                                     const ai::ToolCall& call,
                                                     const boost::json::object& in);
  std::optional<kel::Result<std::string>> pictureTool(const core::Context& ctx, const Request& r,
                                                      aiConversation& conv, const ai::Emit& emit,
                                                      const ai::ToolCall& call,
                                                      const boost::json::object& in);
  kel::Result<std::string> editScreen(const core::Context& ctx, const Request& r,
                                      const ai::Emit& emit, const ai::ToolCall& call,
                                      const boost::json::object& in);
  kel::Result<std::string> requestWrite(const core::Context& ctx, const Request& r,
                                        aiConversation& conv, const ai::Emit& emit,
                                        const ai::ToolCall& call, const boost::json::object& in);

  // The card pictures of one build, four fetches at a time.
  void fetchPictures(const core::Context& ctx, const Request& r, const ai::ToolCall& call,
                     const ai::Emit& emit, const std::vector<std::string>& urls,
                     std::map<std::string, pic>& pics);
  // The plan event of the current state; taken under pmu.
  ai::Event planEvent() const;
};

// One component of the designer as the component finder carries it. settings and
// bindings are the descriptors' texts as written in the carried file.
struct aiComponent {
  std::string type, label, group;
  double w = 0, h = 0;
  std::string defaults;  // compact JSON, keys in byte order
  std::vector<std::string_view> settings, bindings;
  std::string name;    // type and label, lower-cased
  std::string search;  // type, label, group and the setting texts, lower-cased
};
// The carried components in catalogue order, read on first use.
const std::vector<aiComponent>& aiComponents();

// The toolset of one turn for the person's status.
std::unique_ptr<aiToolset> aiTools(Assistant& s, const core::Context& ctx, const aiStatus& st);

// The names of the whole catalogue, in its order.
std::vector<std::string_view> aiCatalogueNames();
// The input schema text of a tool.
std::string schema(std::string_view properties, const std::vector<std::string_view>& required);
// The sentence shown while a tool runs, by tool name.
const std::map<std::string, std::string, std::less<>>& toolSummaries();

// The plan's milestones (aisteps.cpp).
std::string milestone(const ai::ToolCall& call);
std::string actionMilestone(std::string_view method, std::string_view path);
std::string lastWord(std::string_view path);

// The path rules of the API actions (aiactions.cpp), on bare paths.
bool actionBlocked(std::string_view path);
bool needsApproval(std::string_view method, std::string_view path);
bool autoAllowed(std::string_view method, std::string_view path);

// Tool answers (aiexec.cpp): compact JSON with object keys in byte order, cut at
// 40,000 bytes; empty when v cannot be written.
std::string jsonText(const boost::json::value& v);
// An answer already written as JSON, cut the same way.
std::string jsonText(std::string written);
// A tag-history answer as points, a few samples, last and the number range.
std::string summarizeHistory(std::string_view body);
// The text of an input field: only a JSON string counts.
std::string inText(const boost::json::object& in, std::string_view key);
// Trimmed of Unicode white space.
std::string inTrimmed(const boost::json::object& in, std::string_view key);
// A JSON number truncated toward zero; none for anything else.
std::optional<int64_t> inWhole(const boost::json::object& in, std::string_view key);
// The plain form of a JSON value: a text unquoted, a number in its shortest form.
std::string plainValue(const boost::json::value& v);
// Symbols as the model gets them (aiSymbol records); null when they could not be listed.
std::string symbolsJSON(const std::optional<std::vector<aiSymbolRow>>& found);

// Change wording (aiwords.cpp).
std::string_view componentWord(std::string_view type);  // empty when not in the table
std::string compLabel(const boost::json::object& c);
std::string changeWords(const boost::json::object* changes);
std::string addedWords(const boost::json::array& components);
std::string builtWords(int kpis, int cards, int trends, bool alarmTable);
// The editing tab of the request, as the page service's actor takes it (aipictures.cpp).
std::string aiEditSession(const Request& r);

// The menu and access helpers (aiaccess.cpp). The label of a new menu entry: at most
// 20 characters, cut at a word when one fits.
std::string menuLabel(std::string_view name);
// Whether a screen entry for publicID is anywhere in the menu.
bool navHas(const boost::json::array& items, std::string_view publicID);
// The consent question of a create_equipment or add_to_menu call; empty for the rest.
aiBuildApproval builderApproval(const ai::ToolCall& call);

// The plant helpers (aiplant.cpp): the data type of a type word, a tag of the input
// (none when not an object), the machine API body, a trend tag's column name.
std::string eqDataTypes(std::string_view type);
std::optional<eqTag> eqTagOf(const boost::json::value& v);
boost::json::object eqMachineBody(const std::string& name, const std::vector<eqTag>& tags);
std::string trendColumn(std::string_view path);

// The 3D scene helpers (ai3d.cpp).
struct ai3DScene {
  boost::json::array objects;        // equipment first, then pipes
  std::vector<std::string> missing;  // pipe ends that name no equipment, as sent
  size_t pipes = 0;                  // pipe objects built
};
ai3DScene ai3DObjects(const boost::json::array& items, const boost::json::array& pipes);
// Three numbers, each to three decimals (halves away from zero).
boost::json::array vec(double x, double y, double z);
std::string pipeColour(std::string_view colour);
boost::json::object tagRule(std::string_view type, std::string_view tag, boost::json::object more);

// The system text of one turn (aiprompt.cpp).
std::string aiSystemPrompt(const aiStatus& st, const User& u);
// The two texts carried in the program.
std::string_view aiInstructions();
std::string_view aiGuide();

}  // namespace kel::api
