/*
 * Holds the rules for energy meters, tariffs and settings, their JSON forms, their storage in
 * PostgreSQL and the lists to pick tags, machines and lines from. A meter goes through Normalize
 * and then Validate, both without the database; CreateMeter and UpdateMeter run neither, but check
 * the referenced tags and main meters by query, write, and read the row back. Tariffs are one row
 * for each utility with the bands as JSON, and the settings are one JSON text under the key
 * "energy". The database functions work on the store::Q they are given, so a caller can put
 * several of them into one transaction.
 */
#include "internal/energy/energy.hpp"

#include <date/tz.h>
#include <unicode/ucurr.h>
#include <unicode/uloc.h>

#include <boost/json.hpp>
#include <cmath>
#include <set>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"

#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::energy {

namespace {

// Needed beside the range checks, because a comparison such as NaN < 0 is false and would let NaN
// through.
bool finite(double v) { return std::isfinite(v); }

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

// Counts code points and not bytes, so the length limits treat all scripts alike: "m³" is three
// bytes but counts as 2.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += static_cast<size_t>(core::DecodeRune(s, i).len);
    ++n;
  }
  return n;
}

// The form of a refusal that only a query or a failed write can find; the Validate functions
// return a Problem instead.
kel::Err fieldErr(std::string field, std::string message) {
  return core::FieldErr("VALIDATION_FAILED", std::move(field), std::move(message));
}

// --- Meters ----------------------------------------------------------------------

void Meter::Normalize() {
  Name = trimmed(Name);
  Unit = trimmed(Unit);
  Area = trimmed(Area);
  Description = trimmed(Description);
  // Comes after the trim, so a unit of blanks also takes the utility's default. The unit can still
  // be empty when the utility has none.
  if (Unit.empty()) Unit = std::string(DefaultUnit(Utility));
  // 0 stands for a factor that was not given. A negative one is left for Validate to refuse.
  if (Factor == 0) Factor = 1;
  // A target of 0 means no target. This must come before the next line, which turns the alert off
  // when there is nothing to compare with.
  if (DailyTarget && *DailyTarget == 0) DailyTarget.reset();
  if (!DailyTarget) Alert = false;
}

// Returns the first broken rule in the order of the table, or an empty Problem, whose empty field
// tells the caller that all is well.
Problem Meter::Validate() const {
  // The lambdas below capture nothing, so they convert to plain function pointers and the table is
  // built only once.
  struct rule {
    bool (*broken)(const Meter&);
    std::string_view field, message;
  };
  static const rule rules[] = {
      {[](const Meter& m) { return m.Name.empty() || chars(m.Name) > 60; }, "name",
       "Give the meter a name of up to 60 characters"},
      {[](const Meter& m) { return m.TagID <= 0; }, "tagId", "Choose the tag the meter reads"},
      {[](const Meter& m) { return !ValidUtility(m.Utility); }, "utility",
       "Choose electricity, water, compressed air, steam, gas or other"},
      {[](const Meter& m) { return m.Unit.empty() || chars(m.Unit) > 20; }, "unit",
       "Give the unit, e.g. kWh or m³ (up to 20 characters)"},
      {[](const Meter& m) { return m.Method != "counter" && m.Method != "rate"; }, "method",
       "Read the tag as a cumulative counter or as a rate over time"},
      {[](const Meter& m) { return !finite(m.Factor) || m.Factor <= 0; }, "factor",
       "The factor must be a number above 0 (1 when the tag is already in the meter's unit)"},
      {[](const Meter& m) { return chars(m.Area) > 60; }, "area", "Up to 60 characters"},
      {[](const Meter& m) { return chars(m.Description) > 240; }, "description",
       "Up to 240 characters"},
      {[](const Meter& m) { return m.ParentID && m.ID != 0 && *m.ParentID == m.ID; }, "parentId",
       "A meter cannot be its own main meter"},
      {[](const Meter& m) { return m.PartTagID && *m.PartTagID == m.TagID; }, "partTagId",
       "The part counter must be another tag than the meter's"},
      {[](const Meter& m) {
         // Tests for below 0 only, since Normalize has already turned a target of 0 into none.
         return m.DailyTarget && (!finite(*m.DailyTarget) || *m.DailyTarget < 0);
       },
       "dailyTarget", "The daily target must be above 0, or empty for none"},
  };
  for (const rule& r : rules)
    if (r.broken(*this)) return {std::string(r.field), std::string(r.message)};
  return {};
}

