// The report routes over package reports and its runner.
#include "internal/api/reports/reports.hpp"

#include <boost/json.hpp>
#include <filesystem>

#include "internal/api/accounts/auth.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/servecontent.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"
#include "internal/model/text.hpp"
#include "internal/reports/form.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"
#include "internal/tablelog/clear.hpp"

namespace kel::api {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxReportBody = 1 << 20;
constexpr int64_t kMaxInputsBody = 256 << 10;
constexpr auto kMaxPreview = std::chrono::seconds(31'622'400);  // 366 days
constexpr auto kMaxRun = std::chrono::seconds(8'035'200);       // 93 days

std::string reportJSON(const reports::Report& rep) { return reports::ToJSON(rep); }

// The body as a report definition; false after answering.
bool readReport(Response& w, const Request& r, reports::Report& out) {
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

bool undefinedTable(const kel::Err& e) { return store::SQLState(e) == "42P01"; }

// The number of data tables and the rows their storage tables hold; a table without
// storage counts no rows.
kel::Result<std::pair<int64_t, int64_t>> loggedRows(const core::Context& ctx, store::Q& q) {
  auto tables = store::ListDataTables(ctx, q);
  if (!tables) return tables.err();
  int64_t rows = 0;
  for (const auto& t : *tables) {
    auto name = store::QuoteIdent("data", t.Name);
    if (!name) return name.err();
    int64_t n = 0;
    kel::Err e = q.QueryRow(ctx, "SELECT count(*) FROM " + *name).Scan(n);
    if (undefinedTable(e)) continue;
    if (e) return e;
    rows += n;
  }
  return std::pair<int64_t, int64_t>{static_cast<int64_t>(tables->size()), rows};
}

}  // namespace

std::string safeName(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 32) c = '_';
  return out;
}

std::string fileSafe(std::string_view s) {
  std::string out(model::detail::Trim(s));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 ||
        std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  return out.empty() ? "report" : out;
}

Handler requireSupervisor(Handler next) {
  return [next = std::move(next)](Response& w, Request& r) {
    if (auth::RoleRank(currentUser(r).Role) <= 1)
      return writeError(w, "FORBIDDEN", "Reports are for supervisors and administrators.");
    next(w, r);
  };
}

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
  if (d_.accounts) {
    s.Handle("signReport", h(&ReportRoutes::signReport));
    s.Handle("resetReportRuns", h(&ReportRoutes::resetReportRuns));
  }
}

bool ReportRoutes::reportsReady(Response& w) const {
  if (d_.runner) return true;
  writeError(w, "SERVICE_STARTING", "Reports are not available yet");
  return false;
}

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

void ReportRoutes::saveReport(Response& w, Request& r) {
  int64_t id = 0;
  if (!r.Param("id").empty()) {
    auto p = idParam(w, r, "id");
    if (!p) return;
    id = *p;
  }
  reports::Report rep;
  if (!readReport(w, r, rep)) return;
  rep.ID = id;
  if (auto [field, message] = rep.Validate(); !field.empty() || !message.empty())
    return validationError(w, field, message);
  const User& u = currentUser(r);
  reports::Report saved;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    std::optional<std::string> before;
    if (id != 0) {
      auto old = reports::Get(r.ctx, tx, id);
      if (!old) return old.err();
      before = reportJSON(*old);
    }
    auto newID = reports::Save(r.ctx, tx, rep);
    if (!newID) return newID.err();
    auto after = reports::Get(r.ctx, tx, *newID);
    if (!after) return after.err();
    saved = std::move(*after);
    return store::Audit(store::WithAuditUser(r.ctx, u.ID), tx, u.Username,
                        id == 0 ? "create" : "update", "report", *newID, before, reportJSON(saved),
                        srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, id == 0 ? 201 : 200, reportJSON(saved));
}

