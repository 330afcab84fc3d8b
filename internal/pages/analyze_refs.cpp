// Parameters, symbol instances and tag references: which machines a machine parameter
// selects, the substitution of symbol parameters, the expansion of instances (version
// pinning, nesting limit), and the reading of one tag reference, concrete or template.
// Every machine and tag is looked up by name or path in the snapshot's maps.
#include <boost/json.hpp>

#include <unordered_set>

#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"
#include "internal/pages/analyze_state.hpp"
#include "internal/pages/expr.hpp"

namespace kel::pages::detail {

namespace json = boost::json;

namespace {

// Symbols may sit on the page and inside up to two enclosing symbols.
constexpr int kMaxSymbolDepth = 3;

// References that begin with "$sys." are kept out, so readTag looks them up in the snapshot like
// concrete paths.
bool isTemplate(std::string_view ref, std::string* param, std::string* rest) {
  return ref.starts_with("$") && !ref.starts_with("$sys.") && MatchTemplate(ref, param, rest);
}

// A parameter value as text: texts as they are, booleans and numbers in their plain
// forms, anything else empty.
std::string paramText(const json::value& v) {
  if (v.is_string() || v.is_bool() || v.is_number()) return PlainText(v);
  return {};
}

}  // namespace

const Parameter* analyzer::param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? nullptr : it->second;
}

void analyzer::paramMachines(const Parameter& p) {
  if (p.Type != "machine" || !snap_) return;
  for (const catalog::Machine* m : machinesFor(p)) res_.Machines.insert(m->ID);
}

// The list is built on the first call and cached under the parameter's address, so parameters must
// stay in place during the analysis. The returned reference survives later calls, because an
// unordered_map does not move its elements when it grows.
const std::vector<const catalog::Machine*>& analyzer::machinesFor(const Parameter& p) {
  auto [it, fresh] = machines_.try_emplace(&p);
  std::vector<const catalog::Machine*>& out = it->second;
  if (!fresh || !snap_) return out;
  std::unordered_set<int64_t> seen;
  auto add = [&](const catalog::Machine* m) {
    // Unknown names are skipped silently, and a machine that is both on the line and listed by
    // name is added once.
    if (m && seen.insert(m->ID).second) out.push_back(m);
  };
  // When AllowedMachines is set, the default is not consulted, even if the list selects nothing.
  if (p.AllowedMachines) {
    const AllowedMachines& am = *p.AllowedMachines;
    if (am.All || !am.Line.empty())
      for (const catalog::Machine& m : snap_->Machines)
        if (am.All || (!m.LineSlug.empty() && model::detail::EqualFold(m.LineSlug, am.Line)))
          add(&m);
    for (const std::string& name : am.Machines) add(snap_->MachineByName(name));
  } else if (p.Default && p.Default->is_string() && !p.Default->get_string().empty()) {
    add(snap_->MachineByName(p.Default->get_string()));
  }
  return out;
}

// Replaces a symbol parameter by the value the instance gave it, in a single pass. With m =
// "Press1", "$m.speed" becomes "Press1.speed"; with m = "$machine" it becomes "$machine.speed",
// still a template for the page's own parameter. Without a match the reference comes back
// unchanged.
std::string analyzer::subst(const std::string& ref, const symTable* table) const {
  if (!table || !ref.starts_with("$")) return ref;
  std::string name, rest;
  if (IsParamRef(ref, &name)) {
    auto it = table->find(name);
    // A bare "$name" has to become a tag path, so a value without a dot, such as a machine name,
    // is not put in. The reference then stays as it is and ends in tagParam.
    if (it != table->end() && it->second.find('.') != std::string::npos) return it->second;
    return ref;
  }
  if (isTemplate(ref, &name, &rest)) {
    auto it = table->find(name);
    if (it != table->end() && !it->second.empty()) return it->second + "." + rest;
  }
  return ref;
}

