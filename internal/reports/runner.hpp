// Report runs: the run rows, the scheduling runner that makes every scheduled report
// once after its period, and the delivery of a built result as files, copies and mails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/core/log.hpp"
#include "internal/decode/value.hpp"
#include "internal/reports/build.hpp"
#include "internal/reports/reports.hpp"
#include "internal/store/db.hpp"

namespace kel::reports {

struct Run {
  int64_t ID = 0, ReportID = 0;
  WallTime PeriodStart{}, PeriodEnd{}, CreatedAt{};
  std::string File{};
  bool Emailed = false;
  std::string Error{};
  std::optional<std::string> Inputs{};  // the typed form values as JSON; none when absent
  std::vector<Signature> Signatures{};
  std::string Status{};
  bool Kept = false;  // a failure left the earlier run of the period and its files in place
};
void WriteJSON(core::JsonWriter& w, const Run& r);
void WriteJSON(core::JsonWriter& w, const Signature& s);

struct Attachment {
  std::string Name{}, Type{}, Data{};
};
using Mailer = std::function<kel::Err(const core::Context&, const std::vector<std::string>& to,
                                      std::string_view subject, std::string_view body,
                                      const std::vector<Attachment>& files)>;

// The workbook writer; without one a run fails at its XLSX step.
using WorkbookWriter = std::function<kel::Result<std::string>(const reports::Result&)>;
WorkbookWriter& Workbook();
// Fills the form of a result from the typed inputs (JSON); none set: nothing is filled.
using FormFiller = std::function<void(reports::Result&, std::string_view inputs)>;
FormFiller& FormFill();

// The newest limit runs of a report, newest period first.
kel::Result<std::vector<Run>> Runs(const core::Context& ctx, store::Q& q, int64_t reportID,
                                   int64_t limit);
kel::Result<Run> GetRun(const core::Context& ctx, store::Q& q, int64_t id);
// Deletes the runs of the reports (all when ids is empty) and marks them cleared; gives
// the count and the files to remove once the caller's transaction is committed.
kel::Result<std::pair<int64_t, std::vector<std::string>>> ClearRuns(
    const core::Context& ctx, store::Q& q, const std::string& folder,
    const std::vector<int64_t>& ids);
// Removes the files, then their folders where those became empty. Errors are ignored.
void RemoveFiles(const std::vector<std::string>& paths);

// The report name with each run of other characters than letters, digits, "_", "."
// and "-" turned into one "_".
std::string safeName(std::string_view name);
// 2026-12-14_0600, with the seconds (2026-12-14_060030) when start is not on a minute and
// the milliseconds (2026-12-14_060030.250) when it is not on a second.
std::string stamp(WallTime start, const date::time_zone* loc);
// The base name of copied and attached files.
std::string fileName(const Report& r, WallTime start, const date::time_zone* loc);

// Whether the trigger fires going from prev to cur.
bool fired(const TagTrigger& t, double prev, double cur);

// The trigger watcher's two small maps; the lock is never held over database or file
// work.
struct triggerState {
  std::mutex mu;
  std::map<int64_t, double> last;
  std::map<int64_t, bool> busy;
};

class Runner {
 public:
  store::Q* DB = nullptr;
  const catalog::Catalog* Cat = nullptr;
  std::string Dir{};
  const date::time_zone* Loc = nullptr;
  std::function<std::vector<ShiftDef>(const core::Context&)> Shifts{};
  Mailer Mail{};
  core::Logger Log{};
  // (MIME type, bytes) of a page asset.
  std::function<kel::Result<std::pair<std::string, std::string>>(const core::Context&,
                                                                 std::string_view)>
      Logo{};
  core::Duration Grace = std::chrono::seconds(120);
  // A tag's latest value, present only when it is of good quality.
  std::function<std::optional<decode::Value>(int64_t)> Latest{};
  const core::Clock* now = nullptr;  // the system clock when null
  // Writes one made file whole (its error text is the reason); a temporary file and a
  // rename when empty.
  std::function<kel::Err(const std::string& path, std::string_view data)> write{};

  void Run(const core::Context& ctx);
  void Tick(const core::Context& ctx);

