// The role decision, step by step in the order the rules give, and the heartbeat's
// JSON form.
#include "internal/redundancy/role.hpp"
#include "internal/core/gofmt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "internal/core/json.hpp"

namespace kel::redundancy {

// The keys must match the ones DecodeStatus looks for, since that function skips a key it doesn't
// know without an error.
std::string EncodeStatus(const Status& s) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject()
      .Field("server", s.Server)
      .Field("version", s.Version)
      .Field("role", s.Role)
      .Key("term")
      .Uint(s.Term)
      .Field("healthy", s.Healthy)
      .Field("plantReachable", s.PlantReachable)
      .Field("preferred", s.Preferred)
      .Key("sentAt")
      .Int(s.SentAt)
      .EndObject();
  return out;
}

namespace {

Err typeErr(std::string_view key, std::string_view want) {
  return Err::Newf("json: cannot read {} as {}", core::Quote(key), want);
}

}  // namespace

// Lenient about what is absent: JSON null, a missing key or a null value leaves the defaults of
// Status, and unknown keys are passed over. A known key of the wrong type ends the decoding with
// an error.
Result<Status> DecodeStatus(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Err::New(ec.message());
  Status s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Err::New("json: a status must be an object");
  for (const auto& [k, val] : v.as_object()) {
    if (val.is_null()) continue;
    auto str = [&](std::string& dst) -> Err {
      if (!val.is_string()) return typeErr(k, "text");
      dst = std::string(val.as_string());
      return {};
    };
    auto boolean = [&](bool& dst) -> Err {
      if (!val.is_bool()) return typeErr(k, "boolean");
      dst = val.as_bool();
      return {};
    };
    Err e;
    if (k == "server") {
      e = str(s.Server);
    } else if (k == "version") {
      e = str(s.Version);
    } else if (k == "role") {
      e = str(s.Role);
    } else if (k == "term") {
      // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so an
      // ordinary term such as 3 arrives through the second branch. -1 and 3.0 are refused.
      if (val.is_uint64())
        s.Term = val.as_uint64();
      else if (val.is_int64() && val.as_int64() >= 0)
        s.Term = static_cast<uint64_t>(val.as_int64());
      else
        e = typeErr(k, "unsigned integer");
    } else if (k == "healthy") {
      e = boolean(s.Healthy);
    } else if (k == "plantReachable") {
      e = boolean(s.PlantReachable);
    } else if (k == "preferred") {
      e = boolean(s.Preferred);
    } else if (k == "sentAt") {
      if (val.is_int64())
        s.SentAt = val.as_int64();
      else
        e = typeErr(k, "integer");
    }
    if (e) return e;
  }
  return s;
}

// lastActive_ starts at now, so a server that has just started waits a full timeout for an Active
// before it may take over.
Manager::Manager(std::string name, bool preferred, std::chrono::milliseconds timeout, uint64_t term,
                 core::WallTime now, int links, bool singleLinkOK)
    : name_(std::move(name)),
      preferred_(preferred),
      timeout_(timeout),
      term_(term),
      lastActive_(now),
      links_(links),
      singleLinkOK_(singleLinkOK) {}

// Returns a pointer into obs, valid only while that vector is unchanged, or null when nothing is
// fresh. A default At means nothing was heard. With a timeout of 3000 ms, an age of 2999 counts
// and 3000 does not.
const Observation* Manager::freshestObs(core::WallTime now,
                                        const std::vector<Observation>& obs) const {
  const Observation* best = nullptr;
  for (const auto& o : obs) {
    if (o.At == core::WallTime{}) continue;
    if (!(now - o.At < timeout_)) continue;
    if (!best || o.At > best->At) best = &o;
  }
  return best;
}

std::optional<Status> Manager::freshest(core::WallTime now,
                                        const std::vector<Observation>& obs) const {
  if (const Observation* o = freshestObs(now, obs)) return o->Status;
  return std::nullopt;
}

// Both servers run this on each other's status and must reach opposite answers. That holds while
// their names differ: with equal preference, A wins over B on both sides.
bool Manager::winsTieBreak(const Status& p) const {
  if (preferred_ != p.Preferred) return preferred_;
  return name_ < p.Server;  // std::string compares bytes as unsigned char
}

Decision Manager::stay(std::string reason) const {
  return {role_, term_, false, std::move(reason)};
}

// The new term is above both known ones: own 3 and partner 5 give 6. An old Active that sees it
// yields in Decide.
Decision Manager::become(const Status* partner, std::string reason) {
  role_ = std::string(kActive);
  term_ = 1 + std::max(term_, partner ? partner->Term : uint64_t{0});
  return {role_, term_, true, std::move(reason)};
}

Decision Manager::Decide(core::WallTime now, const std::vector<Observation>& obs, bool healthy,
                         bool plantReachable) {
  const Observation* fresh = freshestObs(now, obs);
  const Status* p = fresh ? &fresh->Status : nullptr;
  if (p) {
    // Only a standby adopts the partner's term; an Active needs its own for the comparison below.
    if (role_ == kStandby && term_ < p->Term) term_ = p->Term;
    // An unhealthy Active does not refresh lastActive_, so the timeout runs on against it.
    if (p->Role == kActive && p->Healthy && fresh->At > lastActive_) lastActive_ = fresh->At;
  }

  if (role_ == kActive) {
    if (p && p->Role == kActive) {
      // The higher term wins whatever the preference. At equal terms the tie-break leaves one
      // Active: of A and B, both at 4 with equal preference, B yields.
      bool yield = p->Term > term_ || (p->Term == term_ && !winsTieBreak(*p));
      if (yield) {
        role_ = std::string(kStandby);
        term_ = std::max(term_, p->Term);
        lastActive_ = now;
        return {role_, term_, true,
                fmt::format("server {} is Active with term {}", p->Server, p->Term)};
      }
    }
    return stay("active");
  }

  // The request is used up by this step even if poor health or an unreachable plant stops it. When
  // granted, it skips the partner, hand-over and timeout checks below.
  const bool force = force_;
  force_ = false;
  if (force && healthy && plantReachable) return become(p, "planned switchover");
  if (p && p->Role == kActive && p->Healthy) return stay("partner " + p->Server + " is Active");
  if (now < yieldUntil_) return stay("handing over to the partner");
  if (!healthy) return stay("cannot take over: own database not healthy");
  if (!plantReachable) return stay("cannot take over: no machine answers");
  if (now - lastActive_ < timeout_) return stay("waiting for the Active");
  if (!p) {
    // Silence on a single link may be a broken link and not a dead partner, and taking over could
    // then make two Actives.
    if (links_ == 1 && !singleLinkOK_)
      return stay(
          "partner silent on the only link: not taking over, it may still be Active (add the "
          "dedicated sync link, or allow single-link failover)");
    return become(nullptr, "partner silent on every link");
  }
  if (p->Role == kActive) return become(p, "partner " + p->Server + " is Active but not healthy");
  // Both are standby here. The loser of the tie-break holds back only if the partner is fit to
  // take over; otherwise it goes ahead itself.
  if (p->Healthy && p->PlantReachable && !winsTieBreak(*p))
    return stay("partner " + p->Server + " takes over first");
  return become(p, "no Active server");
}

// Unless forced, this server then waits for the longer of d and the timeout: with 10 s and 3 s, at
// least 10 s. The term is left alone; the next Active raises it.
void Manager::StepDown(core::WallTime now, std::chrono::milliseconds d) {
  role_ = std::string(kStandby);
  lastActive_ = now;
  yieldUntil_ = now + d;
}

}  // namespace kel::redundancy