// Writes no braces, so a caller can put more fields into the same object; WriteJSON adds them for
// a meter alone.
void WriteFields(core::JsonWriter& w, const Meter& m) {
  w.Field("id", m.ID);
  w.Field("name", m.Name);
  w.Field("tagId", m.TagID);
  w.Field("utility", m.Utility);
  w.Field("unit", m.Unit);
  w.Field("method", m.Method);
  w.Field("factor", m.Factor);
  w.Field("machineId", m.MachineID);
  w.Field("lineId", m.LineID);
  w.Field("area", m.Area);
  w.Field("parentId", m.ParentID);
  w.Field("partTagId", m.PartTagID);
  w.Field("dailyTarget", m.DailyTarget);
  w.Field("alert", m.Alert);
  w.Field("description", m.Description);
  w.Field("sortOrder", m.SortOrder);
  w.Field("tagPath", m.TagPath);
  w.Field("tagUnit", m.TagUnit);
  w.Field("partTagPath", m.PartTagPath);
  w.Field("machineName", m.MachineName);
  w.Field("lineName", m.LineName);
  w.Field("effectiveLineId", m.EffectiveLineID);
  w.Field("updatedAt", core::FormatTime(m.UpdatedAt));
}

void WriteJSON(core::JsonWriter& w, const Meter& m) {
  w.BeginObject();
  WriteFields(w, m);
  w.EndObject();
}

namespace {

constexpr std::string_view kMeterSelect =
    "SELECT m.id, m.name, m.tag_id, m.utility, m.unit, m.method, m.factor, m.machine_id, "
    "m.line_id, m.area, m.parent_id, m.part_tag_id, m.daily_target, m.alert, m.description, "
    "m.sort_order, m.updated_at, coalesce(tm.name || '.' || t.name, ''), coalesce(t.unit, ''), "
    "coalesce(pm.name || '.' || pt.name, ''), coalesce(mm.name, ''), coalesce(l.name, ''), l.id "
    "FROM energy_meters m "
    "LEFT JOIN tags t ON t.id = m.tag_id LEFT JOIN machines tm ON tm.id = t.machine_id "
    "LEFT JOIN tags pt ON pt.id = m.part_tag_id LEFT JOIN machines pm ON pm.id = pt.machine_id "
    "LEFT JOIN machines mm ON mm.id = m.machine_id "
    "LEFT JOIN lines l ON l.id = coalesce(m.line_id, mm.line_id) ";

// Scans by position, so a column added to kMeterSelect needs its target at the same place here.
kel::Err scanMeter(const store::Row& r, Meter& m) {
  return r.Scan(m.ID, m.Name, m.TagID, m.Utility, m.Unit, m.Method, m.Factor, m.MachineID, m.LineID,
                m.Area, m.ParentID, m.PartTagID, m.DailyTarget, m.Alert, m.Description, m.SortOrder,
                m.UpdatedAt, m.TagPath, m.TagUnit, m.PartTagPath, m.MachineName, m.LineName,
                m.EffectiveLineID);
}

// The order is that of $1 to $15 in both the INSERT and the UPDATE. A new column has to be added
// to all three.
store::Args meterArgs(const Meter& m) {
  return {m.Name,      m.TagID,       m.Utility, m.Unit,        m.Method,
          m.Factor,    m.MachineID,   m.LineID,  m.Area,        m.ParentID,
          m.PartTagID, m.DailyTarget, m.Alert,   m.Description, m.SortOrder};
}

// Used for the meter's tag and for the part counter; field names the input that a refusal is shown
// at.
kel::Err checkTag(const core::Context& ctx, store::Q& q, int64_t id, const std::string& field) {
  std::string dt;
  kel::Err e = q.QueryRow(ctx, "SELECT data_type FROM tags WHERE id = $1", {id}).Scan(dt);
  // Tested before the general error, so that a missing tag becomes a message for the user and
  // other failures pass through unchanged.
  if (kel::Is(e, store::NoRows())) return fieldErr(field, "This tag does not exist any more");
  if (e) return e;
  if (dt == "STRING") return fieldErr(field, "A text tag cannot be a meter or a part counter");
  return {};
}

}  // namespace

