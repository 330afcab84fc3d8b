// The user-administration routes' view of the kiosk rotations.
#include "internal/pages/kiosk_api.hpp"

#include "internal/pages/service.hpp"

namespace kel::pages {

// Converts the service's entries to the API's type. The strings can be moved because the fetched
// list is local and is not read again.
Result<std::vector<api::RotationEntry>> KioskRotationsOf::KioskRotation(const core::Context& ctx,
                                                                        int64_t userID) {
  Result<std::vector<RotationEntry>> got = s_.KioskRotation(ctx, userID);
  if (!got) return got.err();
  std::vector<api::RotationEntry> out;
  out.reserve(got->size());
  for (RotationEntry& e : *got)
    out.push_back({.PageID = std::move(e.PageID), .Seconds = e.Seconds, .Slug = std::move(e.Slug)});
  return out;
}

// Passes on the page ids and seconds in their given order, which sets the rotation order. The slug
// is left empty: the service does not store it, and the audit entry then omits it.
kel::Err KioskRotationsOf::PutKioskRotation(const core::Context& ctx, const api::Actor& who,
                                            int64_t userID,
                                            const std::vector<api::RotationEntry>& entries) {
  std::vector<RotationEntry> list;
  list.reserve(entries.size());
  for (const api::RotationEntry& e : entries)
    list.push_back({.PageID = e.PageID, .Seconds = e.Seconds, .Slug = {}});
  return s_.PutKioskRotation(ctx, Actor{who.ID, who.Username, who.EditSession}, userID, list);
}

}  // namespace kel::pages
