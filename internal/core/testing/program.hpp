// A program run as a child process for black-box tests: stdout and stderr piped, stdin
// from /dev/null; killed when destroyed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kel::testing {

class Program {
 public:
  explicit Program(std::vector<std::string> argv) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // SIGSTOP, then waits until every thread of the program has stopped; false when that did
  // not happen in time. kill returns before then: a thread running on another core goes on
  // until it is interrupted, which on a busy virtual machine can take long enough to answer
  // one more request.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    ::kill(pid_, SIGSTOP);
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (;;) {
      std::error_code ec;
      int threads = 0, stopped = 0;
      for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream f(t.path() / "stat");
        std::string stat;
        std::getline(f, stat);
        // The state follows the command name, which is in parentheses.
        const size_t close = stat.rfind(')');
        ++threads;
        if (close != std::string::npos && close + 2 < stat.size() &&
            (stat[close + 2] == 'T' || stat[close + 2] == 't'))
          ++stopped;
      }
      if (!ec && threads > 0 && stopped == threads) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The next line of standard output, or none when none came in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readLine(out_, outBuf_, limit);
  }
  // Everything on standard error until it closes (the process ended) or the limit.
  std::string Stderr(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string all;
    while (auto l = readLine(err_, errBuf_, limit)) all += *l + "\n";
    return all + errBuf_;
  }
  // The exit status, or none when the process did not end in time or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static std::optional<std::string> readLine(int fd, std::string& buf,
                                             std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[1024];
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf.append(b, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

}  // namespace kel::testing
