/*
 * Checks daily targets while the day is still running and sends at most one successful notice per
 * meter and day, as long as its mark can be stored. Run repeats Check; Check adds up today's hours
 * for each meter with a target, records an excess in energy_target_events and then decides whether
 * to notify. Whether a notice went out is kept in that table and not in memory, so a restart does
 * not repeat it. RecentTargetEvents reads the same rows back for display.
 */
#include "internal/energy/watcher.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "internal/core/gofmt.hpp"
#include "internal/energy/summary.hpp"
#include "internal/history/series.hpp"
#include "internal/store/db.hpp"

namespace kel::energy {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxEvents = 200;

// Gives the calendar date in loc, not in UTC: 2026-03-04 23:00 UTC is 2026-03-05 in Berlin. The
// date is the key of the event row.
std::string dayText(WallTime start, const date::time_zone* loc) {
  const auto lt = loc->to_local(std::chrono::time_point_cast<std::chrono::seconds>(start));
  return date::format("%F", date::floor<date::days>(lt));
}

std::string whereLine(const Meter& m) {
  std::string out;
  for (const std::string* s : {&m.MachineName, &m.LineName, &m.Area}) {
    if (s->empty()) continue;
    if (!out.empty()) out += " · ";
    out += *s;
  }
  out = std::string(core::TrimSpace(out));
  // With no machine, line or area the result is empty, and the mail body gets no "Where" line.
  return out.empty() ? out : "Where: " + out + "\n";
}

}  // namespace

// The first check runs at once, before any wait. An interval of zero or less falls back to five
// minutes, which keeps the loop from spinning.
void Watcher::Run(const core::Context& ctx) const {
  const core::Duration every = Every > core::Duration(0) ? Every : core::Duration(5min);
  for (;;) {
    // A failed check is logged and tried again next round; an error that arrives once ctx is done
    // belongs to the shutdown and is not logged.
    if (kel::Err e = Check(ctx, Clock->Now()); e && !ctx.Done() && Log)
      Log->Warn("energy target check failed", {{"err", e.Text()}});
    if (!Clock->Sleep(ctx, every)) return;
  }
}

kel::Err Watcher::Check(const core::Context& ctx, WallTime now) const {
  const date::time_zone* loc = Loc ? Loc : date::current_zone();
  auto meters = ListMeters(ctx, *DB);
  if (!meters) return meters.err();
  auto tariffs = Tariffs(ctx, *DB);
  if (!tariffs) return tariffs.err();
  const WallTime today = aggregate::NewBucketer("day", loc, {}).Start(now).first;
  const std::string day = dayText(today, loc);
  // Loaded when the first notice is due and then reused for the rest of the pass.
  std::optional<Settings> settings;
  for (const Meter& m : *meters) {
    if (!m.DailyTarget) continue;
    const double target = *m.DailyTarget;
    auto series = history::Load(ctx, *DB, m.TagID, today, now);
    if (!series) {
      // A tag without usable history skips its own meter only; any other error ends the pass for
      // the meters after it too.
      if (problem(series.err()).second) continue;
      return series.err();
    }
    double used = 0;
    for (const Hour& h :
         Hourly(m, TariffOf(*tariffs, m.Utility), series->Points, series->MaxGap, today, now, loc))
      used += h.Consumption.value_or(0);
    // Reaching the target exactly is not over it.
    if (!(used > target)) continue;
    // One row per meter and day. A later pass can only raise the consumption: a stored 12 stays
    // when 11 is computed. The target stays as it was when the row was first written.
    auto rec = DB->Exec(ctx,
                        "INSERT INTO energy_target_events (meter_id, day, consumption, target) "
                        "VALUES ($1, $2::date, $3, $4) ON CONFLICT (meter_id, day) DO UPDATE SET "
                        "consumption = greatest(energy_target_events.consumption, "
                        "EXCLUDED.consumption)",
                        {m.ID, day, used, target});
    if (!rec) return rec.err();
    bool due = false;
    // Read after the insert, so the row is there. An excess found while alerts were off remains
    // unnotified, and becomes due if they are switched on the same day.
    kel::Err e = DB->QueryRow(ctx,
                              "SELECT NOT notified AND $3::boolean FROM energy_target_events "
                              "WHERE meter_id = $1 AND day = $2::date",
                              {m.ID, day, m.Alert})
                     .Scan(due);
    if (e) return e;
    if (!due) continue;
    if (!settings) {
      auto s = LoadSettings(ctx, *DB);
      if (!s) return s.err();
      settings = std::move(*s);
    }
    const std::string subject = fmt::format("{} over its daily target", m.Name);
    const std::string body =
        fmt::format(
            "Meter {} ({}) used {:.2f} {} today ({}), above its daily target of {:.2f} {}.\n",
            m.Name, UtilityName(m.Utility), used, m.Unit, day, target, m.Unit) +
        whereLine(m);
    bool sent = false;
    if (Mail && !settings->AlertEmails.empty()) {
      // A mail error is only logged. If the system message goes out, the event still counts as
      // notified; if nothing does, the next pass tries again.
      if (kel::Err me = Mail(ctx, settings->AlertEmails, subject, body)) {
        if (Log) Log->Warn("energy target mail failed", {{"meter", m.Name}, {"err", me.Text()}});
      } else {
        sent = true;
      }
    }
    if (System && settings->SystemRules) {
      System(subject, body);
      sent = true;
    }
    if (!sent) continue;
    // Marked only after sending, so a failure here may repeat a notice but not lose one.
    auto mark = DB->Exec(ctx,
                         "UPDATE energy_target_events SET notified = true WHERE meter_id = $1 AND "
                         "day = $2::date",
                         {m.ID, day});
    if (!mark) return mark.err();
  }
  return {};
}

void WriteJSON(core::JsonWriter& w, const TargetEvent& e) {
  w.BeginObject();
  w.Field("meterId", e.MeterID);
  w.Field("meterName", e.MeterName);
  w.Field("day", e.Day);
  w.Field("consumption", e.Consumption);
  w.Field("target", e.Target);
  w.Field("unit", e.Unit);
  w.Field("notified", e.Notified);
  w.EndObject();
}

// Newest day first, from since inclusive; beyond kMaxEvents the oldest fall away. The join leaves
// out events whose meter no longer exists.
Result<std::vector<TargetEvent>> RecentTargetEvents(const core::Context& ctx, store::Q& q,
                                                    std::string_view since) {
  auto rows = q.Query(ctx,
                      "SELECT e.meter_id, m.name, to_char(e.day, 'YYYY-MM-DD'), e.consumption, "
                      "e.target, m.unit, e.notified FROM energy_target_events e JOIN "
                      "energy_meters m ON m.id = e.meter_id WHERE e.day >= $1::date ORDER BY "
                      "e.day DESC, m.name, e.meter_id LIMIT $2",
                      {since, kMaxEvents});
  if (!rows) return rows.err();
  std::vector<TargetEvent> out;
  while (rows->Next()) {
    TargetEvent e;
    if (kel::Err err =
            rows->Scan(e.MeterID, e.MeterName, e.Day, e.Consumption, e.Target, e.Unit, e.Notified))
      return err;
    out.push_back(std::move(e));
  }
  // Next also returns false when reading breaks off, so this check keeps a partial list from
  // passing as complete.
  if (kel::Err err = rows->Error()) return err;
  return out;
}

}  // namespace kel::energy
