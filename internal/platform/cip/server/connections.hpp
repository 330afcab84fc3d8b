// The connections opened by Forward Open, shared by sessions, producers and the UDP
// consumer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::platform::cip::server {

struct serverConnection {
  uint16_t ID = 0;  // connection serial number
  uint32_t OT = 0;
  uint32_t TO = 0;
  core::Duration RPI{0};
  std::vector<uint8_t> Path;  // route key
  std::atomic<bool> Open{true};
  std::string String() const;  // the %+v form for logs
};

class serverConnectionManager {
 public:
  void Init(core::Logger l);
  void Add(std::shared_ptr<serverConnection> c);
  Result<std::shared_ptr<serverConnection>> GetByOT(uint32_t ot) const;
  Err CloseByID(uint16_t id);
  // Closes and removes exactly this connection (a session that ends takes its own).
  void Remove(const std::shared_ptr<serverConnection>& c);
  size_t Size() const;

 private:
  void removeAtLocked(size_t i);
  mutable std::shared_mutex Lock;
  std::vector<std::shared_ptr<serverConnection>> Connections;
  core::Logger Logger;
};

}  // namespace kel::platform::cip::server