Result<std::vector<Meter>> ListMeters(const core::Context& ctx, store::Q& q) {
  auto rows =
      q.Query(ctx, std::string(kMeterSelect) + "ORDER BY m.sort_order, lower(m.name), m.id");
  if (!rows) return rows.err();
  std::vector<Meter> out;
  while (rows->Next()) {
    Meter m;
    if (kel::Err e = scanMeter(rows->Current(), m)) return e;
    out.push_back(std::move(m));
  }
  // Next returns false both at the end and on a failure, so without this check a broken read would
  // pass for a short list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Meter> GetMeter(const core::Context& ctx, store::Q& q, int64_t id) {
  store::RowResult r = q.QueryRow(ctx, std::string(kMeterSelect) + "WHERE m.id = $1", {id});
  // The failure is looked at first, so that a failed query is not reported as a missing meter.
  if (r.Error()) return r.Error();
  if (!r.Found()) return store::NotFound();
  Meter m;
  if (kel::Err e = scanMeter(r.Current(), m)) return e;
  return m;
}

// Checks the tags, then climbs from the chosen main meter towards the top. If meter 2 lies under
// meter 1, saving meter 1 with main meter 2 visits 2, then reaches 1 and is refused.
kel::Err checkRefs(const core::Context& ctx, store::Q& q, const Meter& m) {
  if (kel::Err e = checkTag(ctx, q, m.TagID, "tagId")) return e;
  if (m.PartTagID)
    if (kel::Err e = checkTag(ctx, q, *m.PartTagID, "partTagId")) return e;
  if (!m.ParentID) return {};
  std::set<int64_t> seen;
  std::optional<int64_t> cur = m.ParentID;
  // The chain is bounded by the visited set: every step adds a new id or stops.
  while (cur) {
    // A new meter still has ID 0 and no meter can lie under it, so it skips this test.
    if (m.ID != 0 && *cur == m.ID)
      return fieldErr("parentId", "This main meter is itself under this meter");
    // An id seen before means a loop that does not pass through this meter; the walk ends there
    // without refusing the change.
    if (!seen.insert(*cur).second) return {};
    // Optional because parent_id is null at the top of the chain, and that empty value ends the
    // loop.
    std::optional<int64_t> next;
    kel::Err e =
        q.QueryRow(ctx, "SELECT parent_id FROM energy_meters WHERE id = $1", {*cur}).Scan(next);
    if (kel::Is(e, store::NoRows()))
      return fieldErr("parentId", "The main meter does not exist any more");
    if (e) return e;
    cur = next;
  }
  return {};
}

// Turns the two constraint errors a save can meet into field errors: 23505 is PostgreSQL's unique
// violation, 23503 its foreign key violation. Everything else is returned as it came.
kel::Err dbError(kel::Err err) {
  const std::string state = store::SQLState(err);
  if (state == "23505") return fieldErr("name", "Another meter already has this name");
  if (state != "23503") return err;
  // The constraint's name is the only hint to the column, so the matches below depend on the names
  // in the schema.
  std::string constraint;
  if (const auto* pg = kel::As<store::PgError>(err)) constraint = pg->ConstraintName;
  if (constraint.find("machine") != std::string::npos)
    return fieldErr("machineId", "This machine does not exist any more");
  if (constraint.find("line") != std::string::npos)
    return fieldErr("lineId", "This line does not exist any more");
  return fieldErr("tagId", "This tag does not exist any more");
}

