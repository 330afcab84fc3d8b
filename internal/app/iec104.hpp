// The IEC 104 step of the server: the outstation on the catalogue and the live cache.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/state.hpp"
#include "internal/outstation/outstation.hpp"

namespace kel::app {

// When iec104Server.enabled: makes the outstation over s.cat and s.cache (both built
// already) and runs it as a supervised job. Never fails the start-up: a listener that
// cannot be opened is logged ("start IEC 104 outstation") and the server runs on without
// it (null). allowedMasters as iec104Server.allowedMasters gives them, checked already;
// an empty list admits loopback masters only. Keep the result until the jobs have ended.
std::unique_ptr<outstation::Outstation> StartIEC104(const StepEnv& env, runState& s,
                                                    const std::vector<std::string>& allowedMasters);

// The record of the integration status route; running false, an empty listen, zeros and
// no points without an outstation.
outstation::Info IEC104Info(const outstation::Outstation* o);

// GET /admin/integrations/iec104: the status record of s.iec104 (none: not running).
void RegisterIEC104Routes(runState& s);

}  // namespace kel::app
