// The recorder's sink on the database: system events go into system_events through the
// store's batch insert, one statement per batch (all rows or none).
#pragma once

#include "internal/services/events.hpp"

namespace kel::store {
class Q;
}

namespace kel::services {

class StoreEventSink final : public EventSink {
 public:
  // q (normally the pool) must outlive the sink.
  explicit StoreEventSink(store::Q& q) : q_(q) {}
  Err Insert(const core::Context& ctx, std::span<const Event> events) override;

 private:
  store::Q& q_;
};

}  // namespace kel::services
