/*
 * Gives tests a real LDAP server to talk to, run as a Node child process, along with a port that
 * never answers and one that nobody listens on. The constructor starts the child and waits for one
 * line of JSON on its standard output, which brings the ports and CA certificates that URL and
 * Settings then hand out. Failures are kept in err_ instead of thrown, so a test has to look at it
 * before using the rest. The destructor ends the child and removes its directory.
 */
#include "internal/directory/testing/ldappeer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kel::directory::testing {

namespace {

// The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
// back. A backlog of 0 binds without listening. On failure the result is -1 and *port is
// untouched.
int listenLoopback(int* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

LDAPPeer::LDAPPeer() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kel-ldap-peer-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    err_ = kel::Err::New("mkdtemp failed");
    return;
  }
  dir_ = tmpl;
  std::string script = std::string(KEL_LDAP_PEER_DIR) + "/server.js";
  if (!std::filesystem::exists(std::string(KEL_LDAP_PEER_DIR) + "/node_modules/ldapjs")) {
    err_ = kel::Err::New("ldapjs is missing: run scripts/setup (npm ci in test/peers/ldap)");
    return;
  }
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the child from holding the parent's ends; with a copy of the write end of
  // its own input it would never see end of file. The dup2 copies on 0 and 1 do not inherit the
  // flag and stay open.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    err_ = kel::Err::New("pipe failed");
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execlp("node", "node", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Stays open as long as the peer lives, since closing it gives the child end of file on its
  // input.
  in_ = toChild[1];
  int out = fromChild[0];
  if (pid_ < 0) {
    ::close(out);
    err_ = kel::Err::New("fork failed");
    return;
  }
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The line may arrive in pieces, so reading goes on until a newline, with one 30 s limit over
  // all reads. Time-out, error or end of file leaves the loop with what came so far, and the parse
  // below decides.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{out, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line.substr(0, line.find('\n')), ec);
  if (ec || !v.is_object()) {
    err_ = kel::Err::Newf("the LDAP peer did not start (said {:?})", line);
    return;
  }
  const boost::json::object& o = v.as_object();
  plain_ = static_cast<int>(o.at("ldap").as_int64());
  ldaps_ = static_cast<int>(o.at("ldaps").as_int64());
  starttls_ = static_cast<int>(o.at("starttls").as_int64());
  ca_ = std::string(o.at("ca").as_string());
  otherCA_ = std::string(o.at("otherCa").as_string());
}

LDAPPeer::~LDAPPeer() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    // Up to 50 waits of 100 ms give the child about 5 s to exit by itself. pid_ becomes -1 once it
    // is reaped, so the kill below cannot hit a process that was given the same number.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string LDAPPeer::URL(std::string_view scheme) const {
  if (scheme == "starttls") return fmt::format("ldap://127.0.0.1:{}", starttls_);
  int port = scheme == "ldaps" ? ldaps_ : plain_;
  return fmt::format("{}://127.0.0.1:{}", scheme, port);
}

Config LDAPPeer::Settings() const {
  Config c = Config::Defaults();
  c.Enabled = true;
  c.URL = URL("ldaps");
  c.CACert = ca_;
  c.BindDN = "cn=svc,ou=service,dc=plant,dc=local";
  c.BindPassword = "svc-secret";
  c.BaseDN = "dc=plant,dc=local";
  c.NestedGroups = true;
  c.Groups = {{"CN=Operators,OU=Groups,DC=plant,DC=local", "user"},
              {"cn=supervisors,ou=groups,dc=plant,dc=local", "supervisor"},
              {"cn=Admins,ou=groups,dc=plant,dc=local", "admin"}};
  return c;
}

// Nothing ever calls accept, yet the kernel completes TCP connects into the backlog. A client thus
// gets a connection and then silence, the case in which Conn::Open depends on its Watchdog.
Blackhole::Blackhole() { fd_ = listenLoopback(&port_, 16); }

Blackhole::~Blackhole() {
  if (fd_ >= 0) ::close(fd_);
}

// The port was free a moment ago and has no listener, so a connect is refused unless another
// process takes it meanwhile. It is 0 when no socket could be bound.
int ClosedPort() {
  int port = 0;
  int fd = listenLoopback(&port, 0);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace kel::directory::testing
