// The start-up seeding: the built-in symbol library written into the symbol tables and,
// once per installation, the sample page. Runs before anything is served.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::store {
class Pool;
}

namespace kel::pages {

// What the seeding writes: symbol documents in seeding order and the sample page.
struct SeedContent {
  std::vector<std::string> Symbols;
  std::string SamplePage;
};

// The program's own content: BuiltinLibrary and SamplePageDocument.
const SeedContent& BuiltinContent();

// The draft of "pg_gettingStarted": a title and the four steps to a working plant.
std::string SamplePageDocument();

// In one transaction: each symbol document that is not in the tables yet (same public id
// or a name equal in any letter case) is inserted as a built-in symbol published at
// version 1; rows already there are left as they are. Then the sample page, unless the
// setting "seeded_sample_page" says it was seeded before. A document that does not decode
// or fails its schema is logged ("built-in symbol <id>: ...") and skipped, so one bad
// document never keeps the server from starting. A database error rolls everything back
// and is returned as "seed: ...".
kel::Err Seed(const core::Context& ctx, store::Pool& db, const core::Logger& log,
              const SeedContent& content = BuiltinContent());

}  // namespace kel::pages