void ReportRoutes::deleteReport(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  const User& u = currentUser(r);
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto old = reports::Get(r.ctx, tx, *id);
    if (!old) return old.err();
    if (kel::Err err = reports::Delete(r.ctx, tx, *id)) return err;
    return store::Audit(store::WithAuditUser(r.ctx, u.ID), tx, u.Username, "delete", "report", *id,
                        reportJSON(*old), std::nullopt, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void ReportRoutes::previewReport(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto rep = reports::Get(r.ctx, *d_.db, *id);
  if (!rep) return srv_.fail(w, r, rep.err());
  const User& u = currentUser(r);
  if (!rep->Visible(u.ID, u.Username, u.Role)) return writeError(w, "NOT_FOUND", "Not found");
  writeReportPreview(w, r, *rep);
}

void ReportRoutes::previewUnsavedReport(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  reports::Report rep;
  if (!readReport(w, r, rep)) return;
  if (model::detail::Trim(rep.Name).empty()) rep.Name = "Preview";
  if (auto [field, message] = rep.Validate(); !field.empty() || !message.empty())
    return validationError(w, field, message);
  writeReportPreview(w, r, rep);
}

void ReportRoutes::writeReportPreview(Response& w, Request& r, const reports::Report& rep) {
  const std::string format = r.Query("format");
  const bool file = format == "csv" || format == "pdf" || format == "xlsx";
  reports::Runner& run = *d_.runner;
  bool ok = true;
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const std::vector<reports::ShiftDef> shifts =
      run.Shifts ? run.Shifts(r.ctx) : std::vector<reports::ShiftDef>{};
  const core::WallTime start =
      from ? *from : reports::Previous(srv_.clock().Now(), run.Loc, shifts, rep).first;
  kel::Result<reports::Result> res = kel::Err::New("no result");
  if (to) {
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
    if (const auto* ce = kel::As<core::Error>(res.err()); ce && ce->Code == "VALIDATION_FAILED")
      return validationError(w, "from", ce->Message);
    return srv_.fail(w, r, res.err());
  }
  if (!file) {
    writeJSON(w, 200, [&](core::JsonWriter& j) { reports::WriteJSON(j, *res); });
    return;
  }
  const std::string name = safeName(reports::FileBase(rep, res->From, run.Loc)) + "." + format;
  std::string data, type;
  if (format == "csv") {
    data = reports::CSV(*res);
    type = "text/csv; charset=utf-8";
  } else if (format == "pdf") {
    run.attachLogo(r.ctx, *res);
    auto pdf = res->PDF();
    if (!pdf) return srv_.fail(w, r, pdf.err());
    data = std::move(*pdf);
    type = "application/pdf";
  } else {
    if (!reports::Workbook())
      return writeError(w, "NOT_SUPPORTED", "Workbooks are not available in this build");
    run.attachLogo(r.ctx, *res);
    auto x = reports::Workbook()(*res);
    if (!x) return srv_.fail(w, r, x.err());
    data = std::move(*x);
    type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  }
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.WriteHeader(200);
  w.Write(data);
}

void ReportRoutes::runReport(Response& w, Request& r) {
  if (!reportsReady(w)) return;
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto rep = reports::Get(r.ctx, *d_.db, *id);
  if (!rep) return srv_.fail(w, r, rep.err());
  std::optional<std::string> inputs;
  if (!model::detail::Trim(r.body).empty() && !r.header.Get("Content-Type").empty()) {
    if (r.bodyTooLarge || static_cast<int64_t>(r.body.size()) > kMaxInputsBody)
      return writeError(w, "PAYLOAD_TOO_LARGE", "The request body is too large");
    auto v = core::ParseJSON(r.body);
    if (!v) return writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
    if (!v->is_object()) return writeError(w, "BAD_REQUEST", "Wrong type for inputs", "inputs");
    auto in = reports::ParseFormInput(r.body);
    if (!in) return srv_.fail(w, r, in.err());
    if (auto [field, msg] = in->Validate(); !field.empty()) return validationError(w, field, msg);
    if (!v->as_object().empty()) {
      std::string text;
      core::JsonWriter j(text);
      reports::WriteJSON(j, *in);
      inputs = std::move(text);
    }
  }
  reports::Runner& run = *d_.runner;
  bool ok = true;
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const std::vector<reports::ShiftDef> shifts =
      run.Shifts ? run.Shifts(r.ctx) : std::vector<reports::ShiftDef>{};
  const core::WallTime start =
      from ? *from : reports::Previous(srv_.clock().Now(), run.Loc, shifts, *rep).first;
  std::pair<reports::Run, kel::Err> made;
  if (to) {
    if (*to <= start || *to - start > kMaxRun)
      return validationError(w, "to", "The end must be after the start, at most 93 days later");
    made = run.GenerateRangeWith(r.ctx, start, *to, inputs, *rep, shifts);
  } else {
    made = run.GenerateWith(r.ctx, start, inputs, *rep, shifts);
  }
  auto& [result, err] = made;
  if (kel::Is(err, reports::Signed()))
    return writeError(w, "REPORT_SIGNED", reports::Signed().Text());
  if (result.Kept)
    return writeError(w, "INTERNAL",
                      "The report could not be made again, so the earlier run and its files are "
                      "kept: " +
                          err.Text());
  if (result.ID == 0) return srv_.fail(w, r, err);
  const User& u = currentUser(r);
  store::AuditEvent ev{u.ID,     u.Username,          "run",
                       "report", std::to_string(*id), store::AuditDetails{}};
  ev.Details->emplace("from", core::Quote(core::FormatTime(result.PeriodStart)));
  ev.Details->emplace("to", core::Quote(core::FormatTime(result.PeriodEnd)));
  ev.Details->emplace("runId", std::to_string(result.ID));
  (void)store::AppendAudit(r.ctx, *d_.db, ev, srv_.clock());
  writeJSON(w, 200, [&](core::JsonWriter& j) { reports::WriteJSON(j, result); });
}

void ReportRoutes::reportRuns(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto runs = reports::Runs(r.ctx, *d_.db, *id, 200);
  if (!runs) return srv_.fail(w, r, runs.err());
  if (d_.runner) {
    auto rep = reports::Get(r.ctx, *d_.db, *id);
    for (auto& run : *runs) {
      auto sigs = d_.runner->Signatures(r.ctx, *d_.db, run);
      if (!sigs) return srv_.fail(w, r, sigs.err());
      run.Signatures = std::move(*sigs);
      if (rep) run.Status = reports::RunStatus(*rep, run.Signatures);
    }
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const auto& run : *runs) reports::WriteJSON(j, run);
    j.EndArray();
  });
}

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
  if (stored.ends_with(".csv")) stored.resize(stored.size() - 4);
  const fs::path path = (dir / (stored + ext)).lexically_normal();
  std::string d = dir.string();
  if (!d.ends_with('/')) d += '/';
  if (!path.string().starts_with(d)) return writeError(w, "NOT_FOUND", "This run has no file.");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return writeError(w, "NOT_FOUND", "The report file is no longer on the server.");
  std::string name = path.filename().string();
  if (auto rep = reports::Get(r.ctx, *d_.db, run->ReportID))
    name = reports::FileBase(*rep, run->PeriodStart, d_.runner->Loc) + ext;
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + safeName(name) + "\"");
  if (kel::Err e = ServeFile(w, r, type, path.string())) {
    w.Header().Del("Content-Disposition");
    return srv_.fail(w, r, e);
  }
}

