/*
 * Holds recipe templates: it parses them from JSON, checks them, checks recipe values against
 * them, and stores them in PostgreSQL. A request body goes through TemplateFromJSON, which looks
 * only at JSON types, then Validate for the template's own rules and CheckTags for the machine's
 * tags, and SaveTemplate writes the result without repeating those checks. The fields marked IsKey
 * give a recipe its identity through KeyNorm, so a save ends in rekey, which recomputes the
 * identity of the live recipes. Store functions work on the caller's store::Q and open no
 * transaction of their own.
 */
#include "internal/recipes/templates.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/recipes/internal.hpp"
#include "internal/recipes/names.hpp"
#include "internal/recipes/recipes.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes {

namespace json = boost::json;

// --- Values -------------------------------------------------------------------------

// No JSON number reads as an unsigned integer here, so that kind marks the rest.
Value OtherValue() { return Value(uint64_t{0}); }
// FromJSONValue turns JSON integers into floats, so an integer kind can only come from OtherValue,
// that is from a JSON array or object.
bool IsOther(const Value& v) { return v.IsUint() || v.IsInt(); }

// None and whitespace-only text are blank; false and 0 are real values and are not.
bool IsBlank(const Value& v) {
  if (v.IsNone()) return true;
  return v.IsString() && core::TrimSpace(v.String()).empty();
}

// Kinds must match, so true and 1 differ. Floats compare by number, which makes 0 and -0 equal and
// NaN unequal even to itself.
bool SameValue(const Value& a, const Value& b) {
  if (a.IsFloat() && b.IsFloat()) return a.Float() == b.Float();
  return a.kind() == b.kind() && a == b;
}

// Numbers of every JSON form become double, so 5 and 5.0 are the same value afterwards. Integers
// beyond 2^53 lose precision: 9007199254740993 becomes 9007199254740992. Arrays and objects become
// the OtherValue marker instead of failing here, which leaves the later checks to reject them
// under the right field.
Value detail::FromJSONValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Value();
    case json::kind::bool_:
      return Value(v.get_bool());
    case json::kind::int64:
      return Value(static_cast<double>(v.get_int64()));
    case json::kind::uint64:
      return Value(static_cast<double>(v.get_uint64()));
    case json::kind::double_:
      return Value(v.get_double());
    case json::kind::string:
      return Value(std::string(v.get_string()));
    default:
      return OtherValue();
  }
}

// Fails only when the top level is not an object; a member of an unsupported type is kept as the
// marker value.
Result<ValueMap> detail::ValuesFromDOM(const json::value& v) {
  if (!v.is_object()) return kel::Err::New("recipe values are not a JSON object");
  ValueMap out;
  for (const auto& kv : v.get_object())
    out[std::string(kv.key())] = detail::FromJSONValue(kv.value());
  return out;
}

Result<ValueMap> ValuesFromJSON(std::string_view text) {
  auto doc = core::ParseJSON(text);
  if (!doc) return doc.err();
  return detail::ValuesFromDOM(*doc);
}

// None and the OtherValue marker are both written as null, so the marker does not survive a round
// trip: it reads back as None.
void WriteValue(core::JsonWriter& w, const Value& v) {
  if (v.IsBool())
    w.Bool(v.Bool());
  else if (v.IsFloat())
    w.Double(v.Float());
  else if (v.IsString())
    w.String(v.String());
  else
    w.Null();
}

void WriteJSON(core::JsonWriter& w, const ValueMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteValue(w, v);
  }
  w.EndObject();
}

std::string ValuesJSON(const ValueMap& m) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, m);
  return out;
}

// --- Checks -------------------------------------------------------------------------

namespace {

constexpr size_t kMaxFields = 100;
constexpr size_t kMaxOptions = 20;
constexpr size_t kMaxLabel = 80;
constexpr size_t kMaxOptionLabel = 40;
constexpr size_t kMaxUnit = 16;
constexpr size_t kMaxText = 200;

// Builds the error path of one field member with a zero-based index: at(2, "key") gives
// fields[2].key.
std::string at(size_t i, std::string_view member) {
  return fmt::format("fields[{}].{}", i, member);
}

// Changes only A to Z, by adding 32 ('A' 65 becomes 'a' 97). Other bytes, including those of UTF-8
// sequences, stay as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A wrong number of choices ends the check at once; otherwise each choice is checked and reported,
// all under the one path of the field's options.
void validateOptions(const Field& f, const std::string& path, model::Errors& errs) {
  if (f.Options.size() < 2 || f.Options.size() > kMaxOptions) {
    errs.add(path, fmt::format("Add 2 to {} choices", kMaxOptions));
    return;
  }
  for (size_t j = 0; j < f.Options.size(); ++j) {
    const Option& o = f.Options[j];
    const size_t n = core::TrimSpace(o.Label).size();
    if (n == 0 || n > kMaxOptionLabel)
      errs.add(path, fmt::format("Choice {} needs a name of at most {} characters", j + 1,
                                 kMaxOptionLabel));
    if (!o.Value.IsBool() && !o.Value.IsFloat())
      errs.add(path, fmt::format("The value of {} must be on/off or a number", o.Label));
    // Compares with earlier choices only, so a pair is reported once and a choice is never
    // compared with itself. With the same value in three choices, the second adds one error and
    // the third adds two.
    for (size_t k = 0; k < j; ++k)
      if (SameValue(f.Options[k].Value, o.Value)) errs.add(path, "Two choices have the same value");
  }
}

bool finiteNumber(const Value& v) { return v.IsFloat() && std::isfinite(v.Float()); }

}  // namespace

