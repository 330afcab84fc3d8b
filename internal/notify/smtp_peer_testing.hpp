// The npm SMTP peer (test/peers/smtp) as a child process on loopback, and a CA with a
// certificate for 127.0.0.1 for its TLS servers; a peer in a folder of its own, and
// reading back what it received. Tests only; needs KEL_SOURCE_DIR.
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

#include "internal/core/base64.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/notify/secrets.hpp"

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

// Why the peer cannot run on this machine (node or its npm packages are missing), or
// nothing; tests skip then rather than fail.
inline std::optional<std::string> Unavailable() {
  if (!run("node --version")) return "node is not installed";
  if (!std::filesystem::exists(kPeer / "node_modules/smtp-server"))
    return "test/peers/smtp is not installed (scripts/setup)";
  return std::nullopt;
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

// A peer started in a temporary folder of its own (removed with it), for tests that
// mail through it: call Start in SetUp after checking Unavailable.
class MailPeer : public Peer {
 public:
  bool Start(std::string_view tag) {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(tag) + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    return makeCerts(dir_) && Peer::Start(dir_);
  }
  ~MailPeer() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The notifier's settings for the peer's plain server.
  Config Plain() {
    Config c;
    c.via = "smtp";
    c.smtp = {"127.0.0.1", Port("plain"), "none", "", "", "Kelvanor <k@example.com>"};
    return c;
  }
  // The raw messages of the plain server once n have come (fewer after 5 s).
  std::vector<std::string> Mails(size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const auto& e : Events("data", "plain")) out.emplace_back(e.at("raw").as_string());
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  // The envelope recipients of the plain server so far.
  std::vector<std::string> Recipients() {
    std::vector<std::string> out;
    for (const auto& e : Events("rcpt", "plain")) out.emplace_back(e.at("to").as_string());
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// The header block of a raw message.
inline std::string HeadOf(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  return raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
}

// One header's value (the first), folded lines joined and "=?utf-8?q?" words decoded
// (the white space between two such words dropped), so a test reads it as sent.
inline std::optional<std::string> HeaderOf(const std::string& raw, std::string_view name) {
  const std::string head = "\r\n" + HeadOf(raw);
  const std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  size_t end = at;
  while ((end = head.find("\r\n", end)) != std::string::npos && end + 2 < head.size() &&
         (head[end + 2] == ' ' || head[end + 2] == '\t'))
    end += 2;
  std::string v = head.substr(at, end - at), out;
  const std::string open = "=?utf-8?q?";
  for (size_t i = 0; i < v.size();) {
    if (v.compare(i, open.size(), open) != 0) {
      if (v.compare(i, 2, "\r\n") == 0) {
        i += 2;
        continue;
      }
      out += v[i++];
      continue;
    }
    size_t close = v.find("?=", i + open.size());
    if (close == std::string::npos) return std::nullopt;
    for (size_t k = i + open.size(); k < close; ++k) {
      if (v[k] == '_') {
        out += ' ';
      } else if (v[k] == '=' && k + 2 < close) {
        out += static_cast<char>(std::stoi(v.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        out += v[k];
      }
    }
    i = close + 2;
    size_t next = v.find_first_not_of(" \t\r\n", i);
    if (next != std::string::npos && v.compare(next, open.size(), open) == 0) i = next;
  }
  return out;
}

// The decoded bytes of the attachment named name in a multipart message, or nothing.
inline std::optional<std::string> AttachmentOf(const std::string& raw, std::string_view name) {
  const std::string key = "filename=\"" + std::string(name) + "\"\r\n";
  size_t at = raw.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t body = raw.find("\r\n\r\n", at);
  if (body == std::string::npos) return std::nullopt;
  size_t end = raw.find("\r\n--", body + 4);
  if (end == std::string::npos) return std::nullopt;
  std::string b64;
  for (char c : std::string_view(raw).substr(body + 4, end - body - 4))
    if (c != '\r' && c != '\n' && c != '=') b64 += c;
  return core::Base64Decode(b64);
}

}  // namespace kel::notify::testing
