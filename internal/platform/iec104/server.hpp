// The controlled-station side of the IEC 104 stack: a TCP listener that serves every
// admitted master through its own link, answers interrogations and commands, and pushes
// spontaneous changes. It holds no point data; its owner supplies points and commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/iec104/asdu.hpp"
#include "internal/platform/iec104/link.hpp"

namespace kel::platform::iec104 {

using PointsFunc = std::function<std::vector<Point>()>;
using CommandFunc = std::function<kel::Err(uint32_t ioa, double value)>;
using SendFunc = std::function<kel::Err(const ASDU&)>;

// Requests a connection may have waiting for its handler; one more fails the link.
inline constexpr size_t kRequestQueue = 16;
// Spontaneous ASDUs a connection may have waiting (about 60,000 points); a change that
// would pass it fails the link, as does a sender that took nothing within
// Timing::Window while ASDUs waited. A burst only waits for the sends before it.
inline constexpr size_t kOutgoingBacklog = 4096;

// Answers one received ASDU through send, by the station's rules: nothing while the
// link is inactive or for types outside the codec's table, cause 46 for a foreign
// common address, commands through onCommand (may be empty), interrogation with every
// point of points (singles, then short floats), cause 44 for monitor-direction types.
// Reply send errors are ignored; the interrogation stops at its first send error.
void Answer(const ASDU& in, bool active, uint16_t ca, const PointsFunc& points,
            const CommandFunc& onCommand, const SendFunc& send);

class Server {
 public:
  Server();
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Listen.
  uint16_t CA = 1;
  PointsFunc Points;      // required
  CommandFunc OnCommand;  // may be empty: every command is refused
  // Whether to serve a peer ("host:port"); empty admits everyone. A refused connection
  // is closed before any frame.
  std::function<bool(const std::string& peer)> Admit;
  // Hooks for logs; each may be empty. Called from the accept and serving tasks.
  std::function<void(const std::string&peer)> OnRefused, OnConnected, OnDisconnected;
  core::Duration WriteTimeout = std::chrono::seconds(5);
  Timing LinkTiming{};

  // Opens the listener ("127.0.0.1:2404", ":2404") and starts accepting; gives the
  // bound address with the real port.
  Result<std::string> Listen(const std::string& addr);
  // Stops listening, fails every link and waits until their tasks have ended.
  void Close();
  // Connections being served, active or not.
  size_t Clients() const;
  // Sends points spontaneously (cause 3) to every active link: single points as type
  // 30, all others as type 36. Only queues; never waits for a link. A link is failed as
  // too slow only when its sender made no progress within Timing::Window or its backlog
  // would pass kOutgoingBacklog.
  void Publish(const std::vector<Point>& points);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kel::platform::iec104