// An option whose value is neither on/off nor a number never matches, even when v equals it.
bool Field::hasOption(const Value& v) const {
  for (const Option& o : Options)
    if ((o.Value.IsBool() || o.Value.IsFloat()) && SameValue(o.Value, v)) return true;
  return false;
}

// Looks at the template alone, without the catalog or the database, and collects errors instead of
// stopping at the first. The exception is a wrong number of fields, which returns early, so the
// loops below run over 1 to 100 fields. Options are checked only for choice fields.
model::Errors Template::Validate() const {
  model::Errors errs;
  // The name is checked in trimmed form because SaveTemplate trims it before storing.
  if (!ValidName(core::TrimSpace(Name)))
    errs.add("name", "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores");
  if (!MachineID || *MachineID <= 0) errs.add("machineId", "Choose the machine");
  if (Fields.empty() || Fields.size() > kMaxFields) {
    errs.add("fields", fmt::format("Add 1 to {} fields", kMaxFields));
    return errs;
  }
  std::set<std::string> keys;
  bool anyKey = false;
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field& f = Fields[i];
    // Only a valid key enters the set, so a malformed key used twice is reported as malformed both
    // times. The set holds lower-case forms: Temp and temp count as the same name.
    if (!ValidKey(f.Key))
      errs.add(at(i, "key"),
               "Start with a letter; use letters, digits and underscores, at most 60");
    else if (!keys.insert(asciiLower(f.Key)).second)
      errs.add(at(i, "key"), "This name is used twice");
    const size_t label = core::TrimSpace(f.Label).size();
    if (label == 0 || label > kMaxLabel)
      errs.add(at(i, "label"), "Enter a label of at most 80 characters");
    if (f.Unit.size() > kMaxUnit) errs.add(at(i, "unit"), "At most 16 characters");
    if (f.Kind == "choice")
      validateOptions(f, at(i, "options"), errs);
    else if (f.Kind != "text" && f.Kind != "number")
      errs.add(at(i, "kind"), "Choose text, number or choice");
    // Identity fields must be text because KeyNorm and DisplayName read only string values; a
    // number would add nothing to the identity.
    if (f.IsKey) {
      anyKey = true;
      if (f.Kind != "text")
        errs.add(at(i, "isKey"), "A field that identifies the recipe must be text");
    }
    if (f.Scalable && f.Kind != "number")
      errs.add(at(i, "scalable"), "Only a number field can scale");
    // An empty MinField or MaxField means that no other field sets that limit.
    if (f.Kind != "number" && (f.Min || f.Max || !f.MinField.empty() || !f.MaxField.empty()))
      errs.add(at(i, "min"), "Only a number field has limits");
    if (f.Min && f.Max && *f.Min > *f.Max)
      errs.add(at(i, "max"), "The maximum is below the minimum");
  }
  if (!anyKey) errs.add("fields", "Mark at least one field as identifying the recipe");
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field& f = Fields[i];
    using bound = std::pair<const std::string*, const char*>;
    // Both limit references get the same checks, and member supplies the error path for whichever
    // one is being looked at.
    for (auto [name, member] : {bound{&f.MinField, "minField"}, bound{&f.MaxField, "maxField"}}) {
      if (name->empty()) continue;
      if (*name == f.Key) {
        errs.add(at(i, member), "A field cannot limit itself");
        continue;
      }
      // The lookup is exact in case, unlike the duplicate check above: a limit naming temp does
      // not find a field with the key Temp.
      const Field* other = FieldByKey(*name);
      if (!other)
        errs.add(at(i, member), fmt::format("No field is named {}", *name));
      else if (other->Kind != "number")
        errs.add(at(i, member), fmt::format("{} is not a number field", *name));
    }
  }
  return errs;
}