Result<Meter> CreateMeter(const core::Context& ctx, store::Q& q, const Meter& m) {
  // Run before the INSERT to give precise messages. A row deleted between this check and the write
  // is still caught by dbError.
  if (kel::Err e = checkRefs(ctx, q, m)) return e;
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO energy_meters (name, tag_id, utility, unit, method, factor, "
                          "machine_id, line_id, area, parent_id, part_tag_id, daily_target, alert, "
                          "description, sort_order) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                          "$10, $11, $12, $13, $14, $15) RETURNING id",
                          meterArgs(m))
                   .Scan(id);
  if (e) return dbError(e);
  // Reads the row back, because the names, the effective line and the update time are not in m.
  return GetMeter(ctx, q, id);
}

Result<Meter> UpdateMeter(const core::Context& ctx, store::Q& q, const Meter& m) {
  if (kel::Err e = checkRefs(ctx, q, m)) return e;
  store::Args args = meterArgs(m);
  // Becomes $16, right after the 15 shared arguments.
  args.emplace_back(m.ID);
  auto tag = q.Exec(ctx,
                    "UPDATE energy_meters SET name = $1, tag_id = $2, utility = $3, unit = $4, "
                    "method = $5, factor = $6, machine_id = $7, line_id = $8, area = $9, "
                    "parent_id = $10, part_tag_id = $11, daily_target = $12, alert = $13, "
                    "description = $14, sort_order = $15, updated_at = now() WHERE id = $16",
                    args);
  if (!tag) return dbError(tag.err());
  // PostgreSQL counts the rows matched, even if no value changes, so 0 can only mean that there is
  // no such meter.
  if (tag->rowsAffected == 0) return store::NotFound();
  return GetMeter(ctx, q, m.ID);
}

kel::Err DeleteMeter(const core::Context& ctx, store::Q& q, int64_t id) {
  auto tag = q.Exec(ctx, "DELETE FROM energy_meters WHERE id = $1", {id});
  if (!tag) return tag.err();
  // A delete that matches nothing is not an error to the database, so it is turned into one here.
  if (tag->rowsAffected == 0) return store::NotFound();
  return {};
}

// --- Tariffs ---------------------------------------------------------------------

std::vector<int> Band::hours() const {
  // Lists the hours a band covers, the end hour left out and midnight crossed where needed: from
  // 22 to 6 gives 22, 23, 0, 1, 2, 3, 4 and 5.
  std::vector<int> out;
  // Brings any number into 0 to 23: an end of 24 becomes 0. The added 24 is for negative values,
  // whose remainder in C++ is negative, so -1 gives 23.
  const int end = ((To % 24) + 24) % 24;
  int h = ((From % 24) + 24) % 24;
  // The test comes after the first hour so that a band from 0 to 24, where both ends become 0,
  // gives all 24 hours and not none.
  do {
    out.push_back(h);
    h = (h + 1) % 24;
  } while (h != end && out.size() < 24);
  return out;
}

void WriteJSON(core::JsonWriter& w, const Band& b) {
  w.BeginObject();
  w.Field("name", b.Name);
  w.Field("from", b.From);
  w.Field("to", b.To);
  w.Field("price", b.Price);
  w.EndObject();
}

// Reports the first fault found. Band faults carry their position, counted from 0, so the second
// band's start is "bands[1].from".
Problem Tariff::Validate() const {
  if (!ValidUtility(Utility)) return {"utility", "Unknown utility"};
  if (!finite(Price) || Price < 0) return {"price", "The price must be 0 or more"};
  if (Bands.size() > 6) return {"bands", "At most 6 time-of-day bands"};
  // The name of the band that holds each hour. An empty text means free, which works because a
  // band with a blank name is refused before it can claim an hour.
  std::string taken[24];
  for (size_t i = 0; i < Bands.size(); ++i) {
    const Band& b = Bands[i];
    const std::string p = "bands[" + std::to_string(i) + "]";
    const size_t n = chars(core::TrimSpace(b.Name));
    if (n == 0 || n > 30) return {p + ".name", "Name each band (e.g. Peak), up to 30 characters"};
    if (b.From < 0 || b.From > 23) return {p + ".from", "Start at an hour from 0 to 23"};
    // The end is exclusive, so midnight is given as 24 and 0 is refused. An end below the start is
    // allowed and runs past midnight.
    if (b.To < 1 || b.To > 24 || b.To == b.From)
      return {p + ".to", "End at an hour from 1 to 24, not the start hour"};
    if (!finite(b.Price) || b.Price < 0) return {p + ".price", "The price must be 0 or more"};
    // Runs only after the range checks, and finds overlaps hour by hour. With Peak from 18 to 22,
    // a later band from 21 to 23 is refused at hour 21, while one that starts at 22 passes.
    for (int h : b.hours()) {
      if (!taken[h].empty())
        return {p + ".from", fmt::format("Hour {:02d}:00 is already in band {}", h, taken[h])};
      taken[h] = b.Name;
    }
  }
  return {};
}

