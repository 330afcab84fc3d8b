// The npm relay peer (test/peers/relay) as a child process on loopback, driven over its
// control socket: what it saw, raw requests and held streams through the tunnel, and the
// multiplexer rules it can be told to try. Tests only; needs KEL_RELAY_PEER.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/base64.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::remote::testing {

inline const std::filesystem::path kRelayPeer = std::filesystem::path(KEL_RELAY_PEER);

// Why the peer cannot run on this machine, or nothing; tests skip then.
inline std::optional<std::string> RelayPeerUnavailable() {
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::exists(kRelayPeer / "node_modules" / "ws"))
    return "test/peers/relay is not installed (scripts/setup)";
  return std::nullopt;
}

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool in dir:
// ca.pem, srv.pem, srv.key.
inline bool MakeCerts(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  auto run = [](const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=testca -keyout " + d +
             "/ca.key -out " + d + "/ca.pem") &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
             "/srv.key -out " + d + "/srv.csr") &&
         run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 1 -extfile " + d + "/ext.cnf -out " + d + "/srv.pem");
}

class RelayPeer {
 public:
  // With a certificate and its key, the peer also runs its relay and proxy behind TLS.
  bool Start(const std::string& key, const std::string& site, const std::string& certFile = "",
             const std::string& keyFile = "") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string script = (kRelayPeer / "relay.js").string();
      if (certFile.empty())
        execlp("node", "node", script.c_str(), key.c_str(), site.c_str(), nullptr);
      else
        execlp("node", "node", script.c_str(), key.c_str(), site.c_str(), certFile.c_str(),
               keyFile.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    char line[4096];
    // The first line comes once the peer listens; it exits on a failure to start.
    if (!out_ || !std::fgets(line, sizeof line, out_)) return false;
    auto v = core::ParseJSON(line);
    if (!v || !v->is_object()) return false;
    auto port = [&](const char* name) {
      auto* p = v->as_object().if_contains(name);
      return p ? static_cast<int>(p->as_int64()) : 0;
    };
    relay_ = port("relay");
    proxy_ = port("proxy");
    tlsRelay_ = port("tlsRelay");
    tlsProxy_ = port("tlsProxy");
    ctl_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port("control")));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};  // every command answers well within this
    ::setsockopt(ctl_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RelayPeer() {
    if (ctl_ >= 0) close(ctl_);
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  int RelayPort() const { return relay_; }
  int ProxyPort() const { return proxy_; }
  int TLSRelayPort() const { return tlsRelay_; }
  int TLSProxyPort() const { return tlsProxy_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(relay_); }

  // One command, its answer.
  boost::json::object Do(const boost::json::object& cmd) {
    std::string line = boost::json::serialize(cmd) + "\n";
    if (::send(ctl_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {};
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto v = core::ParseJSON(got);
        return v && v->is_object() ? v->as_object() : boost::json::object{};
      }
      char chunk[65536];
      ssize_t n = ::recv(ctl_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Wait(std::string_view ev, int n) {
    auto r = Do({{"cmd", "wait"}, {"ev", ev}, {"n", n}, {"ms", 20000}});
    return r.contains("ok") && r.at("ok").as_bool();
  }
  std::vector<boost::json::object> Events(std::string_view ev) {
    std::vector<boost::json::object> out;
    auto r = Do({{"cmd", "events"}});
    if (!r.contains("events")) return out;
    for (auto& e : r.at("events").as_array())
      if (e.as_object().at("ev").as_string() == ev) out.push_back(e.as_object());
    return out;
  }
  // A raw HTTP/1.1 request on a new stream; the answer until the server ends the stream.
  std::string Request(const std::string& raw) {
    auto r = Do({{"cmd", "request"}, {"raw", raw}, {"ms", 20000}});
    return r.contains("response") ? std::string(r.at("response").as_string()) : "";
  }

  // Held streams: 0 when there is no tunnel.
  int64_t Open() {
    auto r = Do({{"cmd", "open"}});
    return r.contains("stream") ? r.at("stream").as_int64() : 0;
  }
  bool Send(int64_t stream, std::string_view bytes, bool fin = false) {
    auto r =
        Do({{"cmd", "send"}, {"stream", stream}, {"b64", core::Base64Encode(bytes)}, {"fin", fin}});
    return r.contains("ok");
  }
  struct Received {
    std::string bytes;
    bool ended = false, reset = false, timeout = false;
  };
  // Exactly n bytes (fewer when the stream ends first).
  Received Recv(int64_t stream, size_t n, int ms = 20000) {
    return recv({{"cmd", "recv"}, {"stream", stream}, {"n", n}, {"ms", ms}});
  }
  // Through the first occurrence of text.
  Received RecvUntil(int64_t stream, std::string_view text, int ms = 20000) {
    return recv({{"cmd", "recv"}, {"stream", stream}, {"until", text}, {"ms", ms}});
  }
  // Everything until the server ends the stream.
  Received RecvAll(int64_t stream, int ms = 20000) {
    return recv({{"cmd", "recv"}, {"stream", stream}, {"end", true}, {"ms", ms}});
  }

 private:
  Received recv(const boost::json::object& cmd) {
    Received out;
    auto r = Do(cmd);
    if (!r.contains("b64")) {
      out.timeout = true;
      return out;
    }
    std::string b64(r.at("b64").as_string());
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    out.bytes = core::Base64Decode(b64).value_or("");
    out.ended = r.at("ended").as_bool();
    out.reset = r.at("reset").as_bool();
    out.timeout = r.at("timeout").as_bool();
    return out;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, ctl_ = -1;
  FILE* out_ = nullptr;
  std::string buf_;
  int relay_ = 0, proxy_ = 0, tlsRelay_ = 0, tlsProxy_ = 0;
};

// WebSocket frames as a browser sends them (masked) and as a server sends them.
inline std::string MaskedText(std::string_view text) {
  std::string f;
  f += static_cast<char>(0x81);
  const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xff);
  }
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); i++) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

// One unmasked server frame off a held stream: its opcode and payload; opcode -1 when
// the stream ended or timed out first.
inline std::pair<int, std::string> ReadFrame(RelayPeer& peer, int64_t stream) {
  auto head = peer.Recv(stream, 2);
  if (head.bytes.size() != 2) return {-1, ""};
  const int op = static_cast<unsigned char>(head.bytes[0]) & 0x0f;
  size_t len = static_cast<unsigned char>(head.bytes[1]) & 0x7f;
  if (len == 126) {
    auto ext = peer.Recv(stream, 2);
    if (ext.bytes.size() != 2) return {-1, ""};
    len =
        (static_cast<unsigned char>(ext.bytes[0]) << 8) | static_cast<unsigned char>(ext.bytes[1]);
  } else if (len == 127) {
    auto ext = peer.Recv(stream, 8);
    if (ext.bytes.size() != 8) return {-1, ""};
    len = 0;
    for (char c : ext.bytes) len = (len << 8) | static_cast<unsigned char>(c);
  }
  auto body = peer.Recv(stream, len);
  if (body.bytes.size() != len) return {-1, ""};
  return {op, body.bytes};
}

}  // namespace kel::remote::testing
