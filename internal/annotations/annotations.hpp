// Trend notes: a short note pinned to a moment and to one or more tags, shown on every
// trend that draws one of them. Who may read or write a note follows the history access
// of its tags, which the caller passes in; every addition and removal is audited in the
// same transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace kel::store {
class Q;
}

namespace kel::annotations {

struct Annotation {
  int64_t ID = 0;
  core::WallTime TS{};
  std::string Text;
  std::vector<int64_t> TagIDs;
  std::string CreatedBy;
};
void WriteJSON(core::JsonWriter& j, const Annotation& a);

// Who reads or writes: the account, whether an administrator, and whether they may see
// a tag's history (none given: no tag).
struct Actor {
  int64_t ID = 0;
  std::string Username;
  bool Admin = false;
  std::function<bool(int64_t tagID)> Sees;
};

inline constexpr int64_t kMaxNotes = 500;

// The notes with from <= ts < to of the tags of tagIDs the actor sees, oldest first, at
// most kMaxNotes; a note shows only the tags the actor sees, unless an administrator.
Result<std::vector<Annotation>> List(const core::Context& ctx, store::Q& q, const Actor& by,
                                     core::WallTime from, core::WallTime to,
                                     const std::vector<int64_t>& tagIDs);

// Trims and checks the note (ts: none is refused) and keeps the tags the actor sees; the
// stored note.
Result<Annotation> Add(const core::Context& ctx, store::Q& db, const Actor& by,
                       std::optional<core::WallTime> ts, std::string text,
                       const std::vector<int64_t>& tagIDs, const core::Clock& clock);
// Removes a note of the actor's own account, or any note for an administrator.
kel::Err Remove(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                const core::Clock& clock);

}  // namespace kel::annotations
