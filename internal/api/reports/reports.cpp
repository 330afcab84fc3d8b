// The report routes over package reports and its runner.
#include "internal/api/reports/reports.hpp"

#include <boost/json.hpp>
#include <filesystem>

#include "internal/api/jsonin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/servecontent.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/history/series.hpp"
#include "internal/model/text.hpp"
#include "internal/reports/changes.hpp"
#include "internal/reports/form.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace fs = std::filesystem;

namespace {

// 1,048,576 bytes. It bounds a report definition and also the body of a reset, which may list many
// report IDs.
constexpr int64_t kMaxReportBody = 1 << 20;
// 262,144 bytes, for the typed form inputs sent along with a run.
constexpr int64_t kMaxInputsBody = 256 << 10;
constexpr auto kMaxPreview = std::chrono::seconds(31'622'400);  // 366 days

// The identity handed to the calls that change, run, sign or reset reports. It needs a request
// that already has a signed-in user.
reports::Actor reportActor(const Request& r) {
  const User& u = currentUser(r);
  return reports::Actor{u.ID, u.Username};
}

// The body as a report definition; false after answering.
bool readReport(Response& w, const Request& r, reports::Report& out) {
  // Size and emptiness are tested before parsing, so an oversized body is never parsed and an
  // empty one gets its own message.
  if (r.bodyTooLarge || static_cast<int64_t>(r.body.size()) > kMaxReportBody) {
    writeError(w, "PAYLOAD_TOO_LARGE", "The request body is too large");
    return false;
  }
  if (model::detail::Trim(r.body).empty()) {
    writeError(w, "BAD_REQUEST", "The request body is empty");
    return false;
  }
  auto rep = reports::ParseReport(r.body);
  if (!rep) {
    // A BAD_REQUEST from the parser names the field at fault, so its message and field are passed
    // on. Every other parse error gets the general JSON answer.
    if (const auto* ce = kel::As<core::Error>(rep.err()); ce && ce->Code == "BAD_REQUEST") {
      writeError(w, "BAD_REQUEST", ce->Message, ce->Field);
      return false;
    }
    writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
    return false;
  }
  out = std::move(*rep);
  return true;
}

}  // namespace

// Used for names inside the quoted filename of Content-Disposition, where a quote or line break
// would end the value early. The cast to unsigned matters: bytes of UTF-8 text are negative where
// char is signed and would otherwise count as control bytes. For example, a"b/c becomes a_b_c.
std::string safeName(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 32) c = '_';
  return out;
}

// Trimming comes first, so a name of blanks ends up empty and becomes "report". A name made only
// of forbidden characters is not empty: "?" gives "_".
std::string fileSafe(std::string_view s) {
  std::string out(model::detail::Trim(s));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 ||
        std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  return out.empty() ? "report" : out;
}

// Wraps a handler and calls it only when the user's role ranks above 1. Otherwise the 403 is
// written and next never runs. The user must already be known when this filter is reached.
Handler requireSupervisor(Handler next) {
  return [next = std::move(next)](Response& w, Request& r) {
    if (auth::RoleRank(currentUser(r).Role) <= 1)
      return writeError(w, "FORBIDDEN", "Reports are for supervisors and administrators.");
    next(w, r);
  };
}

// The handlers capture this, so the ReportRoutes object must outlive the route set. Creating and
// updating share one method, which tells them apart by the "id" parameter.
void ReportRoutes::Register(RouteSet& s) {
  auto h = [this](void (ReportRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Filter("requireSupervisor", requireSupervisor);
  s.Handle("listReports", h(&ReportRoutes::listReports));
  s.Handle("createReport", h(&ReportRoutes::saveReport));
  s.Handle("updateReport", h(&ReportRoutes::saveReport));
  s.Handle("deleteReport", h(&ReportRoutes::deleteReport));
  s.Handle("previewReport", h(&ReportRoutes::previewReport));
  s.Handle("previewUnsavedReport", h(&ReportRoutes::previewUnsavedReport));
  s.Handle("runReport", h(&ReportRoutes::runReport));
  s.Handle("reportRuns", h(&ReportRoutes::reportRuns));
  s.Handle("reportFile", h(&ReportRoutes::reportFile));
  // passwordRight calls recheckPassword without testing it, so the two routes that use it exist
  // only when it is set.
  if (d_.recheckPassword) {
    s.Handle("signReport", h(&ReportRoutes::signReport));
    s.Handle("resetReportRuns", h(&ReportRoutes::resetReportRuns));
  }
}

// On false the answer is already written and the caller must return at once. Callers that pass may
// dereference d_.runner.
bool ReportRoutes::reportsReady(Response& w) const {
  if (d_.runner) return true;
  writeError(w, "SERVICE_STARTING", "Reports are not available yet");
  return false;
}

// Visibility is decided here for each report from the user's ID, name and role. Hidden reports are
// simply left out, so the answer may be an empty array.
void ReportRoutes::listReports(Response& w, Request& r) {
  auto list = reports::List(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  const User& u = currentUser(r);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const auto& rep : *list)
      if (rep.Visible(u.ID, u.Username, u.Role)) reports::WriteJSON(j, rep);
    j.EndArray();
  });
}

