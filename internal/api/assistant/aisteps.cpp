// The plan shown to the person: show_plan, the milestone of every successful call and
// where it is filed.

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "internal/api/assistant/aichatstore.hpp"
#include "internal/api/assistant/aiplant_layout.hpp"
#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

constexpr size_t kStepBytes = 120;
// The message "give 1 to 6 steps" in showPlan spells this number out, so change both together.
constexpr size_t kMaxSteps = 6;
constexpr std::string_view kCut = "…(cut)";

// Links the two vocabularies: a milestone containing one of milestoneWords is filed under a plan
// step containing one of stepWords from the same row.
struct stepKind {
  std::vector<std::string_view> milestoneWords;
  std::vector<std::string_view> stepWords;
};

// equipment, screens, alarms, logging, menu and access.
const std::vector<stepKind>& stepKinds() {
  // All words are lower case, because they are searched in lowered text. The order of the rows
  // counts too: it settles ties, and kMenuKind is an index into it.
  static const std::vector<stepKind> k = {
      {{"machine", "equipment", "tags"}, {"machine", "tag", "equipment", "device", "plc"}},
      {{"screen", "picture", "photo", "built", "replaced"},
       {"screen", "layout", "photo", "picture", "card", "build", "design", "kpi", "trend",
        "gauge"}},
      {{"alarm"}, {"alarm"}},
      {{"logging"}, {"logging", "log", "history", "trend"}},
      {{"menu", "access", "published", "publish"},
       {"menu", "access", "publish", "grant", "operate"}},
  };
  return k;
}
// Position of the menu and access row in stepKinds; a row inserted before it must raise this
// number.
constexpr size_t kMenuKind = 4;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The input's field as text; anything else reads as empty.
std::string textField(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

size_t listSize(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_array() ? v->as_array().size() : 0;
}

// The path without /api/v1 and with exactly one leading slash.
std::string barePath(std::string_view p) {
  // "/api/v1/admin/pages" and "admin/pages" both become "/admin/pages", so the prefix tests in
  // actionMilestone need one spelling only.
  if (p.starts_with("/api/v1")) p.remove_prefix(7);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return "/" + std::string(p);
}

}  // namespace

// Takes no lock itself: it reads plan, planDone and planWork, so the caller must hold pmu, as the
// three callers below do.
ai::Event aiToolset::planEvent() const {
  std::string data;
  core::JsonWriter j(data);
  j.BeginObject().Key("steps").BeginArray();
  for (const auto& p : plan) j.String(p);
  j.EndArray().Field("done", planDone).Key("work").BeginArray();
  for (size_t i = 0; i < plan.size(); ++i) {
    j.BeginArray();
    // Writes one list per step even if planWork is shorter, so "work" and "steps" line up by
    // index.
    if (i < planWork.size())
      for (const auto& w : planWork[i]) j.String(w);
    j.EndArray();
  }
  j.EndArray().EndObject();
  return ai::Event{.Type = "plan", .Data = std::move(data)};
}

// Serves both a new plan and progress on the current one. Nothing is stored until the whole input
// has been checked, so a bad call leaves the shown plan alone.
kel::Result<std::string> aiToolset::showPlan(const ai::ToolCall& call, const ai::Emit& emit) {
  const auto bad = [] { return kel::Err::New("give the steps and how many are done"); };
  auto v = core::ParseJSON(call.Input);
  if (!v || !v->is_object()) return bad();
  const json::object& o = v->as_object();
  const json::value* sv = o.if_contains("steps");
  const json::value* dv = o.if_contains("done");
  if (!sv || !sv->is_array() || !dv) return bad();
  int64_t done = 0;
  if (dv->is_int64()) {
    done = dv->as_int64();
  } else if (dv->is_uint64()) {
    // Capped before the cast, so a huge unsigned number does not turn negative.
    done = static_cast<int64_t>(std::min<uint64_t>(dv->as_uint64(), kMaxSteps));
  } else if (dv->is_double() && std::isfinite(dv->as_double()) &&
             std::trunc(dv->as_double()) == dv->as_double()) {
    // Whole doubles such as 3.0 are accepted, while 2.5 falls to the error below. The clamp keeps
    // the cast in range: 1e20 becomes 6 and -8 becomes -1, which ends as 0 later.
    done = static_cast<int64_t>(std::clamp(dv->as_double(), -1.0, double(kMaxSteps)));
  } else {
    return bad();
  }
  std::vector<std::string> steps;
  for (const json::value& e : sv->as_array()) {
    if (!e.is_string()) return bad();
    std::string s = trimmed(e.as_string());
    // Blank steps are dropped before the count is checked, so seven entries with one blank still
    // pass as six.
    if (s.empty()) continue;
    if (s.size() > kStepBytes) s = s.substr(0, kStepBytes) + std::string(kCut);
    steps.push_back(std::move(s));
  }
  if (steps.empty() || steps.size() > kMaxSteps) return kel::Err::New("give 1 to 6 steps");
  ai::Event ev;
  int shownDone = 0;
  size_t count = 0;
  {
    std::lock_guard lk(pmu);
    // Compared after trimming and cutting, so the same plan sent again is recognised. Its work
    // lists are then kept and the count cannot go back: with 3 done, a call saying 1 leaves 3.
    // Different steps start with empty lists.
    if (steps == plan)
      done = std::max<int64_t>(done, planDone);
    else
      planWork.assign(steps.size(), {});
    // Must follow the comparison and the assign above, which still need steps; the move empties
    // it.
    plan = std::move(steps);
    planDone = static_cast<int>(std::clamp<int64_t>(done, 0, static_cast<int64_t>(plan.size())));
    shownDone = planDone;
    count = plan.size();
    // Built under the lock, so it matches the state just stored, and sent after the lock is
    // released.
    ev = planEvent();
  }
  emit(ev);
  return fmt::format("Shown: {} of {} done.", shownDone, count);
}

