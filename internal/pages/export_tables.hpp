// Data tables of a project file on import: the preview line, the tag lookup by names,
// and the creation of one table inside the import's transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/pages/project.hpp"

namespace kel::store {
class Q;
class Tx;
}  // namespace kel::store

namespace kel::pages {

// Fills item for the file's table: new/create with "Data logging, %d tags", or
// same/skip when a table of exactly that name exists. A failed query is the error.
kel::Err dataTablePreview(const core::Context& ctx, store::Q& q, const ProjectDataTable& t,
                          ImportItem& item);

// The id of the tag named machine.tag, both names compared in lower case; 0 and not
// found when there is none.
struct tagLookup {
  int64_t id = 0;
  bool found = false;
};
Result<tagLookup> tagIDByRef(const core::Context& ctx, store::Q& q, std::string_view machine,
                             std::string_view tag);

// Creates the file's table on a savepoint of tx with the tags found here; id 0 when it
// was not created (the reason is among the warnings). Errors end the import.
struct importedTable {
  int64_t id = 0;
  std::vector<std::string> warnings;
};
Result<importedTable> importDataTable(const core::Context& ctx, store::Tx& tx,
                                      std::string_view user, const ProjectDataTable& t);

// Up to five names joined by ", ", then " and %d more".
std::string shortList(const std::vector<std::string>& names);

// The sentence of a refusal: the first field error, a store conflict's or a core
// error's message, else the error's text.
std::string importErrText(const kel::Err& err);

}  // namespace kel::pages
