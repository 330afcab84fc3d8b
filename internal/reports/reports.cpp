// The report definition: its JSON form, its checks, its visibility and its rows.
#include "internal/reports/reports.hpp"

#include "internal/reports/form.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonfields.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/pattern.hpp"
#include "internal/energy/utility.hpp"
#include "internal/model/text.hpp"
#include "internal/platform/smtp/mail.hpp"
#include "internal/store/errors.hpp"

namespace kel::reports {

namespace json = boost::json;

// One shared set of hooks, built on first use and handed out by reference, so a caller can replace
// them and Report::Validate sees the change. The lambdas pick the right validate overload for a
// form and for a calculated column.
DefinitionChecks& Checks() {
  static DefinitionChecks c{[](const Form& f) { return validate(f); },
                            [](const Calc& k, size_t i, size_t n) { return validate(k, i, n); }};
  return c;
}

// ---- reading ----

namespace {

// Handed to JsonFields in ParseReport as the maker of its type errors, so each one names the path
// of the field both as the error's field and in its message.
kel::Err wrongDefinitionType(std::string path) {
  return core::FieldErr("BAD_REQUEST", path, "Wrong type for " + path);
}

// The object under k read by f(fields, value) into out; absent leaves out unset.
template <class T, class F>
void object(core::JsonFields& r, std::string_view k, std::optional<T>& out, F&& f) {
  // The object is read into a local value and moved to out only when r.Object reports success, so
  // out never holds a half-read object.
  T t{};
  if (r.Object(k, [&](core::JsonFields& x) { f(x, t); })) out = std::move(t);
}
template <class T, class F>
void list(core::JsonFields& r, std::string_view k, std::vector<T>& out, F&& f) {
  r.Objects(k, [&](core::JsonFields& x, size_t) {
    T t{};
    f(x, t);
    // An element that failed to read is not kept. The failure itself is picked up by the error
    // check at the end of ParseReport.
    if (!x.Error()) out.push_back(std::move(t));
  });
}

// The keys here and in WriteJSON for Branding have to stay the same; a key changed on one side
// only is lost when a stored report is read again.
void readBrand(core::JsonFields& r, Branding& b) {
  r.Text("company", b.Company);
  r.Text("address", b.Address);
  r.Text("footer", b.Footer);
  r.Text("logo", b.Logo);
  r.Text("color", b.Color);
  r.Text("orientation", b.Orientation);
  r.Bool("signoff", b.Signoff);
  r.Text("title", b.Title);
  r.Text("subtitle", b.Subtitle);
  r.Text("logoLeft", b.LogoLeft);
  r.Text("align", b.Align);
  r.Bool("frame", b.Frame);
  r.Text("chart", b.Chart);
  // ShowRange is optional: unset and false are different states, and the writer keeps them apart.
  r.Bool("showRange", b.ShowRange);
}

// Reads the nested form with the same object and list helpers as the report itself. writeForm is
// its counterpart and must use the same keys.
void readForm(core::JsonFields& r, Form& f) {
  list(r, "fields", f.Fields, [](core::JsonFields& x, FormField& ff) {
    x.Text("label", ff.Label);
    x.Text("source", ff.Source);
    x.Text("text", ff.Text);
    x.Int("tagId", ff.TagID);
    x.Text("fn", ff.Fn);
    x.Int("decimals", ff.Decimals);
  });
  r.Int("perRow", f.PerRow);
  object(r, "checklist", f.Checklist, [](core::JsonFields& x, Checklist& c) {
    x.Text("title", c.Title);
    x.Texts("points", c.Points);
    x.Texts("options", c.Options);
  });
  object(r, "conclusion", f.Conclusion, [](core::JsonFields& x, Conclusion& c) {
    x.Text("title", c.Title);
    x.Texts("options", c.Options);
  });
  r.Bool("remarks", f.Remarks);
  list(r, "signatures", f.Signatures, [](core::JsonFields& x, SignBox& s) {
    x.Text("label", s.Label);
    x.Text("meaning", s.Meaning);
  });
}

}  // namespace

// Builds a Report from its JSON text. It checks only that the text is JSON and that the fields
// have the right types; names, ranges and combinations are left to Report::Validate, which the
// caller has to run.
kel::Result<Report> ParseReport(std::string_view text) {
  auto parsed = core::ParseJSON(text);
  if (!parsed) return parsed.err();
  // An array or a bare number is valid JSON but no report. The path is empty because the whole
  // text is at fault, not one field.
  if (!parsed->is_object()) return core::FieldErr("BAD_REQUEST", "", "Wrong type for the report");
  Report rep;
  core::JsonFields r(parsed->as_object(), wrongDefinitionType);
  r.Int("id", rep.ID);
  r.Text("name", rep.Name);
  r.Text("period", rep.Period);
  r.Text("rowsPer", rep.RowsPer);
  list(r, "columns", rep.Columns, [](core::JsonFields& x, Column& c) {
    x.Int("tagId", c.TagID);
    x.Text("fn", c.Fn);
    x.Text("label", c.Label);
    x.Int("decimals", c.Decimals);
  });
  r.Bool("schedule", rep.Schedule);
  r.Texts("email", rep.Email);
  r.Bool("enabled", rep.Enabled);
  // Brand is a plain member, while the object helper fills an optional. The detour means that a
  // report without "brand" keeps the Branding it was constructed with.
  std::optional<Branding> brand;
  object(r, "brand", brand, readBrand);
  if (brand) rep.Brand = std::move(*brand);
  // The optional sections work by presence: when the key is there the section is part of the
  // report, even if its object is empty.
  object(r, "oee", rep.OEE, [](core::JsonFields& x, OEEConfig& c) {
    x.Int("runningTagId", c.RunningTagID);
    x.Int("countTagId", c.CountTagID);
    x.Int("rejectTagId", c.RejectTagID);
    x.Number("idealPerHour", c.IdealPerHour);
  });
  object(r, "logbook", rep.Logbook, [](core::JsonFields& x, LogbookSection& s) {
    x.Texts("categories", s.Categories);
    x.Text("source", s.Source);
  });
  object(r, "alarms", rep.Alarms, [](core::JsonFields& x, AlarmSection& s) {
    x.Text("category", s.Category);
    x.Int("maxPriority", s.MaxPriority);
    x.Text("source", s.Source);
    x.Bool("events", s.Events);
    x.Bool("summary", s.Summary);
  });
  object(r, "audit", rep.Audit, [](core::JsonFields& x, AuditSection& s) {
    x.Texts("entities", s.Entities);
    x.Text("username", s.Username);
  });
  object(r, "utilities", rep.Utilities, [](core::JsonFields& x, UtilitySection& s) {
    x.Text("utility", s.Utility);
    x.Bool("daily", s.Daily);
  });
  r.Texts("attach", rep.Attach);
  r.Texts("failEmail", rep.FailEmail);
  r.Text("folder", rep.Folder);
  r.Texts("copy", rep.Copy);
  r.Text("fileName", rep.FileName);
  object(r, "trigger", rep.Trigger, [](core::JsonFields& x, TagTrigger& t) {
    x.Int("tagId", t.TagID);
    x.Text("when", t.When);
    x.Int("maxHours", t.MaxHours);
  });
  r.Bool("requiresApproval", rep.RequiresApproval);
  object(r, "form", rep.Form, readForm);
  list(r, "calcs", rep.Calcs, [](core::JsonFields& x, Calc& c) {
    x.Text("label", c.Label);
    x.Text("kind", c.Kind);
    x.Ints("cols", c.Cols);
    x.Number("ref", c.Ref);
    x.Int("decimals", c.Decimals);
  });
  object(r, "share", rep.Share, [](core::JsonFields& x, dashboards::Share& s) {
    x.Texts("roles", s.Roles);
    x.Texts("users", s.Users);
  });
  // Checked once after all the reads, so rep may be partly filled by then; it is dropped and only
  // the error goes out.
  if (r.Error()) return r.Error();
  return rep;
}

// ---- writing ----

namespace {

// Writes the array even when it is empty, for keys that should always be there. optTexts leaves an
// empty one out.
void texts(core::JsonWriter& w, std::string_view k, const std::vector<std::string>& v) {
  w.Key(k).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
void optText(core::JsonWriter& w, std::string_view k, const std::string& v) {
  if (!v.empty()) w.Field(k, v);
}
void optTexts(core::JsonWriter& w, std::string_view k, const std::vector<std::string>& v) {
  if (!v.empty()) texts(w, k, v);
}

// Leaves out texts that are empty and numbers that are 0, but always writes a field's label and
// source, the checklist's points and the conclusion's options.
void writeForm(core::JsonWriter& w, const Form& f) {
  w.BeginObject();
  if (!f.Fields.empty()) {
    w.Key("fields").BeginArray();
    for (const auto& ff : f.Fields) {
      w.BeginObject().Field("label", ff.Label).Field("source", ff.Source);
      optText(w, "text", ff.Text);
      if (ff.TagID != 0) w.Field("tagId", ff.TagID);
      optText(w, "fn", ff.Fn);
      if (ff.Decimals != 0) w.Field("decimals", ff.Decimals);
      w.EndObject();
    }
    w.EndArray();
  }
  if (f.PerRow != 0) w.Field("perRow", f.PerRow);
  // The checklist object is written whenever it is set, since its presence is what readForm turns
  // back into a set optional.
  if (f.Checklist) {
    w.Key("checklist").BeginObject();
    optText(w, "title", f.Checklist->Title);
    texts(w, "points", f.Checklist->Points);
    optTexts(w, "options", f.Checklist->Options);
    w.EndObject();
  }
  if (f.Conclusion) {
    w.Key("conclusion").BeginObject();
    optText(w, "title", f.Conclusion->Title);
    texts(w, "options", f.Conclusion->Options);
    w.EndObject();
  }
  if (f.Remarks) w.Field("remarks", true);
  if (!f.Signatures.empty()) {
    w.Key("signatures").BeginArray();
    for (const auto& s : f.Signatures) {
      w.BeginObject().Field("label", s.Label);
      optText(w, "meaning", s.Meaning);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const Branding& b) {
  w.BeginObject();
  optText(w, "company", b.Company);
  optText(w, "address", b.Address);
  optText(w, "footer", b.Footer);
  optText(w, "logo", b.Logo);
  optText(w, "color", b.Color);
  optText(w, "orientation", b.Orientation);
  if (b.Signoff) w.Field("signoff", true);
  optText(w, "title", b.Title);
  optText(w, "subtitle", b.Subtitle);
  optText(w, "logoLeft", b.LogoLeft);
  optText(w, "align", b.Align);
  if (b.Frame) w.Field("frame", true);
  optText(w, "chart", b.Chart);
  // Tests whether a value is set, not whether it is true, so a chosen false is written and does
  // not come back as unset.
  if (b.ShowRange) w.Field("showRange", *b.ShowRange);
  w.EndObject();
}

// The counterpart of ParseReport, with the same keys. The basic fields are always written;
// optional sections appear only when set, and most empty texts, empty lists and zeros inside them
// are left out to keep the stored definition short.
void WriteJSON(core::JsonWriter& w, const Report& r) {
  w.BeginObject();
  w.Field("id", r.ID).Field("name", r.Name).Field("period", r.Period).Field("rowsPer", r.RowsPer);
  w.Key("columns").BeginArray();
  for (const auto& c : r.Columns)
    w.BeginObject()
        .Field("tagId", c.TagID)
        .Field("fn", c.Fn)
        .Field("label", c.Label)
        .Field("decimals", c.Decimals)
        .EndObject();
  w.EndArray();
  w.Field("schedule", r.Schedule);
  texts(w, "email", r.Email);
  w.Field("enabled", r.Enabled);
  w.Key("brand");
  WriteJSON(w, r.Brand);
  if (r.OEE)
    w.Key("oee")
        .BeginObject()
        .Field("runningTagId", r.OEE->RunningTagID)
        .Field("countTagId", r.OEE->CountTagID)
        .Field("rejectTagId", r.OEE->RejectTagID)
        .Field("idealPerHour", r.OEE->IdealPerHour)
        .EndObject();
  // A logbook section without filters is written as "logbook": {}. Dropping the empty object would
  // remove the section from the report on the next read.
  if (r.Logbook) {
    w.Key("logbook").BeginObject();
    optTexts(w, "categories", r.Logbook->Categories);
    optText(w, "source", r.Logbook->Source);
    w.EndObject();
  }
  if (r.Alarms) {
    w.Key("alarms").BeginObject();
    optText(w, "category", r.Alarms->Category);
    // 0 stands for all priorities, so it is left out, while events and summary are written even
    // when false.
    if (r.Alarms->MaxPriority != 0) w.Field("maxPriority", r.Alarms->MaxPriority);
    optText(w, "source", r.Alarms->Source);
    w.Field("events", r.Alarms->Events).Field("summary", r.Alarms->Summary).EndObject();
  }
  if (r.Audit) {
    w.Key("audit").BeginObject();
    optTexts(w, "entities", r.Audit->Entities);
    optText(w, "username", r.Audit->Username);
    w.EndObject();
  }
  if (r.Utilities) {
    w.Key("utilities").BeginObject();
    optText(w, "utility", r.Utilities->Utility);
    // Like showRange, daily has an unset state, so a set false is written too.
    if (r.Utilities->Daily) w.Field("daily", *r.Utilities->Daily);
    w.EndObject();
  }
  optTexts(w, "attach", r.Attach);
  optTexts(w, "failEmail", r.FailEmail);
  optText(w, "folder", r.Folder);
  optTexts(w, "copy", r.Copy);
  optText(w, "fileName", r.FileName);
  if (r.Trigger) {
    w.Key("trigger").BeginObject().Field("tagId", r.Trigger->TagID).Field("when", r.Trigger->When);
    if (r.Trigger->MaxHours != 0) w.Field("maxHours", r.Trigger->MaxHours);
    w.EndObject();
  }
  if (r.RequiresApproval) w.Field("requiresApproval", true);
  if (r.Form) {
    w.Key("form");
    writeForm(w, *r.Form);
  }
  if (!r.Calcs.empty()) {
    w.Key("calcs").BeginArray();
    for (const auto& c : r.Calcs) {
      w.BeginObject().Field("label", c.Label).Field("kind", c.Kind).Key("cols").BeginArray();
      for (int64_t col : c.Cols) w.Int(col);
      w.EndArray();
      // A reference of 0 is left out; cols and decimals are written for every calculation.
      if (c.Ref != 0) w.Field("ref", c.Ref);
      w.Field("decimals", c.Decimals).EndObject();
    }
    w.EndArray();
  }
  if (r.Share) {
    w.Key("share");
    dashboards::WriteJSON(w, *r.Share);
  }
  w.EndObject();
}

// The text form that Save stores. The writer appends to out as it goes, so out must outlive it.
std::string ToJSON(const Report& r) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, r);
  return out;
}

// ---- checks ----

namespace {

bool nameMatches(std::string_view name) {
  // One letter or digit, then up to 59 more characters, makes 60 at most; in UTF mode they are
  // counted as characters, not bytes. The end-only option keeps "$" from accepting a name that
  // ends in a line break. The pattern is static, so it is compiled once.
  static const core::Pattern re(
      R"(^[\pL\pN][\pL\pN _.-]{0,59}$)",
      core::Pattern::kUTF | core::Pattern::kUCP | core::Pattern::kDollarEndOnly);
  return re.Matches(name);
}

// Orders the periods by length so that Validate can compare them. An unknown name gets 0, which
// Validate never compares, as it has refused such names before.
int rank(std::string_view p) {
  if (p == "hour") return 1;
  if (p == "shift") return 2;
  if (p == "day") return 3;
  if (p == "week") return 4;
  if (p == "month") return 5;
  return 0;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (s == v) return true;
  return false;
}

// Takes six hex digits with or without a leading "#", so "#1F3A93" and "1F3A93" both pass while
// the short "#FFF" does not.
bool isHexColor(std::string_view c) {
  if (!c.empty() && c[0] == '#') c.remove_prefix(1);
  if (c.size() != 6) return false;
  for (char ch : c)
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

bool emailOK(const std::string& e) { return platform::smtp::ParseAddress(e).ok(); }

// Recognises "D:\Reports" and "D:/Reports" by their text alone, whatever the platform. "D:" and
// "D:Reports" fail, since a slash must follow the colon.
bool driveForm(std::string_view f) {
  return f.size() >= 3 && std::isalpha(static_cast<unsigned char>(f[0])) && f[1] == ':' &&
         (f[2] == '\\' || f[2] == '/');
}

bool badFileName(std::string_view f) {
  if (f.size() > 120) return true;
  // Read as unsigned char so that the bytes of non-ASCII letters count as 128 and up; as signed
  // values they would fall under 32 and be refused. An empty name passes and means that none was
  // set.
  for (unsigned char c : f)
    if (c < 32 || c == 127 ||
        std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
  return false;
}

}  // namespace

// Returns the first problem found as a field path and a message, or two empty texts when there is
// none. Later checks lean on earlier ones, so the order counts: the period names are checked
// before they are ranked.
Check Report::Validate() const {
  if (Share) {
    for (const auto& r : Share->Roles)
      if (r != "user" && r != "viewer") return {"share.roles", "Share with operators or viewers"};
    if (Share->Users.size() > 200) return {"share.users", "At most 200 users"};
  }
  if (!nameMatches(Name))
    return {"name", "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores"};
  if (!oneOf(Period, {"shift", "day", "week", "month"}))
    return {"period", "A report covers a shift, a day, a week or a month"};
  if (!oneOf(RowsPer, {"hour", "shift", "day"}))
    return {"rowsPer", "Rows are per hour, shift or day"};
  // Equal ranks are refused too: shift rows in a shift report compare 2 with 2 and fail, while
  // hour rows, at 1, pass.
  if (rank(RowsPer) >= rank(Period))
    return {"rowsPer", "Rows must be shorter than the report period"};
  // Any one of these sections lets a report go without columns. The limit of 20 columns holds
  // either way.
  const bool sections = OEE || Logbook || Alarms || Audit || Utilities || Form;
  if ((Columns.empty() && !sections) || Columns.size() > 20)
    return {"columns",
            "Choose 1 to 20 tags, or add OEE, logbook, alarms, audit, utilities or a form"};
  if (Email.size() > 50) return {"email", "At most 50 addresses"};
  if (Brand.Company.size() > 120 || Brand.Address.size() > 240 || Brand.Footer.size() > 240)
    return {"brand", "Company up to 120 characters, address and footer up to 240"};
  if (!Brand.Color.empty() && !isHexColor(Brand.Color))
    return {"brand.color", "Write the colour as #1F3A93"};
  if (!Brand.Orientation.empty() && !oneOf(Brand.Orientation, {"portrait", "landscape"}))
    return {"brand.orientation", "Portrait or landscape"};
  if (Brand.Title.size() > 120 || Brand.Subtitle.size() > 160)
    return {"brand.title", "Title up to 120 characters, subtitle up to 160"};
  if (!Brand.Align.empty() && !oneOf(Brand.Align, {"left", "center"}))
    return {"brand.align", "Left or centred"};
  if (!Brand.Chart.empty() && !oneOf(Brand.Chart, {"above", "page", "none"}))
    return {"brand.chart", "Above the table, on its own page, or none"};
  if (Calcs.size() > 10) return {"calcs", "At most 10 calculated columns"};
  // The hook may be unset, in which case the form goes unchecked. A result with either text filled
  // counts as a problem and is returned as it is.
  if (Form && Checks().form) {
    Check c = Checks().form(*Form);
    if (!c.first.empty() || !c.second.empty()) return c;
  }
  if (Checks().calc) {
    // The number of value columns a calculation is checked against. OEE adds four to the report's
    // own, so three columns with OEE give 7.
    const size_t n = Columns.size() + (OEE ? 4 : 0);
    for (size_t i = 0; i < Calcs.size(); ++i) {
      Check c = Checks().calc(Calcs[i], i, n);
      if (!c.first.empty() || !c.second.empty()) return c;
    }
  }
  if (OEE) {
    if (OEE->RunningTagID <= 0)
      return {"oee.runningTagId", "Choose the tag that is on while the machine runs"};
    if (OEE->CountTagID <= 0) return {"oee.countTagId", "Choose the counter of parts made"};
    // Written as a negated comparison so that NaN, which is not greater than 0, is refused along
    // with zero and negative numbers.
    if (!(OEE->IdealPerHour > 0))
      return {"oee.idealPerHour", "Enter the parts per hour at full speed"};
  }
  for (size_t i = 0; i < Columns.size(); ++i) {
    const Column& c = Columns[i];
    // The index in the path tells which column is wrong: columns[2].tagId is the third one.
    if (c.TagID < 1) return {fmt::format("columns[{}].tagId", i), "Choose a tag"};
    if (!aggregate::ValidFn(c.Fn)) return {fmt::format("columns[{}].fn", i), "Choose what to show"};
    if (c.Label.size() > 60 || c.Decimals < 0 || c.Decimals > 6)
      return {fmt::format("columns[{}].label", i), "Labels up to 60 characters, 0 to 6 decimals"};
  }
  for (const auto& e : Email)
    if (!emailOK(e)) return {"email", core::Quote(e) + " is not an email address"};
  for (const auto& e : FailEmail)
    if (!emailOK(e)) return {"failEmail", core::Quote(e) + " is not an email address"};
  if (FailEmail.size() > 50) return {"failEmail", "At most 50 addresses"};
  for (const auto* list : {&Attach, &Copy})
    for (const auto& k : *list)
      if (!oneOf(k, {"csv", "pdf", "xlsx"})) return {"attach", "Files are csv, pdf or xlsx"};
  if (Folder.size() > 400 ||
      Folder.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return {"folder", "Write the folder as a path, e.g. D:\\Reports or \\\\server\\share\\reports"};
  // is_absolute follows the rules of the platform the program runs on, and elsewhere than on
  // Windows it does not know drive letters. The two text tests therefore let "\\server\share" and
  // "D:\Reports" through on any platform. An empty folder means none and is accepted.
  if (!Folder.empty() && !std::filesystem::path(Folder).is_absolute() &&
      !Folder.starts_with("\\\\") && !driveForm(Folder))
    return {"folder",
            "Write the full path of the folder, e.g. D:\\Reports or \\\\server\\share\\reports"};
  if (badFileName(FileName))
    return {"fileName", "A file name without / \\ : * ? \" < > |, up to 120 characters"};
  if (Alarms) {
    // An empty category is a valid choice and means both alarms and faults.
    if (!oneOf(Alarms->Category, {"", "alarm", "fault"}))
      return {"alarms.category", "Alarms, faults or both"};
    if (Alarms->MaxPriority < 0 || Alarms->MaxPriority > 4)
      return {"alarms.maxPriority", "Priority 1 (critical) to 4 (low), or 0 for all"};
    // With both switched off the section would have nothing to print.
    if (!Alarms->Events && !Alarms->Summary)
      return {"alarms", "Show the list of alarms, the summary, or both"};
    if (Alarms->Source.size() > 100) return {"alarms.source", "At most 100 characters"};
  }
  if (Trigger) {
    if (Trigger->TagID <= 0) return {"trigger.tagId", "Choose the tag that starts the report"};
    if (!oneOf(Trigger->When, {"rising", "falling", "change"}))
      return {"trigger.when", "When it goes on, goes off, or changes"};
    if (Trigger->MaxHours < 0 || Trigger->MaxHours > 744)
      return {"trigger.maxHours", "0 to 744 hours"};
    // A triggered run starts where the next scheduled period starts, which the
    // scheduler would then never make.
    if (Schedule) return {"trigger", "A report runs on its schedule or on a tag trigger, not both"};
  }
  // An empty utility stands for all of them, so only a named one is looked up.
  if (Utilities && !Utilities->Utility.empty() && !energy::ValidUtility(Utilities->Utility))
    return {"utilities.utility", "Choose a utility, or none for all"};
  return {};
}

// Applies the same sharing rule as the dashboards, by passing the report's Share and the user on
// to VisibleShare. List and Get do not call it, so a caller that serves users has to.
bool Report::Visible(int64_t userID, std::string_view username, std::string_view role) const {
  return dashboards::VisibleShare(
      Share, dashboards::DashboardUser{userID, std::string(username), std::string(role)});
}

// ---- rows ----

kel::Result<std::vector<Report>> List(const core::Context& ctx, store::Q& q) {
  // The definition is cast to text so that it can be scanned into a string and go through
  // ParseReport. Sorting by lower(name) keeps upper and lower case names together.
  auto rows = q.Query(ctx, "SELECT id, definition::text FROM reports ORDER BY lower(name)");
  if (!rows) return rows.err();
  std::vector<Report> out;
  while (rows->Next()) {
    int64_t id = 0;
    std::string def;
    if (kel::Err e = rows->Scan(id, def)) return e;
    auto r = ParseReport(def);
    // One definition that cannot be read ends the whole list with its error; nothing is skipped.
    if (!r) return r.err();
    // The id comes from the row, because Save stores the definition with id 0.
    r->ID = id;
    out.push_back(std::move(*r));
  }
  // Next also returns false when fetching fails, so without this check a broken query would look
  // like a shorter list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

kel::Result<Report> Get(const core::Context& ctx, store::Q& q, int64_t id) {
  std::string def;
  kel::Err e =
      q.QueryRow(ctx, "SELECT definition::text FROM reports WHERE id = $1", {id}).Scan(def);
  // Comes before the general error check, so that a missing row becomes NotFound and not a
  // database error.
  if (kel::Is(e, store::NoRows())) return store::NotFound();
  if (e) return e;
  auto r = ParseReport(def);
  if (!r) return r.err();
  r->ID = id;
  return r;
}

// Updates the row when the report has an id and inserts one when the id is 0, returning the id in
// both cases. It does not call Validate; that has to be done before. The report is taken by value
// because its name and id are changed here.
kel::Result<int64_t> Save(const core::Context& ctx, store::Q& q, Report r) {
  // Trimmed before the JSON is made, so the name column and the name inside the definition agree.
  r.Name = std::string(model::detail::Trim(r.Name));
  const int64_t id = r.ID;
  // The id is kept aside first, then cleared, so that the row's own id column stays the only place
  // that holds it.
  r.ID = 0;
  const std::string def = ToJSON(r);
  auto conflict = [] {
    return store::NewConflict("VALIDATION_FAILED", "name",
                              "A report with this name already exists");
  };
  if (id != 0) {
    auto res = q.Exec(ctx,
                      "UPDATE reports SET name = $2, definition = $3::jsonb, updated_at = now() "
                      "WHERE id = $1",
                      {id, r.Name, def});
    // A unique violation is reported as a conflict on the name field, which a form can show beside
    // the input; other errors pass through unchanged.
    if (!res) return store::UniqueViolation(res.err()) ? conflict() : res.err();
    // The UPDATE succeeds even when no row has this id, for example after a deletion, so the count
    // is what tells NotFound from saved.
    if (res->rowsAffected == 0) return store::NotFound();
    return id;
  }
  int64_t newID = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO reports (name, definition) VALUES ($1, $2::jsonb) "
                          "RETURNING id",
                          {r.Name, def})
                   .Scan(newID);
  if (store::UniqueViolation(e)) return conflict();
  if (e) return e;
  return newID;
}

kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t id) {
  auto res = q.Exec(ctx, "DELETE FROM reports WHERE id = $1", {id});
  if (!res) return res.err();
  // Deleting an id that does not exist is no error to the database; the count turns it into
  // NotFound, so a second Delete of the same report fails.
  if (res->rowsAffected == 0) return store::NotFound();
  return {};
}

}  // namespace kel::reports