// Checks the tag references against a catalog snapshot. With no machine chosen it returns no
// errors, because Validate already reports that, and with an unknown machine it reports only the
// machine, since tags cannot be judged without it.
model::Errors Template::CheckTags(const catalog::Snapshot& snap) const {
  model::Errors errs;
  if (!MachineID) return errs;
  if (!snap.Machine(*MachineID)) {
    errs.add("machineId", "This machine no longer exists");
    return errs;
  }
  // Null stands for three cases: the tag does not exist, it belongs to another machine, or it is a
  // system tag. The callers report them all with one message.
  auto ofMachine = [&](int64_t id) -> const catalog::Tag* {
    const catalog::Tag* t = snap.Tag(id);
    if (!t || t->MachineID != *MachineID || t->System) return nullptr;
    return t;
  };
  if (InterlockTagID) {
    const catalog::Tag* t = ofMachine(*InterlockTagID);
    if (!t)
      errs.add("interlockTagId", "Choose a tag of this machine");
    else if (t->DataType.IsText())
      errs.add("interlockTagId", "A running check needs an on/off or number tag");
  }
  for (size_t i = 0; i < Fields.size(); ++i) {
    const Field& f = Fields[i];
    // A field need not be bound to a tag; an unbound one has nothing to check here.
    if (!f.TagID) continue;
    const std::string path = at(i, "tagId");
    const catalog::Tag* t = ofMachine(*f.TagID);
    if (!t) {
      errs.add(path, "Choose a tag of this machine");
      continue;
    }
    const bool text = t->DataType.IsText();
    const bool onOff = t->DataType.Id() == decode::Type::BOOL;
    // The tests form one chain, so a field gets at most one error, and a tag that is not writable
    // is reported before any type mismatch.
    if (!t->Writable) {
      errs.add(path, fmt::format("{} is not writable", t->Name));
    } else if (f.Kind == "text" && !text) {
      errs.add(path, "A text field needs a text tag");
    } else if (f.Kind == "number" && (text || onOff)) {
      errs.add(path, "A number field needs a number tag");
    } else if (f.Kind == "choice" && text) {
      errs.add(path, "A choice needs an on/off or number tag");
    } else if (f.Kind == "choice") {
      bool fits = true;
      // Each choice must be on/off exactly when the tag is BOOL. For a BOOL tag, true and false
      // fit but 0 and 1 do not. A text value would pass for a number tag here; Validate is what
      // refuses it.
      for (const Option& o : f.Options) fits = fits && (o.Value.IsBool() == onOff);
      if (!fits)
        errs.add(path, "The choices must be on/off for an on/off tag and numbers for a number tag");
    }
  }
  return errs;
}

// Returns the accepted values together with the errors, and both can be filled at once, so a
// caller must look at the errors before using the values. The loop follows the template's fields,
// so keys that the template does not know are dropped without an error.
std::pair<ValueMap, model::Errors> Template::ValidateValues(const ValueMap& values) const {
  ValueMap clean;
  model::Errors errs;
  // Reads the raw input, not the cleaned map, so a limit works even when the field that supplies
  // it comes later in the template. A missing or non-numeric limit gives nullopt and the
  // comparison is skipped.
  auto otherNumber = [&](const std::string& key) -> std::optional<double> {
    auto it = values.find(key);
    if (it == values.end() || !finiteNumber(it->second)) return std::nullopt;
    return it->second.Float();
  };
  for (const Field& f : Fields) {
    const std::string path = "values." + f.Key;
    auto it = values.find(f.Key);
    const Value none;
    const Value& v = it == values.end() ? none : it->second;
    if (IsBlank(v)) {
      // Blank is an error for a field that identifies the recipe, has a tag or is marked
      // TagRequired. Any other blank field is left out of the cleaned map.
      if (f.IsKey || f.TagID || f.TagRequired) errs.add(path, fmt::format("Enter {}", f.Label));
      continue;
    }
    if (f.Kind == "text") {
      if (!v.IsString()) {
        errs.add(path, fmt::format("{} must be text", f.Label));
      } else if (v.String().size() > kMaxText) {
        errs.add(path, fmt::format("{} can have at most {} characters", f.Label, kMaxText));
      } else {
        // Identity text is trimmed, so surrounding spaces do not reach the stored value; other
        // text keeps its spaces.
        clean[f.Key] = f.IsKey ? Value(Trim(v.String())) : v;
      }
    } else if (f.Kind == "choice") {
      if (f.hasOption(v))
        clean[f.Key] = v;
      else
        errs.add(path, fmt::format("Choose a value for {}", f.Label));
    } else if (f.Kind == "number") {
      // Infinity and NaN are refused here, before the range tests, because a comparison with NaN
      // is false and would pass each limit.
      if (!finiteNumber(v)) {
        errs.add(path, fmt::format("{} must be a number", f.Label));
        continue;
      }
      const double x = v.Float();
      // Stored before the limits are tested, so an out-of-range number stays in the result beside
      // its error. With Min 10, an input of 8 is returned as 8 plus one error.
      clean[f.Key] = v;
      if (f.Min && x < *f.Min)
        errs.add(path, fmt::format("{} must be at least {}", f.Label, core::FormatFloatV(*f.Min)));
      if (f.Max && x > *f.Max)
        errs.add(path, fmt::format("{} must be at most {}", f.Label, core::FormatFloatV(*f.Max)));
      // Example: if this field names low as its MinField, low holds 20 and x is 15, then 20 > 15
      // adds an error that shows low's label and 20. Equal values pass.
      if (!f.MinField.empty())
        if (auto lo = otherNumber(f.MinField); lo && *lo > x) {
          const Field* o = FieldByKey(f.MinField);
          errs.add(path, fmt::format("{} must be at least {} ({})", f.Label,
                                     o ? o->Label : f.MinField, core::FormatFloatV(*lo)));
        }
      // The mirror case: a limit field holding 30 refuses an x of 35 and allows 30.
      if (!f.MaxField.empty())
        if (auto hi = otherNumber(f.MaxField); hi && *hi < x) {
          const Field* o = FieldByKey(f.MaxField);
          errs.add(path, fmt::format("{} must be at most {} ({})", f.Label,
                                     o ? o->Label : f.MaxField, core::FormatFloatV(*hi)));
        }
    }
  }
  return {std::move(clean), std::move(errs)};
}