// Goes by the local clock in loc, so after a change to or from summer time the bands still follow
// the hour on the wall.
double Tariff::PriceAt(WallTime t, const date::time_zone* loc) const {
  const auto lt = loc->to_local(std::chrono::time_point_cast<std::chrono::seconds>(t));
  // floor rounds down also for times before 1970, which keeps the hour within 0 to 23.
  const auto day = date::floor<date::days>(lt);
  const int h = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(lt - day).count());
  for (const Band& b : Bands) {
    // A band within one day; an end of 24 also belongs here, as every hour is below it.
    if (b.From < b.To && b.From <= h && h < b.To) return b.Price;
    // A band past midnight: from 22 to 6 it matches 23 by the first half and 3 by the second. A
    // band with equal ends would match neither line.
    if (b.To < b.From && (h >= b.From || h < b.To)) return b.Price;
  }
  // The base price holds for every hour outside the bands.
  return Price;
}

void WriteJSON(core::JsonWriter& w, const Tariff& t) {
  w.BeginObject();
  w.Field("utility", t.Utility);
  w.Field("price", t.Price);
  w.Key("bands").BeginArray();
  for (const Band& b : t.Bands) WriteJSON(w, b);
  w.EndArray();
  w.Field("updatedAt", core::FormatTime(t.UpdatedAt));
  w.EndObject();
}

// A utility that is not in the list gives a tariff with default values under its name, so callers
// need no separate case for it.
Tariff TariffOf(const std::vector<Tariff>& list, std::string_view utility) {
  for (const Tariff& t : list)
    if (t.Utility == utility) return t;
  Tariff t;
  t.Utility = std::string(utility);
  return t;
}

// Fills out only when the whole text decodes; on false it is left as it was.
bool decodeBands(std::string_view json, std::vector<Band>& out) {
  auto v = core::ParseJSON(json);
  if (!v || !v->is_array()) return false;
  std::vector<Band> bands;
  for (const boost::json::value& e : v->as_array()) {
    const auto* o = e.if_object();
    if (!o) return false;
    Band b;
    // A member that is absent keeps the default of Band. One that does not convert throws, such as
    // 7.5 for an hour, since to_number<int> accepts only exact values, and the whole list is then
    // rejected.
    try {
      if (auto* n = o->if_contains("name")) b.Name = std::string(n->as_string());
      if (auto* n = o->if_contains("from")) b.From = n->to_number<int>();
      if (auto* n = o->if_contains("to")) b.To = n->to_number<int>();
      if (auto* n = o->if_contains("price")) b.Price = n->to_number<double>();
    } catch (const std::exception&) {
      return false;
    }
    bands.push_back(std::move(b));
  }
  out = std::move(bands);
  return true;
}

Result<std::vector<Tariff>> Tariffs(const core::Context& ctx, store::Q& q) {
  // The bands are read as text because they are decoded by decodeBands and not by the store.
  auto rows = q.Query(ctx, "SELECT utility, price, bands::text, updated_at FROM energy_tariffs");
  if (!rows) return rows.err();
  std::vector<Tariff> stored;
  while (rows->Next()) {
    Tariff t;
    std::string bands;
    if (kel::Err e = rows->Scan(t.Utility, t.Price, bands, t.UpdatedAt)) return e;
    // Bands that cannot be decoded leave the tariff with its base price alone, so one bad row does
    // not fail the whole list.
    if (!decodeBands(bands, t.Bands)) t.Bands.clear();
    stored.push_back(std::move(t));
  }
  if (kel::Err e = rows->Error()) return e;
  // Gives one tariff for each entry of kUtilities and in that order, stored or not. A row for any
  // other utility is dropped.
  std::vector<Tariff> out;
  for (const UtilityInfo& u : kUtilities) out.push_back(TariffOf(stored, u.key));
  return out;
}

