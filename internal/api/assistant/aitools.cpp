// The tool catalogue, the dispatcher over the handler table and the end-of-turn check
// of the screens changed in a turn.
#include <algorithm>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/json.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

// Says what a person must be allowed before a catalogue row reaches the model. offeredTo turns
// each value into a test on aiStatus, so a new value needs its own case there or its rows are
// offered to nobody.
enum class offered { always, build, pictures, write };

// One catalogue row. The text members are views, which is sound here because the rows are filled
// from string literals that live as long as the program; a view of a temporary string would dangle
// once the table is built.
struct toolRow {
  // Besides being what the model calls, the name is the key for the handler, for the entry in
  // toolSummaries and for the literal comparisons in propertiesOf and run. Renaming a tool means
  // changing all of these together.
  std::string_view name;
  offered when;
  bool viaExec;  // carried by the exec handler unless it has its own
  std::string_view description;
  // The inside of the JSON schema's "properties" object, without the outer braces. schema pastes
  // it in unchecked, so it has to be valid JSON members separated by commas, with none trailing.
  // An empty text gives a tool without arguments.
  std::string_view properties;
  // Each name here should also be a member in properties, since schema writes the two side by side
  // and compares nothing.
  std::vector<std::string_view> required;
};

// The fields of one picture of place_pictures.
constexpr std::string_view kImageItem =
    R"("name":{"type":"string","description":"What the picture shows, also its label"},)"
    R"("url":{"type":"string","description":"Direct https address of the picture file"},)"
    R"("caption":{"type":"string"},)"
    R"("replace":{"type":"string","description":"Component id of a picture to swap instead of adding one"},)"
    R"("x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},"h":{"type":"number"})";

