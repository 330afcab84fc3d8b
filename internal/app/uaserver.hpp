// The OPC UA server's step of the start-up (see uaserver.cpp).
#pragma once

#include "internal/api/accounts/apikeys.hpp"
#include "internal/app/steps.hpp"

namespace kel::app {

struct runState;

// Step 31: New and Start when opcuaServer.enabled, then Run as a background job.
void StartOPCUAServer(const StepEnv& env, runState& s);
// The API's view of it: Info, or not running with the configured security.
api::OPCUAFacts OPCUAServerFacts(const runState& s, const config::Config& cfg);

}  // namespace kel::app
