// The plant server's OPC UA server: every configured tag of the catalogue as a read-only
// variable in the namespace "urn:tolvane:tags", values from the live cache, raw history
// from the data tables, and a change loop that tells subscribers what changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/live/live.hpp"
#include "internal/platform/opcua/certs.hpp"
#include "internal/platform/opcua/server.hpp"
#include "internal/store/db.hpp"

namespace kel::uaserver {

// The values the server reads, as the live cache gives them.
using Live = live::Reader;

using SnapshotFn = std::function<std::shared_ptr<const catalog::Snapshot>()>;

struct Config {
  std::string Host;      // empty: 127.0.0.1
  int64_t Port = 0;      // 0: 4840
  std::string Security;  // "encrypted" or "none"; empty: encrypted
  std::string CertDir;   // empty: a certificate in memory only
};

struct Info {
  bool running = false;
  std::string endpoint;
  std::string security;
  int64_t tags = 0;
};

// The certificate of the server: the pair in dir when both files read, else a new one
// (written to dir when it is set).
Result<platform::opcua::CertPair> certificate(const std::string& dir, const std::string& host);

// The one-slot hand-off between the change loop and the notifier: a list offered while
// the slot is full is merged into the next offer, so no change is lost.
class ChangeQueue {
 public:
  // Adds ids to what waits (without duplicates) and hands them over when the slot is
  // free; never waits.
  void Offer(std::vector<std::string> ids);
  // The next list, waiting until one is handed over or Close; none once closed.
  std::optional<std::vector<std::string>> Take();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<std::string>> slot_;
  std::vector<std::string> held_;
  bool closed_ = false;
};

class Server {
 public:
  static std::unique_ptr<Server> New(Config cfg, SnapshotFn cat, core::Logger log,
                                     std::shared_ptr<const Live> live, store::Q* db);
  ~Server();

  kel::Err Start(const core::Context& ctx);
  // The change loop every 500 ms until ctx ends; closes the server when it returns.
  void Run(const core::Context& ctx, const core::Clock& clock = core::RealClock());
  void Close();
  std::string Endpoint() const;
  uaserver::Info Info() const;

  // One tick of the change loop (tests and the benchmark): the node ids that changed.
  std::vector<std::string> Changes();
  // Test seam: the notifier waits on this before each list while it is set.
  std::function<void()> beforeNotify;
  const Config& config() const { return cfg_; }
  platform::opcua::Server* stack() const { return srv_.get(); }

 private:
  Server() = default;
  Config cfg_;
  SnapshotFn cat_;
  core::Logger log_;
  std::shared_ptr<const Live> live_;
  store::Q* db_ = nullptr;
  core::Context ctx_;
  std::unique_ptr<platform::opcua::Server> srv_;
  std::atomic<bool> state_{false};
  uint16_t ns_ = 1;
  struct seenValue {
    decode::Value v;
    std::string q;
  };
  std::unordered_map<int64_t, seenValue> seen_;
};

}  // namespace kel::uaserver
