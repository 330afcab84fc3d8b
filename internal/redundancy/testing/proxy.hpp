// A TCP proxy on 127.0.0.1 for tests of a server pair: it forwards to one loopback
// target, refuses connections, or accepts them and never answers (a black hole), and
// switches between these on command.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::redundancy::testing {

class Proxy {
 public:
  enum class Mode { Forward, Refuse, BlackHole };

  // Listens on 127.0.0.1:0 and forwards to target ("127.0.0.1:port"; loopback only).
  static Result<std::unique_ptr<Proxy>> Start(const std::string& target);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Changes the mode and cuts every open connection, so kept-alive ones meet it too.
  void SetMode(Mode m);

 private:
  struct conn {
    int a = -1, b = -1;
    bool closed = false;
  };
  Proxy() = default;
  void acceptLoop();
  void pump(std::shared_ptr<conn> c);
  void closeLocked(conn& c);

  int listenFd_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  std::mutex mu_;
  Mode mode_ = Mode::Forward;
  bool stopping_ = false;
  std::vector<std::shared_ptr<conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kel::redundancy::testing
