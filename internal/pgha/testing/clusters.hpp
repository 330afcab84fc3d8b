// Throwaway PostgreSQL clusters for tests: made with the PostgreSQL 15 programs on a
// free loopback port, their socket and files in a folder of the test's own, stopped
// and removed when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/pgha/pgha.hpp"

namespace kel::pgha::testing {

// A clock whose sleeps pass at once and move it on.
class JumpClock final : public core::Clock {
 public:
  core::WallTime Now() const override { return core::WallTime(std::chrono::seconds(1767225600)); }
  core::SteadyTime Steady() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  bool Sleep(const core::Context& ctx, core::Duration d) const override {
    std::lock_guard lock(mu_);
    t_ += d;
    return !ctx.Done();
  }

 private:
  mutable std::mutex mu_;
  mutable core::SteadyTime t_{};
};

// Permissions that fail where a test asks them to, and otherwise do nothing.
class FailingProtect final : public Protect {
 public:
  Err access, read, own;
  Err GrantAccess(const std::string&) override { return access; }
  Err GrantRead(const std::string&) override { return read; }
  Err Own(const std::string&) override { return own; }
};

// A folder under /tmp that the server account may use; removed with its content.
class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/kel-pgha.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
    if (auto acc = ServerAccount(); acc && acc->other)
      (void)!::chown(path_.c_str(), acc->uid, acc->gid);
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& Path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Log records kept as JSON lines.
struct Captured {
  std::mutex mu;
  std::string text;
  core::Logger Logger() {
    return core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view line) {
          std::lock_guard lock(mu);
          text.append(line);
          text += "\n";
        },
        core::Level::Debug));
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

// The server options of a test cluster: its own port whatever a copied postgresql.conf
// says, its socket in the folder, no disk syncs.
inline std::string TestOptions(const std::string& folder, int port) {
  return "-p " + std::to_string(port) + " -c unix_socket_directories=" + folder + " -c fsync=off";
}

// A new cluster folder/name with a superuser password, on a free port; not started.
inline Result<Cluster> MakeCluster(const Folder& f, const std::string& name) {
  Cluster c;
  c.Data = f.Sub(name);
  c.Port = kel::testing::FreePort();
  c.SuperPass = "super-" + name;
  c.Name = name;
  c.StartOptions = TestOptions(f.Path(), c.Port);
  const std::string pwfile = f.Sub(name + ".pwd");
  {
    std::ofstream out(pwfile);
    out << c.SuperPass << "\n";
  }
  if (auto acc = ServerAccount(); acc && acc->other)
    (void)!::chown(pwfile.c_str(), acc->uid, acc->gid);
  std::string out;
  Err e = RunProgram(core::Context(), {}, "", "initdb",
                     {"-D", c.Data, "-U", "postgres", "--pwfile=" + pwfile, "-A", "scram-sha-256",
                      "-E", "UTF8", "--locale=C", "--no-sync"},
                     {}, true, &out);
  if (e) return Err::Newf("initdb: {}\n{}", e.Text(), out);
  std::ofstream conf(c.Data + "/postgresql.conf", std::ios::app);
  conf << "\nport = " << c.Port << "\nlisten_addresses = '127.0.0.1'\n";
  return c;
}

// Stops the cluster at once, whatever state it is in.
inline void StopNow(const Cluster& c) {
  RunProgram(core::Context(), {}, "", "pg_ctl", {"-D", c.Data, "-m", "immediate", "stop"}, {}, true,
             nullptr);
}

}  // namespace kel::pgha::testing