// An id of 0 stands for a new report and answers 201; a path id means an update and answers 200.
void ReportRoutes::saveReport(Response& w, Request& r) {
  int64_t id = 0;
  if (!r.Param("id").empty()) {
    auto p = idParam(w, r, "id");
    if (!p) return;
    id = *p;
  }
  reports::Report rep;
  if (!readReport(w, r, rep)) return;
  // Set after parsing, so the id in the path wins over any id the body may have put into the
  // report.
  rep.ID = id;
  auto saved = reports::SaveReport(r.ctx, *d_.db, reportActor(r), std::move(rep), srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  writeJSON(w, id == 0 ? 201 : 200, reports::ToJSON(*saved));
}

void ReportRoutes::deleteReport(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = reports::RemoveReport(r.ctx, *d_.db, reportActor(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void ReportRoutes::previewReport(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto rep = reports::Get(r.ctx, *d_.db, *id);
  if (!rep) return srv_.fail(w, r, rep.err());
  const User& u = currentUser(r);
  // A report the user may not see is answered as not found rather than forbidden, so the answer
  // does not tell that it exists.
  if (!rep->Visible(u.ID, u.Username, u.Role)) return writeError(w, "NOT_FOUND", "Not found");
  writeReportPreview(w, r, *rep);
}

void ReportRoutes::previewUnsavedReport(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  reports::Report rep;
  if (!readReport(w, r, rep)) return;
  if (model::detail::Trim(rep.Name).empty()) rep.Name = "Preview";
  // Validate gives a field and a message; either one being filled means the draft is refused.
  if (auto [field, message] = rep.Validate(); !field.empty() || !message.empty())
    return validationError(w, field, message);
  writeReportPreview(w, r, rep);
}

// Shared by the saved and unsaved previews, and stores no run. It settles the range, builds the
// result, then answers JSON or a file. A format other than csv, pdf or xlsx falls back to JSON.
void ReportRoutes::writeReportPreview(Response& w, Request& r, const reports::Report& rep) {
  const std::string format = r.Query("format");
  const bool file = format == "csv" || format == "pdf" || format == "xlsx";
  reports::Runner& run = *d_.runner;
  bool ok = true;
  // An absent time gives an empty optional with ok still true. A malformed one clears ok after the
  // answer was written, so the handler only returns.
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const std::vector<reports::ShiftDef> shifts =
      run.Shifts ? run.Shifts(r.ctx) : std::vector<reports::ShiftDef>{};
  // Without "from" the preview starts at the period before the current one, worked out in the
  // runner's time zone with its shifts.
  const core::WallTime start =
      from ? *from : reports::Previous(srv_.clock().Now(), run.Loc, shifts, rep).first;
  // Only a starting value; one of the two branches below always replaces it.
  kel::Result<reports::Result> res = kel::Err::New("no result");
  if (to) {
    // The end must lie after the start and the limit itself is allowed: 2025-12-14 to 2026-12-15
    // is exactly 366 days and passes, one second more is refused. Without "to" the length comes
    // from the report's own period.
    if (*to <= start || *to - start > kMaxPreview)
      return validationError(w, "to", "Choose an end after the start, at most a year later");
    res = reports::BuildRange(r.ctx, *d_.db, run.Cat, start, run.Loc, rep, *to, shifts);
  } else {
    res = reports::Build(r.ctx, *d_.db, run.Cat, start, run.Loc, rep, shifts);
  }
  if (!res) {
    // History that cannot be summarised is the caller's range or tag at fault.
    if (kel::Is(res.err(), history::NotStored())) {
      const auto* ns = kel::As<core::Error>(history::NotStored());
      return writeError(w, "NOT_STORED", ns ? ns->Message : history::NotStored().Text());
    }
    if (kel::Is(res.err(), reports::SectionUnavailable()))
      return writeError(w, "NOT_SUPPORTED", res.err().Text());
    // The builder's own validation errors are shown on the "from" field, using its message.
    if (const auto* ce = kel::As<core::Error>(res.err()); ce && ce->Code == "VALIDATION_FAILED")
      return validationError(w, "from", ce->Message);
    return srv_.fail(w, r, res.err());
  }
  if (!file) {
    writeJSON(w, 200, [&](core::JsonWriter& j) { reports::WriteJSON(j, *res); });
    return;
  }
  // format is one of the three known kinds here, so it can serve as the extension, giving a name
  // such as Line_1_Shift_A_2026-12-14_0000.csv.
  const std::string name = safeName(reports::FileBase(rep, res->From, run.Loc)) + "." + format;
  std::string data, type;
  if (format == "csv") {
    data = reports::CSV(*res);
    type = "text/csv; charset=utf-8";
  } else if (format == "pdf") {
    // Adds the logo to the result before rendering. The PDF and the workbook get it; CSV has no
    // place for a picture.
    run.attachLogo(r.ctx, *res);
    auto pdf = res->PDF();
    if (!pdf) return srv_.fail(w, r, pdf.err());
    data = std::move(*pdf);
    type = "application/pdf";
  } else {
    // Workbook() hands back a callable that may be empty, so it is tested before it is called.
    if (!reports::Workbook())
      return writeError(w, "NOT_SUPPORTED", "Workbooks are not available in this build");
    run.attachLogo(r.ctx, *res);
    auto x = reports::Workbook()(*res);
    if (!x) return srv_.fail(w, r, x.err());
    data = std::move(*x);
    type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  }
  // Headers are set only once the whole file is in memory, so that a failed rendering above can
  // still answer with an error status.
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.WriteHeader(200);
  w.Write(data);
}

// Inputs and times are checked before RunRequested makes anything. Its result and error are then
// read together to choose the answer.
void ReportRoutes::runReport(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto rep = reports::Get(r.ctx, *d_.db, *id);
  if (!rep) return srv_.fail(w, r, rep.err());
  std::optional<std::string> inputs;
  // The body is optional: a blank one, or one without a Content-Type, is ignored and the run is
  // made without inputs.
  if (!model::detail::Trim(r.body).empty() && !r.header.Get("Content-Type").empty()) {
    if (r.bodyTooLarge || static_cast<int64_t>(r.body.size()) > kMaxInputsBody)
      return writeError(w, "PAYLOAD_TOO_LARGE", "The request body is too large");
    // The body is parsed twice: once as plain JSON to insist on an object and see whether it is
    // empty, once into the typed form. An empty object leaves inputs unset.
    auto v = core::ParseJSON(r.body);
    if (!v) return writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
    if (!v->is_object()) return writeError(w, "BAD_REQUEST", "Wrong type for inputs", "inputs");
    auto in = reports::ParseFormInput(r.body);
    if (!in) return srv_.fail(w, r, in.err());
    if (auto [field, msg] = in->Validate(); !field.empty()) return validationError(w, field, msg);
    if (!v->as_object().empty()) {
      std::string text;
      core::JsonWriter j(text);
      // The checked form is written out again, so the run receives this text and not the client's
      // own bytes.
      reports::WriteJSON(j, *in);
      inputs = std::move(text);
    }
  }
  bool ok = true;
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  auto [result, err] = reports::RunRequested(r.ctx, *d_.db, *d_.runner, reportActor(r), *rep, from,
                                             to, std::move(inputs), srv_.clock());
  // The order matters. A signed run is a conflict, a kept one means the remake failed and the
  // earlier files stand, and ID 0 means no run came about. Any result with an ID is answered 200,
  // whatever err holds.
  if (kel::Is(err, reports::Signed()))
    return writeError(w, "REPORT_SIGNED", reports::Signed().Text());
  if (result.Kept)
    return writeError(w, "INTERNAL",
                      "The report could not be made again, so the earlier run and its files are "
                      "kept: " +
                          err.Text());
  if (result.ID == 0) return srv_.fail(w, r, err);
  writeJSON(w, 200, [&](core::JsonWriter& j) { reports::WriteJSON(j, result); });
}

void ReportRoutes::reportRuns(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto runs = reports::Runs(r.ctx, *d_.db, *id, 200);
  if (!runs) return srv_.fail(w, r, runs.err());
  // Signatures and the status drawn from them need the runner. Without one the runs are listed as
  // stored.
  if (d_.runner) {
    auto rep = reports::Get(r.ctx, *d_.db, *id);
    for (auto& run : *runs) {
      auto sigs = d_.runner->Signatures(r.ctx, *d_.db, run);
      if (!sigs) return srv_.fail(w, r, sigs.err());
      run.Signatures = std::move(*sigs);
      // If the report could not be read, each run keeps the status it was loaded with.
      if (rep) run.Status = reports::RunStatus(*rep, run.Signatures);
    }
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const auto& run : *runs) reports::WriteJSON(j, run);
    j.EndArray();
  });
}

// Finds the file from the run's stored name, confirms it lies inside the report directory, and
// serves it. A missing or unknown format means CSV.
void ReportRoutes::reportFile(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  auto id = idParam(w, r, "runId");
  if (!id) return;
  auto run = reports::GetRun(r.ctx, *d_.db, *id);
  if (!run) return srv_.fail(w, r, run.err());
  const std::string format = r.Query("format");
  std::string ext = ".csv", type = "text/csv; charset=utf-8";
  if (format == "pdf") {
    ext = ".pdf";
    type = "application/pdf";
  } else if (format == "xlsx") {
    ext = ".xlsx";
    type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  }
  if (run->File.empty()) return writeError(w, "NOT_FOUND", "This run has no file.");
  const fs::path dir = fs::path(d_.runner->Dir).lexically_normal();
  std::string stored = run->File;
  // One stored name serves all three kinds: "x/y.csv" loses its four-character ending, then takes
  // .csv, .pdf or .xlsx.
  if (stored.ends_with(".csv")) stored.resize(stored.size() - 4);
  const fs::path path = (dir / (stored + ext)).lexically_normal();
  std::string d = dir.string();
  // The closing slash makes the prefix test stop at a directory boundary; without it
  // "/data/reports-old/a.csv" would pass for "/data/reports". Both paths are normalised first, so
  // ".." parts are already resolved.
  if (!d.ends_with('/')) d += '/';
  if (!path.string().starts_with(d)) return writeError(w, "NOT_FOUND", "This run has no file.");
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  if (!fs::is_regular_file(path, ec))
    return writeError(w, "NOT_FOUND", "The report file is no longer on the server.");
  std::string name = path.filename().string();
  // The download name follows the report as it is defined now. If the report cannot be read, the
  // name on disk is used.
  if (auto rep = reports::Get(r.ctx, *d_.db, run->ReportID))
    name = reports::FileBase(*rep, run->PeriodStart, d_.runner->Loc) + ext;
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + safeName(name) + "\"");
  if (kel::Err e = ServeFile(w, r, type, path.string())) {
    // Removed so that the error answer is not offered as a download.
    w.Header().Del("Content-Disposition");
    return srv_.fail(w, r, e);
  }
}

// Asks d_.recheckPassword, so it may be called only from routes registered when that is set. wrong
// is the caller's text for a wrong password; on false the refusal is already written.
bool ReportRoutes::passwordRight(Response& w, Request& r, const std::string& password,
                                 std::string_view wrong) {
  if (kel::Err e = d_.recheckPassword(r.ctx, currentUser(r).ID, password, wrong)) {
    srv_.fail(w, r, e);
    return false;
  }
  return true;
}

void ReportRoutes::signReport(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  auto id = idParam(w, r, "runId");
  if (!id) return;
  std::string password, meaning, reason;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Str("password", password).Str("meaning", meaning).Str("reason", reason);
      }))
    return;
  // Refused before the password check, so a request that cannot sign costs no attempt.
  if (kel::Err e = reports::CheckSignature(meaning, reason)) return srv_.fail(w, r, e);
  if (!passwordRight(w, r, password, "The password is not correct; the report was not signed."))
    return;
  auto sig = reports::SignRun(r.ctx, *d_.db, *d_.runner, reportActor(r), *id, meaning, reason,
                              srv_.clock());
  if (!sig) return srv_.fail(w, r, sig.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { reports::WriteJSON(j, *sig); });
}

