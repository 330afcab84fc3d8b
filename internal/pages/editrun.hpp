// Editing sessions: the saves of one user on one page folded into a start entry and one
// summary entry of the audit log, instead of an entry per save.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/audit.hpp"

namespace kel::store {
class Q;
}

namespace kel::pages {

using labelMap = std::map<std::string, std::string>;  // component id -> label

// One open editing session.
struct editRun {
  Actor user;
  std::string pid;
  std::string name;
  core::WallTime start{};
  core::WallTime last{};
  int64_t fromRev = 0;
  int64_t toRev = 0;
  int64_t saves = 0;
  labelMap added, removed, changed;
  uint64_t seq = 0;  // identity within the service, so a save takes only the session it saw

  // Folds one changing save into the session.
  void merge(const labelMap& a, const labelMap& r, const labelMap& c, int64_t rev,
             std::string_view pageName, core::WallTime at);
  // The 11 keys of the summary entry.
  store::AuditDetails summary(std::string_view reason) const;
};

// Component id -> (label, signature: the component without its children, compact and
// sorted). A document that does not decode gives an empty map.
struct componentSig {
  std::string label;
  std::string sig;
};
std::map<std::string, componentSig> componentSigs(std::string_view doc);

struct docDiff {
  labelMap added, removed, changed;
  // "added", "removed" and "changed" as name lists.
  store::AuditDetails details() const;
};
docDiff diffDocs(std::string_view oldDoc, std::string_view newDoc);

// The labels in byte order, cut to 50 and then "…".
std::vector<std::string> names(const labelMap& m);
// names as a JSON array text.
std::string namesJSON(const labelMap& m);

// Appends the summary entry of r through q (nothing for no session or fewer than 2
// saves).
kel::Err writeSummary(const core::Context& ctx, store::Q& q, const editRun* r,
                      std::string_view reason, const core::Clock& clock = core::RealClock());

// Sessions idle for longer than this end.
inline constexpr core::Duration kRunIdle = std::chrono::seconds(900);

}  // namespace kel::pages
