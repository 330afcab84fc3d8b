// A child process for tests, with piped standard input and output; killed when
// destroyed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// Runs a program with pipes on its standard input and output and hands its output back line by
// line. The constructor spawns it with this process's environment and keeps one end of each pipe.
// ReadLine gathers chunks in a buffer that outlives the call, and ReadAll is built on ReadLine.
extern char** environ;

namespace kel::testing {

class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Otherwise the child would hold a write end of its own standard input and never see end of
    // file there.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // Closed only after the wait, so that a child writing while it shuts down does not meet a
    // closed pipe.
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool Started() const { return pid_ > 0; }
  // The next line of output, or "" when none came in time.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the clock: if one read brought "a\nb\n", this call returns
      // "a" and the next returns "b" without polling.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      ssize_t n = ::read(stdout_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // The limit starts afresh for each line, so the whole call may take longer.
  std::vector<std::string> ReadAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<std::string> lines;
    for (std::string l = ReadLine(limit); !l.empty(); l = ReadLine(limit)) lines.push_back(l);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

}  // namespace kel::testing
