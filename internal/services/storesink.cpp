/*
 * Copies each batch of recorder events, field by field, into store rows and hands back the result
 * of the batch insert unchanged.
 */
#include "internal/services/storesink.hpp"

#include <vector>

#include "internal/store/events.hpp"

namespace kel::services {

Err StoreEventSink::Insert(const core::Context& ctx, std::span<const Event> events) {
  std::vector<store::NewSystemEvent> rows;
  rows.reserve(events.size());
  for (const Event& e : events)
    rows.push_back({e.ts, e.kind, e.subject, e.event, e.detail, e.username});
  return store::InsertSystemEvents(ctx, q_, rows);
}

}  // namespace kel::services