kel::Err PutTariff(const core::Context& ctx, store::Q& q, const Tariff& t) {
  // The text that $3 casts to jsonb. Its keys are written by WriteJSON for a band and read back by
  // decodeBands, so a key has to change in both.
  std::string bands;
  core::JsonWriter w(bands);
  w.BeginArray();
  for (const Band& b : t.Bands) WriteJSON(w, b);
  w.EndArray();
  // One statement for the first save and later ones: a conflict on the utility replaces price and
  // bands as a whole, so bands missing from t are gone afterwards.
  auto r = q.Exec(ctx,
                  "INSERT INTO energy_tariffs (utility, price, bands, updated_at) VALUES ($1, $2, "
                  "$3::jsonb, now()) ON CONFLICT (utility) DO UPDATE SET price = EXCLUDED.price, "
                  "bands = EXCLUDED.bands, updated_at = now()",
                  {t.Utility, t.Price, bands});
  return r ? kel::Err() : r.err();
}

// --- Settings --------------------------------------------------------------------

void WriteJSON(core::JsonWriter& w, const Settings& s) {
  // SaveSettings stores this very text, so a key renamed here must be renamed in decodeSettings
  // too.
  w.BeginObject();
  w.Key("alertEmails").BeginArray();
  for (const std::string& a : s.AlertEmails) w.String(a);
  w.EndArray();
  w.Field("systemRules", s.SystemRules);
  w.Field("currency", s.Currency);
  w.EndObject();
}

std::optional<std::string> CurrencyCode(std::string_view text) {
  // Blank input gives an empty code, which is a valid answer and means no currency; nullopt is
  // kept for refused input.
  std::string code(core::TrimSpace(text));
  if (code.empty()) return code;
  if (code.size() != 3) return std::nullopt;
  // Checks the form alone, three ASCII letters: "usd" becomes USD and "u5d" is refused. Capitals
  // are made first, so that the range test covers both cases.
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return code;
}

// Guesses a currency from a browser's language header with ICU. A tag without a country is
// completed with the likely one: "de" becomes de_Latn_DE and gives EUR. Anything that cannot be
// resolved gives an empty text, not an error.
std::string LanguageCurrency(std::string_view acceptLanguage) {
  // The first language, without its weight: "de-CH,de;q=0.9" gives de-CH.
  std::string_view tag = acceptLanguage.substr(0, acceptLanguage.find(','));
  tag = core::TrimSpace(tag.substr(0, tag.find(';')));
  // The length limit keeps the tag well within the 64 bytes of id below.
  if (tag.empty() || tag.size() > 35) return {};
  // Lets through only the characters a language tag can have, so a wildcard "*" ends here with an
  // empty result.
  for (char c : tag)
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-')
      return {};
  // Zero-filled, with one byte less offered to ICU, so both texts end in a zero even when ICU
  // fills all the room it is given.
  char id[64] = {0}, full[64] = {0};
  UErrorCode e = U_ZERO_ERROR;
  uloc_forLanguageTag(std::string(tag).c_str(), id, sizeof id - 1, nullptr, &e);
  // ICU can also report success with an empty id for a tag it cannot read, so both are tested.
  if (U_FAILURE(e) || id[0] == 0) return {};
  uloc_addLikelySubtags(id, full, sizeof full - 1, &e);
  if (U_FAILURE(e)) return {};
  // Room for three letters and the closing zero.
  UChar code[4] = {0};
  const int32_t n = ucurr_forLocale(full, code, 4, &e);
  if (U_FAILURE(e) || n != 3) return {};
  return {static_cast<char>(code[0]), static_cast<char>(code[1]), static_cast<char>(code[2])};
}

