// systemd units through systemctl (see service.hpp).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/platform/service/service.hpp"

// Passed to the spawned systemctl, which so runs with this process's environment.
extern char** environ;

namespace kel::platform::service {

namespace fs = std::filesystem;

// Built on the first call, so it does not depend on the order in which static objects of different
// source files are initialised.
const Err& ErrNoSystemd() {
  static const Err e = Err::New("systemd is not running on this computer");
  return e;
}
const Err& ErrNoService() {
  static const Err e = Err::New("the service does not exist");
  return e;
}
const Err& ErrServiceExists() {
  static const Err e = Err::New("the service exists already");
  return e;
}

namespace {

// Limits how much of systemctl's output is kept for an error message: 65536 bytes.
constexpr size_t kMaxOutput = 64 << 10;
constexpr size_t kMaxUnitFile = 1 << 20;

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Adds the suffix only where none of the two known ones is there: "db" becomes "db.service", while
// "network.target" stays as it is. Letter case is kept.
std::string unitOf(std::string_view name) {
  std::string u(name);
  if (!u.ends_with(".service") && !u.ends_with(".target")) u += ".service";
  return u;
}

// Each argument is quoted by itself and then joined with a space, so systemd splits the line back
// into exactly these words. Both UnitFile and Update take the command from here.
std::string execLine(const Definition& d) {
  std::string line = QuoteExecArg(d.program);
  for (const std::string& a : d.args) line += " " + QuoteExecArg(a);
  return line;
}

// The keys of the unit that Update sets, by section, in file order.
struct managedKey {
  std::string section;
  std::string key;
  std::string value;
};

// These keys repeat values that UnitFile writes, so a change to one belongs in the other as well.
// After=, Requires=, Type= and TimeoutStopSec= are not in the list; an update leaves those lines
// as they stand in the file.
std::vector<managedKey> managedKeys(const Definition& d) {
  std::vector<managedKey> keys = {
      {"Unit", "Description", d.displayName},
      // A failed run is started again however often it fails, unless a limit is set.
      {"Unit", "StartLimitIntervalSec", d.startLimitBurst > 0 ? "86400" : "0"},
      {"Service", "ExecStart", execLine(d)},
      {"Service", "Restart", "on-failure"},
      {"Service", "RestartSec", std::to_string(d.restartDelay.count())},
      {"Install", "WantedBy", "multi-user.target"},
  };
  if (d.delayedStart) {
    // Goes right after Description, which moves the later keys on by one; the position used for
    // StartLimitBurst below allows for that.
    keys.insert(keys.begin() + 1, {"Unit", "Wants", "network-online.target"});
  }
  // Placed behind StartLimitIntervalSec: index 3 when Wants was inserted, else 2. With a limit of
  // 0 no such key is made and an old StartLimitBurst line stays, but the interval of 0 already
  // turns the limit off.
  if (d.startLimitBurst > 0)
    keys.insert(keys.begin() + (d.delayedStart ? 3 : 2),
                {"Unit", "StartLimitBurst", std::to_string(d.startLimitBurst)});
  if (!d.user.empty()) {
    // Searched for because the inserts above have shifted its index. An empty user makes no key,
    // so a User= line already in the file is kept.
    auto exec = std::find_if(keys.begin(), keys.end(),
                             [](const managedKey& k) { return k.key == "ExecStart"; });
    keys.insert(exec, {"Service", "User", d.user});
  }
  return keys;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err::Newf("open {}: {}", path, std::strerror(errno));
  // One byte more than allowed, so that a file over the limit can be told from one that just fits:
  // 1048576 bytes pass, 1048577 are refused instead of being cut short.
  std::string data(kMaxUnitFile + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxUnitFile) return Err::Newf("read {}: file too large", path);
  return data;
}

// Writes a temporary file and renames it over path, so a reader finds either the old content or
// the new. The temporary file sits in the same directory because rename cannot cross file systems.
// After a failed write or rename it is removed and path is unchanged.
Err writeFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err::Newf("create {}: {}", tmp, std::strerror(errno));
  ssize_t n = ::write(fd, data.data(), data.size());
  // Saved at once, since fsync and close may overwrite errno before the message is built.
  const int werr = errno;
  ::fsync(fd);
  ::close(fd);
  // A partial write counts as a failure too; errno says nothing about it, hence the separate text.
  if (n != static_cast<ssize_t>(data.size())) {
    ::unlink(tmp.c_str());
    return Err::Newf("write {}: {}", tmp, n < 0 ? std::strerror(werr) : "short write");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Err::Newf("rename {}: {}", path, std::strerror(e));
  }
  return {};
}

// Sets the managed keys in text, keeping every other line in place.
std::string editUnit(const std::string& text, const Definition& d) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    // getline drops the line ends and the output puts one after each line, so a file without a
    // final newline gains one.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::vector<managedKey> keys = managedKeys(d);
  std::vector<bool> done(keys.size(), false);
  std::string section;
  for (std::string& l : lines) {
    std::string t = trimRight(l);
    if (t.starts_with("[") && t.ends_with("]")) {
      // Keys are matched only within their own section, so the name is remembered until the next
      // header.
      section = t.substr(1, t.size() - 2);
      continue;
    }
    for (size_t i = 0; i < keys.size(); i++) {
      if (done[i] || keys[i].section != section) continue;
      // The "=" belongs to the comparison: without it, "Restart" would also match a
      // "RestartSec=10" line.
      if (t.starts_with(keys[i].key + "=")) {
        l = keys[i].key + "=" + keys[i].value;
        done[i] = true;
        break;
      }
    }
  }
  // Missing keys go at the end of their section, which is made when there is none.
  for (size_t i = 0; i < keys.size(); i++) {
    if (done[i]) continue;
    const std::string header = "[" + keys[i].section + "]";
    // Looked up afresh for each key, because inserting into the vector invalidates earlier
    // iterators. The first section of that name is used when there are several.
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return trimRight(l) == header; });
    std::string line = keys[i].key + "=" + keys[i].value;
    if (at == lines.end()) {
      // Sets a new section off with a blank line, unless the file is empty or already ends in one.
      if (!lines.empty() && !trimRight(lines.back()).empty()) lines.push_back("");
      lines.push_back(header);
      lines.push_back(line);
      continue;
    }
    // Finds the next header or the end of the file, then steps back over blank lines. A missing
    // User= thus lands directly below the last [Service] entry, and the blank line before
    // [Install] stays where it was.
    auto end = std::find_if(at + 1, lines.end(),
                            [](const std::string& l) { return trimRight(l).starts_with("["); });
    while (end != at + 1 && trimRight(*(end - 1)).empty()) --end;
    lines.insert(end, line);
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::string QuoteExecArg(std::string_view arg) {
  // An empty word needs quotes to exist at all, so it never counts as plain.
  bool plain = !arg.empty();
  for (char c : arg) {
    // Whitespace splits words, and a semicolon standing alone separates commands in ExecStart=.
    // The others are quote, escape or expansion characters.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\' ||
        c == ';' || c == '$' || c == '%') {
      plain = false;
      break;
    }
  }
  std::string out;
  if (plain) return std::string(arg);
  out.push_back('"');
  for (char c : arg) {
    // Inside the quotes only the characters with a meaning there are changed: a"b\c becomes
    // "a\"b\\c", and 100% becomes "100%%". A single quote needs no escape between double quotes.
    switch (c) {
      case '"':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '$':
        out += "$$";  // no environment expansion
        break;
      case '%':
        out += "%%";  // no specifier expansion
        break;
      case '\n':
        // A real line break would end the unit file's line in the middle of the command.
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

bool Systemd::Present() const {
  std::error_code ec;
  // The error_code overload returns false for a path that is missing or cannot be examined, where
  // the other one could throw.
  return fs::is_directory(opt_.runtimeDir, ec);
}

std::string Systemd::UnitName(std::string_view service) {
  std::string u(service);
  // Lower-cased before the suffix is checked, so "Tolvane.Service" gives "tolvane.service" and not
  // a doubled suffix. The cast is needed because tolower is undefined for negative char values.
  for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return unitOf(u);
}

std::string Systemd::UnitPath(std::string_view service) const {
  return (fs::path(opt_.unitDir) / UnitName(service)).string();
}

std::string Systemd::UnitFile(const Definition& d) {
  std::string after = d.delayedStart ? "network-online.target" : "";
  std::string requires_;
  // Each dependency goes into both lists: Requires= pulls the unit in, but only After= makes
  // systemd wait for it. The separator is left out for the first entry, and a list that stays
  // empty writes no line.
  for (const std::string& dep : d.dependencies) {
    after += (after.empty() ? "" : " ") + unitOf(dep);
    requires_ += (requires_.empty() ? "" : " ") + unitOf(dep);
  }
  std::string out;
  if (!d.description.empty()) out += "# " + d.description + "\n";
  out += "[Unit]\n";
  out += "Description=" + d.displayName + "\n";
  if (d.delayedStart) out += "Wants=network-online.target\n";
  if (!after.empty()) out += "After=" + after + "\n";
  if (!requires_.empty()) out += "Requires=" + requires_ + "\n";
  if (d.startLimitBurst > 0) {
    out += "StartLimitIntervalSec=86400\n";
    out += fmt::format("StartLimitBurst={}\n", d.startLimitBurst);
  } else {
    // An interval of 0 switches off systemd's own start limit, which would otherwise give up after
    // a few quick failures.
    out += "StartLimitIntervalSec=0\n";
  }
  out += "\n[Service]\n";
  out += "Type=simple\n";
  if (!d.user.empty()) out += "User=" + d.user + "\n";
  out += "ExecStart=" + execLine(d) + "\n";
  out += "Restart=on-failure\n";
  out += fmt::format("RestartSec={}\n", d.restartDelay.count());
  out += fmt::format("TimeoutStopSec={}\n", d.stopTimeout.count());
  out += "\n[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

Err Systemd::ready() const { return Present() ? Err() : ErrNoSystemd(); }

// Systemd is checked first, so a computer without it gets that error even when the unit file is
// missing as well.
Err Systemd::readyUnit(std::string_view service) const {
  if (Err e = ready()) return e;
  std::error_code ec;
  if (!fs::exists(UnitPath(service), ec)) return ErrNoService();
  return {};
}

Err Systemd::Install(const Definition& d) {
  if (Err e = ready()) return e;
  const std::string path = UnitPath(d.name);
  std::error_code ec;
  // Checked before anything is written, so an existing unit is never overwritten here; changing
  // one is Update's task.
  if (fs::exists(path, ec)) return ErrServiceExists();
  if (Err e = writeFile(path, UnitFile(d))) return e;
  // systemd has to read the new file before the unit is enabled. Enabling only arranges the start
  // at boot; the service is not started now.
  if (Err e = systemctl({"daemon-reload"})) return e;
  return systemctl({"enable", UnitName(d.name)});
}

Err Systemd::Uninstall(std::string_view service) {
  if (Err e = readyUnit(service)) return e;
  // A unit that is not running stops without complaint.
  if (Err e = systemctl({"stop", UnitName(service)})) return e;
  // Stop and disable come while the unit file still exists, since disable reads its [Install]
  // section. The reload comes last so that systemd drops the removed unit. A failing step ends the
  // sequence, and before the unlink that leaves the file in place.
  if (Err e = systemctl({"disable", UnitName(service)})) return e;
  if (::unlink(UnitPath(service).c_str()) != 0)
    return Err::Newf("remove {}: {}", UnitPath(service), std::strerror(errno));
  return systemctl({"daemon-reload"});
}

Err Systemd::Start(std::string_view service) {
  if (Err e = readyUnit(service)) return e;
  return systemctl({"start", UnitName(service)});
}

Err Systemd::Stop(std::string_view service) {
  if (Err e = readyUnit(service)) return e;
  return systemctl({"stop", UnitName(service)});
}

Err Systemd::Restart(std::string_view service) {
  if (Err e = readyUnit(service)) return e;
  return systemctl({"restart", UnitName(service)});
}

Err Systemd::Update(const Definition& d) {
  if (Err e = readyUnit(d.name)) return e;
  const std::string path = UnitPath(d.name);
  auto text = readFile(path);
  if (!text) return text.err();
  std::string out = editUnit(*text, d);
  // The description comment is the first line when it is one.
  if (!d.description.empty()) {
    // Drops the old first line, so repeated updates do not pile up description comments. With an
    // empty description the first line is left alone.
    if (out.starts_with("# ")) out = out.substr(out.find('\n') + 1);
    out = "# " + d.description + "\n" + out;
  }
  if (Err e = writeFile(path, out)) return e;
  // Makes systemd read the changed file. A process that is already running keeps its old command
  // until the service is restarted, which is left to the caller.
  if (Err e = systemctl({"daemon-reload"})) return e;
  return systemctl({"enable", UnitName(d.name)});
}

// Runs systemctl with the given words, without a shell, and waits for it to end. Exit status 0 is
// success, whatever was printed; otherwise the output becomes part of the error.
Err Systemd::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {opt_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer to the strings in argv, which therefore must not change or go away until
  // the spawn is done.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies that dup2 makes on
  // stdout and stderr do not carry the flag and stay open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Err::Newf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  pid_t pid = 0;
  // A name without a slash is looked up in PATH. The error number is the return value, not errno.
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  const std::string what = fmt::format("{} {}", opt_.systemctl, fmt::join(args, " "));
  if (rc != 0) {
    ::close(pipefd[0]);
    return Err::Newf("{}: {}", what, std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  // Reads until every holder of the write end has closed it, which works only because this process
  // has closed its own copy. Output beyond the limit is still read but thrown away; otherwise the
  // child could block on a full pipe and never exit.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput)
      output.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
  }
  ::close(pipefd[0]);
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie; a wait interrupted by a signal
  // is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  output = trimRight(output);
  const std::string how =
      WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status)) : "ended by a signal";
  if (output.empty()) return Err::Newf("{}: {}", what, how);
  // Gives, for example, "systemctl start fail.service: Unit fail.service not found. (exit status
  // 5)".
  return Err::Newf("{}: {} ({})", what, output, how);
}

}  // namespace kel::platform::service
