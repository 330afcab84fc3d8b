// The update helper's run: the report, the checked run of the setup program, the health
// wait and the program files' copies.
#include "internal/updates/run.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/config/config.hpp"
#include "internal/config/files.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/platform/service/service.hpp"
#include "internal/updates/shared.hpp"
#include "internal/updates/version.hpp"

namespace kel::updates {
namespace fs = std::filesystem;
namespace {

// Limits a single request, while kHealthWait limits the whole wait; pollHealth also uses it to
// recognise an attempt that had less than its full time.
constexpr auto kHealthRequest = std::chrono::seconds(10);
constexpr auto kHealthPause = std::chrono::seconds(3);
constexpr size_t kHealthBody = 1 << 20;
using detail::kChunk;
using detail::kHealthWait;

using detail::sysErr;

// "<cause>: <detail>" that still is the cause for kel::Is.
struct detailed final : ErrorValue {
  // Unwrap hands this out, which lets runHelper recognise ErrChanged even with a detail attached.
  kel::Err cause;
  std::string detail;
  std::string Text() const override { return cause.Text() + ": " + detail; }
  kel::Err Unwrap() const override { return cause; }
};

class systemdControl final : public ServiceControl {
 public:
  kel::Err Stop(std::string_view s) override { return sd_.Stop(s); }
  kel::Err Start(std::string_view s) override { return sd_.Start(s); }
  // Public so that SystemServices can ask whether systemd is present before giving the object out.
  platform::service::Systemd sd_;
};

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// Reads with pread and its own offset, so the descriptor's file position stays where it was for
// whoever uses it next.
Result<std::string> sha256FD(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return kel::Err::New("sha256: no digest");
  std::vector<char> buf(kChunk);
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kel::Err::Newf("read: {}", std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    off += n;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  return hex(sum, len);
}

// Lets a checksum given in upper-case match the lower-case digits that hex produces.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Go's net.SplitHostPort.
bool splitHostPort(std::string_view a, std::string* host, std::string* port) {
  // "[::1]:8080" gives host "::1" and port "8080". The bracket must be followed directly by a
  // colon, otherwise the text is refused.
  if (!a.empty() && a.front() == '[') {
    const size_t end = a.find(']');
    if (end == std::string_view::npos || end + 1 >= a.size() || a[end + 1] != ':') return false;
    *host = std::string(a.substr(1, end - 1));
    *port = std::string(a.substr(end + 2));
  } else {
    // Splits at the last colon. ":9000" gives an empty host, and an unbracketed IPv6 address is
    // refused because its host part still contains a colon.
    const size_t c = a.rfind(':');
    if (c == std::string_view::npos) return false;
    *host = std::string(a.substr(0, c));
    if (host->find(':') != std::string::npos) return false;
    *port = std::string(a.substr(c + 1));
  }
  return port->find_first_of("[]:") == std::string::npos;
}

// One request. It succeeds only on status 200 with a JSON object whose build.version equals the
// wanted version; a healthy answer from another version is an error, since the old program may
// still be the one answering.
Result<std::string> healthOnce(httpc::Client& client, const core::Context& ctx,
                               const std::string& url, const std::string& version) {
  httpc::Request req;
  req.method = "GET";
  req.url = url;
  req.maxBody = kHealthBody;
  Result<httpc::Response> r = client.Do(ctx, req);
  if (!r) return r.err();
  if (r->status != 200) return kel::Err::Newf("it answered {}", statusLine(r->status));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r->body, ec);
  std::string got;
  const boost::json::object* build = nullptr;
  if (!ec && v.is_object())
    if (const boost::json::value* b = v.as_object().if_contains("build"); b && b->is_object())
      build = &b->as_object();
  if (ec || !v.is_object())
    return kel::Err::Wrap(kel::Err::New(ec ? ec.message() : "not a JSON object"),
                          "unreadable answer");
  if (build)
    if (const boost::json::value* s = build->if_contains("version"); s && s->is_string())
      got = std::string(s->as_string());
  // A missing version leaves the text empty, which does not parse as a version and so ends in the
  // error below.
  Result<int> cmp = CompareVersions(got, version);
  if (cmp && *cmp == 0) return got;
  return kel::Err::Newf("version {} answers, not {}", got, version);
}

// message and rolledBack are left out when empty or false, so a reader has to treat their absence
// as that.
std::string reportJSON(const std::string& to, int exitCode, const std::string& message,
                       core::WallTime at, bool rolledBack) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Field("to", to).Field("exitCode", int64_t(exitCode));
  if (!message.empty()) j.Field("message", message);
  j.Field("at", core::FormatTime(at));
  if (rolledBack) j.Field("rolledBack", true);
  j.EndObject();
  return out;
}

}  // namespace