  // The trigger watcher: a check each second over the definitions, listed again after
  // 10 s. checkTriggers starts one task per fired definition through spawn; Triggered
  // makes one triggered report.
  void watchTriggers(const core::Context& ctx);
  void checkTriggers(const core::Context& ctx, const std::vector<Report>& defs);
  kel::Err Triggered(const core::Context& ctx, WallTime at, const Report& r);
  // How checkTriggers starts a report's task; a thread of its own when empty.
  std::function<void(std::function<void()>)> spawn{};

  // The run as stored and the failure (warnings are none); a run that was refused
  // before anything was stored has ID 0.
  std::pair<reports::Run, kel::Err> Generate(const core::Context& ctx, WallTime t, const Report& r,
                                             const std::vector<ShiftDef>& shifts);
  std::pair<reports::Run, kel::Err> GenerateWith(const core::Context& ctx, WallTime t,
                                                 std::optional<std::string> inputs, const Report& r,
                                                 const std::vector<ShiftDef>& shifts);
  std::pair<reports::Run, kel::Err> GenerateRange(const core::Context& ctx, WallTime from,
                                                  WallTime to, const Report& r,
                                                  const std::vector<ShiftDef>& shifts);
  std::pair<reports::Run, kel::Err> GenerateRangeWith(const core::Context& ctx, WallTime from,
                                                      WallTime to,
                                                      std::optional<std::string> inputs,
                                                      const Report& r,
                                                      const std::vector<ShiftDef>& shifts);

  // Copies the run's made files to the report's folder; the first error. A pattern that
  // prints alike for another run of the report gets this run's own stamp added.
  kel::Err copyToFolder(const core::Context& ctx, const Report& r, WallTime start,
                        const std::string& csvPath) const;
  // Mails the run's made files to the report's recipients.
  kel::Err mailReport(const core::Context& ctx, const Report& r, const reports::Result& res,
                      const std::string& csvPath) const;
  // The right-hand and left-hand logos of the brand; a failing read leaves one out.
  void attachLogo(const core::Context& ctx, reports::Result& res) const;

  // The SHA-256 of the run's data file, 64 lower-case hex digits.
  kel::Result<std::string> fileHash(const reports::Run& run) const;
  // The run's signatures, oldest first, each checked against the file as it is now.
  kel::Result<std::vector<Signature>> Signatures(const core::Context& ctx, store::Q& q,
                                                 const reports::Run& run) const;
  // The run's report built again for exactly its period, with its typed inputs.
  kel::Result<reports::Result> buildRun(const core::Context& ctx, const Report& r,
                                        const reports::Run& run,
                                        const std::vector<ShiftDef>& shifts) const;
  // Stores one signature (refusals are VALIDATION_FAILED conflicts on "meaning"), then
  // draws the PDF again; the approving signature copies and mails the files. inTx runs
  // inside the transaction that stores the signature, so its failure stores none.
  kel::Result<Signature> Sign(
      const core::Context& ctx, std::string_view username, std::string_view meaning,
      std::string_view reason, const Report& r, const reports::Run& run,
      const std::vector<ShiftDef>& shifts,
      const std::function<kel::Err(store::Q&, const Signature&)>& inTx = {});

  std::pair<reports::Run, kel::Err> deliver(const core::Context& ctx, kel::Err buildErr,
                                            std::optional<std::string> inputs, const Report& r,
                                            reports::Result& res);

 private:
  WallTime clockNow() const;
  kel::Err writeMade(const std::filesystem::path& tmp, const std::filesystem::path& final,
                     std::string_view data) const;
  // The run's CSV path below the reports folder: the stamp of its start, with a counter
  // when another run of the report already holds that name.
  kel::Result<std::string> freeFile(const core::Context& ctx, const Report& r, WallTime start,
                                    const std::string& safe) const;
  // The base name of the run's copies: the file pattern, with the run's own stamp added
  // when another run of the report prints the pattern alike.
  kel::Result<std::string> copyName(const core::Context& ctx, const Report& r, WallTime start,
                                    const std::string& csvPath) const;
  triggerState trig_;
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int running_ = 0;  // triggered reports being made on tasks of their own
};

// Writes data whole through a temporary file and a rename (mode 0644).
kel::Err writeFile(const std::string& path, std::string_view data);

// "done", "waiting_review", "waiting_approval" or "approved".
std::string RunStatus(const Report& r, const std::vector<Signature>& sigs);

// FileBase: fileName in the server's local zone.
std::string FileBase(const Report& r, WallTime start, const date::time_zone* loc);

// The error a remade signed period gets.
const kel::Err& Signed();

}  // namespace kel::reports