bool ReportRoutes::passwordRight(Response& w, Request& r, const std::string& password,
                                 std::string_view wrong) {
  const User& u = currentUser(r);
  auto account = store::GetUser(r.ctx, *d_.db, u.ID);
  if (!account) {
    srv_.fail(w, r, account.err());
    return false;
  }
  if (d_.accounts->recheckLocked(w, u.ID)) return false;
  if (password.empty() || account->Disabled ||
      !d_.accounts->CheckPassword(r.ctx, password, *account)) {
    if (!d_.accounts->recheckFailed(w, u.ID)) validationError(w, "password", wrong);
    return false;
  }
  srv_.rechecks().Succeed(std::to_string(u.ID));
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
  if (meaning != "Prepared" && meaning != "Reviewed" && meaning != "Approved")
    return validationError(w, "meaning",
                           "Say what the signature means: Prepared, Reviewed or Approved");
  if (reason.size() > 500) return validationError(w, "reason", "A reason of up to 500 characters");
  if (!passwordRight(w, r, password, "The password is not correct; the report was not signed."))
    return;
  auto run = reports::GetRun(r.ctx, *d_.db, *id);
  if (!run) return srv_.fail(w, r, run.err());
  if (run->File.empty()) return writeError(w, "NOT_FOUND", "This run has no file.");
  auto rep = reports::Get(r.ctx, *d_.db, run->ReportID);
  if (!rep) return srv_.fail(w, r, rep.err());
  reports::Runner& runner = *d_.runner;
  const std::vector<reports::ShiftDef> shifts =
      runner.Shifts ? runner.Shifts(r.ctx) : std::vector<reports::ShiftDef>{};
  const User& u = currentUser(r);
  // The audit entry is written with the signature, so a failed entry stores none.
  auto sig =
      runner.Sign(r.ctx, u.Username, meaning, reason, *rep, *run, shifts,
                  [&](store::Q& tx, const reports::Signature& s) -> kel::Err {
                    std::string after;
                    core::JsonWriter j(after);
                    reports::WriteJSON(j, s);
                    return store::Audit(store::WithAuditUser(r.ctx, u.ID), tx, u.Username, "sign",
                                        "report_run", run->ID, std::nullopt, after, srv_.clock());
                  });
  if (!sig) return srv_.fail(w, r, sig.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { reports::WriteJSON(j, *sig); });
}

