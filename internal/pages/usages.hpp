// Where a tag or machine is used across the stored pages and symbols, and the records of
// a find-and-replace over them (the operations are members of the page service).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/pages/issue.hpp"
#include "internal/pages/tagrefs.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::pages {

// One page or symbol that refers to the target. JSON: kind, id, publicId, name, refs,
// templates (both never absent), inDraft, inPublished.
struct TagUsage {
  std::string Kind;  // the page kind, or "symbol"
  int64_t ID = 0;
  std::string PublicID;
  std::string Name;
  std::vector<TagRef> Refs;
  std::vector<TagRef> Templates;
  bool InDraft = false;
  bool InPublished = false;
};
void WriteJSON(core::JsonWriter& w, const TagUsage& u);

// JSON: renames, pageIds, symbols, publish, dryRun.
struct ReplaceRequest {
  std::vector<Rename> Renames{};
  std::vector<int64_t> PageIDs{};  // empty: every page
  bool Symbols = false;
  bool Publish = false;
  bool DryRun = false;
};

// One changed page or symbol. JSON: kind, id, name, changes, version (left out when 0),
// skipped and issues (left out when empty), published.
struct ReplaceResult {
  std::string Kind;
  int64_t ID = 0;
  std::string Name;
  int Changes = 0;
  int64_t Version = 0;
  std::string Skipped;
  std::vector<Issue> Issues;
  bool Published = false;
};
void WriteJSON(core::JsonWriter& w, const ReplaceResult& r);

// Trims each From and To in place and refuses an empty list or a bad name
// (VALIDATION_FAILED on "renames").
kel::Err checkRenames(std::vector<Rename>& renames);

}  // namespace kel::pages
