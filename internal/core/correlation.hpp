// Correlation ids: the id of one API request or live-channel command, carried in its
// context and added to every log record written with that context.
#pragma once

#include <memory>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/log.hpp"

namespace kel::core {

// The context carrying id; ctx itself when id is empty.
Context WithCorrelation(const Context& ctx, std::string id);
// The id carried by ctx; empty when none.
std::string CorrelationID(const Context& ctx);
// A new id: 4 random bytes as 8 lower-case hex characters.
std::string NewCorrelationID();

// Wraps a handler so that every record logged with a context that carries a
// correlation id gets the attribute "correlationId", also through WithAttrs.
std::shared_ptr<const RecordHandler> LogHandler(std::shared_ptr<const RecordHandler> inner);

}  // namespace kel::core
