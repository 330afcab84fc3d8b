// A TCP relay between code under test and the test's PostgreSQL that can be frozen: a
// frozen relay keeps every socket open and moves no bytes, which is how a database
// behind a dropping network path or on a stalled host looks to its clients (unlike a
// stopped one, which refuses at once).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::pgtest {

class Relay {
 public:
  // Listens on 127.0.0.1 port 0 and forwards every connection to host:port.
  static Result<std::unique_ptr<Relay>> Start(std::string host, int port);
  // A relay to the server of a postgres:// URL.
  static Result<std::unique_ptr<Relay>> ToServerOf(std::string_view url);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }
  // url with its host and port replaced by the relay's (URL or key=value form).
  std::string Through(std::string_view url) const;

  // Stops moving bytes both ways; connections stay open and new ones are accepted but
  // get no bytes through either.
  void Freeze() { frozen_ = true; }
  // Moves bytes again, what waited first.
  void Thaw() { frozen_ = false; }
  int Connections() const { return conns_.load(); }

 private:
  Relay() = default;
  void acceptLoop();
  void pump(int client, int server);

  std::string host_;
  int targetPort_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kel::pgtest