// Takes each key by itself: one that is absent or of the wrong kind keeps the value already in s,
// and text that is not a JSON object changes nothing.
void decodeSettings(std::string_view json, Settings& s) {
  auto v = core::ParseJSON(json);
  if (!v || !v->is_object()) return;
  const auto& o = v->as_object();
  if (auto* a = o.if_contains("alertEmails"); a && a->is_array()) {
    // Collected aside first, so a list with one entry that is not a text is ignored as a whole and
    // not taken in part.
    std::vector<std::string> list;
    bool ok = true;
    for (const auto& e : a->as_array()) {
      if (!e.is_string()) {
        ok = false;
        break;
      }
      list.emplace_back(e.as_string());
    }
    if (ok) s.AlertEmails = std::move(list);
  }
  if (auto* b = o.if_contains("systemRules"); b && b->is_bool()) s.SystemRules = b->as_bool();
  // The stored value goes through the same check as typed input, so a malformed one keeps the
  // default.
  if (auto* c = o.if_contains("currency"); c && c->is_string())
    if (auto code = CurrencyCode(c->as_string())) s.Currency = *code;
}

Result<Settings> LoadSettings(const core::Context& ctx, store::Q& q) {
  Settings s;
  auto raw = store::GetSetting(ctx, q, "energy");
  if (!raw) return raw.err();
  // No stored setting is not an error: the defaults are returned, as they are for text that cannot
  // be decoded.
  if (*raw) decodeSettings(**raw, s);
  return s;
}

kel::Err SaveSettings(const core::Context& ctx, store::Q& q, const Settings& s) {
  // Writes the complete settings over the stored ones, so s must hold the values to be kept as
  // well.
  std::string json;
  core::JsonWriter w(json);
  WriteJSON(w, s);
  return store::PutSetting(ctx, q, "energy", json);
}

// --- Pick lists ------------------------------------------------------------------

void WriteJSON(core::JsonWriter& w, const Option& o) {
  w.BeginObject();
  w.Field("id", o.ID);
  w.Field("name", o.Name);
  // From here on members are left out when they are empty, 0 or false, so a reader must take an
  // absent one as that value.
  if (!o.Unit.empty()) w.Field("unit", o.Unit);
  if (o.MachineID != 0) w.Field("machineId", o.MachineID);
  if (o.LineID) w.Field("lineId", *o.LineID);
  if (o.Logged) w.Field("logged", true);
  w.EndObject();
}

// Runs three separate queries, and a failure in any of them returns the error without the lists
// read before it.
Result<OptionLists> Options(const core::Context& ctx, store::Q& q) {
  OptionLists out;
  {
    // Text tags are left out because checkTag would refuse them on save. The EXISTS tells whether
    // an active data table column records the tag, and is filled into Logged.
    auto rows =
        q.Query(ctx,
                "SELECT t.id, m.name || '.' || t.name, t.unit, t.machine_id, "
                "EXISTS (SELECT 1 FROM data_table_columns c WHERE c.tag_id = t.id AND "
                "c.active) FROM tags t JOIN machines m ON m.id = t.machine_id "
                "WHERE t.data_type <> 'STRING' ORDER BY lower(m.name), lower(t.name), t.id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      Option o;
      if (kel::Err e = rows->Scan(o.ID, o.Name, o.Unit, o.MachineID, o.Logged)) return e;
      out.Tags.push_back(std::move(o));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  {
    auto rows = q.Query(ctx, "SELECT id, name, line_id FROM machines ORDER BY lower(name), id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      Option o;
      // The line is null for a machine outside any line, which leaves the optional LineID empty.
      if (kel::Err e = rows->Scan(o.ID, o.Name, o.LineID)) return e;
      out.Machines.push_back(std::move(o));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  {
    // Lines follow their set order first, while tags and machines go by name; the id settles equal
    // names, so the order is the same each time.
    auto rows = q.Query(ctx, "SELECT id, name FROM lines ORDER BY sort_order, lower(name), id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      Option o;
      if (kel::Err e = rows->Scan(o.ID, o.Name)) return e;
      out.Lines.push_back(std::move(o));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  return out;
}

}  // namespace kel::energy
