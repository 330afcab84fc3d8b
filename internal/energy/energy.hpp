// Energy meters, the tariff of each utility with its time-of-day bands, the package's
// settings and the editor's pick lists, with their checks and their storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/energy/utility.hpp"

namespace date {
class time_zone;
}
namespace kel::store {
class Q;
}

namespace kel::energy {

using core::WallTime;
// (field, message); both empty when valid.
using Problem = std::pair<std::string, std::string>;

struct Meter {
  int64_t ID = 0;
  std::string Name;
  int64_t TagID = 0;
  std::string Utility;
  std::string Unit;
  std::string Method;  // "counter" or "rate"
  double Factor = 0;
  std::optional<int64_t> MachineID;
  std::optional<int64_t> LineID;
  std::string Area;
  std::optional<int64_t> ParentID;
  std::optional<int64_t> PartTagID;
  std::optional<double> DailyTarget;
  bool Alert = false;
  std::string Description;
  int SortOrder = 0;
  // Read only: filled by every read, ignored on write.
  std::string TagPath;
  std::string TagUnit;
  std::string PartTagPath;
  std::string MachineName;
  std::string LineName;
  std::optional<int64_t> EffectiveLineID;
  WallTime UpdatedAt{};

  void Normalize();
  Problem Validate() const;
  // "integral" for a rate, else "delta".
  std::string_view Fn() const { return Method == "rate" ? "integral" : "delta"; }
};
// The 23 keys, without the braces, so a meter summary can carry them at its top level.
void WriteFields(core::JsonWriter& w, const Meter& m);
void WriteJSON(core::JsonWriter& w, const Meter& m);

struct Band {
  std::string Name;
  int From = 0;
  int To = 0;
  double Price = 0;
  // From `from`, wrapping after 23, up to before `to` mod 24; at least one, at most 24.
  std::vector<int> hours() const;
};
void WriteJSON(core::JsonWriter& w, const Band& b);

struct Tariff {
  std::string Utility;
  double Price = 0;
  std::vector<Band> Bands;
  WallTime UpdatedAt{};

  Problem Validate() const;
  // The price of the hour holding t in loc: the first band holding it, else the base.
  double PriceAt(WallTime t, const date::time_zone* loc) const;
};
void WriteJSON(core::JsonWriter& w, const Tariff& t);

// The tariff of utility in list, else one with only the utility set.
Tariff TariffOf(const std::vector<Tariff>& list, std::string_view utility);

struct Settings {
  std::vector<std::string> AlertEmails;
  bool SystemRules = false;
  // The plant's currency, as its ISO 4217 code (EUR); empty while none is set.
  std::string Currency{};
};
// The currency code as stored: trimmed and upper-cased; empty for a blank text; none
// when it is not three letters.
std::optional<std::string> CurrencyCode(std::string_view text);
// The currency of the first language an Accept-Language header names (de-CH: CHF, de:
// EUR); empty when it names none or one without a known currency.
std::string LanguageCurrency(std::string_view acceptLanguage);
void WriteJSON(core::JsonWriter& w, const Settings& s);

struct Option {
  int64_t ID = 0;
  std::string Name;
  std::string Unit;
  int64_t MachineID = 0;
  std::optional<int64_t> LineID;
  bool Logged = false;
};
void WriteJSON(core::JsonWriter& w, const Option& o);

struct OptionLists {
  std::vector<Option> Tags, Machines, Lines;
};

// A VALIDATION_FAILED core::Error on field.
kel::Err fieldErr(std::string field, std::string message);
// The count of Unicode code points.
size_t chars(std::string_view s);

Result<std::vector<Meter>> ListMeters(const core::Context& ctx, store::Q& q);
Result<Meter> GetMeter(const core::Context& ctx, store::Q& q, int64_t id);
Result<Meter> CreateMeter(const core::Context& ctx, store::Q& q, const Meter& m);
Result<Meter> UpdateMeter(const core::Context& ctx, store::Q& q, const Meter& m);
kel::Err DeleteMeter(const core::Context& ctx, store::Q& q, int64_t id);
// The tags, then the main-meter chain; run by CreateMeter and UpdateMeter.
kel::Err checkRefs(const core::Context& ctx, store::Q& q, const Meter& m);
// The unique and foreign-key violations of a meter write as field errors.
kel::Err dbError(kel::Err err);

Result<std::vector<Tariff>> Tariffs(const core::Context& ctx, store::Q& q);
kel::Err PutTariff(const core::Context& ctx, store::Q& q, const Tariff& t);

// The defaults on a read error, with the error.
Result<Settings> LoadSettings(const core::Context& ctx, store::Q& q);
kel::Err SaveSettings(const core::Context& ctx, store::Q& q, const Settings& s);
// Decodes JSON over s; keys that do not decode keep their value.
void decodeSettings(std::string_view json, Settings& s);
// Decodes the bands of a tariff row; false when the text is no band list.
bool decodeBands(std::string_view json, std::vector<Band>& out);

Result<OptionLists> Options(const core::Context& ctx, store::Q& q);

}  // namespace kel::energy
