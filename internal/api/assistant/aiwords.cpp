// The plain words the person sees while the assistant edits a screen, and the screen
// check after every change.
#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Turns component JSON and change sets into the short phrases the person reads, and the page
// validator's findings into text added to a tool answer. Component types are looked up in one
// fixed table; a type that is not in it falls back to its own last part in compLabel and to
// "component" in addedWords. The wording functions depend on their arguments alone, while checks
// also marks the page as touched on the toolset. Long issue lists are cut at kCheckTexts messages,
// with the rest given as a number.
constexpr size_t kCheckTexts = 8;

// Built on the first call and kept for the life of the program, so views into its words stay
// valid. std::less<> allows a lookup by string_view without building a std::string.
const std::map<std::string, std::string, std::less<>>& componentWords() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"basic.text", "text"},
      {"basic.image", "picture"},
      {"basic.rect", "box"},
      {"basic.rectangle", "box"},
      {"basic.ellipse", "circle"},
      {"basic.line", "line"},
      {"basic.button", "button"},
      {"display.value", "value"},
      {"display.gauge", "gauge"},
      {"display.lamp", "lamp"},
      {"display.bar", "bar"},
      {"display.tank", "tank"},
      {"display.sparkline", "sparkline"},
      {"display.machineStatus", "machine status"},
      {"data.trend", "trend"},
      {"data.alarmTable", "alarm table"},
      {"data.table", "table"},
      {"symbol", "symbol"},
  };
  return m;
}

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// The word of one key inside props or style.
std::string_view innerWord(std::string_view key) {
  // Lower-casing first lets assetId match "assetid" and Stroke match "stroke".
  const std::string k = model::ToLower(key);
  // The order of the tests matters: fontColor contains both "color" and "font", and it is called a
  // colour because this test runs before the font one.
  if (k == "states" || k.find("color") != std::string::npos ||
      k.find("colour") != std::string::npos || k == "fill" || k == "background" || k == "stroke")
    return "colour";
  if (k == "text" || k == "label" || k == "title") return "text";
  if (k == "unit" || k == "decimals" || k == "format") return "number format";
  if (k.find("font") != std::string::npos) return "font";
  if (k == "min" || k == "max") return "range";
  if (k == "src" || k == "assetid") return "picture";
  if (k == "pens") return "pens";
  // An unknown key such as shadow still gets a word, so a changed props or style key does not go
  // unmentioned.
  return "look";
}

// n limits how many items are joined and is not an end index: from 1 with n 2 joins items 1 and 2.
// A from past the end gives an empty text.
std::string joinedRange(const std::vector<std::string>& xs, std::string_view sep, size_t from = 0,
                        size_t n = std::string::npos) {
  std::string out;
  for (size_t i = from; i < xs.size() && i - from < n; ++i) {
    if (i > from) out += sep;
    out += xs[i];
  }
  return out;
}

std::string checkList(const std::vector<std::string>& msgs) {
  std::string out = joinedRange(msgs, "; ", 0, kCheckTexts);
  // Ten messages give the first eight and "; and 2 more"; exactly eight add nothing.
  if (msgs.size() > kCheckTexts) out += fmt::format("; and {} more", msgs.size() - kCheckTexts);
  return out;
}

}  // namespace

std::string_view componentWord(std::string_view type) {
  auto it = componentWords().find(type);
  return it == componentWords().end() ? std::string_view() : std::string_view(it->second);
}

std::string compLabel(const json::object& c) {
  std::string word;
  const std::string type = textOf(c, "type");
  if (std::string_view w = componentWord(type); !w.empty()) {
    word = std::string(w);
  } else {
    // The part after the last dot is used: data.xyChart gives "xychart" and a type without a dot
    // is taken whole. "x." leaves nothing, which the check below turns into "component".
    const size_t dot = type.rfind('.');
    word = model::ToLower(dot == std::string::npos ? type : type.substr(dot + 1));
    if (word.empty()) word = "component";
  }
  std::string name = textOf(c, "name");
  if (blank(name)) {
    // A name of only white space has to be emptied here, or the return below would put empty
    // quotes after the word when props offers no replacement.
    name.clear();
    // The first non-blank text wins, in the order label, text, title. A blank label with text "Hi"
    // and title "T" gives “Hi”.
    if (const json::value* p = c.if_contains("props"); p && p->is_object())
      for (std::string_view k : {"label", "text", "title"}) {
        std::string t = textOf(p->as_object(), k);
        if (!blank(t)) {
          name = std::move(t);
          break;
        }
      }
  }
  return name.empty() ? word : word + " " + quoteName(name);
}

