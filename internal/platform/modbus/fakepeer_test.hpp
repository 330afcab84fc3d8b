// Scripted peers on 127.0.0.1 for tests that need a device that misbehaves on purpose.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/modbus/link.hpp"
#include "internal/platform/modbus/netlink.hpp"

namespace kel::platform::modbus::testing {

// Accepts TCP connections one after another; every chunk a client sends is handed to
// respond, whose bytes are sent back (nothing when empty).
class FakeTCPPeer {
 public:
  using Respond = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& got)>;
  // closeAfterReply: the connection is closed after each reply.
  explicit FakeTCPPeer(Respond respond, bool closeAfterReply = false);
  ~FakeTCPPeer();
  std::string Addr() const { return addr_; }
  int Accepted() const;

 private:
  Respond respond_;
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  mutable std::mutex mu_;
  Link* current_ = nullptr;
  bool stopping_ = false;
  int accepted_ = 0;
  std::thread thread_;
};

// A UDP socket on 127.0.0.1 that answers each datagram through respond.
class FakeUDPPeer {
 public:
  using Respond = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& got)>;
  explicit FakeUDPPeer(Respond respond);
  ~FakeUDPPeer();
  std::string Addr() const { return addr_; }

 private:
  Respond respond_;
  int fd_ = -1;
  int stopFd_[2] = {-1, -1};
  std::string addr_;
  std::thread thread_;
};

// An MBAP response to the request in got (its transaction id), with the given unit,
// function code and payload.
std::vector<uint8_t> MBAPReply(const std::vector<uint8_t>& got, uint8_t unit, uint8_t fc,
                               const std::vector<uint8_t>& payload, int txnDelta = 0);

}  // namespace kel::platform::modbus::testing
