// Helpers the record writes share between their files; not part of the package's face.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/records/store.hpp"
#include "internal/records/writes.hpp"
#include "internal/store/audit.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::records::detail {

std::string jsonText(const std::function<void(core::JsonWriter&)>& fn);
size_t runes(std::string_view s);
// A refusal carried as a core::Error.
kel::Err refusal(std::string code, std::string message, std::string field = {},
                 std::string details = {});
// The audit entry of a change of the table's rows.
kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& a, std::string_view action,
               std::string_view entity, int64_t tableID, store::AuditDetails details);
// NOT_IMPLEMENTED when the table has a computed column and env no formula language.
kel::Err noFormulas(const Table& full, const Env& env);
// The row with the cells of the visible columns only.
void writeRow(core::JsonWriter& j, Row row, const Table& vis);
// The cells of after whose printed form differs from before, each with its old value.
Changes diffOf(const RowMap& before, const RowMap& after);

// The row cap of a table, for saves and imports alike.
inline constexpr int64_t kMaxTableRows = 50000;

}  // namespace kel::records::detail
