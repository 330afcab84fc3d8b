// JSON output of the model's records, keys in their documented order. Unset nullable
// fields are written as null; fields marked "left out" are omitted when empty, zero or
// false. Times are RFC 3339 text in UTC (the zero time as 0001-01-01T00:00:00Z).
// Reading is in jsonread.hpp.
#pragma once

#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/json.hpp"
#include "internal/model/datatable.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"
#include "internal/model/protocol.hpp"

namespace kel::model {

void WriteJSON(core::JsonWriter& w, const Machine& m);
void WriteJSON(core::JsonWriter& w, const Group& g);
void WriteJSON(core::JsonWriter& w, const Tag& t);
void WriteJSON(core::JsonWriter& w, const Simulation& s);
void WriteJSON(core::JsonWriter& w, const SimControl& c);
void WriteJSON(core::JsonWriter& w, const Line& l);
void WriteJSON(core::JsonWriter& w, const ProtocolInfo& p);
void WriteJSON(core::JsonWriter& w, const FieldError& e);
// The list of failures as a JSON array.
void WriteJSON(core::JsonWriter& w, const Errors& errs);
void WriteJSON(core::JsonWriter& w, const DataTable& t);
void WriteJSON(core::JsonWriter& w, const Column& c);
void WriteJSON(core::JsonWriter& w, const LogOptions& o);

// One record as a JSON text.
template <class T>
std::string ToJSON(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

// RFC 3339 in UTC with the fraction trimmed of trailing zeros; the zero WallTime (the
// records' "not set") as 0001-01-01T00:00:00Z.
std::string FormatTime(core::WallTime t);

}  // namespace kel::model