// The table is built on the first call and shared from then on; C++ makes that first
// initialisation of a function static safe between threads. Row order matters a little: aiTools
// walks the rows from top to bottom, so the model gets the tools in this order. Descriptions and
// properties go to the model word for word, so an edit to the text changes how the tools are used.
const std::vector<toolRow>& toolCatalogue() {
  static const std::vector<toolRow> rows = {
      {"list_machines",
       offered::always,
       true,
       "List the machines (PLCs, meters, demo machines) with protocol, address, enabled and "
       "whether they are online now.",
       "",
       {}},
      {"read_live_values",
       offered::always,
       true,
       "Read the live values of a machine's tags (or all machines), with quality and units.",
       R"("machine":{"type":"string","description":"Machine name; empty for every machine"})",
       {}},
      {"tag_history",
       offered::always,
       true,
       "Logged history of one tag over the last N minutes (min, max, average and a few samples).",
       R"("tag":{"type":"string","description":"machine.tag"},)"
       R"("minutes":{"type":"integer","minimum":1,"maximum":43200})",
       {"tag"}},
      {"list_alarms",
       offered::always,
       true,
       "Alarms: the ones active or waiting for acknowledgement now, or the history of the last N "
       "hours.",
       R"("history":{"type":"boolean"},"hours":{"type":"integer","minimum":1,"maximum":720})",
       {}},
      {"list_screens",
       offered::always,
       true,
       "List the operator screens (pages) with their id, name, address and whether they are "
       "published.",
       "",
       {}},
      {"read_screen",
       offered::always,
       true,
       "Read a screen's draft: canvas size and each component (id, type, position, size, text, "
       "bound tags).",
       R"("page":{"type":"string","description":"Page id, name or address"})",
       {"page"}},
      {"find_symbols",
       offered::always,
       true,
       "Search the built-in Kelvanor symbols (pumps, valves, motors, tanks...) by name.",
       R"("query":{"type":"string"})",
       {"query"}},
      {"show_plan",
       offered::always,
       false,
       "Show the person your plan as a numbered checklist with progress. For any task with two "
       "or more parts, call this first with 2 to 6 short steps in plain words and done 0, then "
       "again after each finished step with done raised, ending with done equal to the number "
       "of steps.",
       R"("steps":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":6,)"
       R"("description":"Short steps in the person's words, e.g. Create the pump_house machine with internal tags"},)"
       R"("done":{"type":"integer","minimum":0,"description":"How many steps are finished"})",
       {"steps", "done"}},
      {"find_components",
       offered::always,
       false,
       "Look up screen components in the full designer catalogue: the type, every setting with "
       "its props key, its choices and help, and the bindings. Use it before adding or changing "
       "any component not yet used in this conversation, and whenever the person names a "
       "feature of a screen (filter, date range, axis step, export buttons, colours). The query "
       "is a few words, e.g. xy chart axis step or data filter date.",
       R"("query":{"type":"string"})",
       {"query"}},
      {"find_actions",
       offered::always,
       false,
       "Find the action (method and path, with what to send) for any task the other tools do "
       "not cover: alarms, recipes, reports, maintenance, data logging, SQL, users, settings, "
       "navigation, grants, publishing, backups, energy, OEE, machines and tags. The query is a "
       "few words about the task.",
       R"("query":{"type":"string"})",
       {"query"}},
      {"do_action",
       offered::always,
       false,
       "Do an action as the person (their role applies), found with find_actions. path is "
       "written like /admin/alarms or /admin/pages/7/publish, without /api/v1; body is the JSON "
       "to send; reason is one short sentence the person sees if they are asked to approve. GET "
       "reads; POST, PUT, PATCH and DELETE change things.",
       R"("method":{"type":"string","enum":["GET","POST","PUT","PATCH","DELETE"]},)"
       R"("path":{"type":"string"},"body":{},"reason":{"type":"string"})",
       {"method", "path"}},
      {"add_to_menu",
       offered::build,
       false,
       "Add screens to the operator menu (the sidebar users see), at the end or in a folder "
       "that is made if it is missing. Screens already in the menu are left as they are and "
       "nothing is removed. Only when the person asks.",
       R"("screens":{"type":"array","items":{"type":"string"},"description":"screen names, addresses or ids"},)"
       R"("folder":{"type":"string"})",
       {"screens"}},
      {"grant_screen_access",
       offered::build,
       false,
       "Give users view access (see the screen) or operate access (also press buttons such as "
       "START or STOP and acknowledge alarms). who is \"all users\", \"operators\" (every "
       "non-admin user) or a user name. Access is only added or raised, never removed. Only "
       "when the person asks.",
       R"("screens":{"type":"array","items":{"type":"string"}},)"
       R"("grants":{"type":"array","items":{"type":"object","properties":{)"
       R"("who":{"type":"string"},"level":{"type":"string","enum":["view","operate"]}},)"
       R"("required":["who","level"]}})",
       {"screens", "grants"}},
      {"create_equipment",
       offered::build,
       false,
       "Create plant equipment as internal machines whose tag values live in the server, for "
       "screens without a PLC (demonstrations, trials, calculated values). One call for many "
       "machines. Machine names are 3 to 32 letters, digits or underscores; tag types bool, "
       "number, integer. Patterns: memory (holds what is written; for running flags and start "
       "commands, initial true or false), sine, triangle, ramp and random (with min, max, "
       "periodS and noise in per cent), square (on and off every half period), follow (moves "
       "toward the source tag with lagS) and calc (an expression over full tag paths in braces "
       "with the functions if, min, max, round, abs, sin and now). Make readings realistic: "
       "smooth sine or triangle with 2 to 5 % noise and a long period (120 to 600 s); never "
       "random for a reading (random jumps at every update, so delayed alarms never fire); "
       "drive readings from a running memory tag through calc so that they drop to 0 when "
       "stopped; and let ranges now and then reach any alarm limit the person mentions.",
       R"("machines":{"type":"array","items":{"type":"object","properties":{)"
       R"("name":{"type":"string"},"tags":{"type":"array","items":{"type":"object","properties":{)"
       R"("name":{"type":"string"},"type":{"type":"string","enum":["bool","number","integer"]},)"
       R"("unit":{"type":"string"},"description":{"type":"string"},"pattern":{"type":"string"},)"
       R"("min":{"type":"number"},"max":{"type":"number"},"periodS":{"type":"number"},)"
       R"("noise":{"type":"number"},"initial":{},"expr":{"type":"string"},)"
       R"("source":{"type":"string"},"lagS":{"type":"number"},"writable":{"type":"boolean"}},)"
       R"("required":["name","type"]}}},"required":["name","tags"]}})",
       {"machines"}},
      {"build_equipment_screen",
       offered::build,
       false,
       "Build an overview screen on a page draft from a description; the server does the "
       "layout (aligned grid, equal cards). Theme dark or light, an optional title, KPI tiles "
       "(label and live value), sections of equipment cards (a title; either the direct https "
       "address of a real photo found on the web or an animated graphic; rows of live values; a "
       "bool status tag shown as a Running/Off lamp; a bool memory start/stop tag toggled by a "
       "START / STOP button with confirmation; and a screen the card opens, which must exist "
       "first), the live alarm table at the bottom when asked, and trends at the bottom whose "
       "tags are logged so that history fills. All tags must exist (create_equipment first). "
       "Calling it again on the same screen in the same conversation replaces what it built "
       "before and never duplicates, so give the whole screen every time; clear true empties "
       "the screen first, for rebuilding a screen made earlier instead of removing components "
       "one by one. Graphics exist only for pumps, fans, compressors, motors and agitators; "
       "other equipment uses a real photo.",
       R"("page":{"type":"string"},"theme":{"type":"string","enum":["dark","light"]},)"
       R"("title":{"type":"string"},)"
       R"("kpis":{"type":"array","items":{"type":"object","properties":{"label":{"type":"string"},)"
       R"("tag":{"type":"string"},"unit":{"type":"string"},"decimals":{"type":"number"}},)"
       R"("required":["label","tag"]}},)"
       R"("sections":{"type":"array","items":{"type":"object","properties":{)"
       R"("title":{"type":"string"},"columns":{"type":"integer"},)"
       R"("cards":{"type":"array","items":{"type":"object","properties":{)"
       R"("title":{"type":"string"},"picture_url":{"type":"string"},)"
       R"("graphic":{"type":"string","enum":["pump","fan","compressor","motor","agitator"]},)"
       R"("rows":{"type":"array","items":{"type":"object","properties":{"label":{"type":"string"},)"
       R"("tag":{"type":"string"},"unit":{"type":"string"},"decimals":{"type":"number"}},)"
       R"("required":["label","tag"]}},)"
       R"("status_tag":{"type":"string"},"start_stop_tag":{"type":"string"},)"
       R"("open_screen":{"type":"string"}},"required":["title"]}}},"required":["cards"]}},)"
       R"("alarm_table":{"type":"boolean"},"clear":{"type":"boolean"},)"
       R"("trends":{"type":"array","items":{"type":"object","properties":{"title":{"type":"string"},)"
       R"("tags":{"type":"array","items":{"type":"string"}},)"
       R"("range":{"type":"string","enum":["15m","1h","8h","24h"]}},"required":["tags"]}})",
       {"page"}},
      {"build_3d_scene",
       offered::build,
       false,
       "Build a live 3D view of plant equipment on a screen draft when the person asks for 3D; "
       "the server lays the equipment out on a floor in rows and joins the pipes. Each piece has "
       "a name (also its label) and a kind (chiller with fans on top, tank, horizontal tank "
       "htank, pump, motor, valve, fan, gauge, conveyor, or box, cylinder, sphere and cone for "
       "anything else), an optional colour and size (height in metres), a bool status tag "
       "(running equipment turns and goes green, a stopped chiller red, its data box green or "
       "lavender), a bool alarm tag (blinks red, data box pink), a level tag for tank fill with "
       "its maximum (default 100), a value tag with unit shown under the name, and more values "
       "in a data box on a leader line (label, tag, unit and words for states, such as 1 for "
       "RUN and 0 for TRIP). Pipes join two pieces by name, coloured supply (blue) or return "
       "(red), with an optional flow tag (blue while flowing). Background dark or light; floor "
       "dark (default), light or none; optional position and size on the screen (default: full "
       "width below what is there). One 3D scene per screen: calling again replaces it. All "
       "tags must exist. The person can then open the designer's 3D editor to move things or "
       "import CAD models (GLB, OBJ, STL, DAE, 3DS, FBX).",
       R"("page":{"type":"string"},)"
       R"("equipment":{"type":"array","items":{"type":"object","properties":{)"
       R"("name":{"type":"string"},"kind":{"type":"string","enum":["chiller","tank","htank",)"
       R"("pump","motor","valve","fan","gauge","conveyor","box","cylinder","sphere","cone"]},)"
       R"("color":{"type":"string"},"size":{"type":"number"},"status_tag":{"type":"string"},)"
       R"("alarm_tag":{"type":"string"},"level_tag":{"type":"string"},"level_max":{"type":"number"},)"
       R"("value_tag":{"type":"string"},"unit":{"type":"string"},)"
       R"("values":{"type":"array","items":{"type":"object","properties":{"label":{"type":"string"},)"
       R"("tag":{"type":"string"},"unit":{"type":"string"},)"
       R"("words":{"type":"object","additionalProperties":{"type":"string"}}},)"
       R"("required":["label","tag"]}}},"required":["name","kind"]}},)"
       R"("pipes":{"type":"array","items":{"type":"object","properties":{"from":{"type":"string"},)"
       R"("to":{"type":"string"},"color":{"type":"string","enum":["supply","return","grey"]},)"
       R"("flow_tag":{"type":"string"}},"required":["from","to"]}},)"
       R"("background":{"type":"string","enum":["dark","light"]},)"
       R"("floor":{"type":"string","enum":["dark","light","none"]},)"
       R"("auto_rotate":{"type":"boolean"},)"
       R"("x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},"h":{"type":"number"})",
       {"page", "equipment"}},
      {"create_screen",
       offered::build,
       true,
       "Create a new empty screen (draft).",
       R"("name":{"type":"string"},"width":{"type":"integer"},"height":{"type":"integer"})",
       {"name"}},
      {"add_components",
       offered::build,
       true,
       "Add components to a screen's draft. Each component is an object with type, x, y, w, h, "
       "props, style and bindings. Common types: basic.text with props.text; display.value with "
       "the binding {\"kind\":\"tag\",\"tag\":\"machine.tag\"} under bindings.value and "
       "props.unit and props.decimals; display.gauge with min, max, unit and label; "
       "display.lamp with states of when, colour and label; data.trend with pens; "
       "data.alarmTable; basic.image with an asset id from add_image and fit \"contain\"; "
       "symbol with the symbol id and version from find_symbols and its parameters. For any "
       "other component (data tables, XY charts, record cards, the Data filter with its date "
       "range, buttons, entries, recipes, OEE, 3D and the rest of the designer's components) "
       "call find_components first. Colours may be tokens such as \"token:ink\", "
       "\"token:alarm\" or \"token:running\".",
       R"("page":{"type":"string"},"components":{"type":"array","items":{"type":"object"}})",
       {"page", "components"}},
      {"update_component",
       offered::build,
       true,
       "Change one component of a screen draft: any of x, y, w, h, props, style, bindings "
       "(props and style are merged).",
       R"("page":{"type":"string"},"id":{"type":"string"},"changes":{"type":"object"})",
       {"page", "id", "changes"}},
      {"remove_component",
       offered::build,
       true,
       "Remove one component from a screen draft.",
       R"("page":{"type":"string"},"id":{"type":"string"})",
       {"page", "id"}},
      {"place_pictures",
       offered::pictures,
       false,
       "Put pictures you found on the web onto a screen draft. Give each by the direct https "
       "address of the picture file (the image itself, not the page it is on). The server "
       "downloads them, lays them out as a tidy grid of equal cards with labels (or at the "
       "given x, y, w, h, or into an existing picture with replace) and shows them back to you "
       "to check. One call for all pictures, up to 40.",
       "" /* placePicturesProps */,
       {"page", "items"}},
      {"add_pictures",
       offered::pictures,
       false,
       "Only when you cannot search the web: put pictures on a screen draft from Kelvanor's own "
       "free-picture search, best match per item, laid out like place_pictures.",
       R"("page":{"type":"string","description":"Page id, name or address"},)"
       R"("items":{"type":"array","items":{"type":"object","properties":{)"
       R"("name":{"type":"string","description":"What the picture shows, also the label"},)"
       R"("query":{"type":"string","description":"Search words in English if different from the name, e.g. industrial centrifugal pump"},)"
       R"("caption":{"type":"string"},)"
       R"("x":{"type":"number"},"y":{"type":"number"},"w":{"type":"number"},"h":{"type":"number"}},)"
       R"("required":["name"]}},)"
       R"js("captions":{"type":"boolean","description":"Labels under the pictures (default true)"})js",
       {"page", "items"}},
      {"replace_picture",
       offered::pictures,
       false,
       "Replace one picture on a screen draft with a better one, found with new search words.",
       R"("page":{"type":"string"},"id":{"type":"string","description":"The picture component id"},)"
       R"("query":{"type":"string","description":"More specific search words in English"})",
       {"page", "id", "query"}},
      {"find_photos",
       offered::pictures,
       false,
       "Search professional stock photos that are free to use. Shows small previews with their "
       "numbers so you can judge them against the industrial standard; place the good ones "
       "with place_pictures using the address given for each. Try this before the general web.",
       R"("query":{"type":"string","description":"What to look for, in English, specific, e.g. industrial rotary screw air compressor"},)"
       R"js("count":{"type":"integer","description":"How many, 1 to 8 (default 6)"})js",
       {"query"}},
      {"search_images",
       offered::pictures,
       false,
       "Only when the person wants to choose a picture themselves: show real photos and "
       "matching Kelvanor symbols in the panel for them to pick.",
       R"("query":{"type":"string","description":"What to look for, in English, e.g. centrifugal pump"})",
       {"query"}},
      {"add_image",
       offered::pictures,
       false,
       "Save a picture found by search_images into this Kelvanor's image library and return "
       "its assetId for a basic.image component.",
       R"("id":{"type":"string","description":"The picture id from search_images"})",
       {"id"}},
      {"request_write",
       offered::write,
       true,
       "Ask to write a value to a machine tag. The person must approve it in the panel; it then "
       "goes through all the tag's write rules.",
       R"("tag":{"type":"string","description":"machine.tag"},"value":{},)"
       R"("reason":{"type":"string"})",
       {"tag", "value", "reason"}},
  };
  return rows;
}

