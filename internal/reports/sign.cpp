// Electronic signatures of report runs: the digest of the data file, the approval
// states, and signing with its redrawn PDF and the approving signature's delivery.
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/core/core.hpp"
#include "internal/model/text.hpp"
#include "internal/reports/runner.hpp"
#include "internal/store/errors.hpp"

namespace kel::reports {

namespace fs = std::filesystem;

// An Approved signature settles the state wherever it stands in the list, while Reviewed is just
// remembered until the loop ends. No signatures give waiting_review, a lone Reviewed gives
// waiting_approval, and a meaning other than these two changes nothing.
std::string RunStatus(const Report& r, const std::vector<Signature>& sigs) {
  if (!r.RequiresApproval) return "done";
  bool reviewed = false;
  for (const auto& s : sigs) {
    if (s.Meaning == "Approved") return "approved";
    if (s.Meaning == "Reviewed") reviewed = true;
  }
  return reviewed ? "waiting_approval" : "waiting_review";
}

namespace {

// The path is joined and tidied as text without touching the disk, so it also serves for a PDF
// that does not exist yet.
fs::path runPath(const std::string& dir, const std::string& file) {
  return (fs::path(dir) / fs::path(file)).lexically_normal();
}

kel::Err refuse(std::string message) {
  return store::NewConflict("VALIDATION_FAILED", "meaning", std::move(message));
}

}  // namespace

// Streams the file through SHA-256 in 64 KiB pieces, so memory use does not grow with the file,
// and returns 64 lowercase hex digits. Sign stores this text and Signatures compares against it,
// so both must keep the same spelling.
kel::Result<std::string> Runner::fileHash(const reports::Run& run) const {
  const fs::path p = runPath(Dir, run.File);
  std::ifstream in(p, std::ios::binary);
  if (!in) return kel::Err::Newf("read {}: {}", p.string(), std::strerror(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so one branch covers a failed allocation and a failed start.
  if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return kel::Err::New("sha-256: cannot start the digest");
  }
  char buf[65536];
  // The last read usually falls short and sets the fail state, yet gcount still tells how much
  // arrived. A file of 70000 bytes is hashed as 65536 and then 4464 bytes before the loop ends.
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(md, buf, static_cast<size_t>(in.gcount()));
  }
  // Tells a real read error from the normal end of file. It is acted on after the context is
  // freed, so the digest of a partly read file is dropped without a leak.
  const bool bad = in.bad();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  if (bad) return kel::Err::Newf("read {}: failed", p.string());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// Reads through the given q, so Sign can pass its transaction and see the row it has just
// inserted.
kel::Result<std::vector<Signature>> Runner::Signatures(const core::Context& ctx, store::Q& q,
                                                       const reports::Run& run) const {
  auto rows = q.Query(ctx,
                      "SELECT id, run_id, username, meaning, reason, file_hash, signed_at FROM "
                      "report_signatures WHERE run_id = $1 ORDER BY signed_at, id",
                      {run.ID});
  if (!rows) return rows.err();
  std::vector<Signature> out;
  while (rows->Next()) {
    Signature s;
    if (kel::Err e =
            rows->Scan(s.ID, s.RunID, s.Username, s.Meaning, s.Reason, s.FileHash, s.SignedAt))
      return e;
    out.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return e;
  // An unsigned run returns here without its data file being read.
  if (out.empty()) return out;
  auto digest = fileHash(run);
  // The file is hashed once for the whole list. If it cannot be read, every signature is reported
  // as not valid and the call still succeeds.
  for (auto& s : out) s.Valid = digest.ok() && *digest == s.FileHash;
  return out;
}

kel::Result<reports::Result> Runner::buildRun(const core::Context& ctx, const Report& r,
                                              const reports::Run& run,
                                              const std::vector<ShiftDef>& shifts) const {
  // The form shows when the run was made, not when it is signed.
  auto res = Build(ctx, *DB, Cat, run.PeriodStart, Loc, r, shifts, run.CreatedAt);
  // A run made for a range of its own is built for exactly that range.
  if (res && (res->From != run.PeriodStart || res->To != run.PeriodEnd)) {
    res = BuildRange(ctx, *DB, Cat, run.PeriodStart, Loc, r, run.PeriodEnd, shifts, run.CreatedAt);
    if (res) {
      res->From = run.PeriodStart;
      res->To = run.PeriodEnd;
    }
  }
  // Applied last, so the stored inputs land on whichever of the two builds was kept.
  if (res && run.Inputs && FormFill()) FormFill()(*res, *run.Inputs);
  return res;
}

// Works in the order digest, rebuild, transaction, rename, delivery. Up to the end of the
// transaction a failure is returned to the caller; after it the signature stands, so later
// failures are logged and the signature is still returned.
kel::Result<Signature> Runner::Sign(
    const core::Context& ctx, std::string_view username, std::string_view meaning,
    std::string_view reason, const Report& r, const reports::Run& run,
    const std::vector<ShiftDef>& shifts,
    const std::function<kel::Err(store::Q&, const Signature&)>& inTx) {
  auto digest = fileHash(run);
  if (!digest) return digest.err();
  Signature sig;
  sig.RunID = run.ID;
  sig.Username = std::string(username);
  sig.Meaning = std::string(meaning);
  sig.Reason = std::string(reason);
  sig.FileHash = *digest;
  sig.Valid = true;
  // The report is built before anything is stored: a build that fails stores no
  // signature and its error is the answer.
  auto res = buildRun(ctx, r, run, shifts);
  if (!res)
    return core::EWrap(
        res.err(), "INTERNAL",
        "The report could not be built again, so it was not signed: " + res.err().Text());
  attachLogo(ctx, *res);
  std::string stem = run.File;
  // A run file "a/b.csv" gives "a/b.pdf"; a name without that ending simply has ".pdf" added.
  if (stem.ends_with(".csv")) stem.resize(stem.size() - 4);
  const fs::path pdfPath = runPath(Dir, stem + ".pdf");
  const fs::path csvPath = runPath(Dir, run.File);
  // The staging file shares the PDF's directory, so the rename stays within one file system. Run
  // ID and process ID in the name keep two processes from writing the same file.
  const fs::path staged =
      pdfPath.parent_path() / ("." + pdfPath.filename().string() + ".sign-" +
                               std::to_string(sig.RunID) + "-" + std::to_string(::getpid()));
  std::string state;
  // The run's row is locked while its state is read, the signature stored and the PDF
  // drawn with it, so two approvals at once give one.
  kel::Err e = store::InTx(ctx, *DB, [&](store::Tx& tx) -> kel::Err {
    // The value is not used further; the query is there for its row lock and to turn a missing run
    // into NotFound.
    int64_t locked = 0;
    if (kel::Err le =
            tx.QueryRow(ctx, "SELECT id FROM report_runs WHERE id = $1 FOR UPDATE", {run.ID})
                .Scan(locked))
      return kel::Is(le, store::NoRows()) ? store::NotFound() : le;
    if (r.RequiresApproval) {
      auto sigs = Signatures(ctx, tx, run);
      if (!sigs) return sigs.err();
      const std::string was = RunStatus(r, *sigs);
      if (was == "approved") return refuse("This report is already approved");
      if (was == "waiting_review" && meaning == "Approved")
        return refuse("Someone must sign it Reviewed before it can be approved");
      // All Reviewed signatures are compared, ignoring case, so a review by "qa1" also bars "QA1"
      // from approving.
      if (was == "waiting_approval" && meaning == "Approved")
        for (const auto& s : *sigs)
          if (s.Meaning == "Reviewed" && model::EqualFold(s.Username, username))
            return refuse("The person who reviewed the report cannot also approve it");
    }
    kel::Err ie = tx.QueryRow(ctx,
                              "INSERT INTO report_signatures (run_id, username, meaning, reason, "
                              "file_hash) VALUES ($1, $2, $3, $4, $5) RETURNING id, signed_at",
                              {run.ID, sig.Username, sig.Meaning, sig.Reason, sig.FileHash})
                      .Scan(sig.ID, sig.SignedAt);
    // A repeated signature is caught by the table's own uniqueness rule at the insert, and not by
    // a query beforehand.
    if (store::UniqueViolation(ie))
      return refuse("You have already signed this report with this meaning");
    if (ie) return ie;
    // Runs in the same transaction once ID and time are known; its error ends the signing before
    // the PDF is drawn.
    if (inTx)
      if (kel::Err te = inTx(tx, sig)) return te;
    // Read again so the PDF shows the new signature beside the earlier ones, and so the state used
    // for the draft mark and the delivery includes it.
    auto sigs = Signatures(ctx, tx, run);
    if (!sigs) return sigs.err();
    res->Signatures = *sigs;
    state = RunStatus(r, *sigs);
    res->Draft = r.RequiresApproval && state != "approved";
    auto pdf = res->PDF();
    if (!pdf) return kel::Err::Wrap(pdf.err(), "pdf");
    // Written beside the PDF now, put in its place once the signature is committed.
    return writeFile(staged.string(), *pdf);
  });
  if (e) {
    // The staged file may or may not exist by now, so the result of the removal is ignored.
    std::error_code ec;
    fs::remove(staged, ec);
    return e;
  }
  std::error_code ec;
  fs::rename(staged, pdfPath, ec);
  if (ec) {
    Log.Error("signed report pdf", {{"report", r.Name}, {"err", ec.message()}});
    fs::remove(staged, ec);
  }

  // A review leaves the state at waiting_approval and delivers nothing. Copy and mail are
  // independent: a failed copy does not hold back the mail.
  if (r.RequiresApproval && state == "approved" && meaning == "Approved") {
    if (!r.Folder.empty())
      if (kel::Err ce = copyToFolder(ctx, r, run.PeriodStart, csvPath.string()))
        Log.Error("approved report copy", {{"report", r.Name}, {"err", ce}});
    if (!r.Email.empty() && Mail) {
      if (kel::Err me = mailReport(ctx, r, *res, csvPath.string())) {
        Log.Error("approved report mail", {{"report", r.Name}, {"err", me}});
      } else {
        // The run is marked as emailed after the mail call has succeeded, so a failed mail leaves
        // the mark as it was.
        auto up = DB->Exec(ctx, "UPDATE report_runs SET emailed = true WHERE id = $1", {run.ID});
        if (!up) Log.Error("mark emailed", {{"err", up.err()}});
      }
    }
  }
  return sig;
}

}  // namespace kel::reports
