// The recipe CSV file of one template: one column per field and "_master", one line
// per recipe with its own values. Cells that a spreadsheet could run are guarded.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/recipes/recipes.hpp"

namespace kel::recipes {

// The cell of a stored value of field f.
std::string cell(const Field& f, const Value& v);
// SafeCell undone: an apostrophe before a formula start is dropped.
std::string unsafeCell(std::string_view s);
// The header, then each recipe's own values and its master's display name (guarded),
// through a 4,096-byte buffer onto sink.
kel::Err WriteCSV(const Template& t, const std::vector<Recipe>& list,
                  const std::function<kel::Err(std::string_view)>& sink);

// --- Import ---------------------------------------------------------------------------

struct ImportRow {
  int64_t Row = 0;  // the header is row 1
  std::string Name;
  std::string Action;  // "create", "overwrite", "unchanged" or "error"
  std::vector<std::string> Errors;
};

struct ImportResult {
  bool OK = false;
  std::string Error;  // why the whole file was refused
  std::vector<ImportRow> Rows;
  int64_t Create = 0;
  int64_t Change = 0;
  int64_t Same = 0;
};

void WriteJSON(core::JsonWriter& w, const ImportResult& r);

// The error Import returns when it refuses the file; the reasons are in its result.
const kel::Err& ErrImportRefused();

// The value of one cell under field f: none for an empty cell, or the error message.
Result<Value> parse(const Field& f, std::string_view cell);

// One data record of an import file while it is checked.
struct importRow {
  ImportRow pub;
  ValueMap values;
  std::string master;  // masterKey (rules.hpp) of the "_master" cell
  bool sub = false;
  ValueMap own;
  ValueMap resolved;
  std::string key;  // KeyNorm of resolved, once checked

  void fail(std::string message);
  bool failed() const { return pub.Action == "error"; }
};

// The records of the file, or the refusal of the whole file in refused.
std::vector<importRow> readImport(const Template& t, std::string_view csv, std::string& refused);

// Called after each recipe the import saves: id, "create" or "update", the recipe before
// (update only) and after.
using ImportSave =
    std::function<kel::Err(int64_t, std::string_view, const Recipe* before, const Recipe& after)>;

// The version entry every saved recipe gets.
struct VersionEntry {
  std::string action;
  std::string reason;
  std::string user;
};

// Checks every record of the file and, when all are sound, saves them all in the
// caller's transaction. The result is always filled; ErrImportRefused when the file or
// any record was refused (nothing is saved then); any other error from the store.
kel::Err Import(const core::Context& ctx, store::Q& q, std::string_view csv, const ImportSave& save,
                const Template& t, const VersionEntry& v, ImportResult& out);

}  // namespace kel::recipes
