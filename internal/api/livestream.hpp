// The administrators' raw value stream (/ws/live) and the live snapshot: the live
// cache's content without the operator runtime's access filtering. The handlers are
// Hub::liveWS and Hub::liveSnapshot (hub.hpp); what they send is made here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/live/live.hpp"

#include "internal/core/err.hpp"

namespace kel::api {

// One item of the stream as its JSON message. A value JSON cannot carry (NaN, an
// infinity) goes as null with quality "bad", so it never ends a stream.
std::string liveMessageJSON(const live::Message& m);
// The snapshot answer, with the same rule for such values.
std::string liveSnapshotJSON(live::Snapshot snap);
// The filter a reader's message sets ({"subscribe": ...} of at most maxMessage bytes);
// none for anything else, which the stream answers with its help text.
std::optional<live::Filter> liveSubscription(std::string_view message, size_t maxMessage);

}  // namespace kel::api
