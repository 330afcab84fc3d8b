// The OPC UA server's values and raw history reads: a tag value as an OPC UA data
// value, the response header, and the HistoryRead handler over the data tables.
// Continuation points carry no server state: the time of the next row (8 bytes), or
// that time and the row's ctid when rows share it (14 bytes), so a page never repeats a
// row and paging never loops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/decode/value.hpp"
#include "internal/platform/opcua/types.hpp"
#include "internal/store/db.hpp"

namespace kel::uaserver {

namespace ua = kel::platform::opcua;

// A tag value as a data value: quality "bad" or no value gives BadNoCommunication with
// the value's time as server timestamp; text String, boolean Boolean, numbers Double (an
// unsigned 64-bit value to the nearest double); "stale" UncertainLastUsableValue; the
// value's time as source timestamp, now as server timestamp.
ua::DataValue dataValue(const decode::Value& v, std::string_view quality, core::WallTime ts,
                        core::WallTime now);
// The response header answering req with status.
ua::ResponseHeader header(const ua::RequestHeader& req, uint32_t status, core::WallTime now);

// What the handler needs of the server.
struct HistoryDeps {
  // Whether a session belongs to the authentication token.
  std::function<bool(const ua::NodeId& token)> sessionOf;
  std::function<std::shared_ptr<const catalog::Snapshot>()> snapshot;
  store::Q* db = nullptr;
  uint16_t ns = 1;
  core::Logger log;
  core::Context parent;
  const core::Clock* clock = nullptr;  // RealClock when null
};

// The HistoryRead service over one decoded message body (type id first): the response,
// or a StatusError that fails the service.
Result<ua::HistoryReadResponse> historyRead(const HistoryDeps& d, std::string_view body);

// One logged row.
struct Point {
  core::WallTime ts{};
  bool null = false;
  std::string text;  // the value as PostgreSQL prints it
  std::string type;  // pg_typeof
  std::string ctid;  // "(block,offset)"
};

// Where a page starts or ends: a time, and, when rows share it, the last row's ctid.
struct Cursor {
  core::WallTime ts{};
  std::optional<std::pair<uint32_t, uint16_t>> ctid;
};
// The continuation point of c, and back (nullopt for a length other than 8 or 14, or for
// a time no row can have).
std::string encodeCursor(const Cursor& c);
std::optional<Cursor> decodeCursor(std::string_view b);

struct Page {
  std::vector<Point> points;
  std::optional<Cursor> next;
};
// The rows of the tag's column; "tag not stored in a data table" when no active column
// logs it.
Result<Page> readHistory(const core::Context& ctx, store::Q& q, int64_t tagID,
                         std::optional<core::WallTime> lower, std::optional<core::WallTime> upper,
                         bool reverse, size_t pageSize, const std::optional<Cursor>& from);
const kel::Err& ErrNotStored();

}  // namespace kel::uaserver
