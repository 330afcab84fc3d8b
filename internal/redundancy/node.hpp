// The heartbeat node of one server of a pair: once per period it sends its status over
// every link at once, keeps each reply, takes the partner's heartbeats through its
// handler, decides its role and stores the term before a new one takes effect.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/redundancy/peer.hpp"
#include "internal/redundancy/role.hpp"
#include "internal/redundancy/term.hpp"

namespace kel::redundancy {

struct Settings {
  std::string Name;
  bool Preferred = false;
  // The partner's plant-LAN address, then optionally its sync-link address.
  std::vector<std::string> Links;
  std::string Secret;  // the configured secret text as it is, at least 32 bytes
  std::chrono::milliseconds Heartbeat{1000};
  std::chrono::milliseconds Timeout{5000};
  bool SingleLinkFailover = false;
  std::string Version;
  TermFile Term;
  // Asked for every status and every decision, outside the node's lock; both required.
  std::function<bool()> Healthy;
  std::function<bool()> PlantReachable;
  // Told about every changed decision, outside the lock; may run on several threads.
  std::function<void(const Decision&)> OnChange;
  core::Logger Log;  // the default logger when absent
  // The heartbeat client; absent: one whose whole request is bounded by one period.
  std::shared_ptr<httpc::Client> Client;
  const core::Clock* Clock = nullptr;  // the real clock when absent
};

// One link in the pair status.
struct LinkState {
  std::string URL;
  core::WallTime LastSeen{};  // WallTime{}: never answered
  std::string Error;
};
// {"url":..,"lastSeen":RFC 3339 (the zero time "0001-01-01T00:00:00Z" when never),
// "error":.. left out when empty}.
std::string EncodeLinkState(const LinkState& l);

struct NodeSnapshot {
  Status Self;
  std::optional<Status> Partner;  // the newest ever heard, fresh or not
  std::vector<LinkState> Links;
  std::string Reason;
};

// Refuses bad settings ("redundancy: name, links, a 32-byte secret and timeout >= 2
// heartbeats are required") and a term file that cannot be read.
class Node;
Result<std::unique_ptr<Node>> NewNode(Settings s);

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The role of the last decision.
  redundancy::Role Role() const;
  // The heartbeat loop: one round at once, then one per period until ctx ends.
  void Run(const core::Context& ctx);
  NodeSnapshot Snapshot() const;
  std::optional<Status> Partner() const;
  // The newest partner status heard on any link, fresh or not, and when it arrived.
  std::optional<Observation> Heard() const;
  // A planned hand-over: Standby, and out of the Active role for d; the term stays.
  void StepDown(std::chrono::milliseconds d);
  // Whether a planned hand-over is under way (its takeover request sent, the answer not
  // yet taken in): the partner's heartbeat may show it Active before the answer comes,
  // and the yield it causes is then the hand-over. StepDown ends it.
  void HandingOver(bool on);
  // A planned take-over: decides at once; whether this server is Active afterwards.
  bool TakeOver();
  api::Handler Handler();
  Result<std::string> Authorize(const api::Request& r) const;
  void Reply(api::Response& w, const api::Request& r, std::string_view body) const;
  // Signed calls over the sync link first, then the plant LAN; the last failure
  // (the plant LAN's) when both fail.
  Result<std::string> Call(const core::Context& ctx, std::string_view method, std::string_view path,
                           std::string_view body) const;
  Result<httpc::Response> Fetch(const core::Context& ctx, std::string_view path,
                                const BodySink& sink) const;

  // One round of heartbeats and the decision after it (the loop's step).
  void Round(const core::Context& ctx);

 private:
  friend Result<std::unique_ptr<Node>> NewNode(Settings s);
  Node(Settings s, uint64_t term);
  Status self() const;
  void decide();
  void announce(const Decision& d) const;
  std::vector<Observation> observationsLocked() const;

  Settings s_;
  core::Logger log_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  Manager m_;
  std::vector<Observation> links_;
  std::vector<std::string> errs_;
  Observation inbound_;
  Decision last_;
  bool handingOver_ = false;
};

// The client every peer call of the process shares: no whole-request bound, at most
// 30 s to the answer's header, straight to the partner whatever the proxy settings.
httpc::Client& PeerClient();

}  // namespace kel::redundancy
