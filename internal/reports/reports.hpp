// Report definitions: the JSON document of one report, its checks, who may see it, and
// the four store functions over table reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/dashboards/dashboards.hpp"
#include "internal/reports/result.hpp"
#include "internal/store/db.hpp"

namespace kel::reports {

struct Column {
  int64_t TagID = 0;
  std::string Fn{}, Label{};
  int64_t Decimals = 0;
};

struct OEEConfig {
  int64_t RunningTagID = 0, CountTagID = 0, RejectTagID = 0;
  double IdealPerHour = 0;
};

struct LogbookSection {
  std::vector<std::string> Categories{};
  std::string Source{};
};

struct AlarmSection {
  std::string Category{};
  int64_t MaxPriority = 0;
  std::string Source{};
  bool Events = false, Summary = false;
};

struct AuditSection {
  std::vector<std::string> Entities{};
  std::string Username{};
};

struct UtilitySection {
  std::string Utility{};
  std::optional<bool> Daily{};
};

struct TagTrigger {
  int64_t TagID = 0;
  std::string When{};
  int64_t MaxHours = 0;
};

struct FormField {
  std::string Label{}, Source{}, Text{};
  int64_t TagID = 0;
  std::string Fn{};
  int64_t Decimals = 0;
};

struct Checklist {
  std::string Title{};
  std::vector<std::string> Points{}, Options{};
};

struct Form {
  std::vector<FormField> Fields{};
  int64_t PerRow = 0;
  std::optional<reports::Checklist> Checklist{};
  std::optional<reports::Conclusion> Conclusion{};
  bool Remarks = false;
  std::vector<SignBox> Signatures{};
};

struct Calc {
  std::string Label{}, Kind{};
  std::vector<int64_t> Cols{};
  double Ref = 0;
  int64_t Decimals = 0;
};

struct Report {
  int64_t ID = 0;
  std::string Name{}, Period{}, RowsPer{};
  std::vector<Column> Columns{};
  bool Schedule = false;
  std::vector<std::string> Email{};
  bool Enabled = false;
  Branding Brand{};
  std::optional<OEEConfig> OEE{};
  std::optional<LogbookSection> Logbook{};
  std::optional<AlarmSection> Alarms{};
  std::optional<AuditSection> Audit{};
  std::optional<UtilitySection> Utilities{};
  std::vector<std::string> Attach{}, FailEmail{};
  std::string Folder{};
  std::vector<std::string> Copy{};
  std::string FileName{};
  std::optional<TagTrigger> Trigger{};
  bool RequiresApproval = false;
  std::optional<reports::Form> Form{};
  std::vector<Calc> Calcs{};
  std::optional<dashboards::Share> Share{};

  // (field, message) of the first failing rule; both empty when acceptable.
  std::pair<std::string, std::string> Validate() const;
  bool Visible(int64_t userID, std::string_view username, std::string_view role) const;
};

using Check = std::pair<std::string, std::string>;

// The form and calculated-column checks; validate of Form and of Calc (form.hpp).
struct DefinitionChecks {
  std::function<Check(const Form&)> form;
  std::function<Check(const Calc&, size_t index, size_t dataColumns)> calc;
};
DefinitionChecks& Checks();

// JSON in: unknown keys ignored, a key of the wrong type names its path (code
// BAD_REQUEST, field the path). Lists read as empty, never null.
kel::Result<Report> ParseReport(std::string_view text);
void WriteJSON(core::JsonWriter& w, const Report& r);
void WriteJSON(core::JsonWriter& w, const Branding& b);
std::string ToJSON(const Report& r);

kel::Result<std::vector<Report>> List(const core::Context& ctx, store::Q& q);
kel::Result<Report> Get(const core::Context& ctx, store::Q& q, int64_t id);
kel::Result<int64_t> Save(const core::Context& ctx, store::Q& q, Report r);
kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t id);

}  // namespace kel::reports