// Resolves the instance's version, works out its parameter values in the context of the enclosing
// symbol, then walks the definition with them. The pointer own is null for instances inside
// another symbol, whose shared document must not be changed.
void analyzer::symbol(const Component& c, Component* own, const std::string& cid,
                      const symTable* table, int depth) {
  // Each expansion walks one level deeper, so this limit also ends the recursion of a symbol that
  // contains itself.
  if (depth >= kMaxSymbolDepth) {
    issue(Code::Nesting, 0, cid, "symbolId");
    return;
  }
  if (!symbols_) return;
  SymbolSource::Found f = symbols_->Symbol(c.SymbolID, latest_ ? 0 : c.SymbolVersion);
  if (!f.OK || !f.Doc) {
    issue(Code::MissingSymbol, 0, cid, "symbolId", {c.SymbolID});
    return;
  }
  int64_t version = c.SymbolVersion;
  // Version 0 means not pinned yet. It has to be resolved before the comparison below, or each
  // unpinned instance would count as outdated. An instance pinned at 3 with current version 5 sets
  // Outdated to 5.
  if (latest_ || version == 0) {
    version = f.Current;
    if (own) own->SymbolVersion = version;
  }
  if (version < f.Current) res_.Outdated[c.SymbolID] = f.Current;
  res_.Symbols[c.SymbolID] = version;

  symTable mine;
  for (const Parameter& p : f.Doc->Parameters) {
    const std::string path = "params." + p.Name;
    const std::string& label = p.Label.empty() ? p.Name : p.Label;
    auto given = c.Params.find(p.Name);
    std::string text;
    // An explicit null falls back to the default, but an explicit empty text does not.
    if (given != c.Params.end() && !given->value().is_null())
      text = paramText(given->value());
    else if (p.Default)
      text = paramText(*p.Default);
    // Values in the enclosing table were resolved when that symbol was expanded, so one lookup is
    // enough. On a miss the "$name" stays and may still name a parameter of the analysed document.
    if (text.starts_with("$") && table) {
      auto it = table->find(std::string_view(text).substr(1));
      if (it != table->end()) text = it->second;
    }
    if (p.Type == "machine" && text.empty()) issue(Code::MissingParam, 0, cid, path, {label});
    if (p.Type == "tag") {
      std::string name, rest;
      // A tag value can also be a template over the enclosing symbol's parameter: with m =
      // "Press1" outside, "$m.speed" is handed on as "Press1.speed".
      if (table && isTemplate(text, &name, &rest)) {
        auto it = table->find(name);
        if (it != table->end() && !it->second.empty()) text = it->second + "." + rest;
      }
      if (text.empty())
        issue(Code::MissingParam, 1, cid, path, {label});
      else if (!IsTagPath(text))
        issue(Code::BadParam, 0, cid, path, {text});
    } else {
      // An empty machine was reported above; it names no machine a second time.
      if (p.Type == "machine" && !text.empty() && !text.starts_with("$") && snap_ &&
          !snap_->MachineByName(text))
        issue(Code::UnknownMachine, 0, cid, path, {text});
      if (text.starts_with("$") && !param(std::string_view(text).substr(1)))
        issue(Code::UnknownParam, 0, cid, path, {text});
    }
    // Stored even when it was reported, so that tagParam and paramRef know the name inside the
    // symbol and do not report it again.
    mine[p.Name] = std::move(text);
  }
  walk(f.Doc->Components, nullptr, false, cid, &mine, depth + 1);
}

// Sorts a reference that is read into bare parameter, template or concrete tag, in that order. An
// empty reference is reported even without a snapshot; the other checks need one.
void analyzer::readTag(const std::string& ref, const std::string& cid, const std::string& path,
                       const symTable* table, bool history) {
  if (ref.empty()) {
    issue(Code::UnknownTag, 0, cid, path);
    return;
  }
  const std::string s = subst(ref, table);
  if (!snap_) return;
  if (tagParam(s, cid, path, table)) return;
  std::string name, rest;
  if (isTemplate(s, &name, &rest)) {
    if (history) res_.HistoryTemplates.insert(s);
    // No step is passed, because reading puts no demands on the single tags; only their existence
    // on the selected machines matters.
    templateTags(name, rest, cid, path, {}, false);
    return;
  }
  const catalog::Tag* t = snap_->Resolve(s);
  if (!t) {
    issue(Code::UnknownTag, 1, cid, path, {s});
    return;
  }
  fixedMachine(*t, ref, cid, path);
  res_.TagMap[t->Path] = t->ID;
  machineStatus(t->MachineID);
  if (!history) return;
  if (t->System)
    issue(Code::NoHistory, 0, cid, path, {t->Path});
  else if (logged_ && !logged_(t->ID))
    issue(Code::NoHistory, 1, cid, path, {t->Path});
  res_.HistoryTags.insert(t->ID);
}

