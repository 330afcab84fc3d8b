// The utilities section: the energy summary of the range with day buckets, as the
// three tables of the report.
#include "internal/reports/utilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/energy/utility.hpp"

namespace kel::reports {

// The static lives inside the function, so it is built on the first call whatever the order in
// which other globals are set up. It comes back by reference: assigning to the result installs the
// source that loadUtilities calls.
EnergySource& EnergySummaries() {
  static EnergySource s;
  return s;
}

// A count of decimals outside 0 to 10 is pulled to the nearer bound, so num(-1, v) prints like
// num(0, v).
std::string num(int decimals, double v) {
  // Through the report's own formatting, so that halves round as everywhere else.
  return format(v, std::clamp(decimals, 0, 10));
}

std::string numPtr(std::optional<double> v, int decimals) {
  if (!v) return {};
  return num(decimals, *v);
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (!t.empty()) out.push_back(t);
  return out;
}

namespace {

// The separator goes only between parts. An empty part would still get one, which is why the
// caller passes its list through nonEmpty first.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

kel::Result<std::vector<Table>> loadUtilities(const core::Context& ctx, store::Q& q,
                                              const UtilitySection& s, core::WallTime from,
                                              core::WallTime to, const date::time_zone* loc) {
  const EnergySource& source = EnergySummaries();
  // Calling an empty std::function throws, so a source that was not set becomes an ordinary error
  // here.
  if (!source) return kel::Err::New("the energy figures are not available in this build");
  auto sum = source(ctx, q, from, to, "day", loc);
  if (!sum) return sum.err();
  auto mine = [&](const std::string& key) { return s.Utility.empty() || s.Utility == key; };
  // The plant's currency by its code, which every code page prints; "Rs" while none is set.
  const std::string money = sum->Currency.empty() ? "Rs" : sum->Currency;
  const std::string costHeading = "Cost (" + money + ")";

  // These pointers point into sum->Utilities, so sum must stay alive and unchanged until the
  // tables are built.
  std::vector<const energy::UtilityTotal*> utilities;
  for (const auto& u : sum->Utilities)
    if (mine(u.Utility)) utilities.push_back(&u);

  Table first{"Utility consumption and cost",
              {"Utility", "Consumption", "Unit", costHeading, "Main meters"},
              {},
              "No utility meters, or no logged readings in this period.",
              {40, 35, 20, 35}};
  // Sums the unrounded costs, so the total can differ from the printed rows: two costs of 0.004
  // print as 0.00 each and total 0.01.
  double cost = 0;
  for (const auto* u : utilities) {
    first.Rows.push_back(
        {u->Name, numPtr(u->Consumption, 2), u->Unit, num(2, u->Cost), std::to_string(u->Meters)});
    cost += u->Cost;
  }
  // Written only for two or more utilities. The consumption cell stays blank because the units may
  // differ.
  if (first.Rows.size() > 1) first.Rows.push_back({"Total cost", "", "", num(2, cost), ""});

  Table meters{"Consumption per meter",
               {"Meter", "Utility", "Where", "Consumption", "Unit", costHeading, "Per part",
                "Target/day", "Days over"},
               {},
               "No meters.",
               {30, 20, 28, 20, 12, 20, 16, 16}};
  for (const auto& m : sum->Meters) {
    if (!mine(m.M.Utility)) continue;
    // A consumption of zero prints as 0.00. "no data" appears only when the value is absent and a
    // problem is given; absent without a problem leaves the cell blank.
    std::string use;
    if (m.Consumption)
      use = num(2, *m.Consumption);
    else if (!m.Problem.empty())
      use = "no data";
    meters.Rows.push_back(
        {(m.M.ParentID ? "  · " : "") + m.M.Name, std::string(energy::UtilityName(m.M.Utility)),
         joined(nonEmpty({m.M.MachineName, m.M.LineName, m.M.Area}), " · "), use, m.M.Unit,
         numPtr(m.Cost, 2), numPtr(m.PerPart, 3), numPtr(m.M.DailyTarget, 2),
         m.M.DailyTarget ? std::to_string(m.OverDays) : std::string()});
  }

  std::vector<Table> out{std::move(first), std::move(meters)};
  // Without an explicit setting the day table needs more than 90000 s, which is 25 hours, so a
  // single day lengthened by an hour at a clock change gets none.
  const bool due = s.Daily ? *s.Daily : to - from > std::chrono::seconds(90000);
  if (!due || utilities.empty()) return out;

  Table days{"Consumption per day", {"Day"}, {}, "No readings.", {}};
  size_t D = 0;
  for (const auto* u : utilities) {
    days.Header.push_back(u->Unit.empty() ? u->Name : u->Name + " (" + u->Unit + ")");
    days.Header.push_back(u->Name + " " + money);
    D = std::max(D, u->Series.size());
  }
  // 24 mm for every column but the last two: one short of what the table painter
  // takes, so the table is drawn with equal columns.
  days.Widths.assign(days.Header.size() >= 2 ? days.Header.size() - 2 : 0, 24);
  // Buckets are paired by position, and the label comes from the first utility's series. The early
  // return above guarantees that front() exists.
  for (size_t k = 0; k < D; ++k) {
    const auto& lead = utilities.front()->Series;
    std::vector<std::string> row{k < lead.size() ? lead[k].Label : std::string()};
    for (const auto* u : utilities) {
      if (k < u->Series.size()) {
        row.push_back(numPtr(u->Series[k].Consumption, 2));
        row.push_back(numPtr(u->Series[k].Cost, 2));
      } else {
        // Two blanks for the two columns of this utility keep the later cells under their
        // headings.
        row.insert(row.end(), {"", ""});
      }
    }
    days.Rows.push_back(std::move(row));
  }
  out.push_back(std::move(days));
  return out;
}

}  // namespace kel::reports
