// The shift list from the settings table.
#include "internal/api/shifts.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/store/store.hpp"

namespace kel::api {
namespace {

// Three starts eight hours apart cover the day; the last shift runs from 22:00 to 06:00.
std::vector<aggregate::ShiftDef> defaults() {
  return {{"A", "06:00"}, {"B", "14:00"}, {"C", "22:00"}};
}

// The stored list, or none when it is not a list of objects with text name and start.
std::optional<std::vector<aggregate::ShiftDef>> decode(std::string_view text) {
  // With an error code, bad text is reported here instead of thrown.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<aggregate::ShiftDef> out;
  for (const boost::json::value& item : v.as_array()) {
    const boost::json::object* o = item.if_object();
    if (!o) return std::nullopt;
    const boost::json::value* name = o->if_contains("name");
    const boost::json::value* start = o->if_contains("start");
    // One bad entry, such as a start given as the number 6, rejects the whole list, so no plan
    // with a gap comes out.
    if (!name || !start || !name->is_string() || !start->is_string()) return std::nullopt;
    out.push_back({std::string(name->as_string()), std::string(start->as_string())});
  }
  return out;
}

}  // namespace

Result<std::vector<aggregate::ShiftDef>> ReadShifts(const core::Context& ctx, store::Q& q) {
  auto stored = store::GetSetting(ctx, q, "shifts");
  if (!stored) return stored.err();
  if (!*stored) return defaults();
  auto list = decode(**stored);
  // decode checks the shape alone; an empty list, a start of 25:00 or a name used twice is refused
  // by ValidateShifts.
  if (!list || aggregate::ValidateShifts(*list)) return defaults();
  return std::move(*list);
}

std::vector<aggregate::ShiftDef> Shifts(const core::Context& ctx, store::Q& q) {
  auto list = ReadShifts(ctx, q);
  if (!list) return defaults();
  return std::move(*list);
}

std::vector<aggregate::ShiftDef> ShiftPlan::Read(const core::Context& ctx, store::Q& q) {
  // The query runs before the lock is taken, so a slow database does not hold other callers at the
  // mutex.
  auto list = ReadShifts(ctx, q);
  std::lock_guard lock(mu_);
  // An invalid setting is no read error: ReadShifts gives the defaults for it, and they replace
  // the list kept.
  if (list) last_ = *list;
  return last_ ? *last_ : defaults();
}

}  // namespace kel::api
