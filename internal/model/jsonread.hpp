// JSON input of the model's records from Boost.JSON values (core::ParseJSON). Each
// reader starts from the record's defaults (the C++ defaults of the structs: a machine
// "modbus_tcp", port 502, unit id 1, scan and time-out 1000 ms, enabled; a tag byte
// order "ABCD", scale 1, confirmation "none", bit write mode "read_modify_write",
// padding "null"); absent keys and null keep the default, null clears a nullable field,
// unknown keys are ignored. A value of the wrong kind, a number that is not whole where
// one must be, a number too large for its field (1e400 reads as infinity) or text that
// is not UTF-8 is refused as Errors: one FieldError per bad field, at its JSON path.
#pragma once

#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/model/datatable.hpp"
#include "internal/model/model.hpp"

namespace kel::model {

// The record in v. path is the JSON path of v itself inside a larger document ("" for
// the root); failures are reported below it, e.g. path "groups" gives
// "groups[0].tags[1].scale". T is one of Machine, Group, Tag, Simulation, SimControl,
// Line, DataTable, Column, LogOptions, std::vector<Group>, std::vector<Tag> or
// std::vector<Column>.
template <class T>
Result<T> FromJSON(const boost::json::value& v, std::string_view path = {});

// Parses text with core::ParseJSON, then FromJSON. A malformed document gives the
// parser's error.
template <class T>
Result<T> FromJSONText(std::string_view text);

}  // namespace kel::model
