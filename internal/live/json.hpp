// JSON of the live records, keys in their documented order: values, machine states,
// feed messages, snapshots and filters. A value that JSON cannot carry (a NaN or an
// infinity) fails its record, and nothing of that record is written. Reading filters
// is in jsonread.hpp.
#pragma once

#include <string>
#include <type_traits>

#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/live/live.hpp"

namespace kel::live {

// {"tagId","machine","tag","ts","v","q","u" (left out when empty)}
Err WriteJSON(core::JsonWriter& w, const Value& v);
// {"machineId","machine","lineId" (null when none),"ts","status","lastSeen","latencyMs",
//  "errorCode","errorMessage" (left out when empty),"overruns","errorCount",
//  "retryAt" (left out when 0)}
void WriteJSON(core::JsonWriter& w, const Status& s);
// One object: "type" ("status" or "value") first, then the record's keys.
Err WriteJSON(core::JsonWriter& w, const Message& m);
// {"machines":[...],"values":[...]}
Err WriteJSON(core::JsonWriter& w, const Snapshot& s);
// {"machines":[...],"lines":[...],"tags":[...]}
void WriteJSON(core::JsonWriter& w, const Filter& f);

// One record as JSON text.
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

}  // namespace kel::live