std::string SetupExit::Text() const { return "exit status " + std::to_string(code); }

const kel::Err& ErrChanged() {
  static const kel::Err e = kel::Err::New("the staged installer changed after it was checked");
  return e;
}

// Returns null where systemd is not present; the operations built by systemOps then do nothing for
// services.
std::unique_ptr<ServiceControl> SystemServices() {
  auto c = std::make_unique<systemdControl>();
  if (!c->sd_.Present()) return nullptr;
  return c;
}

// The lambdas share ownership of the service control, so it lives as long as any copy of the
// returned operations.
helperOps systemOps(std::shared_ptr<ServiceControl> services) {
  helperOps ops;
  ops.stopService = [services](std::string_view verb, std::string_view service) {
    if (services && verb == "stop") (void)services->Stop(service);
  };
  // Tolvane-DB is started before Tolvane. Errors are dropped here because the health wait that
  // follows in the update and rollback paths shows whether the start worked.
  ops.startServices = [services] {
    if (!services) return;
    (void)services->Start("Tolvane-DB");
    (void)services->Start("Tolvane");
  };
  ops.waitHealthy = [](const std::string& url, const std::string& version, core::Duration limit) {
    return pollHealth(url, version, limit, core::RealClock());
  };
  ops.runSetup = runSetupFD;
  ops.sleep = [](core::Duration d) { std::this_thread::sleep_for(d); };
  return ops;
}

// Fields that are absent or not strings come back empty rather than as an error, so callers must
// test those they rely on.
Result<pending> readPending(const std::string& dir) {
  const std::string path = (fs::path(dir) / "pending.json").string();
  Result<std::string> data = config::detail::ReadFile(path, 1 << 20);
  if (!data) return data.err();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*data, ec);
  if (ec || !v.is_object()) return kel::Err::Newf("read {}: not a JSON object", path);
  auto str = [&](const char* k) {
    const boost::json::value* x = v.as_object().if_contains(k);
    return x && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  return pending{str("from"), str("to"), str("file"), str("at"), str("appDir")};
}

kel::Err RunHelper(const std::string& installer, const std::string& dir, const std::string& to,
                   const std::string& sha256, const std::string& app) {
  (void)app;  // accepted on the command line; the manager never sets it
  helperEnv env;
  // A key that cannot be decoded is not fatal here: the install itself is checked by checksum, and
  // only reinstalling the previous version needs the key.
  if (Result<std::optional<Key>> k = PublicKey()) env.key = *k;
  env.ops = systemOps(SystemServices());
  return runHelper(env, installer, dir, to, sha256);
}

