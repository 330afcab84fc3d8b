// The retained JSON payloads of tag values and machine states, and the broker's health
// figures, with keys in their fixed order. Writers append into the caller's buffer, so
// a publisher that reuses one string allocates nothing per message.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/decode/value.hpp"

namespace kel::broker {

// One tag value: {"ts","v","q","u" (left out when empty)}.
struct TagPayload {
  int64_t TS = 0;   // Unix milliseconds
  decode::Value V;  // number, text or boolean; None is written as null
  std::string Q;    // "good", "bad" or "stale"
  std::string U;    // engineering unit
  bool operator==(const TagPayload&) const = default;
};

// One machine state: {"ts","status","latencyMs","errorCode" (always written)}.
struct StatusPayload {
  int64_t TS = 0;         // Unix milliseconds
  std::string Status;     // "unknown", "online", "offline" or "disabled"
  int64_t LatencyMs = 0;  // 0 in the "disabled" message
  std::string ErrorCode;  // driver error code of the latest cycle; empty when none
  bool operator==(const StatusPayload&) const = default;
};

// {"running","tcpListen","clients"}
struct Health {
  bool Running = false;
  std::string TCPListen;  // empty when the broker has no TCP listener
  int64_t Clients = 0;    // outside clients connected and authenticated
  bool operator==(const Health&) const = default;
};

// A value JSON cannot carry (a NaN or an infinity) fails with
// "json: unsupported value: NaN" and writes nothing.
Err WriteJSON(core::JsonWriter& w, const TagPayload& p);
void WriteJSON(core::JsonWriter& w, const StatusPayload& p);
void WriteJSON(core::JsonWriter& w, const Health& h);

// One payload as JSON text.
template <class T>
Result<std::string> ToJSON(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  if constexpr (std::is_same_v<decltype(WriteJSON(w, v)), Err>) {
    if (Err e = WriteJSON(w, v)) return e;
  } else {
    WriteJSON(w, v);
  }
  return out;
}

}  // namespace kel::broker