namespace {
// Joins the identity fields in template order. A missing or non-text value leaves its part empty
// but keeps its separator, so later parts hold their position: A with a missing second part gives
// A followed by the separator.
template <class F>
std::string joinKeys(const Template& t, const ValueMap& values, std::string_view sep, F part) {
  std::string out;
  bool first = true;
  for (const Field& f : t.Fields) {
    if (!f.IsKey) continue;
    if (!first) out += sep;
    first = false;
    auto it = values.find(f.Key);
    if (it != values.end() && it->second.IsString())
      out += part(core::TrimSpace(it->second.String()));
  }
  return out;
}
}  // namespace

// The identity that rekey compares and stores. The 0x1F separator keeps parts apart where
// printable text could not: the parts "a" and "b / c" give another key than "a / b" and "c".
std::string Template::KeyNorm(const ValueMap& values) const {
  return joinKeys(*this, values, "\x1f", [](std::string_view s) { return Lower(s); });
}

// For people, not for comparing: case is kept, and the parts "a" and "b / c" read the same as "a /
// b" and "c".
std::string Template::DisplayName(const ValueMap& values) const {
  return joinKeys(*this, values, " / ", [](std::string_view s) { return std::string(s); });
}

// Two identity fields labelled Product and Size give "Product and Size"; with no identity field
// the result is empty.
std::string Template::keyLabels() const {
  std::string out;
  for (const Field& f : Fields) {
    if (!f.IsKey) continue;
    if (!out.empty()) out += " and ";
    out += f.Label;
  }
  return out;
}

// Empty when no field identifies the recipe, which Validate does not allow.
std::string Template::firstKey() const {
  for (const Field& f : Fields)
    if (f.IsKey) return f.Key;
  return {};
}

bool Template::HasScalable() const {
  for (const Field& f : Fields)
    if (f.Scalable) return true;
  return false;
}

// Matches case exactly and returns null when nothing matches. The pointer refers into Fields, so
// it is valid only while that vector is not changed.
const Field* Template::FieldByKey(std::string_view key) const {
  for (const Field& f : Fields)
    if (f.Key == key) return &f;
  return nullptr;
}

// Looks at the identity fields only, and one blank or missing value is enough. A number does not
// count as blank here.
bool anyBlank(const ValueMap& values, const Template& t) {
  for (const Field& f : t.Fields) {
    if (!f.IsKey) continue;
    auto it = values.find(f.Key);
    if (it == values.end() || IsBlank(it->second)) return true;
  }
  return false;
}

// --- JSON ---------------------------------------------------------------------------

namespace {

// Writes null for an empty optional, so the key is present in the output either way.
template <class T>
void nullable(core::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v)
    w.Value(*v);
  else
    w.Null();
}

}  // namespace