// Saves the old program files, runs the checked setup, waits for the right version to answer,
// rolls back if it does not, and writes result.json. The returned error tells only whether that
// report could be written; the outcome of the install is in the report.
kel::Err runHelper(const helperEnv& env, const std::string& installer, const std::string& dir,
                   const std::string& to, const std::string& sha256) {
  const helperOps& ops = env.ops;
  ops.sleep(std::chrono::seconds(1));
  const fs::path updates(dir);
  const std::string logPath = (updates / ("update-" + safeName(to) + ".log")).string();
  pending rec;
  if (Result<pending> p = readPending(dir)) rec = *p;
  const std::string runDir = fs::path(installer).parent_path().string();
  // Without a matching pending record the previous version and its folder are unknown, so the
  // setup still runs, but saving files, waiting for health and rolling back are all skipped.
  const bool ours = rec.to == to && !rec.from.empty();
  const std::string health = ours ? healthURL(dir) : std::string();
  kel::Err saveErr;
  // Has to happen before the setup runs, which may replace these files. A failure does not stop
  // the update; it is handed to rollback, which then leaves out the restore step.
  if (ours) saveErr = keepPrevious(rec.appDir, (fs::path(runDir) / "previous").string());

  kel::Err ran = checkAndRun(ops, installer, sha256, logPath, {});
  const core::WallTime at = core::RealClock().Now();
  int exitCode = 0;
  std::string message;
  bool rollBack = false;
  bool rolledBack = false;
  // The setup was never started in this case, so there is nothing to undo and no health wait is
  // needed.
  if (ran && Is(ran, ErrChanged())) {
    exitCode = -1;
    message = "The update was not installed: " + ran.Text() +
              ". Kelvanor stays on the installed version.";
  } else if (ran) {
    const SetupExit* x = As<SetupExit>(ran);
    // Only a normal exit carries a code. A setup that could not be started or was ended by a
    // signal is reported as -1.
    exitCode = x ? x->code : -1;
    message = fmt::format(
        "The installer stopped with code {}. Kelvanor stays on the installed version. Details "
        "are in {}.",
        exitCode, logPath);
    if (ours) {
      ops.startServices();
      // An error here means that the old version no longer answers, so the stopped setup did
      // damage and a rollback is due. If it does answer, the first message stands.
      if (ops.waitHealthy(health, rec.from, kHealthWait)) {
        message =
            fmt::format("The installer stopped with code {} (details in {}).", exitCode, logPath);
        rollBack = true;
      }
    }
  } else if (ours) {
    ops.startServices();
    // Once the new version answers, its package is kept as the setup for a later rollback; a
    // failure to keep it does not spoil the finished update. If it does not answer, the report
    // gets code -2 and the old version is put back.
    if (kel::Err h = ops.waitHealthy(health, to, kHealthWait)) {
      exitCode = -2;
      message =
          fmt::format("Version {} was installed but did not start properly: {}.", to, h.Text());
      rollBack = true;
    } else {
      (void)keepInstalled(dir, rec.file);
    }
  }
  if (rollBack) {
    Result<std::string> how = rollback(env, dir, runDir, to, saveErr, rec);
    if (how) {
      rolledBack = true;
      message += " Version " + rec.from + " was put back (" + *how + ").";
    } else {
      message += " Putting version " + rec.from + " back failed too: " + how.err().Text() +
                 ". Run the setup of version " + rec.from + " by hand (it keeps your data).";
    }
  }
  const std::string resultPath = (updates / "result.json").string();
  std::error_code ec;
  // Removing the old report first makes the write create a new file instead of truncating whatever
  // is at that path.
  fs::remove(resultPath, ec);
  kel::Err written = writeFile0644(resultPath, reportJSON(to, exitCode, message, at, rolledBack));
  // Comes after the report is written, because a starting manager looks for result.json to settle
  // the update.
  ops.startServices();
  return written;
}

// Refuses a symbolic link in the last path part and anything but a regular file. On success the
// caller owns the descriptor.
Result<int> openForRun(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysErr("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return sysErr("open", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kel::Err::Newf("open {}: not a regular file", path);
  }
  return fd;
}