std::string changeWords(const json::object* changes) {
  if (!changes) return {};
  // The set merges keys that share a word, so x and y together give one "position", and it puts
  // the words in alphabetical order whatever the key order.
  std::set<std::string> words;
  for (const auto& kv : *changes) {
    const std::string_view k = kv.key();
    if (k == "x" || k == "y")
      words.insert("position");
    else if (k == "z")
      words.insert("order");
    else if (k == "w" || k == "h")
      words.insert("size");
    else if (k == "name")
      words.insert("name");
    else if (k == "bindings")
      words.insert("tag");
    else if (k == "dynamics")
      words.insert("animation");
    else if ((k == "props" || k == "style") && kv.value().is_object())
      for (const auto& inner : kv.value().as_object())
        words.insert(std::string(innerWord(inner.key())));
  }
  // Unknown keys, and props or style that are not objects, add no word. Returning nothing then
  // avoids a lone colon after the caller's sentence.
  if (words.empty()) return {};
  return ": " + joinedRange(std::vector<std::string>(words.begin(), words.end()), ", ");
}

std::string addedWords(const json::array& components) {
  if (components.size() == 1 && components[0].is_object())
    return "Added " + compLabel(components[0].as_object());
  std::vector<std::string> words;
  for (const json::value& e : components) {
    // Only the word list stops at four different words; the number in the sentence stays the full
    // array size.
    if (words.size() == 4) break;
    std::string w = "component";
    if (e.is_object())
      if (const json::value* t = e.as_object().if_contains("type"); t && t->is_string())
        if (std::string_view known = componentWord(t->as_string()); !known.empty())
          w = std::string(known);
    // A linear search keeps the words in the order the components came, which a set would lose.
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
  }
  return fmt::format("Added {} components ({})", components.size(), joinedRange(words, ", "));
}

std::string builtWords(int kpis, int cards, int trends, bool alarmTable) {
  std::vector<std::string> parts;
  // Zero and negative counts add no part, so the sentence names only what was built.
  auto count = [&](int n, std::string_view one, std::string_view many) {
    if (n == 1) parts.push_back(fmt::format("1 {}", one));
    if (n > 1) parts.push_back(fmt::format("{} {}", n, many));
  };
  count(kpis, "KPI tile", "KPI tiles");
  count(cards, "equipment card", "equipment cards");
  count(trends, "trend", "trends");
  if (alarmTable) parts.push_back("the alarm table");
  if (parts.empty()) return "Built the screen";
  if (parts.size() == 1) return "Built " + parts[0];
  // All parts but the last are joined with commas: tiles, cards and trends read "4 KPI tiles, 6
  // equipment cards and 2 trends".
  return "Built " + joinedRange(parts, ", ", 0, parts.size() - 1) + " and " + parts.back();
}

std::string aiToolset::checks(const core::Context& ctx, int64_t id) {
  const aiValidateFunc& validate = s->validatePage();
  if (!validate) return {};
  // Marked before the validator runs, so the page counts as changed in this turn even when the
  // check itself fails.
  touch(id);
  auto issues = validate(ctx, id);
  if (!issues)
    return "\nChecks: could not run (" + issues.err().Text() + "); open the screen to check it.";
  if (issues->empty()) return "\nChecks: no problems.";
  // Only the severity "error" goes to the errors; every other value lands in the warnings, so no
  // issue is dropped.
  std::vector<std::string> errors, warnings;
  for (const aiPageIssue& is : *issues) {
    std::string m = is.componentID.empty() ? is.message : is.componentID + ": " + is.message;
    (is.severity == "error" ? errors : warnings).push_back(std::move(m));
  }
  // Errors come before warnings, and each block starts with a line break so the text can follow an
  // answer directly. The counts are full totals even where checkList shortens the messages.
  std::string out;
  if (!errors.empty())
    out += fmt::format(
        "\nChecks: {} error(s) block publishing; fix them now (change or remove those "
        "components), do not leave them for the person: {}",
        errors.size(), checkList(errors));
  if (!warnings.empty())
    out += fmt::format(
        "\nChecks: {} warning(s); fix them all now, the screen must end with 0 warnings: {}",
        warnings.size(), checkList(warnings));
  return out;
}

}  // namespace kel::api
