// Report forms and calculated columns: the checks, typed inputs, the filled form, the
// calculated values and the form's CSV block.
#include "internal/reports/form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cmath>

#include "internal/aggregate/aggregate.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/history/series.hpp"
#include "internal/model/text.hpp"

namespace kel::reports {

namespace json = boost::json;

namespace {

bool blank(std::string_view s) { return model::detail::Trim(s).empty(); }

// Exact, case-sensitive comparison; the sets are short enough for a linear search.
template <size_t N>
bool among(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// loadForm has a branch for each of these names; a source added here without one would print an
// empty value.
constexpr std::array<std::string_view, 5> kSources = {"text", "tag", "input", "period", "made"};
constexpr std::array<std::string_view, 3> kMeanings = {"Prepared", "Reviewed", "Approved"};
// The names that of() computes; a kind missing there would leave its whole column empty.
constexpr std::array<std::string_view, 8> kCalcKinds = {"avg",   "sum",  "min",   "max",
                                                        "range", "diff", "ratio", "dev"};

// The length is the byte count of the untrimmed string, so spaces at the ends count too.
bool badText(std::string_view s, size_t max) { return blank(s) || s.size() > max; }

}  // namespace

// ---- checks ----

Check validate(const Form& f) {
  // Checks run in order and the first problem is returned with the path of the field it belongs
  // to; an empty Check means the form is fine.
  if (f.Fields.size() > 40) return {"form.fields", "At most 40 fields"};
  // 0 passes as "not set", and loadForm turns it into 2.
  if (f.PerRow < 0 || f.PerRow > 4) return {"form.perRow", "1 to 4 fields across"};
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    const FormField& ff = f.Fields[i];
    // Indexes in paths count from 0, so the second field's label is reported as
    // "form.fields[1].label".
    const std::string p = fmt::format("form.fields[{}]", i);
    if (badText(ff.Label, 60))
      return {p + ".label", "Give each field a label of up to 60 characters"};
    if (!among(ff.Source, kSources))
      return {p + ".source", "Fixed text, a tag, typed when made, the period, or when made"};
    if (ff.Source == "tag" && ff.TagID <= 0) return {p + ".tagId", "Choose the tag"};
    // An empty function is allowed, since loadForm then uses "last".
    if (ff.Source == "tag" && !ff.Fn.empty() && !aggregate::ValidFn(ff.Fn))
      return {p + ".fn", "Choose what to show"};
    // Applies to fields of any source, including those that do not use the text or the decimals.
    if (ff.Text.size() > 200 || ff.Decimals < 0 || ff.Decimals > 6)
      return {p + ".text", "Text up to 200 characters, 0 to 6 decimals"};
  }
  if (f.Checklist) {
    const auto& c = *f.Checklist;
    if (c.Points.empty() || c.Points.size() > 60) return {"form.checklist", "1 to 60 points"};
    // One loop serves both lists. Points must not be empty, checked above, while a checklist
    // without condition options is accepted.
    for (const auto* list : {&c.Points, &c.Options})
      for (const auto& s : *list)
        if (badText(s, 120))
          return {"form.checklist", "Points and conditions of 1 to 120 characters"};
  }
  if (f.Conclusion) {
    const auto& o = f.Conclusion->Options;
    if (o.empty() || o.size() > 10) return {"form.conclusion", "1 to 10 outcomes"};
    for (const auto& s : o)
      if (badText(s, 120)) return {"form.conclusion", "Outcomes of 1 to 120 characters"};
  }
  if (f.Signatures.size() > 6) return {"form.signatures", "At most 6 signature boxes"};
  // The meaning may be left out, but one that is given must be in the fixed list.
  for (const auto& s : f.Signatures)
    if (badText(s.Label, 60) || (!s.Meaning.empty() && !among(s.Meaning, kMeanings)))
      return {"form.signatures",
              "Each box needs a label; its signature is Prepared, Reviewed or Approved"};
  return {};
}

Check validate(const Calc& c, size_t index, size_t dataColumns) {
  const std::string p = fmt::format("calcs[{}]", index);
  if (badText(c.Label, 60)) return {p + ".label", "Give the column a name of up to 60 characters"};
  if (!among(c.Kind, kCalcKinds)) return {p + ".kind", "Choose the calculation"};
  // The two kinds that combine a first and a second column, where the order matters.
  const bool pair = c.Kind == "diff" || c.Kind == "ratio";
  const size_t need = pair ? 2 : 1;
  // A pair needs exactly two columns and the others at least one: avg over five columns passes,
  // diff over three does not.
  if (c.Cols.size() < need || (pair && c.Cols.size() != 2))
    return {p + ".cols", fmt::format("Choose {} column(s)", need)};
  if (c.Decimals < 0 || c.Decimals > 6) return {p + ".decimals", "0 to 6 decimals"};
  // The reference is the divisor of a deviation, so zero is refused; of() guards against it again.
  if (c.Kind == "dev" && c.Ref == 0)
    return {p + ".ref", "Give the reference value to compare with"};
  // Columns count from 1. Testing for values below 1 comes first, as a negative number cast to
  // size_t would turn into a huge one.
  for (int64_t col : c.Cols)
    if (col < 1 || static_cast<size_t>(col) > dataColumns)
      return {p + ".cols", fmt::format("Columns are numbered 1 to {}", dataColumns)};
  return {};
}

// Limits sizes alone and does not compare with a form; labels and outcomes that the form lacks are
// passed over later, in Fill.
Check FormInput::Validate() const {
  if (Fields.size() > 40 || Checks.size() > 60 || Remarks.size() > 4000 || Conclusion.size() > 120)
    return {"inputs", "Too much text"};
  for (const auto& [k, v] : Fields)
    if (k.size() > 60 || v.size() > 200) return {"inputs.fields", "Values up to 200 characters"};
  for (const auto& a : Checks)
    if (a.Condition.size() > 120 || a.Remarks.size() > 400)
      return {"inputs.checks", "Conditions up to 120 characters, remarks up to 400"};
  return {};
}

// ---- inputs as JSON ----

namespace {

// The path serves both as the error's field and as part of its message.
kel::Err wrongInputType(const std::string& path) {
  return core::FieldErr("BAD_REQUEST", path, "Wrong type for " + path);
}

// A string under k of o into out; absent or null leaves it.
kel::Err text(const json::object& o, std::string_view k, const std::string& path,
              std::string& out) {
  // k is the name looked up in o, while path is what the error reports, so an entry of a list can
  // be reported under the name of the list.
  const json::value* v = o.if_contains(k);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongInputType(path);
  out = std::string(v->as_string());
  return {};
}

}  // namespace

// Members that are absent or null leave their part empty, and unknown members are ignored. One
// wrong type fails the whole input. Lengths are not checked here but in FormInput::Validate.
kel::Result<FormInput> ParseFormInput(std::string_view text_) {
  auto v = core::ParseJSON(text_);
  if (!v) return core::FieldErr("BAD_REQUEST", "inputs", "The inputs are not valid JSON");
  if (!v->is_object()) return wrongInputType("inputs");
  const json::object& o = v->as_object();
  FormInput in;
  if (const json::value* f = o.if_contains("fields"); f && !f->is_null()) {
    if (!f->is_object()) return wrongInputType("inputs.fields");
    // Kept as a list of label and value pairs, and an empty value is still stored.
    for (const auto& kv : f->as_object()) {
      if (!kv.value().is_string()) return wrongInputType("inputs.fields");
      in.Fields.emplace_back(std::string(kv.key()), std::string(kv.value().as_string()));
    }
  }
  if (const json::value* c = o.if_contains("checks"); c && !c->is_null()) {
    if (!c->is_array()) return wrongInputType("inputs.checks");
    // Answers carry no point number; their position in the array ties them to the checklist, so an
    // empty object is kept as a blank answer.
    for (const auto& e : c->as_array()) {
      if (!e.is_object()) return wrongInputType("inputs.checks");
      CheckAnswer a;
      if (kel::Err err = text(e.as_object(), "condition", "inputs.checks", a.Condition)) return err;
      if (kel::Err err = text(e.as_object(), "remarks", "inputs.checks", a.Remarks)) return err;
      in.Checks.push_back(std::move(a));
    }
  }
  if (kel::Err err = text(o, "conclusion", "inputs.conclusion", in.Conclusion)) return err;
  if (kel::Err err = text(o, "remarks", "inputs.remarks", in.Remarks)) return err;
  return in;
}

// Empty parts are left out. ParseFormInput reads an absent member as empty, so nothing is lost on
// the way back.
void WriteJSON(core::JsonWriter& w, const FormInput& in) {
  w.BeginObject();
  if (!in.Fields.empty()) {
    w.Key("fields").BeginObject();
    for (const auto& [k, v] : in.Fields) w.Field(k, v);
    w.EndObject();
  }
  if (!in.Checks.empty()) {
    w.Key("checks").BeginArray();
    for (const auto& a : in.Checks) {
      // Written even when both parts are empty: dropping a blank answer would move the later ones
      // up to the wrong points.
      w.BeginObject();
      if (!a.Condition.empty()) w.Field("condition", a.Condition);
      if (!a.Remarks.empty()) w.Field("remarks", a.Remarks);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!in.Conclusion.empty()) w.Field("conclusion", in.Conclusion);
  if (!in.Remarks.empty()) w.Field("remarks", in.Remarks);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const FormResult& f) {
  w.BeginObject();
  if (!f.Fields.empty()) {
    w.Key("fields").BeginArray();
    for (const auto& v : f.Fields) {
      w.BeginObject().Field("label", v.Label).Field("value", v.Value);
      // The flag appears just for typed fields, so a reader must take its absence as false.
      if (v.Input) w.Field("input", true);
      w.EndObject();
    }
    w.EndArray();
  }
  // Present in the output whatever the form holds, unlike the optional parts around it.
  w.Field("perRow", f.PerRow);
  if (f.Checklist) {
    w.Key("checklist");
    WriteJSON(w, *f.Checklist);
  }
  if (f.Conclusion) {
    w.Key("conclusion").BeginObject();
    if (!f.Conclusion->Title.empty()) w.Field("title", f.Conclusion->Title);
    w.Key("options").BeginArray();
    for (const auto& o : f.Conclusion->Options) w.String(o);
    w.EndArray().EndObject();
  }
  if (!f.Chosen.empty()) w.Field("chosen", f.Chosen);
  // Tests whether there is a remarks box, not whether it has text: an empty box is written as an
  // empty string, and no box leaves the member out.
  if (f.Remarks) w.Field("remarks", *f.Remarks);
  if (!f.Signatures.empty()) {
    w.Key("signatures").BeginArray();
    for (const auto& s : f.Signatures) {
      w.BeginObject().Field("label", s.Label);
      if (!s.Meaning.empty()) w.Field("meaning", s.Meaning);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// ---- the filled form ----

kel::Result<FormResult> loadForm(const core::Context& ctx, store::Q& q, const catalog::Catalog* cat,
                                 const Form& f, WallTime from, WallTime to,
                                 const date::time_zone* loc, WallTime made) {
  // Builds the form as far as the stored data allows. Typed values, the conditions and remarks of
  // the checklist, and the chosen outcome stay empty until Fill adds them.
  FormResult out;
  out.PerRow = f.PerRow == 0 ? 2 : f.PerRow;
  out.Conclusion = f.Conclusion;
  out.Signatures = f.Signatures;
  // One snapshot serves all fields, so their units come from the same state of the catalogue.
  // Without a catalogue the values print without units.
  std::shared_ptr<const catalog::Snapshot> snap = cat ? cat->Snapshot() : nullptr;
  for (const FormField& ff : f.Fields) {
    FormValue v{ff.Label, "", false};
    if (ff.Source == "text") {
      v.Value = ff.Text;
    } else if (ff.Source == "tag") {
      const std::string fn = ff.Fn.empty() ? "last" : ff.Fn;
      auto s = history::Load(ctx, q, ff.TagID, from, to);
      if (!s) {
        // A tag that is not stored is an expected case and becomes text in the form. Any other
        // failure ends the load, wrapped with the label so that the message tells which field it
        // was.
        if (!kel::Is(s.err(), history::NotStored())) return kel::Err::Wrap(s.err(), ff.Label);
        v.Value = "no history";
      } else {
        v.Value = format(aggregate::Total(s->Points, fn, s->MaxGap, from, to),
                         static_cast<int>(ff.Decimals));
        const catalog::Tag* tag = snap ? snap->Tag(ff.TagID) : nullptr;
        // A unit is added just to a value that exists, so a period without data does not print a
        // lone "bar".
        if (!v.Value.empty() && tag) {
          // The unit depends on the function as well as on the tag, so the tag's own unit is not
          // used directly.
          const std::string unit = aggregate::UnitFor(fn, tag->Unit);
          if (!unit.empty()) v.Value += " " + unit;
        }
      }
    } else if (ff.Source == "input") {
      // The value stays empty here; the flag lets Fill find the field and tells readers of the
      // JSON that it is typed.
      v.Input = true;
    } else if (ff.Source == "period") {
      v.Value = minuteForm(from, loc) + " to " + minuteForm(to, loc);
    } else if (ff.Source == "made") {
      v.Value = minuteForm(made, loc);
    }
    out.Fields.push_back(std::move(v));
  }
  if (f.Checklist) {
    Table t;
    t.Title = f.Checklist->Title.empty() ? "Checklist" : f.Checklist->Title;
    t.Header = {"No.", "Point", "Condition", "Remarks"};
    t.Widths = {12, 70, 40};
    // Points are numbered from 1 for the reader. The two empty cells are the condition and the
    // remarks, which Fill writes at indexes 2 and 3.
    for (size_t i = 0; i < f.Checklist->Points.size(); ++i)
      t.Rows.push_back({std::to_string(i + 1), f.Checklist->Points[i], "", ""});
    out.Checklist = std::move(t);
  }
  // A present but empty string marks that the form has a remarks box; Fill writes remarks only
  // where one is present.
  if (f.Remarks) out.Remarks = std::string();
  return out;
}

// Puts the typed inputs into a form made by loadForm. Fields match by exact label, checklist
// answers by position and the conclusion by its exact text; input that matches nothing is dropped.
void Fill(FormResult& f, const FormInput& in) {
  for (FormValue& v : f.Fields) {
    if (!v.Input) continue;
    // Cleared first, so a field without a typed value ends up empty even if the form was filled
    // before.
    v.Value.clear();
    // With the same label twice in the input, the first pair wins; two form fields with one label
    // both get that value.
    for (const auto& [k, val] : in.Fields)
      if (k == v.Label) {
        v.Value = std::string(model::detail::Trim(val));
        break;
      }
  }
  // Stops at the shorter list: surplus answers are dropped, and points without an answer keep
  // their cells as they are.
  if (f.Checklist)
    for (size_t i = 0; i < f.Checklist->Rows.size() && i < in.Checks.size(); ++i) {
      auto& row = f.Checklist->Rows[i];
      // Guarantees that the cells at 2 and 3 exist before they are written.
      if (row.size() < 4) row.resize(4);
      row[2] = in.Checks[i].Condition;
      row[3] = in.Checks[i].Remarks;
    }
  // The outcome must be one the form offers; any other text leaves Chosen unchanged.
  if (f.Conclusion)
    for (const auto& o : f.Conclusion->Options)
      if (o == in.Conclusion) {
        f.Chosen = o;
        break;
      }
  if (f.Remarks) f.Remarks = in.Remarks;
}

// ---- calculated columns ----

std::optional<double> of(const Calc& c, const std::vector<std::optional<double>>& values) {
  const bool pair = c.Kind == "diff" || c.Kind == "ratio";
  std::vector<double> got;
  for (int64_t col : c.Cols) {
    // The order of the tests matters: the range first, then whether a value is present, and the
    // number itself last.
    const bool ok = col >= 1 && static_cast<size_t>(col) <= values.size() &&
                    values[static_cast<size_t>(col - 1)] &&
                    !std::isnan(*values[static_cast<size_t>(col - 1)]);
    if (!ok) {
      // A pair needs both values. Skipping a gap would move the second value into first place and
      // give a wrong result, while the other kinds simply work on what is left.
      if (pair) return std::nullopt;
      continue;
    }
    got.push_back(*values[static_cast<size_t>(col - 1)]);
  }
  // From here on there is at least one value, which the minimum, the maximum and the division by
  // the count rely on.
  if (got.empty()) return std::nullopt;
  double sum = 0;
  for (double v : got) sum += v;
  const double mn = *std::min_element(got.begin(), got.end());
  const double mx = *std::max_element(got.begin(), got.end());
  const double mean = sum / static_cast<double>(got.size());
  if (c.Kind == "avg") return mean;
  if (c.Kind == "sum") return sum;
  if (c.Kind == "min") return mn;
  if (c.Kind == "max") return mx;
  if (c.Kind == "range") return mx - mn;
  if (c.Kind == "diff") return got.size() < 2 ? std::nullopt : std::optional(got[0] - got[1]);
  if (c.Kind == "ratio") {
    if (got.size() < 2 || got[1] == 0) return std::nullopt;
    // The first column as a percentage of the second: 30 and 40 give 75.
    return got[0] / got[1] * 100;
  }
  if (c.Kind == "dev") {
    if (c.Ref == 0) return std::nullopt;
    // How far the mean lies from the reference, in per cent of it: a mean of 110 against 100 gives
    // 10.
    return (mean - c.Ref) / c.Ref * 100;
  }
  return std::nullopt;
}

namespace {

// A ratio and a deviation are per cent; the other kinds keep the unit their columns
// share, and have none when they share none.
std::string calcUnit(const Calc& c, const std::vector<std::string>& units) {
  if (c.Kind == "ratio" || c.Kind == "dev") return "%";
  std::optional<std::string> common;
  for (int64_t col : c.Cols) {
    const std::string u =
        col >= 1 && static_cast<size_t>(col) <= units.size() ? units[col - 1] : std::string();
    // Units "bar" and "bar" give "bar"; "bar" and "kW" give none. A column without a unit counts
    // as a unit of its own, so it also breaks the match.
    if (common && *common != u) return {};
    common = u;
  }
  return common.value_or("");
}

}  // namespace

void applyCalcs(reports::Result& r, const std::vector<Calc>& calcs) {
  // The first heading has no entry in the rows' values, so three headings mean n = 2 data columns.
  const size_t n = r.Header.empty() ? 0 : r.Header.size() - 1;
  // One unit for each data column, empty where none was given, so the units pushed below line up
  // with their own columns.
  r.Units.resize(n);
  auto firstN = [n](const std::vector<std::optional<double>>& v) {
    return std::vector<std::optional<double>>(v.begin(), v.begin() + std::min(n, v.size()));
  };
  // Copies of the data values, taken before anything is appended. A calculation therefore works on
  // data columns and cannot pick up the result of an earlier one, whatever their order.
  std::vector<std::vector<std::optional<double>>> rows;
  rows.reserve(r.Rows.size());
  for (const auto& row : r.Rows) rows.push_back(firstN(row));
  const auto total = firstN(r.Total);
  for (const Calc& c : calcs) {
    r.Header.push_back(c.Label);
    // The new unit is worked out in full before it is appended, so reading the same list as an
    // argument is sound.
    r.Units.push_back(calcUnit(c, r.Units));
    r.Decimals.push_back(static_cast<int>(c.Decimals));
    for (size_t i = 0; i < r.Rows.size(); ++i) {
      // A short row is padded so that every calculated value sits in its own column.
      if (r.Rows[i].size() < n) r.Rows[i].resize(n);
      // Appended even when there is no result, so that rows keep one place for each calculation.
      r.Rows[i].push_back(of(c, rows[i]));
    }
    if (r.Total.size() < n) r.Total.resize(n);
    // Calculated from the totals and not from the column above. If the totals are sums, rows of 1
    // to 2 and 9 to 10 give 10 / 12, about 83 %, not the 70 % that averaging 50 and 90 would give.
    r.Total.push_back(of(c, total));
  }
}

// ---- CSV ----

void csvForm(const reports::Result& r, safeCSV& w) {
  // A report without a form adds nothing, not even the blank row.
  if (!r.Form) return;
  // A row with one empty field sets the form block apart from what was written before it.
  w.Write({""});
  w.Write({"Form"});
  for (const auto& row : formTable(*r.Form).Rows) w.Write(row);
}

}  // namespace kel::reports