// The checksum and the run use the same open descriptor, so putting another file at the path in
// between does not change what is executed.
kel::Err checkAndRun(const helperOps& ops, const std::string& setup, const std::string& sha256,
                     const std::string& logPath, const std::vector<std::string>& extra) {
  // A missing checksum counts as a changed installer, so nothing runs unchecked and runHelper
  // takes its "not installed" path.
  if (sha256.empty()) {
    detailed d;
    d.cause = ErrChanged();
    d.detail = "no checksum was given";
    return kel::Err::Of(std::move(d));
  }
  Result<int> fd = openForRun(setup);
  if (!fd) return fd.err();
  fdCloser hold{*fd};
  Result<std::string> sum = sha256FD(*fd);
  if (!sum) return sum.err();
  if (!equalFold(*sum, sha256)) return ErrChanged();
  return ops.runSetup(*fd, setup, logPath, extra);
}

// Starts the setup in a child process and waits for it. A pipe tells a failed start from a setup
// that ran and returned an error code.
kel::Err runSetupFD(int fd, const std::string& setup, const std::string& logPath,
                    const std::vector<std::string>& extra) {
  std::vector<std::string> words = {setup, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                    "/LOG=" + logPath};
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers refer into words, so that vector must not change from here until the child has
  // been started.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int p[2];
  // With O_CLOEXEC a successful exec closes the child's write end, and the parent's read returns 0
  // bytes. After a failed exec the child sends its errno through the pipe instead.
  if (::pipe2(p, O_CLOEXEC) != 0) return sysErr("start", setup);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return sysErr("start", setup, e);
  }
  if (pid == 0) {
    ::close(p[0]);
    ::fexecve(fd, argv.data(), environ);
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(p[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(p[1]);
  int childErr = 0;
  ssize_t n;
  // The parent has closed its own write end by now; with it still open this read would never see
  // the end of the pipe.
  while ((n = ::read(p[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A whole int arrived, so the program never started, and the child's exit code 127 must not be
  // taken for the setup's own.
  if (n == static_cast<ssize_t>(sizeof childErr)) return sysErr("start", setup, childErr);
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return kel::Err::Of(SetupExit(WEXITSTATUS(st)));
  }
  return kel::Err::Newf("{}: ended by signal {}", setup, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

std::string healthURL(const std::string& dir) {
  std::string listen = "0.0.0.0:8080";
  std::string scheme = "http";
  const fs::path home = fs::path(dir).parent_path();
  if (Result<config::Config> cfg = config::Read((home / "config.yaml").string());
      cfg && !cfg->HTTP.Listen.empty()) {
    listen = cfg->HTTP.Listen;
    scheme = cfg->HTTP.CertFile.empty() ? "http" : "https";
  }
  // Overrides only the address; whether http or https is used still follows the configuration
  // file.
  if (const char* env = std::getenv("TOLVANE_HTTP_LISTEN"); env && *env) listen = env;
  std::string host, port;
  if (!splitHostPort(listen, &host, &port)) {
    host = "127.0.0.1";
    port = "8080";
  }
  // A wildcard says where to listen, not where to connect, so loopback takes its place.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // splitHostPort removed the brackets of an IPv6 host; a URL needs them back.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + port + "/api/v1/health";
}

// Asks until the wanted version answers or the limit has passed. At least one request is made,
// even with a limit of zero.
kel::Err pollHealth(const std::string& url, const std::string& version, core::Duration limit,
                    const core::Clock& clock) {
  httpc::ClientOptions co;
  co.direct = true;
  co.insecureLoopback = true;
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthRequest);
  httpc::Client client(co);
  const core::WallTime deadline = clock.Now() + limit;
  kel::Err last, before;
  for (;;) {
    const core::Duration left = deadline - clock.Now();
    // With 2 seconds left, a request gets 2 instead of 10 and may fail just for that. The error
    // before it then says more about the real cause and is the one reported.
    const bool cutShort = left < kHealthRequest;
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::max(left, core::Duration(0)));
    Result<std::string> got = healthOnce(client, ctx, url, version);
    cancel();
    if (got) return {};
    before = last;
    last = got.err();
    if (clock.Now() >= deadline) {
      const kel::Err& report = cutShort && before ? before : last;
      return kel::Err::Wrap(report, "no healthy answer from {}", url);
    }
    // Never sleeps past the deadline: with 1 second left the pause is 1 second, not 3.
    const core::Duration pause = std::min<core::Duration>(kHealthPause, deadline - clock.Now());
    clock.Sleep(core::Context(), pause);
    if (clock.Now() >= deadline) return kel::Err::Wrap(last, "no healthy answer from {}", url);
  }
}

// Copies the regular files directly inside the install folder that end in .exe or that their owner
// may execute. Links and subfolders are left out. Any error marks the whole copy as unusable for
// rollback.
kel::Err keepPrevious(const std::string& appDir, const std::string& target) {
  if (appDir.empty()) return kel::Err::New("the install folder is not known");
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(appDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    const fs::file_status st = it->symlink_status(fe);
    if (fe || !fs::is_regular_file(st)) continue;
    std::string ext = it->path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool program =
        ext == ".exe" || (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (program) files.push_back(it->path());
  }
  if (ec) return kel::Err::Newf("open {}: {}", appDir, ec.message());
  // An existing folder is accepted, but copyFile refuses to overwrite, so a file already saved
  // there under the same name ends the call with an error.
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", target);
  // An empty copy must count as a failure, or a rollback would restore nothing and go on as if it
  // had.
  if (files.empty()) return kel::Err::Newf("no program files in {}", appDir);
  for (const fs::path& f : files)
    if (kel::Err e = copyFile(f.string(), (fs::path(target) / f.filename()).string())) return e;
  return {};
}

// Copies to a temporary name and then renames, so a half-written file never appears under the name
// that reinstallPrevious looks for.
kel::Err keepInstalled(const std::string& dir, const std::string& file) {
  if (file.empty()) return kel::Err::New("no update file");
  const fs::path kept = fs::path(dir) / "installed";
  if (::mkdir(kept.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", kept.string());
  const fs::path tmp = kept / "Kelvanor-Update.exe.tmp";
  const fs::path final = kept / "Kelvanor-Update.exe";
  std::error_code ec;
  // A leftover from an interrupted run would make copyFile fail, as it only creates new files.
  fs::remove(tmp, ec);
  if (kel::Err e = copyFile((fs::path(dir) / file).string(), tmp.string())) {
    fs::remove(tmp, ec);
    return e;
  }
  fs::remove(final, ec);
  if (::rename(tmp.c_str(), final.c_str()) != 0) return sysErr("rename", tmp.string());
  return {};
}

// The old name is removed rather than written over: Linux refuses to open a running program for
// writing but lets its name be unlinked. A file that is already gone is fine.
kel::Err replaceFile(const std::string& src, const std::string& dst) {
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return sysErr("remove", dst);
  return copyFile(src, dst);
}

// Creates a new file that only its owner can use and fails if the target exists. After an error a
// partial target can remain, so callers remove it before they try again.
kel::Err copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysErr("open", src);
  fdCloser inHold{in};
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (out < 0) return sysErr("open", dst);
  kel::Err first;
  std::vector<char> buf(kChunk);
  while (!first) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      first = sysErr("read", src);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest of the buffer is sent from the new
    // offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        first = sysErr("write", dst);
        break;
      }
      off += w;
    }
  }
  if (::close(out) != 0 && !first) first = sysErr("close", dst);
  return first;
}

kel::Err writeFile0644(const std::string& path, std::string_view data) {
  // The mode given to open is reduced by the umask and ignored for an existing file, so fchmod
  // sets 0644 again before the close.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysErr("open", path);
  kel::Err first;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      first = sysErr("write", path);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 && !first) first = sysErr("close", path);
  return first;
}

}  // namespace kel::updates
