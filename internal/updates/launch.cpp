// The detached start of the update helper: it must outlive the server, whose service the
// setup program stops.
#include "internal/updates/launch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/core/random.hpp"

namespace kel::updates {
namespace {

std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

void toDevNull() {
  const int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) return;
  ::dup2(fd, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  if (fd > 2) ::close(fd);
}

// Runs words and waits for it; true when it ended with 0.
bool runAndWait(std::vector<std::string> words) {
  std::vector<char*> argv = argvOf(words);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    toDevNull();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

kel::Err launchHelper(const std::string& program, const std::vector<std::string>& args) {
  if (const char* inv = std::getenv("INVOCATION_ID"); inv && *inv) {
    std::vector<std::string> words = {
        "systemd-run", "--collect", "--quiet", "--unit", "tolvane-update-" + core::RandomHex(4),
        program};
    words.insert(words.end(), args.begin(), args.end());
    if (runAndWait(std::move(words))) return {};
  }
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = argvOf(words);
  // The grandchild reports a failed exec through this pipe; a successful one closes it.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return kel::Err::Newf("start {}: {}", program, std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return kel::Err::Newf("start {}: {}", program, std::strerror(e));
  }
  if (pid == 0) {
    ::close(p[0]);
    ::setsid();
    const pid_t again = ::fork();
    if (again != 0) ::_exit(again < 0 ? 1 : 0);
    toDevNull();
    ::execv(argv[0], argv.data());
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(p[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(p[1]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(p[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof childErr))
    return kel::Err::Newf("start {}: {}", program, std::strerror(childErr));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return kel::Err::Newf("start {}: the detached start failed", program);
  return {};
}

std::string Executable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace kel::updates
