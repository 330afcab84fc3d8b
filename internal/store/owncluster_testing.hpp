// A PostgreSQL cluster of one test binary's own, so a test can stop the database under
// the server and start it again without disturbing any other test. ForSuite points
// KEL_TEST_PG at it; the usual database fixtures then work on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/testing/ports.hpp"

namespace kel::store::testing {

class OwnCluster {
 public:
  // For SetUpTestSuite: a started cluster that KEL_TEST_PG points at until it is
  // destroyed; none when it did not start.
  static std::unique_ptr<OwnCluster> ForSuite() {
    auto c = std::make_unique<OwnCluster>();
    if (!c->Init()) return nullptr;
    const char* pg = std::getenv("KEL_TEST_PG");
    c->sharedPG_ = pg ? pg : "";
    ::setenv("KEL_TEST_PG", c->URL().c_str(), 1);
    return c;
  }
  OwnCluster() = default;
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;
  ~OwnCluster() { Destroy(); }

  // initdb and start; false when either fails (the log is in Dir()).
  bool Init() {
    char tmpl[] = "/tmp/kel-owncluster-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    if (::geteuid() == 0 && std::system(("chown postgres: " + dir_).c_str()) != 0) return false;
    port_ = kel::testing::FreePort();
    return asPG(bin("initdb") + " -D " + dir_ + "/data -U postgres -A trust -E UTF8 --no-sync >" +
                dir_ + "/initdb.log 2>&1") == 0 &&
           Start();
  }
  bool Start() {
    return asPG(bin("pg_ctl") + " -D " + dir_ + "/data -l " + dir_ +
                "/server.log -w -t 60 -o '-p " + std::to_string(port_) +
                " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_ +
                " -c fsync=off -c max_connections=50' start >/dev/null") == 0;
  }
  bool Running() {
    return asPG(bin("pg_ctl") + " -D " + dir_ + "/data status >/dev/null 2>&1") == 0;
  }
  bool Stop() {
    return asPG(bin("pg_ctl") + " -D " + dir_ + "/data -m fast -w stop >/dev/null") == 0;
  }
  // Stops and removes the cluster; KEL_TEST_PG is again what it was before ForSuite.
  void Destroy() {
    if (sharedPG_) {
      if (sharedPG_->empty())
        ::unsetenv("KEL_TEST_PG");
      else
        ::setenv("KEL_TEST_PG", sharedPG_->c_str(), 1);
      sharedPG_.reset();
    }
    if (dir_.empty()) return;
    asPG(bin("pg_ctl") + " -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1");
    std::filesystem::remove_all(dir_);
    dir_.clear();
  }
  std::string URL() const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable";
  }
  const std::string& Dir() const { return dir_; }

 private:
  static std::string bin(const std::string& prog) {
    const char* dir = std::getenv("KEL_PGBIN");
    return std::string(dir ? dir : "/usr/lib/postgresql/15/bin") + "/" + prog;
  }
  // initdb refuses root: then the cluster belongs to postgres.
  static int asPG(const std::string& cmd) {
    const std::string full = ::geteuid() == 0 ? "runuser -u postgres -- " + cmd : cmd;
    return std::system(full.c_str());
  }

  std::string dir_;
  int port_ = 0;
  std::optional<std::string> sharedPG_;  // set by ForSuite: KEL_TEST_PG before it
};

}  // namespace kel::store::testing