// Returns true when the reference is a bare "$name", whether or not an issue was raised, and the
// caller then stops. A name in the table passes silently. In a symbol definition a tag parameter
// is legitimate, since each instance supplies its value; on a page it is reported.
bool analyzer::tagParam(const std::string& ref, const std::string& cid, const std::string& path,
                        const symTable* table) {
  std::string name;
  if (!ref.starts_with("$") || !IsParamRef(ref, &name)) return false;
  if (table && table->count(name)) return true;
  const Parameter* p = param(name);
  if (!p) {
    if (symbolMode_)
      issue(Code::UnknownParam, 1, cid, path, {name});
    else
      issue(Code::UnknownTag, 2, cid, path, {ref});
  } else if (p->Type == "tag") {
    if (!symbolMode_) issue(Code::UnknownTag, 3, cid, path, {ref});
  } else {
    issue(Code::ParamType, 0, cid, path, {name});
  }
  return true;
}

// Resolves the template on every machine the parameter selects and calls step for each tag found.
// The result tells the caller whether it may go on. That can be true although an issue was raised.
bool analyzer::templateTags(const std::string& name, const std::string& rest,
                            const std::string& cid, const std::string& path,
                            const std::function<void(const catalog::Tag&)>& step, bool write) {
  const Parameter* p = param(name);
  if (!p) {
    if (symbolMode_) return true;
    issue(Code::UnknownParam, 1, cid, path, {name});
    return false;
  }
  if (p->Type != "machine") {
    issue(Code::ParamType, 1, cid, path, {name});
    return false;
  }
  const std::vector<const catalog::Machine*>& ms = machinesFor(*p);
  // With no machine selected, a write is an error and stops, while a read gets a warning and goes
  // on.
  if (ms.empty()) {
    if (symbolMode_) return true;
    if (write) {
      issueAs(true, Code::TemplateNoMachines, 0, cid, path, {name, rest});
      return false;
    }
    issueAs(false, Code::TemplateNoMachines, 0, cid, path, {name, rest});
    return true;
  }
  std::string missing;
  size_t lacking = 0;
  for (const catalog::Machine* m : ms) {
    const catalog::Tag* t = snap_->Resolve(m->Name + "." + rest);
    if (t) {
      if (step) step(*t);
      continue;
    }
    if (lacking++) missing += ", ";
    missing += m->Name;
  }
  if (lacking == 0) return true;
  // A read that works on some machines is only a warning. If one of three machines lacks the tag,
  // a read returns true and a write is an error; if all three lack it, both are errors.
  const bool partialRead = !write && lacking < ms.size();
  issueAs(!partialRead, Code::UnknownTag, 4, cid, path, {rest, missing});
  return partialRead;
}

void analyzer::machineStatus(int64_t machineID) {
  // The insert stands last so that it marks a machine as done only when the lookup really follows.
  // Later tags of the same machine then return here.
  if (machineID == 0 || !snap_ || !statusDone_.insert(machineID).second) return;
  const catalog::Machine* m = snap_->Machine(machineID);
  if (!m) return;
  if (const catalog::Tag* t = snap_->Resolve(m->Name + ".$status")) res_.TagMap[t->Path] = t->ID;
}

void analyzer::fixedMachine(const catalog::Tag& t, std::string_view asWritten,
                            const std::string& cid, const std::string& path) {
  if (!symbolMode_ || t.System || asWritten.starts_with("$")) return;
  // The parameters are sorted by name, so the message suggests the first machine parameter in that
  // order, and one tag gives at most one issue. A symbol without a machine parameter may name a
  // fixed machine.
  for (const auto& [name, p] : params_) {
    if (p->Type != "machine") continue;
    issue(Code::FixedMachine, 0, cid, path, {asWritten, t.Machine, name, t.Name});
    return;
  }
}

void analyzer::paramRef(const std::string& name, const std::string& cid, const std::string& path,
                        const symTable* table) {
  if ((table && table->count(name)) || param(name)) return;
  issue(Code::UnknownParam, 1, cid, path, {name});
}

}  // namespace kel::pages::detail
