// The schema check of page and symbol documents, with its findings reworded into
// sentences a designer can act on, and the plainer findings of an incomplete draft.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/pages/document.hpp"
#include "internal/pages/issue.hpp"

namespace kel::pages {

// Checks a document text against the page schema, or the symbol schema when symbol is
// set. Empty when it passes; otherwise at most 50 "SCHEMA" errors. Safe from any thread;
// the schemas are compiled on the first call.
std::vector<Issue> ValidateSchema(std::string_view text, bool symbol);

// For a draft that failed the schema check: "INCOMPLETE" findings for actions and
// bindings that lack their target, then the schema findings not at or below one of
// their paths.
std::vector<Issue> DraftIssues(const Document& doc, const std::vector<Issue>& schemaIssues);

namespace detail {

// The two compiled schemas. Exposed so that tests can load broken ones.
struct Schemas;
Result<std::shared_ptr<const Schemas>> LoadSchemas(std::string_view pageText,
                                                   std::string_view symbolText);
std::vector<Issue> Validate(const Result<std::shared_ptr<const Schemas>>& loaded,
                            std::string_view text, bool symbol);

}  // namespace detail

}  // namespace kel::pages
