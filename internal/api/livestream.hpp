// The administrators' raw value stream (/ws/live) and the live snapshot: the live
// cache's content without the operator runtime's access filtering. The handlers are
// Hub::liveWS and Hub::liveSnapshot (hub.hpp); what they send is made here.
#pragma once

#include <string>

#include "internal/core/err.hpp"

namespace kel::live {
class Message;
struct Snapshot;
}  // namespace kel::live

namespace kel::api {

// One item of the stream as its JSON message. A value JSON cannot carry (NaN, an
// infinity) goes as null with quality "bad", so it never ends a stream.
std::string liveMessageJSON(const live::Message& m);
// The snapshot answer, with the same rule for such values.
std::string liveSnapshotJSON(live::Snapshot snap);

}  // namespace kel::api