// place_pictures' properties, kept apart for their length.
std::string placePicturesProps() {
  // The first piece is wrapped in std::string because two plain literals cannot be joined with +,
  // and kImageItem is converted because a string_view cannot be added to a string before C++26.
  // The last literal uses the js delimiter since its text contains a closing parenthesis followed
  // by a quote, in "(default true)", which would end an ordinary raw string too early.
  return std::string(
             R"("page":{"type":"string","description":"Page id, name or address"},)"
             R"("items":{"type":"array","maxItems":40,"items":{"type":"object","properties":{)") +
         std::string(kImageItem) +
         R"(},"required":["name","url"]}},)"
         R"js("captions":{"type":"boolean","description":"Labels under the pictures (default true)"})js";
}

// The row of place_pictures holds an empty properties text, so this is the place to ask for a
// row's properties. Reading the field directly would give that tool a schema that requires page
// and items but describes neither.
std::string propertiesOf(const toolRow& t) {
  if (t.name == "place_pictures") return placePicturesProps();
  return std::string(t.properties);
}

// For example, a person with CanBuild but with pictures false gets the build rows and not the
// picture rows; one with only CanWrite gets the always rows and request_write.
bool offeredTo(offered when, const aiStatus& st, bool pictures) {
  // The switch has no default, so compilers that check enum switches can warn when a new value is
  // left out. The return after it then withholds the tool instead of offering it.
  switch (when) {
    case offered::always:
      return true;
    case offered::build:
      return st.CanBuild;
    case offered::pictures:
      return st.CanBuild && pictures;
    case offered::write:
      return st.CanWrite;
  }
  return false;
}