void ReportRoutes::resetReportRuns(Response& w, Request& r) {
  std::string password;
  std::vector<int64_t> ids;
  bool check = false, data = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("password", password)
                .IntList("reportIds", ids)
                .Bool("check", check)
                .Bool("data", data);
          },
          kMaxReportBody))
    return;
  const User& u = currentUser(r);
  if (!passwordRight(w, r, password, "The password is not correct; no reports were deleted."))
    return;
  if (data && !ids.empty())
    return validationError(w, "data", "Logged data is cleared only together with every report.");
  const bool all = ids.empty();
  if (check) {
    int64_t runs = 0, copies = 0;
    kel::Err e = d_.db
                     ->QueryRow(r.ctx,
                                "SELECT (SELECT count(*) FROM report_runs WHERE $1 OR report_id "
                                "= ANY($2)), CASE WHEN $1 THEN (SELECT count(*) FROM "
                                "report_documents) ELSE 0 END",
                                {all, ids})
                     .Scan(runs, copies);
    if (e) return srv_.fail(w, r, e);
    std::pair<int64_t, int64_t> logged{0, 0};
    if (data) {
      auto l = loggedRows(r.ctx, *d_.db);
      if (!l) return srv_.fail(w, r, l.err());
      logged = *l;
    }
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject().Field("count", runs + copies);
      if (data) j.Field("tables", logged.first).Field("rows", logged.second);
      j.EndObject();
    });
    return;
  }
  const std::string dir = d_.runner ? d_.runner->Dir : std::string();
  int64_t deleted = 0, copies = 0;
  std::vector<std::string> files;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto cleared = reports::ClearRuns(r.ctx, tx, dir, ids);
    if (!cleared) return cleared.err();
    deleted = cleared->first;
    files = std::move(cleared->second);
    if (all) {
      auto res = tx.Exec(r.ctx, "DELETE FROM report_documents", {});
      if (!res) return res.err();
      copies = res->rowsAffected;
    }
    std::string idList;
    {
      core::JsonWriter j(idList);
      j.BeginArray();
      for (int64_t i : ids) j.Int(i);
      j.EndArray();
    }
    store::AuditEvent ev{u.ID, u.Username, "reset", "report_runs", "", store::AuditDetails{}};
    ev.Details->emplace("scope", all ? "\"all\"" : "\"chosen\"");
    ev.Details->emplace("reportIds", idList);
    ev.Details->emplace("deleted", std::to_string(deleted));
    ev.Details->emplace("savedCopies", std::to_string(copies));
    return store::AppendAudit(r.ctx, tx, ev, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  reports::RemoveFiles(files);
  int64_t tables = 0, rows = 0;
  if (data) {
    auto list = store::ListDataTables(r.ctx, *d_.db);
    if (!list) return srv_.fail(w, r, list.err());
    tables = static_cast<int64_t>(list->size());
    for (const auto& t : *list) {
      tablelog::Cleared c =
          tablelog::ClearRows(r.ctx, *d_.db, u.Username, t.ID, std::nullopt, std::nullopt);
      if (c.Err && undefinedTable(c.Err)) continue;
      if (c.Err) return srv_.fail(w, r, c.Err);
      rows += c.Rows;
    }
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("deleted", deleted + copies);
    if (data) j.Field("rows", rows).Field("tables", tables);
    j.EndObject();
  });
}

}  // namespace kel::api
