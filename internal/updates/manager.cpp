// The update manager's folder scan, online check and status.
#include "internal/updates/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/core/random.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/updates/launch.hpp"
#include "internal/updates/run.hpp"
#include "internal/updates/shared.hpp"
#include "internal/updates/version.hpp"

namespace kel::updates {
namespace fs = std::filesystem;
namespace {

// The built-in manifest address, used when the setting is empty. The project runs no update
// server yet, so there is none: an empty setting, like "off", means no online check.
constexpr std::string_view kBuiltInManifest = "";
constexpr core::Duration kScanEvery = std::chrono::seconds(60);
constexpr core::Duration kDefaultEvery = std::chrono::hours(6);
constexpr size_t kMaxManifest = 1 << 20;
constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::minutes(30);

using detail::trim;

void writeResult(core::JsonWriter& j, const InstallResult& r) {
  j.BeginObject().Field("from", r.from).Field("to", r.to).Field("ok", r.ok);
  if (!r.message.empty()) j.Field("message", r.message);
  j.Field("at", core::FormatTime(r.at));
  if (r.rolledBack) j.Field("rolledBack", true);
  j.EndObject();
}

std::optional<boost::json::object> readJSONFile(const fs::path& p, bool* exists) {
  std::ifstream in(p, std::ios::binary);
  if (exists) *exists = static_cast<bool>(in);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

std::string str(const boost::json::object& o, const char* k) {
  const boost::json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::string statusLine(int code) {
  static const std::map<int, const char*> reasons = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = reasons.find(code);
  return std::to_string(code) + (it != reasons.end() ? std::string(" ") + it->second : "");
}

void WriteStatusFields(core::JsonWriter& j, const Status& s) {
  j.Field("current", s.current)
      .Field("folder", s.folder)
      .Field("onlineConfigured", s.onlineConfigured);
  if (!s.blocked.empty()) j.Field("blocked", s.blocked);
  j.Key("available");
  if (s.available) {
    const Available& a = *s.available;
    j.BeginObject()
        .Field("version", a.version)
        .Field("source", a.source)
        .Field("file", a.file)
        .Field("size", a.size);
    if (!a.notes.empty()) j.Field("notes", a.notes);
    j.EndObject();
  } else {
    j.Null();
  }
  j.Key("rejected").BeginArray();
  for (const Rejected& r : s.rejected)
    j.BeginObject().Field("file", r.file).Field("reason", r.reason).EndObject();
  j.EndArray();
  if (s.checkedAt) j.Field("checkedAt", core::FormatTime(*s.checkedAt));
  if (!s.onlineError.empty()) j.Field("onlineError", s.onlineError);
  j.Field("installing", s.installing);
  if (!s.target.empty()) j.Field("target", s.target);
  if (s.last) {
    j.Key("last");
    writeResult(j, *s.last);
  }
}

std::string ManifestURL(std::string_view configured) {
  std::string s(trim(configured));
  std::string lower = s;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "off") return {};
  if (s.empty()) return std::string(kBuiltInManifest);
  return s;
}

kel::Err secureURL(std::string_view url) {
  httpc::URLParts u = httpc::ParseURL(url);
  if (!u.ok) return kel::Err::Newf("parse {}: not an absolute http(s) address", std::string(url));
  if (u.scheme == "https") return {};
  if (u.scheme == "http" && (u.host == "localhost" || u.host == "127.0.0.1")) return {};
  return kel::Err::Newf("the update server address must start with https:// ({})",
                        std::string(url));
}

Manager::Manager(Options o) : o_(std::move(o)), clock_(o_.Clock ? *o_.Clock : core::RealClock()) {
  if (!o_.Launch) o_.Launch = launchHelper;
  if (o_.Executable.empty()) o_.Executable = updates::Executable();
  if (!o_.HTTP) {
    httpc::ClientOptions co;
    co.timeout = kRequestTimeout;
    ownHTTP_ = std::make_unique<httpc::Client>(co);
    o_.HTTP = ownHTTP_.get();
  }
}

Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::New(Options o) {
  if (o.Every <= core::Duration::zero()) o.Every = kDefaultEvery;
  std::error_code ec;
  const bool made = fs::create_directories(o.Dir, ec);
  if (ec) return kel::Err::Newf("create {}: {}", o.Dir, ec.message());
  if (made) ::chmod(o.Dir.c_str(), 0755);
  std::unique_ptr<Manager> m(new Manager(std::move(o)));
  updates::Status& st = m->st_;
  st.current = m->o_.Current;
  st.folder = m->o_.Dir;
  st.onlineConfigured = !m->o_.ManifestURL.empty();
  if (!m->o_.Key)
    st.blocked = "This Kelvanor build has no update key, so it cannot accept updates.";
  else if (!parseVersion(m->o_.Current))
    st.blocked = "This is a development build, so it cannot be updated.";
  if (auto last = readJSONFile(fs::path(m->o_.Dir) / "last-result.json", nullptr)) {
    InstallResult r;
    r.from = str(*last, "from");
    r.to = str(*last, "to");
    const boost::json::value* ok = last->if_contains("ok");
    r.ok = ok && ok->is_bool() && ok->as_bool();
    r.message = str(*last, "message");
    if (Result<core::WallTime> at = core::ParseTime(str(*last, "at"))) r.at = *at;
    const boost::json::value* rb = last->if_contains("rolledBack");
    r.rolledBack = rb && rb->is_bool() && rb->as_bool();
    st.last = r;
  }
  std::optional<InstallResult> done;
  {
    std::lock_guard lk(m->mu_);
    done = m->settle(true);
  }
  if (done && m->o_.OnFinished) m->o_.OnFinished(*done);
  return m;
}

bool Manager::onlineAllowed() const { return st_.blocked.empty() && !o_.ManifestURL.empty(); }

void Manager::Run(const core::Context& ctx) {
  Scan();
  if (onlineAllowed()) checkOnline(ctx);
  core::Duration sinceOnline{0};
  while (clock_.Sleep(ctx, kScanEvery)) {
    Scan();
    sinceOnline += kScanEvery;
    if (sinceOnline >= o_.Every) {
      sinceOnline = core::Duration::zero();
      (void)Status();
      if (onlineAllowed()) checkOnline(ctx);
    }
  }
}

updates::Status Manager::Check(const core::Context& ctx) {
  Scan();
  (void)Status();
  if (onlineAllowed()) checkOnline(ctx);
  return Status();
}

updates::Status Manager::Status() {
  std::optional<InstallResult> done;
  updates::Status out;
  {
    std::lock_guard lk(mu_);
    if (st_.installing) done = settle(false);
    out = st_;
  }
  if (done && o_.OnFinished) o_.OnFinished(*done);
  return out;
}

void Manager::Scan() {
  std::lock_guard scanLock(checkMu_);
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(o_.Dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) {
    o_.Log.Warn("update folder", {{"err", ec.message()}});
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::map<std::string, Cached> seen;
  std::vector<Rejected> rejected;
  std::optional<Available> best;
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    std::error_code fe;
    if (e.is_directory(fe) || !isUpdateFile(name)) continue;
    const uintmax_t size = e.file_size(fe);
    if (fe) continue;
    const fs::file_time_type mtime = e.last_write_time(fe);
    if (fe) continue;
    Cached c;
    auto hit = cache_.find(name);
    if (hit != cache_.end() && hit->second.size == size && hit->second.mtime == mtime) {
      c = hit->second;
    } else {
      c.size = size;
      c.mtime = mtime;
      kel::Err err = extract(e.path().string(), nullptr, o_.Key, "windows", &c.info);
      c.err = err ? err.Text() : "";
    }
    seen[name] = c;
    if (!c.err.empty()) {
      rejected.push_back({name, c.err});
      continue;
    }
    Result<int> cmp = CompareVersions(c.info.version, o_.Current);
    if (!cmp) {
      rejected.push_back({name, cmp.err().Text()});
      continue;
    }
    if (*cmp <= 0) {
      rejected.push_back({name, "Version " + c.info.version + " is not newer than the installed " +
                                    o_.Current + "."});
      continue;
    }
    if (best) {
      Result<int> vs = CompareVersions(c.info.version, best->version);
      if (!vs || *vs <= 0) continue;
    }
    best = Available{c.info.version, "folder", name, c.info.size, c.info.notes};
  }
  cache_ = std::move(seen);
  std::lock_guard lk(mu_);
  if (best)
    if (auto src = source_.find(best->file); src != source_.end()) best->source = src->second;
  st_.available = std::move(best);
  st_.rejected = std::move(rejected);
  st_.checkedAt = clock_.Now();
}

void Manager::checkOnline(const core::Context& ctx) {
  kel::Err e;
  {
    std::lock_guard one(onlineMu_);
    e = fetchLatest(ctx);
  }
  {
    std::lock_guard lk(mu_);
    st_.onlineError = e ? e.Text() : "";
  }
  if (e) {
    o_.Log.Warn("update server", {{"err", e.Text()}});
    return;
  }
  Scan();
}

kel::Err Manager::fetchLatest(const core::Context& ctx) {
  auto get = [&](const std::string& url, httpc::Request& req) -> Result<httpc::Response> {
    if (kel::Err e = secureURL(url)) return e;
    req.method = "GET";
    req.url = url;
    Result<httpc::Response> r = o_.HTTP->Do(ctx, req);
    if (!r) return kel::Err::Wrap(r.err(), "the update server could not be reached");
    if (r->status != 200)
      return kel::Err::Newf("the update server answered {}", statusLine(r->status));
    return r;
  };
  httpc::Request mreq;
  mreq.maxBody = kMaxManifest;
  Result<httpc::Response> m = get(o_.ManifestURL, mreq);
  if (!m) return m.err();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(m->body, ec);
  if (ec || !v.is_object())
    return kel::Err::Wrap(kel::Err::New(ec ? ec.message() : "not a JSON object"),
                          "the update server sent an unreadable answer");
  const std::string version = str(v.as_object(), "version");
  const std::string url = str(v.as_object(), "url");
  Result<int> newer = CompareVersions(version, o_.Current);
  if (!newer) return newer.err();
  if (*newer <= 0) return {};
  {
    std::lock_guard lk(mu_);
    if (st_.available) {
      Result<int> have = CompareVersions(st_.available->version, version);
      if (have && *have >= 0) return {};
    }
  }
  const std::string target = UpdateFileName(version, "windows");
  const fs::path final = fs::path(o_.Dir) / target;
  const fs::path part = fs::path(o_.Dir) / (target + ".part");
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{part};
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kel::Err::Wrap(kel::Err::New(std::strerror(errno)), "the download failed");
  int64_t written = 0;
  bool tooLarge = false;
  kel::Err writeErr;
  httpc::Request dreq;
  dreq.onData = [&](int status, std::string_view piece) {
    if (status != 200) return true;  // dropped; the status decides below
    if (written + static_cast<int64_t>(piece.size()) > o_.MaxDownload) {
      tooLarge = true;
      return false;
    }
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErr = kel::Err::New(std::strerror(errno));
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    return true;
  };
  Result<httpc::Response> d = get(url, dreq);
  const int closed = ::close(fd);
  if (tooLarge) return kel::Err::New("the download is larger than any update can be");
  if (writeErr) return kel::Err::Wrap(writeErr, "the download failed");
  if (!d) {
    if (kel::Err e = secureURL(url)) return e;
    return d.err();
  }
  if (closed != 0)
    return kel::Err::Wrap(kel::Err::New(std::strerror(errno)), "the download failed");
  Info info;
  if (kel::Err e = extract(part.string(), nullptr, o_.Key, "windows", &info)) return e;
  if (info.version != version)
    return kel::Err::Newf("the update server promised version {} but sent {}", version,
                          info.version);
  std::error_code rec;
  fs::rename(part, final, rec);
  if (rec) return kel::Err::Wrap(kel::Err::New(rec.message()), "the download failed");
  std::lock_guard lk(mu_);
  source_[target] = "online";
  return {};
}

kel::Err Manager::Install(const std::string& version) {
  std::string file;
  {
    std::lock_guard lk(mu_);
    if (!st_.blocked.empty()) return kel::Err::New(st_.blocked);
    if (st_.installing) return kel::Err::New("an update is already being installed");
    if (!st_.available || st_.available->version != version)
      return kel::Err::New("this update is no longer available; check again");
    st_.installing = true;
    st_.target = version;
    file = st_.available->file;
  }
  kel::Err e = start(file, version);
  if (e) {
    std::lock_guard lk(mu_);
    st_.installing = false;
    st_.target.clear();
  }
  return e;
}

kel::Err Manager::start(const std::string& file, const std::string& version) {
  const fs::path dir(o_.Dir);
  const fs::path staged = dir / ".staged";
  std::error_code ec;
  fs::remove_all(staged, ec);
  if (ec) return kel::Err::Newf("remove {}: {}", staged.string(), ec.message());
  if (::mkdir(staged.c_str(), 0700) != 0)
    return kel::Err::Newf("mkdir {}: {}", staged.string(), std::strerror(errno));
  const fs::path run = staged / ("run-" + core::RandomHex(8));
  if (::mkdir(run.c_str(), 0700) != 0)
    return kel::Err::Newf("mkdir {}: {}", run.string(), std::strerror(errno));
  const fs::path setup = run / "Kelvanor-Setup.exe";
  Info info;
  if (kel::Err e = Extract((dir / file).string(), setup.string(), o_.Key, &info)) return e;
  if (info.version != version)
    return kel::Err::New("this update is no longer available; check again");
  if (o_.Executable.empty()) return kel::Err::New("the running program could not be found");
  const fs::path helper = run / "kelvanor-update-helper.exe";
  if (kel::Err e = copyFile(o_.Executable, helper.string())) return e;
  fs::remove(dir / "result.json", ec);
  std::string json;
  {
    core::JsonWriter j(json);
    j.BeginObject()
        .Field("from", o_.Current)
        .Field("to", version)
        .Field("file", file)
        .Field("at", core::FormatTime(clock_.Now()));
    if (std::string app = fs::path(o_.Executable).parent_path().string(); !app.empty())
      j.Field("appDir", app);
    j.EndObject();
  }
  const fs::path pendingPath = dir / "pending.json";
  if (kel::Err e = writeFile0644(pendingPath.string(), json)) return e;
  const std::vector<std::string> args = {"update-run", "--installer", setup.string(),
                                         "--dir",      o_.Dir,        "--to",
                                         version,      "--sha256",    info.sha256};
  if (kel::Err e = o_.Launch(helper.string(), args)) {
    fs::remove(pendingPath, ec);
    return kel::Err::Wrap(e, "the update could not be started");
  }
  o_.Log.Info("update started", {{"from", o_.Current}, {"to", version}});
  return {};
}

// Called under mu_.
std::optional<InstallResult> Manager::settle(bool atStart) {
  const fs::path dir(o_.Dir);
  bool exists = false;
  std::optional<boost::json::object> pending = readJSONFile(dir / "pending.json", &exists);
  if (!exists) return std::nullopt;
  std::error_code ec;
  if (!pending) {
    fs::remove(dir / "pending.json", ec);
    return std::nullopt;
  }
  const std::string to = str(*pending, "to");
  std::optional<boost::json::object> report = readJSONFile(dir / "result.json", nullptr);
  if (report && str(*report, "to") != to) report.reset();
  Result<int> cmp = CompareVersions(o_.Current, to);
  const bool targetRuns = cmp && *cmp == 0;
  Result<core::WallTime> at = core::ParseTime(str(*pending, "at"));
  const bool young = at && clock_.Now() - *at < std::chrono::minutes(30);
  int64_t exitCode = 0;
  if (report)
    if (const boost::json::value* x = report->if_contains("exitCode"); x && x->is_int64())
      exitCode = x->as_int64();
  InstallResult r;
  r.from = str(*pending, "from");
  r.to = to;
  auto stillInstalling = [&] {
    st_.installing = true;
    st_.target = to;
    return std::nullopt;
  };
  if (report && exitCode != 0) {
    r.ok = false;
    r.message = str(*report, "message");
    const boost::json::value* rb = report->if_contains("rolledBack");
    r.rolledBack = rb && rb->is_bool() && rb->as_bool();
  } else if (!report && targetRuns && young) {
    return stillInstalling();
  } else if (targetRuns) {
    r.ok = true;
    r.message = report
                    ? str(*report, "message")
                    : "The update helper did not report back, but Kelvanor " + to + " is running.";
    if (std::string file = str(*pending, "file");
        !file.empty() && isUpdateFile(file) && file.find('/') == std::string::npos)
      fs::remove(dir / file, ec);
  } else if (report && atStart) {
    r.message = "The installer finished, but Kelvanor is still version " + o_.Current + ".";
  } else if (young) {
    return stillInstalling();
  } else {
    r.message = "The update did not finish. The installer's log is in the updates folder.";
  }
  r.at = clock_.Now();
  st_.last = r;
  st_.installing = false;
  st_.target.clear();
  std::string json;
  core::JsonWriter j(json);
  writeResult(j, r);
  if (std::ofstream out(dir / "last-result.json", std::ios::trunc); out) out << json;
  ::chmod((dir / "last-result.json").c_str(), 0644);
  fs::remove(dir / "pending.json", ec);
  fs::remove(dir / "result.json", ec);
  fs::remove_all(dir / ".staged", ec);
  return r;
}

}  // namespace kel::updates