// Finds a word for what a path addresses by going backwards past segments that look like ids:
// "/admin/data-tables/12" gives "data tables". A path with nothing else left gives "it".
std::string lastWord(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= path.size()) {
    size_t sl = path.find('/', start);
    if (sl == std::string_view::npos) sl = path.size();
    segs.push_back(path.substr(start, sl - start));
    start = sl + 1;
  }
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    std::string_view s = *it;
    if (s.empty()) continue;
    // A segment that begins with an integer reads as one.
    std::string_view d = s;
    if (!d.empty() && (d.front() == '-' || d.front() == '+')) d.remove_prefix(1);
    if (!d.empty() && std::isdigit(static_cast<unsigned char>(d.front()))) continue;
    std::string out(s);
    std::replace(out.begin(), out.end(), '-', ' ');
    return out;
  }
  return "it";
}

// Expects the method in upper case. Reads and calls without a method give empty text, which
// advancePlan ignores.
std::string actionMilestone(std::string_view method, std::string_view rawPath) {
  if (method.empty() || method == "GET") return {};
  const std::string p = barePath(rawPath);
  if (method == "DELETE") {
    std::string w = lastWord(p);
    // Drops a plural s, so deleting "/admin/pages/7" reads "Deleted page".
    if (!w.empty() && w.back() == 's') w.pop_back();
    return "Deleted " + w;
  }
  // The first match wins, so the narrower tests come first: "/admin/pages/4/publish" would
  // otherwise read as a saved screen, and a machine's logging path as machine settings.
  if (contains(p, "/publish")) return "Published the screen";
  if (contains(p, "/grants")) return "Gave access to the screen";
  if (p.starts_with("/admin/navigation")) return "Updated the operators' menu";
  if (p.starts_with("/admin/alarms")) return "Set up the alarms";
  if (contains(p, "logging") || contains(p, "/history") || p.starts_with("/admin/data-tables"))
    return "Set up data logging";
  if (p.starts_with("/admin/machines")) return "Saved the machine settings";
  if (p.starts_with("/admin/pages")) return "Saved the screen";
  if (contains(p, "report")) return "Saved the report";
  if (contains(p, "recipe")) return "Saved the recipe";
  if (contains(p, "maintenance")) return "Saved the maintenance plan";
  if (p.starts_with("/admin/users")) return "Saved the user";
  return "Saved the change";
}

