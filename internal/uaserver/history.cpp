// Raw history reads over the data tables.
#include "internal/uaserver/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "internal/core/timefmt.hpp"
#include "internal/history/source.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::uaserver {

namespace st = ua::status;
using namespace std::chrono_literals;

namespace {

// The largest page, also used when the client sets no limit.
constexpr size_t kMaxPage = 1000;

// Negative for times before 1970; encodeCursor carries the sign through an unsigned cast.
int64_t micros(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
// The microseconds of the instants the store takes and holds (the server's range).
constexpr int64_t kMinMicros =
    std::chrono::duration_cast<std::chrono::microseconds>(core::kTimeRangeStart.time_since_epoch())
        .count();
// The end of the range is itself excluded, so the last usable instant is one microsecond earlier.
constexpr int64_t kMaxMicros =
    std::chrono::duration_cast<std::chrono::microseconds>(core::kTimeRangeEnd.time_since_epoch())
        .count() -
    1;

// Only for us within kMinMicros..kMaxMicros.
core::WallTime ofMicros(int64_t us) { return core::WallTime(std::chrono::microseconds(us)); }
core::WallTime ofTicks(int64_t ticks) {
  // 100 ns ticks since 1601; DateTime's largest value (the end of time, to clients) and
  // anything else past what a row can carry read as the nearest time that can.
  constexpr int64_t kEpochTicks = 116444736000000000LL;
  // Very small tick counts would overflow the subtraction, so they take a value that the clamp
  // turns into kMinMicros. For 116444736000000010 ticks the result is 10 / 10, one microsecond
  // after the start of 1970.
  const int64_t us = ticks < INT64_MIN + kEpochTicks ? INT64_MIN / 10 : (ticks - kEpochTicks) / 10;
  return ofMicros(std::clamp(us, kMinMicros, kMaxMicros));
}

// The shortest form, "(0,1)", has five characters. "(12,7)" gives block 12 and offset 7; a number
// too large for its type gives nullopt.
std::optional<std::pair<uint32_t, uint16_t>> parseCtid(std::string_view t) {
  // "(block,offset)"
  if (t.size() < 5 || t.front() != '(' || t.back() != ')') return std::nullopt;
  const auto comma = t.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  uint32_t block = 0;
  uint16_t off = 0;
  auto a = std::from_chars(t.data() + 1, t.data() + comma, block);
  auto b = std::from_chars(t.data() + comma + 1, t.data() + t.size() - 1, off);
  if (a.ec != std::errc() || b.ec != std::errc()) return std::nullopt;
  return std::make_pair(block, off);
}

// A row's value by its SQL type, as the live values are served.
decode::Value valueOf(const Point& p) {
  // A NULL becomes a Value without content, not a zero or an empty string.
  if (p.null) return {};
  if (p.type == "boolean") return decode::Value(p.text == "t" || p.text == "true");
  if (p.type == "text" || p.type == "character varying") return decode::Value(p.text);
  // smallint, integer, bigint, real, double precision and numeric(20,0): the nearest
  // double of the decimal text.
  char* end = nullptr;
  const double d = std::strtod(p.text.c_str(), &end);
  // strtod leaves end at the start when it found no number; the row is then served without a
  // value.
  if (end == p.text.c_str()) return {};
  return decode::Value(d);
}

ua::HistoryReadResult failed(uint32_t status) {
  ua::HistoryReadResult r;
  r.StatusCode = status;
  return r;
}

}  // namespace

// One shared object, so that historyOne can recognise it with Is and answer BadNoData instead of
// an internal error.
const kel::Err& ErrNotStored() {
  static const kel::Err e = kel::Err::New("tag not stored in a data table");
  return e;
}

// Big-endian bytes, written by shifts so that the layout does not depend on the machine. One
// second after 1970 is 1000000 microseconds and ends in the bytes 0F 42 40. The ctid adds four
// bytes of block and two of offset; decodeCursor tells the two forms apart by length alone, so
// both must change together.
std::string encodeCursor(const Cursor& c) {
  std::string out;
  const uint64_t us = uint64_t(micros(c.ts));
  for (int i = 7; i >= 0; --i) out.push_back(char((us >> (8 * i)) & 0xFF));
  if (c.ctid) {
    for (int i = 3; i >= 0; --i) out.push_back(char((c.ctid->first >> (8 * i)) & 0xFF));
    out.push_back(char(c.ctid->second >> 8));
    out.push_back(char(c.ctid->second & 0xFF));
  }
  return out;
}

std::optional<Cursor> decodeCursor(std::string_view b) {
  if (b.size() != 8 && b.size() != 14) return std::nullopt;
  uint64_t us = 0;
  // The cast to uint8_t keeps a byte of 0x80 or above from being sign-extended over the bits
  // already read.
  for (int i = 0; i < 8; ++i) us = (us << 8) | uint8_t(b[size_t(i)]);
  // No row has a time outside the server's range, so no point we handed out does.
  if (int64_t(us) < kMinMicros || int64_t(us) > kMaxMicros) return std::nullopt;
  // The range check before this is also what ofMicros requires of its argument.
  Cursor c{ofMicros(int64_t(us)), std::nullopt};
  if (b.size() == 14) {
    uint32_t block = 0;
    for (int i = 8; i < 12; ++i) block = (block << 8) | uint8_t(b[size_t(i)]);
    const uint16_t off = uint16_t(uint8_t(b[12]) << 8 | uint8_t(b[13]));
    c.ctid = std::make_pair(block, off);
  }
  return c;
}

// Reads one page with one query. Both bounds are inclusive and optional, and a cursor replaces the
// bound on the side where reading starts: lower going forward, upper in reverse. pageSize must be
// at least 1, since the row before the surplus one is examined below.
Result<Page> readHistory(const core::Context& ctx, store::Q& q, int64_t tagID,
                         std::optional<core::WallTime> lower, std::optional<core::WallTime> upper,
                         bool reverse, size_t pageSize, const std::optional<Cursor>& from) {
  auto src = history::Find(ctx, q, tagID);
  if (!src) return kel::Is(src.err(), history::NotStored()) ? ErrNotStored() : src.err();
  // Identifiers cannot be passed as query arguments, so the names are quoted and placed in the
  // text.
  auto tbl = store::QuoteIdent("data", src->Table);
  auto col = store::QuoteIdent(src->Column);
  if (!tbl) return tbl.err();
  if (!col) return col.err();
  // A continuation point moves the bound on the reading side.
  if (from) (reverse ? upper : lower) = from->ts;
  store::Args args;
  std::vector<std::string> where;
  // A cursor with a ctid points at a row already delivered, so the comparison must exclude it. A
  // cursor with only a time points at a row not yet delivered, and the inclusive bound lets it in.
  const bool strict = from && from->ctid;
  if (lower) {
    args.emplace_back(*lower);
    where.push_back(strict && !reverse ? fmt::format("(ts, ctid) > (${}, ${}::tid)", args.size(), 0)
                                       : fmt::format("ts >= ${}", args.size()));
  }
  if (upper) {
    args.emplace_back(*upper);
    where.push_back(strict && reverse ? fmt::format("(ts, ctid) < (${}, ${}::tid)", args.size(), 0)
                                      : fmt::format("ts <= ${}", args.size()));
  }
  // The one row beyond the page shows whether there is more, without a second query.
  args.emplace_back(int64_t(pageSize + 1));
  // Remembered now, because further arguments may be appended before the LIMIT clause is written.
  const size_t limitArg = args.size();
  if (strict) {
    args.emplace_back(fmt::format("({},{})", from->ctid->first, from->ctid->second));
    const std::string ref = fmt::format("${}::tid", args.size());
    // The ctid's argument number was not known when the bound was written, so it stands there as
    // $0. With only a lower bound, $1 is the time and $2 the limit, and "$0::tid" (7 characters)
    // becomes "$3::tid".
    for (std::string& w : where) {
      const auto at = w.find("$0::tid");
      if (at != std::string::npos) w.replace(at, 7, ref);
    }
  }
  // Rows of the table's faster logging hold no value of a column with its own interval.
  auto logged = history::LoggedRows(*src, args);
  if (!logged) return logged.err();
  // The condition comes with a leading " AND ", which is cut off because the loop below joins the
  // parts itself.
  if (!logged->empty()) where.push_back(logged->substr(std::string_view(" AND ").size()));
  // The type travels with each row because valueOf picks the conversion by it.
  std::string sql = fmt::format(
      "SELECT ts, {0}::text, pg_typeof({0})::text, ctid::text AS row_id FROM {1}", *col, *tbl);
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
  // ctid is the system column here: the text column is named row_id.
  sql += reverse ? " ORDER BY ts DESC, ctid DESC" : " ORDER BY ts, ctid";
  sql += fmt::format(" LIMIT ${}", limitArg);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  Page page;
  while (rows->Next()) {
    Point p;
    std::optional<std::string> text;
    if (kel::Err e = rows->Scan(p.ts, text, p.type, p.ctid)) return e;
    // The optional keeps a NULL apart from an empty text.
    p.null = !text;
    if (text) p.text = std::move(*text);
    page.points.push_back(std::move(p));
  }
  if (kel::Err e = rows->Error()) return e;
  if (page.points.size() > pageSize) {
    const Point& beyond = page.points[pageSize];
    const Point& last = page.points[pageSize - 1];
    // With a page size of 2, rows at times 1, 2, 3 give a cursor of time 3 alone. Rows at 1, 2, 2
    // give time 2 with the second row's ctid; the time alone would deliver that row again.
    Cursor next{beyond.ts, std::nullopt};
    // Rows sharing the time with the page's last row: continue strictly after that row.
    if (beyond.ts == last.ts) {
      next.ts = last.ts;
      next.ctid = parseCtid(last.ctid);
    }
    page.next = next;
    // Only now, because beyond refers to the row that this removes.
    page.points.resize(pageSize);
  }
  return page;
}

namespace {

// Reads one node. Faults become the status of this result alone, so other nodes of the same
// request are still answered.
ua::HistoryReadResult historyOne(const HistoryDeps& d, const catalog::Snapshot& snap,
                                 const core::Context& ctx, const ua::HistoryReadValueId& node,
                                 const ua::ReadRawModifiedDetails& raw, bool release,
                                 core::WallTime now) {
  // Continuation points hold no server state, so releasing them needs no work and an empty result
  // is enough.
  if (release) {
    ua::HistoryReadResult r;
    r.HistoryData = ua::EncodeBody(ua::HistoryData{});
    return r;
  }
  const ua::NodeId& id = node.NodeId;
  if (id.IdKind != ua::NodeId::Kind::String || id.Namespace != d.ns)
    return failed(st::BadNodeIdUnknown);
  const catalog::Tag* tag = snap.Resolve(id.Text);
  // System tags are answered just like unknown ones.
  if (!tag || tag->System) return failed(st::BadNodeIdUnknown);
  if (raw.StartTime == 0 && raw.EndTime == 0) return failed(st::BadHistoryOperationInvalid);
  std::optional<core::WallTime> lower, upper;
  bool reverse = false;
  // With only an end time the rows run backwards from it; with only a start time, forwards. When
  // both are given, a start later than the end asks for descending order, and equal times read
  // that single instant.
  if (raw.StartTime == 0) {
    reverse = true;
    upper = ofTicks(raw.EndTime);
  } else if (raw.EndTime == 0) {
    lower = ofTicks(raw.StartTime);
  } else if (raw.StartTime > raw.EndTime) {
    reverse = true;
    lower = ofTicks(raw.EndTime);
    upper = ofTicks(raw.StartTime);
  } else {
    lower = ofTicks(raw.StartTime);
    upper = ofTicks(raw.EndTime);
  }
  // A request for 0 or 5000 values gets pages of 1000, one for 20 gets pages of 20. The client
  // fetches the rest through the continuation point.
  const size_t page = raw.NumValuesPerNode >= 1 && raw.NumValuesPerNode < kMaxPage
                          ? size_t(raw.NumValuesPerNode)
                          : kMaxPage;
  std::optional<Cursor> from;
  if (!node.ContinuationPoint.empty()) {
    from = decodeCursor(node.ContinuationPoint);
    if (!from) return failed(st::BadContinuationPointInvalid);
  }
  auto rows = readHistory(ctx, *d.db, tag->ID, lower, upper, reverse, page, from);
  if (!rows) {
    // An expected case, so it is answered without a log entry; other errors are logged in detail
    // while the client sees only a general status.
    if (Is(rows.err(), ErrNotStored())) return failed(st::BadNoData);
    d.log.Warn("OPC UA history read", {{"tag", tag->Path}, {"err", rows.err()}});
    return failed(st::BadInternalError);
  }
  ua::HistoryData data;
  // Rows carry no quality of their own and are passed as "good"; a NULL still comes out as bad,
  // because dataValue checks for a missing value.
  data.DataValues.reserve(rows->points.size());
  for (const Point& p : rows->points)
    data.DataValues.push_back(dataValue(valueOf(p), "good", p.ts, now));
  ua::HistoryReadResult r;
  r.HistoryData = ua::EncodeBody(data);
  // An empty continuation point tells the client that this was the last page.
  if (rows->next) r.ContinuationPoint = encodeCursor(*rows->next);
  return r;
}

}  // namespace

// Faults in the request as a whole fail the service with a StatusError; faults of a single node go
// into its result. The type id has to be read first, since Decode continues from where it ends.
Result<ua::HistoryReadResponse> historyRead(const HistoryDeps& d, std::string_view body) {
  ua::Reader r(body);
  if (ua::MessageType(r) != ua::id::HistoryReadRequest)
    return ua::NewStatusError(st::BadRequestTypeInvalid, "not a history read");
  ua::HistoryReadRequest req;
  ua::Decode(r, req);
  if (r.Err()) return ua::NewStatusError(st::BadDecodingError, "broken history read");
  // When sessionOf is not set, every request is refused.
  if (!d.sessionOf || !d.sessionOf(req.Header.AuthenticationToken))
    return ua::NewStatusError(st::BadSessionIdInvalid, "no session");
  const ua::ExtensionObject& x = req.HistoryReadDetails;
  if (x.Encoding == 0 && x.TypeId.IsNull())
    return ua::NewStatusError(st::BadHistoryOperationInvalid, "no details");
  ua::ReadRawModifiedDetails raw;
  if (!ua::DecodeBody(x, raw) || raw.IsReadModified)
    return ua::NewStatusError(st::BadHistoryOperationUnsupported, "only raw reads");
  const core::Clock& clock = d.clock ? *d.clock : core::RealClock();
  // Taken once, so the header and all values carry the same server timestamp.
  const core::WallTime now = clock.Now();
  // One snapshot serves the whole request, so all nodes are resolved against the same catalog even
  // if it is replaced meanwhile.
  auto snap = d.snapshot ? d.snapshot() : nullptr;
  // The ten seconds are shared by all nodes of the request, not granted to each.
  auto [ctx, cancel] = core::WithTimeout(d.parent, 10s);
  ua::HistoryReadResponse resp;
  resp.Header = header(req.Header, st::Good, now);
  resp.Results.reserve(req.NodesToRead.size());
  // Results are matched to nodes by position, so each node adds exactly one, also when there is no
  // snapshot.
  for (const ua::HistoryReadValueId& node : req.NodesToRead) {
    if (!snap) {
      resp.Results.push_back(failed(st::BadNodeIdUnknown));
      continue;
    }
    resp.Results.push_back(
        historyOne(d, *snap, ctx, node, raw, req.ReleaseContinuationPoints, now));
  }
  cancel();
  return resp;
}

}  // namespace kel::uaserver
