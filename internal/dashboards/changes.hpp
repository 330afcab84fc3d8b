// The dashboard library's changes, each one function: its checks, one transaction with
// the writes and the audit entry. A refusal is an error value (the store's conflicts and
// not-found) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/dashboards/dashboards.hpp"
#include "internal/store/db.hpp"

namespace kel::dashboards {

// Who changes is a DashboardUser: ID and Username name the audit entry, and the stored
// dashboard is read back as they see it.

// ---- dashboards ----

// The stored dashboard after each change.
Result<Dashboard> AddDashboard(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                               std::optional<int64_t> folderID, std::string_view name,
                               Definition def, const core::Clock& clock);
// version: the one the editor opened; VERSION_CONFLICT when another save came between.
Result<Dashboard> ChangeDashboard(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                                  int64_t id, int64_t version, std::optional<int64_t> folderID,
                                  std::string_view name, const Definition& def,
                                  const core::Clock& clock);
kel::Err RemoveDashboard(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                         int64_t id, const core::Clock& clock);

// ---- folders ----

// Stores f (ID 0: a new folder); the folder as stored, its name trimmed.
Result<Folder> PutFolder(const core::Context& ctx, store::Q& db, const DashboardUser& by, Folder f,
                         const core::Clock& clock);
// The folder's dashboards and sub-folders go with it.
kel::Err RemoveFolder(const core::Context& ctx, store::Q& db, const DashboardUser& by, int64_t id,
                      const core::Clock& clock);

// ---- saved copies and mail ----

// Saves a copy of dashboard d; the stored copy.
Result<Document> AddDocument(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                             const Dashboard& d, Document doc, const core::Clock& clock);
// The audit entry of a copy of dashboard id titled title mailed to the addresses to.
kel::Err AuditMailed(const core::Context& ctx, store::Q& db, const DashboardUser& by, int64_t id,
                     std::string_view title, const std::vector<std::string>& to,
                     const core::Clock& clock);

}  // namespace kel::dashboards
