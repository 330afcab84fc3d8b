// A TCP proxy on 127.0.0.1 for tests of a server pair: it forwards to one loopback
// target, refuses connections, accepts them and never answers (a black hole), or
// freezes like a dead network path, and switches between these on command.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::redundancy::testing {

// A blocking TCP connection to 127.0.0.1:port; -1 when it fails.
int DialLoopback(int port);

class Proxy {
 public:
  // Freeze: no byte passes either way and nothing is closed. A connection open when the
  // freeze begins never carries a byte again (as one whose retransmissions back off past
  // the outage); one accepted during it is forwarded once the freeze ends in Forward (as
  // a connection attempt that gets through after the heal).
  enum class Mode { Forward, Refuse, BlackHole, Freeze };

  // Listens on 127.0.0.1:0 and forwards to target ("127.0.0.1:port"; loopback only).
  static Result<std::unique_ptr<Proxy>> Start(const std::string& target);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Changes the mode and cuts every open connection, so kept-alive ones meet it too;
  // into a freeze and from one to Forward, connections are frozen or released instead.
  void SetMode(Mode m);

 private:
  struct conn {
    int a = -1, b = -1;
    bool closed = false;
    bool dead = false;  // frozen for good
    bool held = false;  // accepted during a freeze, not yet forwarded
  };
  Proxy() = default;
  void acceptLoop();
  void pump(std::shared_ptr<conn> c);
  void closeLocked(conn& c);
  // Waits while c is held, then opens its upstream; false when it is closed instead.
  bool release(conn& c);

  int listenFd_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;  // a connection closed or released
  Mode mode_ = Mode::Forward;
  bool stopping_ = false;
  std::vector<std::shared_ptr<conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kel::redundancy::testing
