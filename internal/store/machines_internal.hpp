// Helpers shared by the machine, tag, data-table and layout files of package store:
// reading machine, group and tag rows, sealing settings, writing groups and tags, the
// conflict mapping and the guards for tags that data tables log or published pages
// write. Not meant for other packages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/model/model.hpp"
#include "internal/store/db.hpp"
#include "internal/store/machines.hpp"

namespace kel::store {

// Reads the columns of a row one after another; the first failure sticks.
class RowReader {
 public:
  explicit RowReader(const Row& r, int first = 0) : r_(r), col_(first) {}
  template <class T>
  RowReader& operator()(T& out) {
    if (!err_) err_ = ScanColumn(r_, col_, out);
    ++col_;
    return *this;
  }
  int Next() const { return col_; }
  const kel::Err& Error() const { return err_; }

 private:
  const Row& r_;
  int col_;
  kel::Err err_;
};

// The select list of a machine row (machines m left-joined with lines l), 21 columns.
inline constexpr std::string_view kMachineColumns =
    "m.id, m.name, m.line_id, coalesce(l.name, ''), coalesce(l.slug, ''), m.protocol, m.ip, "
    "m.backup_ip, m.settings, m.port, m.unit_id, m.scan_ms, m.timeout_ms, m.address_base, "
    "m.supports_mask_write, m.enabled, m.simulated, m.internal, m.description, m.created_at, "
    "m.updated_at";
inline constexpr int kMachineColumnCount = 21;

// The select list of a tag row (tags t), 25 columns.
inline constexpr std::string_view kTagColumns =
    "t.id, t.group_id, t.machine_id, t.name, t.address, t.data_type, t.bit_index, t.byte_order, "
    "t.string_length, t.scale, t.\"offset\", t.unit, t.description, t.writable, t.write_min, "
    "t.write_max, t.write_step, t.confirm_required, t.bit_write_mode, t.simulation, "
    "t.write_role, t.deadband, t.item, t.string_padding, t.formula";
inline constexpr int kTagColumnCount = 25;

// One machine row (columns 0 to 20; the caller reads any further columns), settings
// still as stored.
kel::Err scanMachineRow(const Row& r, model::Machine& m);
// Replaces every sealed setting value by its plain text; the first value that cannot be
// opened gives SettingUnreadable.
kel::Err openSettings(model::Machine& m);
// One machine row with its settings opened.
kel::Err scanMachine(const Row& r, model::Machine& m);
// The machine's groups (sort order, then id) with their tags (address, bit index with
// none first, then id); every group's tag list is present, possibly empty.
Result<std::vector<model::Group>> loadGroups(const core::Context& ctx, Q& q, int64_t machineID);
// One tag row (columns 0 to 24; the caller reads any further columns).
kel::Err scanTagRow(const Row& r, model::Tag& t);

// The settings to store: every secret value sealed ("encrypt setting %s: %w").
Result<std::map<std::string, std::string>> settingsOf(const model::Machine& m);
// A settings map as the JSON object stored in machines.settings.
std::string settingsJSON(const std::map<std::string, std::string>& s);
// A search text as a LIKE fragment: "%", "_" and "\" are escaped with "\".
std::string escapeLike(std::string_view s);

// A port of 0 is stored as 502.
inline int64_t storedPort(int64_t port) { return port == 0 ? 502 : port; }

Result<int64_t> insertGroup(const core::Context& ctx, Q& q, int64_t machineID,
                            const model::Group& g);
Result<int64_t> insertTag(const core::Context& ctx, Q& q, int64_t machineID, int64_t groupID,
                          const model::Tag& t);
// Writes every field of the tag row t.ID, under groupID; failures through tagConflict.
kel::Err updateTag(const core::Context& ctx, Q& q, int64_t groupID, const model::Tag& t);
// VALIDATION_FAILED on lineId when the line is given but does not exist.
kel::Err checkLine(const core::Context& ctx, Q& q, const std::optional<int64_t>& lineID);
// A unique violation of the machine or tag indexes as its refusal; other errors unchanged.
kel::Err machineConflict(kel::Err err);
kel::Err tagConflict(kel::Err err);
// The TAG_IN_USE refusal naming each tag with its tables.
kel::Err tagInUseConflict(const std::vector<TagUse>& uses);
// TAG_IN_USE_BY_PAGES when a published page writes a removed tag, a kept tag that will
// not be writable, or values outside a kept tag's new limits. kept holds the tags as
// they will be, their Writable already the effective permission.
kel::Err checkPageWrites(const core::Context& ctx, Q& q, const std::map<int64_t, model::Tag>& kept,
                         const std::vector<int64_t>& removed);
// Whether the tag's write limits admit every number the allowed write may send
// (constraints is the JSON object of the write's limits).
bool limitsCover(std::string_view constraints, const model::Tag& t);

}  // namespace kel::store
