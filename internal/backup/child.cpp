// Running pg_dump and pg_restore: a child with its own environment, its output
// collected (or streamed), killed when the context ends.
#include "internal/backup/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace kel::backup {
namespace {

constexpr size_t kMaxOutput = 1 << 20;  // collected output kept
// A cancelled child is asked to end (a wrapper such as runuser passes that on to the
// program it runs, which a kill would leave behind), and killed after this grace.
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

Err RunChild(const core::Context& ctx, const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnv, std::string* output, std::ostream* stream) {
  if (argv.empty()) return Err::New("no program");
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& e : extraEnv) env.push_back(e);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Err::Newf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  // Nothing else of the server's: a database server started this way would otherwise
  // keep the server's listening sockets open after the server has ended.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Err::New(std::strerror(rc));
  }
  bool stopping = false, killed = false, reaped = false;
  std::chrono::steady_clock::time_point stopAt;
  int status = 0;
  char buf[8192];
  for (;;) {
    if (!stopping && ctx.Done()) {
      ::kill(pid, SIGTERM);
      stopping = true;
      stopAt = std::chrono::steady_clock::now();
    }
    if (stopping && !killed && std::chrono::steady_clock::now() - stopAt >= kStopGrace) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Once a stopped child has ended, what it left behind may hold the pipe open.
    if (stopping && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (stream) stream->write(buf, got);
    if (output && output->size() < kMaxOutput)
      output->append(buf, std::min(static_cast<size_t>(got), kMaxOutput - output->size()));
  }
  ::close(pipefd[0]);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopping) return ctx.Err() ? ctx.Err() : Err::New("stopped");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Err::Newf("exit status {}", WEXITSTATUS(status));
  return Err::Newf("ended by signal {}", WTERMSIG(status));
}

}  // namespace kel::backup
