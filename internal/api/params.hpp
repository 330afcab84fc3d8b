// Readers of optional query parameters and the logging state of data tables, shared by
// the API areas that list, read and export data tables (an area never depends on
// another, so these live in the core).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::api {

// The first value of the query parameter name as an RFC 3339 date and time (a fraction
// of up to nine digits, "Z" or a numeric offset); none when absent or empty. Otherwise
// answers 422 on name ("<name> must be a date and time like 2026-10-22T08:00:00Z"),
// sets ok to false and gives none.
std::optional<core::WallTime> timeParam(Response& w, const Request& r, std::string_view name,
                                        bool& ok);

// When e is ParseTime's refusal of an instant the clock cannot hold, answers 422 on field
// ("<field> must be a date from 1678-01-01 to 2261-12-31") and gives true; otherwise answers
// nothing and gives false, leaving malformed text to the caller's own answer.
bool timeRangeError(Response& w, const kel::Err& e, std::string_view field);

// The first value of the query parameter name as a decimal integer from min to max;
// def when absent or empty. Otherwise answers 422 on name ("<name> must be a number
// from <min> to <max>") and gives nothing.
std::optional<int64_t> intParam(Response& w, const Request& r, std::string_view name, int64_t def,
                                int64_t min, int64_t max);

// The manager's Status by table id; empty when no manager is attached.
std::map<int64_t, tablelog::TableStatus> tableStatus(const tablelog::Tables* tables);

}  // namespace kel::api
