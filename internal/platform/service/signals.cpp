// Signals read through a signalfd, and the foreground host built on them.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/platform/service/service.hpp"

namespace kel::platform::service {

// The signals are blocked before the descriptors are made, so one that arrives in between stays
// pending and is read later.
Result<std::unique_ptr<SignalSet>> SignalSet::Open(const std::vector<int>& signals) {
  std::unique_ptr<SignalSet> s(new SignalSet());
  sigemptyset(&s->set_);
  for (int sig : signals) sigaddset(&s->set_, sig);
  if (int e = pthread_sigmask(SIG_BLOCK, &s->set_, &s->old_); e != 0)
    return Err::Newf("block signals: {}", std::strerror(e));
  // Non-blocking, so the destructor's drain loop ends once nothing is pending, and Wait sleeps in
  // poll rather than in read.
  s->sigfd_ = ::signalfd(-1, &s->set_, SFD_CLOEXEC | SFD_NONBLOCK);
  s->wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->sigfd_ < 0 || s->wakefd_ < 0) {
    const int e = errno;
    return Err::Newf("signalfd: {}", std::strerror(e));  // the destructor undoes the rest
  }
  return s;
}

SignalSet::~SignalSet() {
  if (sigfd_ >= 0) {
    // Signals that came in unread would take their default action once unblocked.
    signalfd_siginfo info;
    while (::read(sigfd_, &info, sizeof info) == sizeof info) {
    }
    ::close(sigfd_);
  }
  if (wakefd_ >= 0) ::close(wakefd_);
  // Comes after the draining above; the other way round, a pending signal would be delivered here.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int SignalSet::Wait() {
  for (;;) {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // Checked before the signal descriptor, so Close wins over a signal that is pending at the
    // same time.
    if (fds[1].revents != 0) return 0;
    signalfd_siginfo info;
    ssize_t got = ::read(sigfd_, &info, sizeof info);
    if (got == sizeof info) return static_cast<int>(info.ssi_signo);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return 0;
  }
}

// Nothing reads the eventfd's counter back, so it stays readable and every later Wait returns 0
// too.
void SignalSet::Close() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof one);
}

Err RunForeground(Program& program, const HostSignals& hs) {
  std::vector<int> all = hs.stop;
  all.insert(all.end(), hs.shutdown.begin(), hs.shutdown.end());
  auto sigs = SignalSet::Open(all);
  if (!sigs) return sigs.err();
  // Called with the signals already blocked, so threads it starts inherit the mask. An error
  // return destroys the set and restores the mask.
  if (Err e = program.Start()) return e;
  const int sig = (*sigs)->Wait();
  const bool shutdown = std::find(hs.shutdown.begin(), hs.shutdown.end(), sig) != hs.shutdown.end();
  // A signal in both lists counts as shutdown; a Wait that gave 0 ends in Stop.
  return shutdown ? program.Shutdown() : program.Stop();
}

}  // namespace kel::platform::service