// tagRequired is output only: TemplateFromJSON does not read it, and SaveTemplate derives the
// stored flag from whether the field has a tag.
void WriteJSON(core::JsonWriter& w, const Field& f) {
  w.BeginObject();
  w.Field("key", f.Key).Field("label", f.Label).Field("kind", f.Kind).Field("unit", f.Unit);
  nullable(w, "tagId", f.TagID);
  w.Field("tagRequired", f.TagRequired).Field("isKey", f.IsKey).Field("scalable", f.Scalable);
  nullable(w, "min", f.Min);
  nullable(w, "max", f.Max);
  w.Field("minField", f.MinField).Field("maxField", f.MaxField);
  w.Key("options").BeginArray();
  for (const Option& o : f.Options) {
    w.BeginObject().Field("label", o.Label).Key("value");
    WriteValue(w, o.Value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Template& t) {
  w.BeginObject();
  WriteMembers(w, t);
  w.EndObject();
}

// Writes the members without opening or closing an object, so a caller must have one open and can
// add members of its own around these.
void WriteMembers(core::JsonWriter& w, const Template& t) {
  w.Field("id", t.ID).Field("name", t.Name);
  nullable(w, "machineId", t.MachineID);
  w.Field("machine", t.Machine);
  nullable(w, "interlockTagId", t.InterlockTagID);
  w.Field("interlockRequired", t.InterlockRequired).Field("approvalRequired", t.ApprovalRequired);
  w.Key("fields").BeginArray();
  for (const Field& f : t.Fields) WriteJSON(w, f);
  w.EndArray();
  w.Field("recipeCount", t.RecipeCount)
      .Field("createdAt", core::FormatTime(t.CreatedAt))
      .Field("updatedAt", core::FormatTime(t.UpdatedAt));
}

namespace {

// Reads members of the wrong JSON type into the first bad path.
struct reader {
  // Only the first wrong path is kept. Reading goes on after it, so the caller must test bad at
  // the end before using what was read.
  std::string bad;

  // A missing member and a null one both give a null pointer, so str and boolean leave the default
  // in place for either.
  const json::value* get(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  void wrong(std::string path) {
    if (bad.empty()) bad = std::move(path);
  }
  void str(const json::object& o, std::string_view key, std::string& out, const std::string& p) {
    if (const json::value* v = get(o, key)) {
      if (v->is_string())
        out = std::string(v->get_string());
      else
        wrong(p + std::string(key));
    }
  }
  void boolean(const json::object& o, std::string_view key, bool& out, const std::string& p) {
    if (const json::value* v = get(o, key)) {
      if (v->is_bool())
        out = v->get_bool();
      else
        wrong(p + std::string(key));
    }
  }
  // Unlike get, this tells missing from null: a missing member leaves out as it was, and null
  // clears it.
  void number(const json::object& o, std::string_view key, std::optional<double>& out,
              const std::string& p) {
    auto it = o.find(key);
    if (it == o.end()) return;
    if (it->value().is_null()) {
      out.reset();
      return;
    }
    if (it->value().is_number())
      out = it->value().to_number<double>();
    else
      wrong(p + std::string(key));
  }
  // Accepts whole numbers in any JSON number form: 12 and 12.0 both give 12, while 12.5 is a wrong
  // type.
  void id(const json::object& o, std::string_view key, std::optional<int64_t>& out,
          const std::string& p) {
    auto it = o.find(key);
    if (it == o.end()) return;
    const json::value& v = it->value();
    if (v.is_null()) {
      out.reset();
    } else if (v.is_int64()) {
      out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
      out = static_cast<int64_t>(v.get_uint64());
    } else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() &&
               std::fabs(v.get_double()) < 9e15) {
      out = static_cast<int64_t>(v.get_double());
    } else {
      wrong(p + std::string(key));
    }
  }
};

}  // namespace

// Settles JSON types only; names, ranges and references are left to Validate. Members that the
// server sets, such as interlockRequired, recipeCount and the timestamps, are not read from the
// body.
Result<Template> TemplateFromJSON(std::string_view text) {
  auto doc = core::ParseJSON(text);
  if (!doc) return core::EWrap(doc.err(), "BAD_REQUEST", "The request body is not valid JSON");
  if (!doc->is_object()) return core::FieldErr("BAD_REQUEST", "", "Wrong type for ");
  const json::object& o = doc->get_object();
  reader r;
  Template t;
  std::optional<int64_t> id;
  r.id(o, "id", id, "");
  // A missing or null id becomes 0, which SaveTemplate takes as a new template.
  t.ID = id.value_or(0);
  r.str(o, "name", t.Name, "");
  r.id(o, "machineId", t.MachineID, "");
  r.id(o, "interlockTagId", t.InterlockTagID, "");
  r.boolean(o, "approvalRequired", t.ApprovalRequired, "");
  if (const json::value* fs = r.get(o, "fields")) {
    if (!fs->is_array()) {
      r.wrong("fields");
    } else if (fs->get_array().size() > 1000) {
      // The hard stop is at 1000 entries, well above Validate's 100, so a body of 101 to 1000
      // fields is still parsed and gets its count error there along with the others.
      return core::FieldErr("VALIDATION_FAILED", "fields", "Add 1 to 100 fields");
    } else {
      for (const json::value& fv : fs->get_array()) {
        Field f;
        if (!fv.is_object()) {
          r.wrong("fields");
          continue;
        }
        const json::object& fo = fv.get_object();
        // The path carries no index, so a wrong type in any field is reported under the same path,
        // for example fields.key.
        const std::string p = "fields.";
        r.str(fo, "key", f.Key, p);
        r.str(fo, "label", f.Label, p);
        r.str(fo, "kind", f.Kind, p);
        r.str(fo, "unit", f.Unit, p);
        r.id(fo, "tagId", f.TagID, p);
        r.boolean(fo, "isKey", f.IsKey, p);
        r.boolean(fo, "scalable", f.Scalable, p);
        r.number(fo, "min", f.Min, p);
        r.number(fo, "max", f.Max, p);
        r.str(fo, "minField", f.MinField, p);
        r.str(fo, "maxField", f.MaxField, p);
        if (const json::value* os = r.get(fo, "options")) {
          if (!os->is_array() || os->get_array().size() > 1000) {
            r.wrong("fields.options");
          } else {
            for (const json::value& ov : os->get_array()) {
              if (!ov.is_object()) {
                r.wrong("fields.options");
                continue;
              }
              Option opt;
              r.str(ov.get_object(), "label", opt.Label, "fields.options.");
              // A missing or null value leaves the option with None, which validateOptions then
              // reports as neither on/off nor a number.
              if (auto it = ov.get_object().find("value"); it != ov.get_object().end())
                opt.Value = detail::FromJSONValue(it->value());
              f.Options.push_back(std::move(opt));
            }
          }
        }
        t.Fields.push_back(std::move(f));
      }
    }
  }
  // One wrong type anywhere refuses the whole template, so the entries skipped above can never
  // lead to a partly read result.
  if (!r.bad.empty()) return core::FieldErr("BAD_REQUEST", r.bad, "Wrong type for " + r.bad);
  return t;
}

// --- Store --------------------------------------------------------------------------

namespace {

// Ends inside the WHERE clause with a trailing space, so callers append either an AND condition or
// an ORDER BY. The column order must match scanTemplate, which reads by position. Deleted
// templates are filtered out here, for the list and the single read alike.
constexpr std::string_view kTemplateCols =
    "SELECT t.id, t.name, t.machine_id, t.interlock_tag_id, t.interlock_required, "
    "t.approval_required, t.created_at, t.updated_at, (SELECT count(*) FROM recipes r WHERE "
    "r.template_id = t.id AND r.deleted_at IS NULL) FROM recipe_templates t "
    "WHERE t.deleted_at IS NULL ";

// The argument order must follow the columns of kTemplateCols, with the recipe count last.
kel::Err scanTemplate(const store::Row& row, Template& t) {
  return row.Scan(t.ID, t.Name, t.MachineID, t.InterlockTagID, t.InterlockRequired,
                  t.ApprovalRequired, t.CreatedAt, t.UpdatedAt, t.RecipeCount);
}

// Only invalid JSON is an error. Stored text that is not an array gives no options, entries that
// are not objects are skipped, and a label of another type stays empty.
Result<std::vector<Option>> decodeOptions(std::string_view text) {
  auto doc = core::ParseJSON(text);
  if (!doc) return kel::Err::Wrap(doc.err(), "recipe field options");
  std::vector<Option> out;
  if (!doc->is_array()) return out;
  for (const json::value& v : doc->get_array()) {
    if (!v.is_object()) continue;
    Option o;
    const json::object& obj = v.get_object();
    if (auto it = obj.find("label"); it != obj.end() && it->value().is_string())
      o.Label = std::string(it->value().get_string());
    if (auto it = obj.find("value"); it != obj.end()) o.Value = detail::FromJSONValue(it->value());
    out.push_back(std::move(o));
  }
  return out;
}

// Writes the shape that decodeOptions reads, an array of objects with a label and a value.
std::string encodeOptions(const std::vector<Option>& opts) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const Option& o : opts) {
    w.BeginObject().Field("label", o.Label).Key("value");
    WriteValue(w, o.Value);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

}  // namespace

// A templateID of 0 loads the fields of all templates, otherwise of just that one. Sorting by
// position restores the order that SaveTemplate wrote, which KeyNorm depends on. A template
// without fields has no entry in the map, so callers must look it up with find.
Result<std::map<int64_t, std::vector<Field>>> loadFields(const core::Context& ctx, store::Q& q,
                                                         int64_t templateID) {
  auto rows = q.Query(ctx,
                      "SELECT template_id, key, label, kind, unit, tag_id, tag_required, is_key, "
                      "scalable, min_value, max_value, min_field, max_field, options::text "
                      "FROM recipe_fields WHERE $1::bigint = 0 OR template_id = $1::bigint "
                      "ORDER BY template_id, position",
                      {templateID});
  if (!rows) return rows.err();
  std::map<int64_t, std::vector<Field>> out;
  while (rows->Next()) {
    int64_t id = 0;
    Field f;
    std::string options;
    if (kel::Err e = rows->Scan(id, f.Key, f.Label, f.Kind, f.Unit, f.TagID, f.TagRequired, f.IsKey,
                                f.Scalable, f.Min, f.Max, f.MinField, f.MaxField, options))
      return e;
    auto opts = decodeOptions(options);
    if (!opts) return opts.err();
    f.Options = std::move(*opts);
    out[id].push_back(std::move(f));
  }
  // Next also returns false when reading fails, so without this check a broken read would pass as
  // a shorter list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Runs two queries in all, however many templates there are: one for the templates and one for the
// fields of all of them, matched by template id.
Result<std::vector<Template>> ListTemplates(const core::Context& ctx, store::Q& q) {
  std::vector<Template> out;
  {
    // The inner block destroys this result before loadFields sends its own query through the same
    // q.
    auto rows = q.Query(ctx, std::string(kTemplateCols) + "ORDER BY lower(t.name), t.id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      Template t;
      if (kel::Err e = scanTemplate(rows->Current(), t)) return e;
      out.push_back(std::move(t));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  auto fields = loadFields(ctx, q, 0);
  if (!fields) return fields.err();
  for (Template& t : out)
    if (auto it = fields->find(t.ID); it != fields->end()) t.Fields = std::move(it->second);
  return out;
}

Result<Template> GetTemplate(const core::Context& ctx, store::Q& q, int64_t id) {
  Template t;
  auto row = q.QueryRow(ctx, std::string(kTemplateCols) + "AND t.id = $1", {id});
  // No row can mean a failed query or a missing template. The query's own error goes first, so a
  // database failure is not reported as not found.
  if (!row.Found()) return row.Error() ? row.Error() : store::NotFound();
  if (kel::Err e = scanTemplate(row.Current(), t)) return e;
  auto fields = loadFields(ctx, q, id);
  if (!fields) return fields.err();
  if (auto it = fields->find(id); it != fields->end()) t.Fields = std::move(it->second);
  return t;
}

// Counts enabled and disabled rules alike, so a disabled rule also blocks DeleteTemplate.
Result<int64_t> ruleCount(const core::Context& ctx, store::Q& q, int64_t templateID) {
  int64_t n = 0;
  if (kel::Err e =
          q.QueryRow(ctx, "SELECT count(*) FROM recipe_rules WHERE template_id = $1", {templateID})
              .Scan(n))
    return e;
  return n;
}

namespace {

// Turns a unique violation into a conflict on the name field; other errors pass through unchanged.
kel::Err nameTaken(kel::Err e) {
  if (store::UniqueViolation(e))
    return store::NewConflict("VALIDATION_FAILED", "name",
                              "A recipe template with this name already exists");
  return e;
}

// Switching approval off would make pending versions loadable without a second person.
kel::Err checkApprovalSwitch(const core::Context& ctx, store::Q& q, const Template& t) {
  bool was = false;
  // FOR UPDATE holds the template row until the caller's transaction ends, so a second save waits
  // here and then reads the flag that the first one left.
  auto row = q.QueryRow(ctx,
                        "SELECT approval_required FROM recipe_templates "
                        "WHERE id = $1 AND deleted_at IS NULL FOR UPDATE",
                        {t.ID});
  if (!row.Found()) return row.Error() ? row.Error() : store::NotFound();
  if (kel::Err e = row.Scan(was)) return e;
  // Only the change from required to not required needs the count below; switching approval on or
  // leaving it alone passes.
  if (!was || t.ApprovalRequired) return {};
  // Counts recipes whose current version is pending. The join on r.version leaves out older
  // versions that still have that status.
  int64_t pending = 0;
  if (kel::Err e = q.QueryRow(ctx,
                              "SELECT count(*) FROM recipes r JOIN recipe_versions v "
                              "ON v.recipe_id = r.id AND v.version = r.version "
                              "WHERE r.template_id = $1 AND r.deleted_at IS NULL "
                              "AND v.status = 'pending'",
                              {t.ID})
                       .Scan(pending))
    return e;
  if (pending == 0) return {};
  return store::NewConflict("VALIDATION_FAILED", "approvalRequired",
                            fmt::format("{} recipes have a version waiting for approval. Approve "
                                        "or reject them before switching approval off.",
                                        pending));
}

}  // namespace

// Creates the template when its ID is 0 and updates it otherwise, then replaces its fields and
// recomputes the recipe identities. The caller must run this in one transaction and roll back on
// an error: a conflict from rekey comes after the template and its fields have been written.
// Returns the template's id.
Result<int64_t> SaveTemplate(const core::Context& ctx, store::Q& q, Template t) {
  t.Name = Trim(t.Name);
  // The stored flag is derived from the tag, so an InterlockRequired value set by the caller has
  // no effect.
  const bool interlock = t.InterlockTagID.has_value();
  int64_t id = t.ID;
  if (id != 0) {
    // Must come before the UPDATE, which overwrites the old approval flag that this check reads.
    if (kel::Err e = checkApprovalSwitch(ctx, q, t)) return e;
    auto tag = q.Exec(ctx,
                      "UPDATE recipe_templates SET name = $2, machine_id = $3, "
                      "interlock_tag_id = $4, interlock_required = $5, approval_required = $6, "
                      "updated_at = now() WHERE id = $1 AND deleted_at IS NULL",
                      {id, t.Name, t.MachineID, t.InterlockTagID, interlock, t.ApprovalRequired});
    if (!tag) return nameTaken(tag.err());
    // Zero rows means that the template does not exist or is already deleted.
    if (tag->rowsAffected == 0) return store::NotFound();
  } else {
    kel::Err e = q.QueryRow(ctx,
                            "INSERT INTO recipe_templates (name, machine_id, interlock_tag_id, "
                            "interlock_required, approval_required) VALUES ($1, $2, $3, $4, $5) "
                            "RETURNING id",
                            {t.Name, t.MachineID, t.InterlockTagID, interlock, t.ApprovalRequired})
                     .Scan(id);
    if (e) return nameTaken(e);
  }
  // The fields are replaced as a whole, so removed and reordered ones need no comparison with the
  // old list. For a new template this deletes nothing.
  if (auto r = q.Exec(ctx, "DELETE FROM recipe_fields WHERE template_id = $1", {id}); !r)
    return r.err();
  for (size_t i = 0; i < t.Fields.size(); ++i) {
    const Field& f = t.Fields[i];
    auto r = q.Exec(ctx,
                    "INSERT INTO recipe_fields (template_id, position, key, label, kind, unit, "
                    "tag_id, tag_required, is_key, scalable, min_value, max_value, min_field, "
                    "max_field, options) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                    "$12, $13, $14, $15::jsonb)",
                    {id, static_cast<int64_t>(i), f.Key, Trim(f.Label), f.Kind, f.Unit, f.TagID,
                     f.TagID.has_value(), f.IsKey, f.Scalable, f.Min, f.Max, f.MinField, f.MaxField,
                     encodeOptions(f.Options)});
    if (!r) return r.err();
  }
  for (Field& f : t.Fields) f.Label = Trim(f.Label);
  // Changing which fields identify a recipe, or their order, changes the key of each saved recipe,
  // so the stored keys must follow the new fields.
  if (kel::Err e = rekey(ctx, q, id, t)) return e;
  return id;
}

// Computes all new identities first and refuses the change if any is incomplete or shared, and
// only then writes. Deleted recipes are ignored and keep their old keys.
kel::Err rekey(const core::Context& ctx, store::Q& q, int64_t templateID, const Template& t) {
  auto live = readRecipes(ctx, q, "r.template_id = $1 AND r.deleted_at IS NULL", {templateID});
  if (!live) return live.err();
  std::vector<int64_t> ids;
  std::vector<std::string> keys;
  std::unordered_map<std::string, int64_t> seen;
  bool changed = false;
  for (const Recipe& r : *live) {
    std::string key = t.KeyNorm(r.Resolved);
    // A key made only of separators carries no text. This catches what anyBlank lets through: if
    // the only identity field holds the number 5, it is not blank, yet KeyNorm yields an empty
    // key.
    const bool allEmpty = key.find_first_not_of('\x1f') == std::string::npos;
    if (allEmpty || anyBlank(r.Resolved, t))
      return store::NewConflict("REFERENCES_EXIST", "fields",
                                "A saved recipe has no value for the new identifying fields. Keep "
                                "the old ones, or delete that recipe first.");
    // emplace fails when an earlier recipe already has this key. It stores a copy, so key can
    // still be moved into keys below.
    if (!seen.emplace(key, r.ID).second)
      return store::NewConflict("REFERENCES_EXIST", "fields",
                                "Two saved recipes would have the same identity with these "
                                "fields. Keep the old ones, or delete one of them first.");
    // ids and keys grow together, because unnest pairs them by position in the UPDATE at the end.
    ids.push_back(r.ID);
    keys.push_back(std::move(key));
  }
  // Nothing to write when every live recipe keeps its identity.
  auto cur = q.Query(ctx,
                     "SELECT id, key_norm FROM recipes WHERE template_id = $1 "
                     "AND deleted_at IS NULL",
                     {templateID});
  if (!cur) return cur.err();
  while (cur->Next()) {
    int64_t id = 0;
    std::string k;
    if (kel::Err e = cur->Scan(id, k)) return e;
    auto it = seen.find(k);
    // A stored key must be among the new ones and belong to the same recipe. If recipes 1 and 2
    // swap keys, both keys are still found but under the other id, which counts as a change.
    if (it == seen.end() || it->second != id) changed = true;
  }
  if (kel::Err e = cur->Error()) return e;
  if (!changed) return {};
  // A space cannot begin a real identity (its first part is trimmed), so the interim
  // values never meet a real one in recipes_key_live.
  if (auto r = q.Exec(ctx,
                      "UPDATE recipes SET key_norm = ' #' || id WHERE template_id = $1 "
                      "AND deleted_at IS NULL",
                      {templateID});
      !r)
    return r.err();
  // Writing the final keys directly could fail halfway through a swap: giving recipe 1 the key
  // that recipe 2 still holds would break uniqueness. After the interim step above, no old key is
  // left in the way.
  if (auto r = q.Exec(ctx,
                      "UPDATE recipes r SET key_norm = u.k FROM unnest($1::bigint[], $2::text[]) "
                      "AS u(id, k) WHERE r.id = u.id",
                      {ids, keys});
      !r)
    return r.err();
  return {};
}

// Marks the template as deleted and keeps its row. Live recipes and then rules block it, each with
// a count in the message; recipes already deleted do not.
kel::Err DeleteTemplate(const core::Context& ctx, store::Q& q, int64_t id) {
  int64_t n = 0;
  if (kel::Err e = q.QueryRow(ctx,
                              "SELECT count(*) FROM recipes WHERE template_id = $1 "
                              "AND deleted_at IS NULL",
                              {id})
                       .Scan(n))
    return e;
  if (n > 0)
    return store::NewConflict(
        "REFERENCES_EXIST", "",
        fmt::format("This template has {} saved recipes. Delete them first.", n));
  auto rules = ruleCount(ctx, q, id);
  if (!rules) return rules.err();
  if (*rules > 0)
    return store::NewConflict(
        "REFERENCES_EXIST", "",
        fmt::format("{} rules load recipes of this template. Delete them first.", *rules));
  auto tag = q.Exec(ctx,
                    "UPDATE recipe_templates SET deleted_at = now() WHERE id = $1 "
                    "AND deleted_at IS NULL",
                    {id});
  if (!tag) return tag.err();
  if (tag->rowsAffected == 0) return store::NotFound();
  // Rows in recipe_active are really removed, and only after the template was found and marked, so
  // a wrong id returns not found before anything is deleted.
  if (auto r = q.Exec(ctx, "DELETE FROM recipe_active WHERE template_id = $1", {id}); !r)
    return r.err();
  return {};
}

}  // namespace kel::recipes