// Tells the handler lookup whether the shared exec handler may stand in for this tool. A name that
// is not in the catalogue gives false, so an unknown tool does not fall through to exec.
bool carriedByExec(std::string_view name) {
  for (const toolRow& t : toolCatalogue())
    if (t.name == name) return t.viaExec;
  return false;
}

// Puts a screen name into the check text for the model on one line, whatever characters the name
// holds. For example, a name made of Pump, a line feed and 2 comes out as "Pump\n2" with a
// backslash and an n, so it cannot start a new line in a message that has one line per screen. The
// \x form used for other control bytes is not valid JSON, so JSON should be written with
// JsonWriter instead.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Plain char may be signed, and then the bytes of UTF-8 letters would be negative and pass the
    // test for values below 0x20. Through unsigned char they are 0x80 or more and are copied
    // unchanged, so accented names stay readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      // Two hex digits with a leading zero: byte 7 becomes \x07 and byte 0x7f becomes \x7f. Line
      // feed, tab and carriage return were caught above with their short forms.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Limits how many issue texts leftToFix lists for one screen; the error and warning counts still
// cover all issues. With 13 issues the list holds 10 texts and then "and 3 more".
constexpr size_t kIssueTexts = 10;

}  // namespace

// Lists the whole catalogue, with no regard to role, settings or handlers, unlike the defs that
// aiTools builds for one person. The views point at string literals, so they stay valid after the
// vector is gone.
std::vector<std::string_view> aiCatalogueNames() {
  std::vector<std::string_view> out;
  for (const toolRow& t : toolCatalogue()) out.push_back(t.name);
  return out;
}

