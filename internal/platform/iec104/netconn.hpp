// A link's byte stream over a netx TCP connection. The link reads in one thread and
// writes in others, each with its own deadline, so the deadlines are kept here and a
// watchdog interrupts the connection when one passes; the connection is never given a
// deadline of its own, and every thread but its owner only interrupts it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/iec104/link.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::iec104 {

class NetConn final : public Conn {
 public:
  explicit NetConn(std::unique_ptr<platform::netx::Conn> c);
  ~NetConn() override;

  kel::Err ReadFull(std::span<uint8_t> buf, core::SteadyTime deadline) override;
  kel::Err Write(std::span<const uint8_t> b, core::SteadyTime deadline) override;
  void Close() override;
  void Shutdown() override;
  std::string Peer() const override { return peer_; }

 private:
  kel::Err fix(kel::Err e);
  void watch();

  std::unique_ptr<platform::netx::Conn> c_;
  std::string peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<core::SteadyTime> rd_, wr_;
  bool closed_ = false;
  bool expired_ = false;
  bool stop_ = false;
  std::thread watch_;
};

}  // namespace kel::platform::iec104