std::string milestone(const ai::ToolCall& call) {
  json::object in;
  // Input that does not parse leaves an empty object, and the branches below then fall back to
  // their general wording.
  if (auto v = core::ParseJSON(call.Input); v && v->is_object()) in = std::move(v->as_object());
  const std::string& t = call.Name;
  if (t == "do_action") {
    std::string m = trimmed(textField(in, "method"));
    // Raised here because actionMilestone compares exactly; "get" would otherwise count as a
    // change.
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return actionMilestone(m, trimmed(textField(in, "path")));
  }
  if (t == "add_to_menu") return "Added the screen to the operators' menu";
  if (t == "add_pictures" || t == "place_pictures") {
    const size_t n = listSize(in, "items");
    if (n == 0) return "Placed the pictures";
    return fmt::format("Placed {} picture{} on the screen", n, n == 1 ? "" : "s");
  }
  if (t == "create_screen") {
    std::string name = trimmed(textField(in, "name"));
    return name.empty() ? "Created the screen" : "Created the screen " + quoteName(name);
  }
  if (t == "request_write") {
    std::string tag = trimmed(textField(in, "tag"));
    return tag.empty() ? "Wrote the value" : "Wrote " + tag;
  }
  if (t == "build_3d_scene") return "Built the 3D scene";
  if (t == "replace_picture") return "Replaced a picture";
  if (t == "create_equipment") {
    std::vector<std::string> names;
    size_t tags = 0;
    if (const json::value* ms = in.if_contains("machines"); ms && ms->is_array()) {
      for (const json::value& m : ms->as_array()) {
        if (!m.is_object()) continue;
        std::string n = textField(m.as_object(), "name");
        if (!n.empty()) names.push_back(std::move(n));
        // Tags are counted for unnamed machines too, though only names are listed. M1 with 3 tags
        // and M2 with 2 give "Created machines M1, M2 with 5 tags".
        tags += listSize(m.as_object(), "tags");
      }
    }
    if (names.empty()) return "Created the equipment";
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return fmt::format("Created {} {} with {} tags", names.size() < 2 ? "machine" : "machines",
                       joined, tags);
  }
  if (t == "grant_screen_access") return "Gave access to the screen";
  // What was laid out, not a list of every kind the tool can lay out.
  if (t == "build_equipment_screen") {
    auto eq = eqInputOf(call.Input);
    return eq ? eqBuiltWords(*eq) : builtWords(0, 0, 0, false);
  }
  // A tool without a milestone gives empty text, and no work is filed for it.
  return {};
}

// Files one milestone under the step it fits best and moves the done count forward where needed,
// without lowering it. Without a plan, or with blank text, nothing happens.
void aiToolset::advancePlan(std::string_view ms, const ai::Emit& emit) {
  const std::string text = trimmed(ms);
  if (text.empty()) return;
  const std::string low = lower(text);
  std::lock_guard lk(pmu);
  if (plan.empty()) return;
  // The kind: the milestone word found earliest; the earlier row keeps a tie.
  std::optional<size_t> kind;
  size_t best = std::string::npos;
  const auto& kinds = stepKinds();
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (std::string_view w : kinds[k].milestoneWords) {
      size_t at = low.find(w);
      // In "created the screen alarm list" the screen word stands at 12 and the alarm word at 19,
      // so the screen row is chosen. The strict comparison is what leaves a tie with the earlier
      // row.
      if (at != std::string::npos && (!kind || at < best)) {
        kind = k;
        best = at;
      }
    }
  }
  // Overrides the search above: "Added the screen to the operators' menu" names the screen first
  // but belongs to the menu step.
  if (contains(low, "menu") || contains(low, "access") || contains(low, "publish"))
    kind = kMenuKind;
  const auto n = static_cast<int>(plan.size());
  std::optional<int> lastOpen, firstDone;
  if (kind) {
    for (int i = 0; i < n; ++i) {
      const std::string step = lower(plan[static_cast<size_t>(i)]);
      const bool match = std::any_of(kinds[*kind].stepWords.begin(), kinds[*kind].stepWords.end(),
                                     [&](std::string_view w) { return contains(step, w); });
      if (!match) continue;
      // Among the open steps the last match is kept, among the done ones the first. An open match
      // is preferred below.
      if (i >= planDone)
        lastOpen = i;
      else if (!firstDone)
        firstDone = i;
    }
  }
  int target;
  if (lastOpen) {
    target = *lastOpen;
    // Work on a later step means the ones before it are over: with 1 done and a match at index 3,
    // the count becomes 3 and that step stays open.
    if (target > planDone) planDone = target;
  } else if (firstDone) {
    target = *firstDone;
  } else {
    // No step matches, so the work goes to the current one.
    target = planDone;
  }
  // When all steps are done, planDone equals n and would point past the end; the last step takes
  // the work.
  if (target >= n) target = n - 1;
  if (planWork.size() != plan.size()) planWork.assign(plan.size(), {});
  auto& list = planWork[static_cast<size_t>(target)];
  // The same milestone twice in a row is listed once, though the event is still sent.
  if (list.empty() || list.back() != text) list.push_back(text);
  emit(planEvent());
}

void aiToolset::finishPlan(const ai::Emit& emit) {
  std::lock_guard lk(pmu);
  // Without a plan, or with all steps already done, no event is sent, so a repeated call stays
  // silent.
  if (plan.empty() || planDone >= static_cast<int>(plan.size())) return;
  planDone = static_cast<int>(plan.size());
  emit(planEvent());
}

}  // namespace kel::api