// Both modes ask for the password first. With "check" the handler only counts what would go and
// returns before ResetRuns.
void ReportRoutes::resetReportRuns(Response& w, Request& r) {
  std::string password;
  reports::ResetScope scope;
  bool check = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("password", password)
                .IntList("reportIds", scope.IDs)
                .Bool("check", check)
                .Bool("data", scope.Data);
          },
          kMaxReportBody))
    return;
  if (!passwordRight(w, r, password, "The password is not correct; no reports were deleted."))
    return;
  if (check) {
    auto n = reports::CountReset(r.ctx, *d_.db, scope);
    if (!n) return srv_.fail(w, r, n.err());
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject().Field("count", n->Deleted);
      // Table and row counts concern logged data, so they appear only when its deletion was asked
      // for.
      if (scope.Data) j.Field("tables", n->Tables).Field("rows", n->Rows);
      j.EndObject();
    });
    return;
  }
  // A reset does not need the runner; without one the directory passed on is empty.
  const std::string dir = d_.runner ? d_.runner->Dir : std::string();
  auto done = reports::ResetRuns(r.ctx, *d_.db, reportActor(r), dir, scope, srv_.clock());
  if (!done) return srv_.fail(w, r, done.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("deleted", done->Deleted);
    if (scope.Data) j.Field("rows", done->Rows).Field("tables", done->Tables);
    j.EndObject();
  });
}

}  // namespace kel::api
