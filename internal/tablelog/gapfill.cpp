// Gap filling after a takeover: the rows of a warm-standby buffer that are newer than
// what each data table already holds go in through a private sink's insert step.
#include <chrono>
#include <limits>
#include <map>

#include "internal/store/errors.hpp"
#include "internal/tablelog/sink.hpp"

namespace kel::tablelog {
namespace {

int64_t micros(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The latest stored time stamp of the table in microseconds; the lowest value for an
// empty table, and an hour from now for a deleted one, so that its rows go.
Result<int64_t> cutOff(const core::Context& ctx, Pool& pool, int64_t tableID) {
  std::string name;
  kel::Err e =
      pool.QueryRow(ctx, "SELECT name FROM data_tables WHERE id = $1", {tableID}).Scan(name);
  if (Is(e, store::NoRows()))
    return micros(std::chrono::system_clock::now() + std::chrono::hours(1));
  if (e) return e;
  auto table = store::QuoteIdent("data", name);
  if (!table) return table.err();
  std::optional<core::WallTime> latest;
  if (kel::Err me = pool.QueryRow(ctx, "SELECT max(ts) FROM " + *table).Scan(latest)) return me;
  if (!latest) return std::numeric_limits<int64_t>::min();
  return micros(*latest);
}

}  // namespace

GapFilled FillGap(const core::Context& ctx, Pool& pool, Buffer& buf, core::Logger log) {
  sink s(pool, buf, std::move(log), false);
  std::map<int64_t, int64_t> cutOffs;  // rows this call inserts do not move them
  GapFilled out;
  for (;;) {
    Buffer::Entry e;
    if ((out.err = buf.Oldest(e)) || !e.found) return out;
    const batch& b = e.b;
    auto it = cutOffs.find(b.TableID);
    if (it == cutOffs.end()) {
      auto c = cutOff(ctx, pool, b.TableID);
      if (!c) {
        out.err = c.err();
        return out;
      }
      it = cutOffs.emplace(b.TableID, *c).first;
    }
    std::vector<row> newer;
    for (const row& r : b.Rows)
      if (r.TS > it->second) newer.push_back(r);
    if (!newer.empty()) {
      kel::Err err = s.insert(ctx, b.TableID, b.ColumnIDs, newer, true);
      if (err && !Is(err, DataTableDeleted())) {
        out.err = err;
        return out;
      }
      if (!err) out.rows += static_cast<int64_t>(newer.size());
    }
    if ((out.err = buf.Delete(e.key))) return out;
  }
}

}  // namespace kel::tablelog
