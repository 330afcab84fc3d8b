// Putting the previous version back after a failed install: its kept setup program run
// again, else its saved program files restored.
#include <filesystem>

#include <fmt/format.h>

#include "internal/updates/run.hpp"
#include "internal/updates/shared.hpp"
#include "internal/updates/version.hpp"

namespace kel::updates {
namespace fs = std::filesystem;
namespace {

using detail::kHealthWait;

// Ten tries with a pause between them, but none after the last, give one file up to 18 seconds of
// waiting.
constexpr int kRestoreTries = 10;
constexpr auto kRestorePause = std::chrono::seconds(2);

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

// Tries the kept setup first and the saved files second, and counts either as done only when the
// old version answers its health address. Success returns the phrase that runHelper puts in its
// message; failure returns the reasons of all steps tried, joined with "; ".
Result<std::string> rollback(const helperEnv& env, const std::string& dir,
                             const std::string& runDir, const std::string& to,
                             const kel::Err& saveErr, const pending& rec) {
  const helperOps& ops = env.ops;
  const std::string health = healthURL(dir);
  std::vector<std::string> reasons;
  if (kel::Err e = reinstallPrevious(env, dir, runDir, to, rec.from)) {
    reasons.push_back("reinstall: " + e.Text());
  } else {
    ops.startServices();
    kel::Err h = ops.waitHealthy(health, rec.from, kHealthWait);
    if (!h) return std::string("its setup was run again");
    reasons.push_back("after reinstalling it: " + h.Text());
  }
  // An incomplete set of saved files is not restored, since it could mix program files of two
  // versions.
  if (saveErr) {
    reasons.push_back("the program files were not saved before the update: " + saveErr.Text());
    return kel::Err::New(joined(reasons));
  }
  if (kel::Err e = restoreFiles(ops, (fs::path(runDir) / "previous").string(), rec.appDir)) {
    reasons.push_back("restoring the program files: " + e.Text());
    return kel::Err::New(joined(reasons));
  }
  ops.startServices();
  kel::Err h = ops.waitHealthy(health, rec.from, kHealthWait);
  if (!h) return std::string("its program files were restored");
  reasons.push_back("after restoring the program files: " + h.Text());
  return kel::Err::New(joined(reasons));
}

// The kept file is checked in full once without output to learn its version, and only then
// unpacked and run.
kel::Err reinstallPrevious(const helperEnv& env, const std::string& dir, const std::string& runDir,
                           const std::string& to, const std::string& from) {
  const fs::path kept = fs::path(dir) / "installed" / "Kelvanor-Update.exe";
  std::error_code ec;
  if (!fs::exists(kept, ec)) return kel::Err::New("no setup of the previous version was kept");
  if (!env.key) return kel::Err::New("this build has no update key");
  Info info;
  if (kel::Err e = extract(kept.string(), nullptr, env.key, "windows", &info)) return e;
  Result<int> cmp = CompareVersions(info.version, from);
  // Only the version that was running before will do: if 1.0.0 was kept and the update started
  // from 1.1.0, it is refused.
  if (!cmp || *cmp != 0)
    return kel::Err::Newf("the kept setup is version {}, not {}", info.version, from);
  const fs::path setup = fs::path(runDir) / "Kelvanor-Setup-previous.exe";
  // Extract creates its target only when none exists, so a leftover from an earlier run would make
  // it fail.
  fs::remove(setup, ec);
  if (kel::Err e = Extract(kept.string(), setup.string(), env.key, &info)) return e;
  const std::string logPath =
      (fs::path(dir) / ("update-" + safeName(to) + "-rollback.log")).string();
  if (kel::Err e = checkAndRun(env.ops, setup.string(), info.sha256, logPath, {"/ALLOWDOWNGRADE"}))
    return kel::Err::Wrap(e, "its setup failed (details in {})", logPath);
  return {};
}

// The list is gathered before the service is stopped, so an unreadable folder fails with the
// service still running. Starting it again is left to the caller.
kel::Err restoreFiles(const helperOps& ops, const std::string& saved, const std::string& appDir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(saved, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    // symlink_status does not follow links, so links are skipped.
    if (fs::is_regular_file(it->symlink_status(fe)) && !fe) files.push_back(it->path());
  }
  if (ec) return kel::Err::Newf("open {}: {}", saved, ec.message());
  ops.stopService("stop", "Tolvane");
  for (const fs::path& f : files) {
    kel::Err last;
    // A file may stay in use for a moment after the stop, so each one gets several tries.
    for (int i = 0; i < kRestoreTries; ++i) {
      last = replaceFile(f.string(), (fs::path(appDir) / f.filename()).string());
      if (!last) break;
      if (i + 1 < kRestoreTries) ops.sleep(kRestorePause);
    }
    if (last) return last;
  }
  return {};
}

}  // namespace kel::updates
