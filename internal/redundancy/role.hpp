// The role rules of a redundant pair: each server decides on its own, once per heartbeat
// round, whether it is Active or Standby from what it last heard of its partner, its
// own health and whether it reaches the plant. The term orders the Active periods.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::redundancy {

// "active" or "standby"; kept as text since a partner's status carries it as text.
using Role = std::string;
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kStandby = "standby";

// One server's state as it announces it: the body of every heartbeat.
struct Status {
  std::string Server;
  std::string Version;
  std::string Role;
  uint64_t Term = 0;
  bool Healthy = false;
  bool PlantReachable = false;
  bool Preferred = false;
  int64_t SentAt = 0;  // Unix ms; shown only, no rule reads it
  bool operator==(const Status&) const = default;
};

// The JSON form, keys in the field order.
std::string EncodeStatus(const Status& s);
// Missing keys read as zero, unknown keys are ignored, a value of the wrong type fails.
Result<Status> DecodeStatus(std::string_view json);

// A partner status and the local time it arrived; At == WallTime{} means never filled.
struct Observation {
  core::WallTime At{};
  redundancy::Status Status;
};

struct Decision {
  redundancy::Role Role;
  uint64_t Term = 0;
  bool Changed = false;  // this decision switched the role
  std::string Reason;
};

// The state of the rules. No lock of its own: the node serialises every call.
class Manager {
 public:
  Manager(std::string name, bool preferred, std::chrono::milliseconds timeout, uint64_t term,
          core::WallTime now, int links, bool singleLinkOK);

  // obs: every link's observation in link order, then the last received heartbeat.
  Decision Decide(core::WallTime now, const std::vector<Observation>& obs, bool healthy,
                  bool plantReachable);
  // The freshest partner status: At not zero, younger than the time-out, latest At wins
  // and on equal times the earlier entry.
  std::optional<Status> freshest(core::WallTime now, const std::vector<Observation>& obs) const;

  void TakeOver() { force_ = true; }
  uint64_t Term() const { return term_; }
  const redundancy::Role& CurrentRole() const { return role_; }
  // A planned hand-over: Standby, counted from now, kept out of the Active role for d.
  void StepDown(core::WallTime now, std::chrono::milliseconds d);

 private:
  const Observation* freshestObs(core::WallTime now, const std::vector<Observation>& obs) const;
  // Whether this server wins the tie-break against p.
  bool winsTieBreak(const Status& p) const;
  Decision become(const Status* partner, std::string reason);
  Decision stay(std::string reason) const;

  std::string name_;
  bool preferred_;
  std::chrono::milliseconds timeout_;
  redundancy::Role role_{kStandby};
  uint64_t term_;
  core::WallTime lastActive_;
  core::WallTime yieldUntil_{};
  bool force_ = false;
  int links_;
  bool singleLinkOK_;
};

}  // namespace kel::redundancy
