// cipbench's controller: six tags at route 1,0 and the change made at each tick.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"
#include "internal/platform/cip/server/provider.hpp"

namespace kel::cipbench {

using platform::cip::server::MapTagProvider;
using platform::cip::server::PathRouter;

// The route of the tags: ParsePath("1,0").
std::vector<uint8_t> Route();
// A provider holding Counter, Temperature, Running, Setpoint, PartCount and Program in
// their start values, written in that order.
std::shared_ptr<MapTagProvider> NewProvider();
// A router with p at Route().
PathRouter NewRouter(std::shared_ptr<MapTagProvider> p);
// Tick n (from 1): Counter = n, Temperature from the elapsed time, and every tenth tick
// PartCount + 1 while Running holds true. Each step is one provider call.
void Tick(MapTagProvider& p, int64_t n, core::Duration elapsed);
// A logger that writes nothing.
core::Logger DiscardLogger();

}  // namespace kel::cipbench