// Joins the JSON schema of a tool's arguments from text. For find_symbols the result is
// {"type":"object","properties":{"query":{"type":"string"}},"required":["query"]}; for
// list_machines, with nothing in either argument, both the properties object and the required
// array are empty.
std::string schema(std::string_view properties, const std::vector<std::string_view>& required) {
  std::string req;
  // The writer appends to req, so the array is complete only after EndArray. The names are written
  // as JSON strings here, while the properties text is taken as it is.
  core::JsonWriter w(req);
  w.BeginArray();
  for (std::string_view r : required) w.String(r);
  w.EndArray();
  return std::string(R"({"type":"object","properties":{)") + std::string(properties) +
         R"(},"required":)" + req + "}";
}

// The words shown to the person while a tool runs, keyed by tool name. std::less<> lets the map be
// searched with a string_view without building a std::string first. The map is built once and
// shared, like the catalogue.
const std::map<std::string, std::string, std::less<>>& toolSummaries() {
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

// Registers the handlers that forward to methods of aiToolset. The lambdas capture nothing and get
// the toolset of the current turn as an argument, so one registration serves every turn and holds
// no state of a conversation.
void Assistant::addOwnTools() {
  AddTool("show_plan", [](aiToolset& t, const core::Context&, const Request&, aiConversation&,
                          const ai::Emit& emit,
                          const ai::ToolCall& call) { return toolResult(t.showPlan(call, emit)); });
  AddTool("find_components",
          [](aiToolset& t, const core::Context&, const Request&, aiConversation&, const ai::Emit&,
             const ai::ToolCall& call) { return toolResult(t.findComponents(call)); });
  // Shared by the rows marked viaExec and, when there is a picture source, by the two picture
  // tools below. exec receives the whole call, including its name, and so can tell the tools
  // apart.
  auto viaExec = [](aiToolset& t, const core::Context& ctx, const Request& r, aiConversation& conv,
                    const ai::Emit& emit, const ai::ToolCall& call) {
    return toolResult(t.exec(ctx, r, conv, emit, call));
  };
  AddTool("exec", viaExec);
  // The picture tools only with a picture source to search and download.
  if (d_.pictures) {
    // These two rows are not marked viaExec in the catalogue, so they do not fall back to exec by
    // themselves. Without a picture source they stay unregistered, the handler lookup in aiTools
    // finds nothing, and the model is not told about them.
    AddTool("search_images", viaExec);
    AddTool("add_image", viaExec);
  }
}

// Builds the toolset for one person: a row is included if the role and settings allow it and a
// handler exists. CanBuild is tested before the settings are loaded, so nothing is read for a
// person who could not use the picture tools anyway. The toolset keeps a plain pointer to the
// Assistant, which therefore has to outlive it.
std::unique_ptr<aiToolset> aiTools(Assistant& s, const core::Context& ctx, const aiStatus& st) {
  auto t = std::make_unique<aiToolset>();
  t->s = &s;
  t->st = st;
  // The stored settings are read once, when the catalogue is made.
  const bool pictures = st.CanBuild && s.loadAISettings(ctx).ImageSearch;
  for (const toolRow& row : toolCatalogue()) {
    if (!offeredTo(row.when, st, pictures)) continue;
    // A tool without a handler is left out here, so that the model is not offered something run
    // could only answer with "not available".
    if (!s.handler(row.name, row.viaExec)) continue;
    t->defs.push_back(ai::Tool{std::string(row.name), std::string(row.description),
                               schema(propertiesOf(row), row.required)});
  }
  return t;
}

// Notes a screen as changed in this turn, for leftToFix to check at the end. Ids below 1 are
// ignored. The ids go into a set, so changing 7, then 3, then 7 again leaves 3 and 7, and each is
// checked once.
void aiToolset::touch(int64_t pageID) {
  if (pageID < 1) return;
  // leftToFix holds the same mutex while it copies the set; insertion without it could disturb
  // that copy.
  std::lock_guard lk(tmu);
  touched.insert(pageID);
}

// Carries out one tool call from the model and reports it to the person's panel. The "tool" event
// goes out first, and each return below is preceded by one call of done, so the panel can close
// the entry it opened under the same call ID. A new early return has to call done as well.
// Failures come back as a result with IsError set, which gives the model a text it can react to.
ai::ExecResult aiToolset::run(const core::Context& ctx, const Request& r, aiConversation& conv,
                              const ai::Emit& emit, const ai::ToolCall& call) {
  // 1. The call as the person sees it.
  std::string summary;
  // A tool with no entry in toolSummaries is announced with an empty summary; only the wording
  // depends on the map, not whether the tool runs.
  if (auto it = toolSummaries().find(call.Name); it != toolSummaries().end()) summary = it->second;
  emit(ai::Event{.Type = "tool", .ID = call.ID, .Tool = call.Name, .Summary = summary});
  auto done = [&](bool ok, std::string ms = {}) {
    emit(ai::Event{
        .Type = "tool_done", .ID = call.ID, .Tool = call.Name, .Summary = std::move(ms), .OK = ok});
  };
  // 2. Only this turn's catalogue.
  const bool offered =
      std::any_of(defs.begin(), defs.end(), [&](const ai::Tool& d) { return d.Name == call.Name; });
  // The model can name any tool, so the call is checked against defs again and not just looked up
  // by handler. A person without CanWrite has no request_write in defs, and a call to it ends here
  // even though a handler may be registered. The local offered hides the enum of the same name
  // inside this function.
  const aiToolFunc* fn = offered ? s->handler(call.Name, carriedByExec(call.Name)) : nullptr;
  if (!fn) {
    done(false);
    return {fmt::format("the tool {} is not available", call.Name), {}, true};
  }
  // 3. The builder tools that need consent first.
  aiBuildApproval consent = s->buildApproval(call);
  // An empty action means this call needs no consent. With autoApprove set, the question is
  // skipped and the handler runs straight away.
  if (!consent.action.empty() && !autoApprove) {
    std::string data;
    core::JsonWriter j(data);
    j.BeginObject().Field("action", consent.action).Field("method", "POST");
    j.Field("body", consent.summary).EndObject();
    // There are three outcomes. An error, such as no answer in time or a cancelled turn, becomes
    // an error result with its text. A plain no becomes kDeclined with IsError false, because the
    // person's decision is a valid answer and not a failure of the tool. A yes goes on to the
    // handler.
    auto yes = ask(ctx, conv, emit, consent.action, data, call);
    if (!yes) {
      done(false);
      return {yes.err().Text(), {}, true};
    }
    if (!*yes) {
      done(false);
      return {std::string(kDeclined), {}, false};
    }
  }
  // 4. The handler.
  refused = false;
  ai::ExecResult res = (*fn)(*this, ctx, r, conv, emit, call);
  // A handler may call ask itself and still return an ordinary result after a no. The flag catches
  // that case: the panel then gets OK false, no page is refreshed and the plan does not move,
  // while the result for the model keeps its own IsError.
  const bool ok = !res.IsError && !refused;
  refused = false;
  // 5. What the person's open pages should read again.
  if (ok) {
    // The refresh events go out before tool_done and only after success, since a failed or refused
    // call gives the open pages nothing new to read.
    if (call.Name == "add_to_menu")
      emit(ai::Event{.Type = "refresh", .Summary = "/admin/navigation"});
    if (call.Name == "create_equipment")
      emit(ai::Event{.Type = "refresh", .Summary = "/admin/machines"});
    if (call.Name == "grant_screen_access")
      emit(ai::Event{.Type = "refresh", .Summary = "/admin/pages"});
  }
  // 6.-8. The milestone and the plan.
  std::string ms = ok ? milestone(call) : std::string();
  // The milestone text, empty after a failure, travels as the summary of tool_done. The plan is
  // advanced after that event, so the panel sees the tool finish before the progress it caused.
  done(ok, ms);
  if (ok && !ms.empty()) advancePlan(ms, emit);
  // 9.
  if (res.IsError) res.Images.clear();
  return res;
}

namespace {

// "1 warning", "2 errors and 1 warning".
std::string issueCount(int errors, int warnings) {
  // Adds the s for every number but 1, so 0 gives "0 warnings". That form would need both counts
  // to be zero, and leftToFix calls this only for a screen with at least one issue.
  auto one = [](int n, std::string_view what) {
    return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
  };
  if (errors > 0 && warnings > 0) return one(errors, "error") + " and " + one(warnings, "warning");
  return errors > 0 ? one(errors, "error") : one(warnings, "warning");
}

}  // namespace

// Checks the screens changed in this turn. A text in return is an instruction to send to the model
// for another round; an empty return means the turn may end, and findings then holds what the
// person should be told, if anything. Setting last to true rules out another round.
std::string aiToolset::leftToFix(const core::Context& ctx, bool last) {
  // Cleared before any return, so that sentences from an earlier check do not reach the person
  // after the model has fixed the screens.
  findings.clear();
  const aiValidateFunc& validate = s->validatePage();
  if (!validate) return {};
  std::vector<int64_t> ids;
  {
    // The lock covers just the copy. The validator and the database query run afterwards on ids,
    // so a slow check does not hold up touch.
    std::lock_guard lk(tmu);
    ids.assign(touched.begin(), touched.end());  // a set: ascending already
  }
  // Two versions of the same findings, filled together for each screen: lines is for the model,
  // with ids and exact counts, and said is for the person, in plain sentences.
  std::vector<std::string> lines, said;
  for (int64_t id : ids) {
    auto issues = validate(ctx, id);
    // A screen whose check itself failed is passed over just like one with no issues, so it
    // appears in neither list.
    if (!issues || issues->empty()) continue;
    std::string name;
    if (store::Pool* db = s->db()) {
      // Scan returns an error that tests true on failure. The name is then cleared and the id
      // takes its place below, so screen 12 is called "12" when its name cannot be read, is empty,
      // or there is no database.
      if (db->QueryRow(ctx, "SELECT name FROM pages WHERE id = $1", {id}).Scan(name)) name.clear();
    }
    if (name.empty()) name = std::to_string(id);
    int errors = 0, warnings = 0;
    std::vector<std::string> texts;
    for (const aiPageIssue& is : *issues) {
      // Any severity other than "error" counts as a warning, so the two counts add up to the
      // number of issues.
      if (is.severity == "error")
        ++errors;
      else
        ++warnings;
      if (texts.size() < kIssueTexts)
        texts.push_back(is.componentID.empty() ? is.message : is.componentID + ": " + is.message);
    }
    if (issues->size() > kIssueTexts)
      texts.push_back(fmt::format("and {} more", issues->size() - kIssueTexts));
    std::string joined;
    for (const auto& x : texts) joined += (joined.empty() ? "" : "; ") + x;
    lines.push_back(fmt::format("Screen {} (id {}): {} error(s), {} warning(s): {}", quoted(name),
                                id, errors, warnings, joined));
    // For the person, one sentence: each text without its own last full stop.
    std::string plain;
    for (std::string_view x : texts) {
      // The sentence built below ends in its own full stop. The texts "No tag bound." and "Pen is
      // empty." become "No tag bound; Pen is empty" and then get a single stop at the end. Only
      // the view is shortened; the strings in texts stay as they are.
      if (x.ends_with('.')) x.remove_suffix(1);
      plain += (plain.empty() ? "" : "; ") + std::string(x);
    }
    said.push_back(fmt::format("Screen \u201c{}\u201d is not clean yet ({}): {}.", name,
                               issueCount(errors, warnings), plain));
  }
  if (lines.empty()) return {};
  std::string body;
  // The ids are in ascending order, so the same findings in the same order give the same body. The
  // comparison with nudged below depends on that.
  for (const auto& l : lines) body += (body.empty() ? "" : "\n") + l;
  // The model is sent back while it has rounds left and its last round changed what the
  // check finds; otherwise what is left goes to the person, once.
  if (!last && body != nudged) {
    // Kept so that the model is not sent back twice in a row for the same text. If the first check
    // finds A and the model's next round leaves A, the second check goes to the person; if the
    // round turns A into B, the model is asked again, now with B.
    nudged = body;
    return "Kelvanor check (not from the person): you are not finished. Screens you changed must "
           "end with 0 errors and 0 warnings:\n" +
           body +
           "\nFix every one now (change, connect or remove those components), then give your "
           "final answer again. Do not mention this check.";
  }
  // Reached when this was the last round or the model's round made no difference. The empty return
  // ends the checking, and the sentences wait in findings.
  findings = std::move(said);
  return {};
}

// Asks the person to approve something and blocks until there is an answer, the wait runs out or
// the turn is cancelled. It returns true or false for an answer and an error when there was none,
// so callers can tell a no from silence; noAnswer is the text of that error after a timeout.
kel::Result<bool> aiToolset::ask(const core::Context& ctx, aiConversation& conv,
                                 const ai::Emit& emit, const std::string& reason,
                                 const std::string& dataJSON, const ai::ToolCall& call,
                                 std::string_view noAnswer) {
  // Shared between this function and the approvals map, so the channel stays alive for whichever
  // side lets go of it last.
  auto ch = std::make_shared<approvalChan>();
  auto [wait, wake] = core::WithCancel(ctx);
  // An answer put into the channel cancels wait, which ends the sleep below at once instead of
  // leaving the person's click unanswered until the limit.
  ch->OnPut(wake);
  {
    std::lock_guard lk(conv.amu);
    // Stored under the call ID before the event goes out, because the answer comes back by that
    // ID. If the event were first, a quick answer could find no entry to go to.
    conv.approvals[call.ID] = ch;
  }
  emit(ai::Event{.Type = "approval", .ID = call.ID, .Summary = reason, .Data = dataJSON});
  // Sleeps for at most kApprovalWait. Because wait is derived from ctx, cancelling the turn ends
  // the sleep as well as an answer does.
  const bool timedOut = s->clock().Sleep(wait, kApprovalWait);
  // Cancels the derived context on the way out, also after a timeout, so that it does not linger
  // as a child of ctx.
  wake();
  // The channel is looked at before the cause of waking up. An answer that arrived just as the
  // time ran out or the turn was cancelled therefore still counts.
  if (auto v = ch->Take()) {
    // Tells run that the person said no, even if the handler that asked goes on to return a result
    // without an error.
    if (!*v) refused = true;
    return *v;
  }
  // Tested before the timeout so that a cancelled turn reports its own error and not the text for
  // a missing answer.
  if (ctx.Done()) return ctx.Err();
  if (timedOut) {
    std::lock_guard lk(conv.amu);
    // The entry is removed only if it still holds this channel. Should another question have been
    // stored under the same ID meanwhile, erasing by ID alone would take that one away and leave
    // it without an answer.
    if (auto it = conv.approvals.find(call.ID); it != conv.approvals.end() && it->second == ch)
      conv.approvals.erase(it);
  }
  return kel::Err::New(std::string(noAnswer));
}

}  // namespace kel::api
