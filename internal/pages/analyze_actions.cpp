// Actions and the allowed-write index. Whatever enters the index is something an
// operator can do to a machine, so a write enters it only after its target and every
// value it can carry passed the checks.
#include <boost/json.hpp>

#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/pages/analyze_state.hpp"
#include "internal/pages/expr.hpp"

namespace kel::pages::detail {

namespace json = boost::json;

namespace {

// The hold limit of a momentary write that names none, in ms.
constexpr int64_t kDefaultMaxHoldMs = 10000;
// The longest link the page schema allows.
constexpr size_t kMaxURLBytes = 500;

// WRITE_OP forms, in catalogue order.
enum writeOpForm : size_t {
  // The enumerators are passed to issue as the form number, so their order must stay in step with
  // the message forms of the WRITE_OP row in the catalogue.
  kMomentaryNeedsOp,
  kOpNeedsMomentary,
  kPulseTooLong,
  kPulseNeedsMomentary,
  kMissingValues,
  kNoOptions,
  kToggleValues,
  kIncrementNumeric,
  kMomentaryType,
};

// Browsers drop tabs and line breaks while they parse a link, so one of them could hide the real
// shape of the address from the prefix tests in action.
bool hasControl(std::string_view s) { return s.find_first_of("\t\r\n") != std::string_view::npos; }

// The type as the value check reads it: IEC names mapped, WSTRING read as STRING.
std::string baseType(const catalog::Tag& t) { return t.DataType.Base().Name(); }

std::string limitText(const std::optional<double>& v) {
  return v ? core::FormatFloatV(*v) : "no limit";
}

// An explicit JSON null counts as missing, so a set with "value": null is refused just like one
// without a value.
bool present(const std::optional<json::value>& v) { return v && !v->is_null(); }

}  // namespace

void analyzer::action(const Component& c, size_t i, const std::string& cid, const symTable* table) {
  const Action& a = c.Actions[i];
  const Command& cmd = a.Command;
  const std::string path = "actions[" + std::to_string(i) + "]";
  if (cmd.Type == "openUrl") {
    const std::string_view url = cmd.URL;
    if (url.starts_with("/")) {
      // Browsers read "//host", "/\host" and "/<tab>/host" as another site.
      const bool otherSite =
          (url.size() > 1 && (url[1] == '/' || url[1] == '\\')) || hasControl(url);
      // A same-site path is not put to the URL policy, so this test has to catch each spelling
      // that leaves the site. The length is looked at only afterwards, which gives a link at most
      // one issue.
      if (otherSite)
        issue(Code::URLNotAllowed, 1, cid, path + ".command.url");
      else if (url.size() > kMaxURLBytes)
        issue(Code::URLNotAllowed, 0, cid, path + ".command.url");
    } else {
      // Only web links go to the policy; other schemes never open from a screen.
      const bool web = (url.starts_with("http://") || url.starts_with("https://")) &&
                       !hasControl(url) && url.size() <= kMaxURLBytes;
      if (!web || !urlAllowed_ || !urlAllowed_(url))
        issue(Code::URLNotAllowed, 0, cid, path + ".command.url");
    }
  } else if (cmd.Type == "navigate") {
    pageRef(cmd.PageID, cid, path + ".command.pageId", true);
  } else if (cmd.Type == "writeTag") {
    write(c, a, cid, path, table);
  } else if (cmd.Type == "openPopup") {
    // A page that exists but is of another kind is refused like a missing one. Without pageKind_
    // the popup is taken on trust and still recorded in Pages.
    if (pageKind_) {
      std::optional<std::string> kind = pageKind_(cmd.PopupID);
      if (!kind || *kind != "popup") {
        issue(Code::MissingPopup, 0, cid, path + ".command.popupId", {cmd.PopupID});
        return;
      }
    }
    res_.Pages.insert(cmd.PopupID);
  } else if (cmd.Type == "setParameter") {
    paramRef(cmd.Name, cid, path + ".command.name", table);
  }

  // Timing and operation must agree in both directions. The first test concerns tag writes only,
  // because other commands may use momentary timing without carrying a write operation.
  if (a.Timing == "momentary" && cmd.Type == "writeTag" && cmd.Op != "momentary")
    issue(Code::WriteOp, kMomentaryNeedsOp, cid, path);
  if (cmd.Op == "momentary" && a.Timing != "momentary")
    issue(Code::WriteOp, kOpNeedsMomentary, cid, path);
  if (cmd.PulseMs >= 1) {
    if (cmd.Op == "momentary") {
      // The default must be the one that constraints stores, or the pulse would be measured
      // against another limit than the index carries. With MaxHoldMs 0 a pulse of 10000 passes and
      // 10001 is reported; with MaxHoldMs 500 a pulse of 600 is reported.
      const int64_t hold = cmd.MaxHoldMs == 0 ? kDefaultMaxHoldMs : cmd.MaxHoldMs;
      if (cmd.PulseMs > hold) issue(Code::WriteOp, kPulseTooLong, cid, path + ".command.pulseMs");
    } else {
      issue(Code::WriteOp, kPulseNeedsMomentary, cid, path + ".command.pulseMs");
    }
  }
}

// Builds the constraints from the action alone, before the target is known, and reports nothing
// itself: write turns false into an issue. Rules that depend on the tag's type or limits follow in
// checkWriteTag. The output is filled in either case.
bool analyzer::constraints(const Action& a, writesvc::Constraints* out) const {
  const Command& cmd = a.Command;
  writesvc::Constraints c;
  c.Confirm = a.Confirm;
  c.Label = a.Label;
  bool ok = true;
  if (cmd.Op == "set") {
    if (present(cmd.Value))
      c.Value = ToAny(*cmd.Value);
    else
      ok = false;
  } else if (cmd.Op == "toggle") {
    // An empty list is accepted here, since a BOOL tag can be toggled without values;
    // checkWriteTag asks for two when the tag is numeric.
    for (const json::value& v : cmd.Values) c.Values.push_back(ToAny(v));
  } else if (cmd.Op == "value") {
    c.Min = cmd.Min;
    c.Max = cmd.Max;
    c.Step = cmd.Step;
  } else if (cmd.Op == "increment") {
    // A step of 0 would leave the tag as it is, so it counts as a missing value.
    if (cmd.Step && *cmd.Step != 0) {
      c.Min = cmd.Min;
      c.Max = cmd.Max;
      c.Step = cmd.Step;
    } else {
      ok = false;
    }
  } else if (cmd.Op == "momentary") {
    // Both values are required, because a press without a release value would give the write no
    // way back. Releasing on restart applies unless the action turns it off.
    if (present(cmd.PressValue) && present(cmd.ReleaseValue)) {
      c.Press = ToAny(*cmd.PressValue);
      c.Release = ToAny(*cmd.ReleaseValue);
      c.MaxHoldMs = cmd.MaxHoldMs == 0 ? kDefaultMaxHoldMs : cmd.MaxHoldMs;
      c.ReleaseOnRestart = cmd.ReleaseOnRestart.value_or(true);
    } else {
      ok = false;
    }
  } else {
    ok = false;
  }
  if (!ok) {
    // A refused operation keeps only what every operation has.
    writesvc::Constraints bare;
    bare.Confirm = std::move(c.Confirm);
    bare.Label = std::move(c.Label);
    c = std::move(bare);
  }
  *out = std::move(c);
  return ok;
}

// Works from the cheap checks to the target: constraints, options, substitution, then the three
// shapes a target can have, which are a bare parameter, a template and a concrete tag. An early
// return means no index entry; only the ends of the template and concrete branches add one.
void analyzer::write(const Component& c, const Action& a, const std::string& cid,
                     const std::string& path, const symTable* table) {
  const Command& cmd = a.Command;
  writesvc::Constraints cons;
  if (!constraints(a, &cons)) {
    issue(Code::WriteOp, kMissingValues, cid, path);
    return;
  }

  // These controls write one of a fixed list, so the options become the allowed values. A filled
  // list also frees a numeric tag from needing its own write limits in checkWriteTag.
  if (cmd.Op == "value" && (c.Type == "control.multistate" || c.Type == "control.dropdown")) {
    std::vector<const json::value*> kept;
    auto it = c.Props.find("options");
    if (it != c.Props.end() && it->value().is_array()) {
      for (const json::value& opt : it->value().get_array()) {
        const json::object* o = opt.if_object();
        if (!o) continue;
        // Treats a missing key, null and an empty text alike, so the label steps in for the value.
        // {"value": "", "label": "Auto"} writes "Auto", while {"value": 0} keeps 0.
        auto pick = [&](std::string_view key) -> const json::value* {
          auto m = o->find(key);
          if (m == o->end() || m->value().is_null()) return nullptr;
          if (m->value().is_string() && m->value().get_string().empty()) return nullptr;
          return &m->value();
        };
        const json::value* v = pick("value");
        if (!v) v = pick("label");
        if (v) kept.push_back(v);
      }
    }
    if (kept.empty()) {
      issue(Code::WriteOp, kNoOptions, cid, path);
      return;
    }
    std::vector<std::string> texts;
    texts.reserve(kept.size());
    bool reported = false;
    // Options are compared by their text, so 1 and "1" count as equal. For the texts 1, 2, 1 the
    // issue points at props.options[2] and names options 1 and 3. Only the first duplicate is
    // reported, and the write goes on to its other checks.
    for (size_t k = 0; k < kept.size(); ++k) {
      texts.push_back(PlainText(*kept[k]));
      for (size_t j = 0; j < k && !reported; ++j) {
        if (texts[j] != texts[k]) continue;
        issue(Code::DuplicateOption, 0, cid, "props.options[" + std::to_string(k) + "].value",
              {std::to_string(j + 1), std::to_string(k + 1), texts[k]});
        reported = true;
      }
    }
    cons.Values.clear();
    for (const json::value* v : kept) cons.Values.push_back(ToAny(*v));
  }

  const std::string target = subst(cmd.Tag, table);
  IndexEntry entry;
  entry.ComponentID = cid;
  entry.ActionID = a.ID;
  entry.Op = cmd.Op;

  if (!snap_) return;
  const std::string tagPath = path + ".command.tag";
  // A target that is nothing but "$name" has no tag to check or index here; tagParam has already
  // reported whatever is wrong with it.
  if (tagParam(target, cid, tagPath, table)) return;

  std::string name, rest;
  if (MatchTemplate(target, &name, &rest)) {
    // "$sys.x" is not set apart here: it is a template of a parameter named sys.
    const Parameter* p = param(name);
    std::optional<writesvc::AllowedMachines> allowed;
    // An explicit machine list wins over the default. Without one, a machine parameter with the
    // default "Press1" allows just Press1. This follows the same precedence as machinesFor, so the
    // machines checked below match those the entry permits.
    if (p && p->AllowedMachines) {
      writesvc::AllowedMachines am;
      am.Machines = p->AllowedMachines->Machines;
      am.Line = p->AllowedMachines->Line;
      am.All = p->AllowedMachines->All;
      allowed = std::move(am);
    } else if (p && p->Type == "machine" && p->Default && p->Default->is_string() &&
               !p->Default->get_string().empty()) {
      writesvc::AllowedMachines am;
      am.Machines.emplace_back(p->Default->get_string());
      allowed = std::move(am);
    }
    // A page may not leave a write open to all machines. A symbol definition may, because it adds
    // no entry to the index.
    if (allowed && allowed->All && !symbolMode_) {
      issue(Code::TemplateAllMachines, 0, cid, tagPath, {name});
      return;
    }
    bool everyTagPassed = true;
    // Runs once for each selected machine that has the tag. The flag collects the outcome instead
    // of stopping, so every refusing machine gets its own issue.
    auto step = [&](const catalog::Tag& t) {
      if (!checkWriteTag(t, cid, path, a, cons)) everyTagPassed = false;
    };
    if (!templateTags(name, rest, cid, tagPath, step, true)) return;
    if (symbolMode_) return;
    if (!allowed) {
      issue(Code::TemplateNoMachines, 1, cid, tagPath, {name});
      return;
    }
    // A machine the control can reach refused the write: no entry (its issue blocks
    // publishing anyway).
    if (!everyTagPassed) return;
    entry.TagTemplate = target;
    cons.AllowedMachines = std::move(allowed);
    entry.Constraints = std::move(cons);
    res_.Index.push_back(std::move(entry));
    return;
  }

  const catalog::Tag* t = snap_->Resolve(target);
  if (!t) {
    issue(Code::UnknownTag, 1, cid, tagPath, {target});
    return;
  }
  // Takes the reference as written, not the substituted one: a path that came in through a
  // parameter must not look like a machine fixed in the symbol.
  fixedMachine(*t, cmd.Tag, cid, tagPath);
  // checkValue accepts only texts for a STRING tag, so the list goes through TextValues before the
  // check, and the index keeps the result.
  if (baseType(*t) == "STRING" && !cons.Values.empty())
    cons.Values = writesvc::TextValues(cons.Values);
  if (!checkWriteTag(*t, cid, path, a, cons)) return;
  // Recorded before the return for symbol mode, so a symbol definition still reports the tags it
  // uses although it gets no index entry.
  res_.TagMap[t->Path] = t->ID;
  machineStatus(t->MachineID);
  entry.TagID = t->ID;
  if (symbolMode_) return;
  entry.Constraints = std::move(cons);
  res_.Index.push_back(std::move(entry));
}

// Checks that rule out the whole operation return at once, since judging its values would add
// nothing. The value checks after them all run, so a designer sees every bad value together. A
// type that is neither BOOL nor STRING counts as numeric.
bool analyzer::checkWriteTag(const catalog::Tag& t, const std::string& cid, const std::string& path,
                             const Action& a, const writesvc::Constraints& cons) {
  const std::string p = path + ".command";
  const std::string& op = a.Command.Op;
  const std::string type = baseType(t);
  const bool text = type == "STRING";
  const bool numeric = type != "BOOL" && !text;

  if (t.System || !t.Writable) {
    issue(Code::NotWritable, 0, cid, p + ".tag", {t.Path});
    return false;
  }
  if (op == "toggle" && (text || (numeric && cons.Values.size() < 2))) {
    issue(Code::WriteOp, kToggleValues, cid, p + ".values");
    return false;
  }
  if (op == "increment" && !numeric) {
    issue(Code::WriteOp, kIncrementNumeric, cid, p + ".op");
    return false;
  }
  if (op == "momentary" && text) {
    issue(Code::WriteOp, kMomentaryType, cid, p + ".op");
    return false;
  }
  // Here the operator picks the number, so the tag itself must carry both limits; Min and Max of
  // the control do not replace them. Exempt are fixed option lists and tags of internal machines.
  // A machine that cannot be found counts as not internal.
  if ((op == "value" || op == "increment") && numeric && cons.Values.empty() &&
      (!t.WriteMin || !t.WriteMax)) {
    const catalog::Machine* m = snap_->Machine(t.MachineID);
    if (!m || !m->Internal) {
      issue(Code::WriteLimitsRequired, 0, cid, p + ".tag", {t.Path});
      return false;
    }
  }

  bool ok = true;
  auto check = [&](const writesvc::Any& v, const std::string& name) {
    // Fields that the operation does not use are empty and are passed over.
    if (v.IsNone()) return;
    if (!checkValue(v, t, cid, p + "." + name)) ok = false;
  };
  check(cons.Value, "value");
  for (size_t i = 0; i < cons.Values.size(); ++i)
    check(cons.Values[i], "values[" + std::to_string(i) + "]");
  check(cons.Press, "pressValue");
  check(cons.Release, "releaseValue");
  // The control's bounds are checked like values that could be written. For a tag limited to
  // 0..100, a control maximum of 120 is reported under WriteLimits.
  if (cons.Min) check(writesvc::Any(*cons.Min), "min");
  if (cons.Max) check(writesvc::Any(*cons.Max), "max");
  if (cons.Min && cons.Max && *cons.Min > *cons.Max) {
    issue(Code::WriteLimits, 1, cid, p + ".max");
    ok = false;
  }
  return ok;
}

// Judges one value against the tag's type, then its size or range, and reports at most one issue.
// A value still held as JSON is refused for every type.
bool analyzer::checkValue(const writesvc::Any& v, const catalog::Tag& t, const std::string& cid,
                          const std::string& path) {
  const std::string type = baseType(t);
  const decode::Value& x = v.v;
  if (type == "BOOL") {
    if (!v.IsJSON() && x.IsBool()) return true;
    // Numbers from a document arrive as floats, so 0 and 1 are accepted for BOOL in each numeric
    // form; 2 or 0.5 is refused.
    const bool zeroOrOne = (x.IsFloat() && (x.Float() == 0 || x.Float() == 1)) ||
                           (x.IsInt() && (x.Int() == 0 || x.Int() == 1)) ||
                           (x.IsUint() && x.Uint() <= 1);
    if (!v.IsJSON() && zeroOrOne) return true;
    issue(Code::WriteValue, 0, cid, path, {t.Path});
    return false;
  }
  if (type == "STRING") {
    if (v.IsJSON() || !x.IsString()) {
      issue(Code::WriteValue, 1, cid, path, {t.Path, std::to_string(t.StringLength)});
      return false;
    }
    const std::string& s = x.String();
    // The length is counted in bytes and may equal the limit: with StringLength 3, "abc" passes
    // and "abcd" does not.
    if (static_cast<int64_t>(s.size()) > t.StringLength) {
      issue(Code::WriteValue, 2, cid, path,
            {s, std::to_string(s.size()), t.Path, std::to_string(t.StringLength)});
      return false;
    }
    return true;
  }
  double n = 0;
  if (!v.IsJSON() && x.IsFloat())
    n = x.Float();
  else if (!v.IsJSON() && x.IsInt())
    n = static_cast<double>(x.Int());
  else if (!v.IsJSON() && x.IsUint())
    n = static_cast<double>(x.Uint());
  else
    n = std::nan("");
  // NaN marks a value that is no number and also catches a real NaN. This must come before the
  // limits, because comparisons with NaN are false and it would pass them.
  if (std::isnan(n)) {
    issue(Code::WriteValue, 3, cid, path, {t.Path});
    return false;
  }
  // Limits are inclusive, and an absent one does not restrict: with only WriteMax 50, the values
  // 50 and -900 pass and 50.5 is refused.
  if ((t.WriteMin && n < *t.WriteMin) || (t.WriteMax && n > *t.WriteMax)) {
    issue(Code::WriteLimits, 0, cid, path,
          {core::FormatFloatV(n), t.Path, limitText(t.WriteMin), limitText(t.WriteMax)});
    return false;
  }
  return true;
}

}  // namespace kel::pages::detail
