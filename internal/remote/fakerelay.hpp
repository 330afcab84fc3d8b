// A relay for tests on 127.0.0.1: takes the tunnel's upgrade (or refuses it with a
// status on command), records what the dial sent, and opens streams over the tunnel in
// the opening role to send HTTP requests through it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/mux/session.hpp"

namespace kel::remote {

class FakeRelay {
 public:
  struct Seen {
    std::string target, authorization, site;
  };

  FakeRelay();
  ~FakeRelay();

  // http://127.0.0.1:<port>
  std::string Address() const;
  // The status the next upgrades get instead of 101 (0: accept).
  void Refuse(int status);
  // Waits until n tunnels were taken (or refused).
  bool WaitDials(size_t n);
  std::vector<Seen> Dials();
  // Whether a tunnel is up; waits up to a few seconds for the wanted state.
  bool WaitTunnel(bool up);
  // Sends one request (raw HTTP/1.1 text) on a new stream and reads the answer until
  // the server ends the stream; empty when the tunnel is down.
  std::string Request(const std::string& raw);
  // A new stream for the test's own use.
  platform::mux::Stream Open();
  // Ends the tunnel cleanly (go-away normal).
  void Drop();
  boost::asio::io_context& IO() { return ioc_; }

 private:
  void acceptNext();
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acc_;
  std::thread th_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int refuse_ = 0;
  std::vector<Seen> seen_;
  std::shared_ptr<platform::mux::Session> session_;
};

}  // namespace kel::remote
