// The npm SMTP peer (test/peers/smtp) as a child process on loopback, and a CA with a
// certificate for 127.0.0.1 for its TLS servers. Tests only; needs KEL_SOURCE_DIR.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/jsonvalue.hpp"

namespace kel::notify::testing {

inline const std::filesystem::path kPeer =
    std::filesystem::path(KEL_SOURCE_DIR) / "test/peers/smtp";

inline bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
inline bool makeCerts(const std::filesystem::path& d) {
  const std::string D = d.string();
  {
    std::ofstream ext(d / "ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1\n";
  }
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=testca -keyout " + D +
             "/ca.key -out " + D + "/ca.pem") &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + D +
             "/srv.key -out " + D + "/srv.csr") &&
         run("openssl x509 -req -in " + D + "/srv.csr -CA " + D + "/ca.pem -CAkey " + D +
             "/ca.key -CAcreateserial -days 1 -extfile " + D + "/ext.cnf -out " + D + "/srv.pem");
}

class Peer {
 public:
  bool Start(const std::filesystem::path& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string script = (kPeer / "server.js").string();
      std::string cert = (dir / "srv.pem").string(), key = (dir / "srv.key").string();
      execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = fdopen(fd, "r");
      char buf[1 << 16];
      while (f && fgets(buf, sizeof buf, f)) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(buf);
        cv_.notify_all();
      }
      if (f) fclose(f);
    });
    auto first = Line(0, std::chrono::seconds(20));
    if (!first) return false;
    auto v = core::ParseJSON(*first);
    if (!v || !v->is_object()) return false;
    for (const auto& kv : v->as_object())
      ports_[std::string(kv.key())] = static_cast<int>(kv.value().as_int64());
    return true;
  }
  ~Peer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  std::optional<std::string> Line(size_t i, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return lines_.size() > i; })) return std::nullopt;
    return lines_[i];
  }
  // Every event line so far of one kind and server.
  std::vector<boost::json::object> Events(std::string_view ev, std::string_view server) {
    std::lock_guard lk(mu_);
    std::vector<boost::json::object> out;
    for (size_t i = 1; i < lines_.size(); ++i) {
      auto v = core::ParseJSON(lines_[i]);
      if (v && v->is_object() && v->as_object().at("ev").as_string() == ev &&
          v->as_object().at("server").as_string() == server)
        out.push_back(v->as_object());
    }
    return out;
  }
  // Waits until a data event of server arrives.
  std::optional<std::string> Data(std::string_view server) {
    for (int i = 0; i < 100; ++i) {
      auto d = Events("data", server);
      if (!d.empty()) return std::string(d.back().at("raw").as_string());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  int Port(const std::string& n) { return ports_[n]; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::map<std::string, int> ports_;
};

}  // namespace kel::notify::testing
