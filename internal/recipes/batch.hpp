// Batch records: one append-only row per planned load, sealed by a SHA-256 hash of its
// canonical JSON text that is computed again on every read, and the list of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::recipes {

// Values are kept as canonical JSON text (sorted object keys, numbers as 64-bit
// floats), "null" when absent: what a read of the stored JSON gives back.
struct BatchItem {
  std::string Key;
  std::string Label;
  std::string Unit;
  std::string Tag;
  std::string Base = "null";
  std::string New = "null";
  std::string Old = "null";
  std::string ReadBack = "null";
  std::string Status;
  std::string Code;
  std::string Message;
};

struct BatchRecord {
  int64_t ID = 0;
  core::WallTime StartedAt{};
  core::WallTime FinishedAt{};
  int64_t TemplateID = 0;
  std::string Template;
  int64_t RecipeID = 0;
  std::string Recipe;
  int Version = 0;
  int ParentVersion = 0;
  double Factor = 1;
  std::string Machine;
  std::string Username;
  std::string Source = "user";
  std::string Rule;
  std::string Reason;
  std::string Result = "refused";
  std::string Code;
  std::string Message;
  std::vector<BatchItem> Items;
  std::string Hash;
  bool HashOK = false;
};

// JSON keys in table order; hashed is the form the hash covers (id 0, hash "", hashOK
// false, instants cut to microseconds).
void WriteJSON(core::JsonWriter& w, const BatchRecord& r);
// The integrity hash: 64 lower-case hex characters.
std::string hash(const BatchRecord& r);

struct BatchFilter {
  int64_t TemplateID = 0;  // 0: any
  int64_t RecipeID = 0;    // 0: any
  std::string Result;      // exact; empty: any
  std::string Search;      // in the recipe name, case ignored; empty: any
  core::WallTime From{};   // zero: no bound
  core::WallTime To{};
  int Limit = 0;  // 0 or less: 200
  int Offset = 0;
  // When set, only records of these templates.
  std::optional<std::vector<int64_t>> Templates;
};

Result<std::vector<BatchRecord>> ListBatch(const core::Context& ctx, store::Q& q,
                                           const BatchFilter& f);
Result<BatchRecord> GetBatch(const core::Context& ctx, store::Q& q, int64_t id);
// The batch-record CSV file: a header of 21 columns, one line per item (or one for a
// record without items), through a 4,096-byte buffer onto sink. The sink's first error
// is the answer.
kel::Err WriteBatchCSV(const std::function<kel::Err(std::string_view)>& sink,
                       const std::vector<BatchRecord>& records);

// Inserts the record (its hash computed here) and answers the new id.
Result<int64_t> InsertBatch(const core::Context& ctx, store::Q& q, BatchRecord& r);

namespace detail {
// The items as stored, decoded with every value made canonical.
Result<std::vector<BatchItem>> DecodeItems(std::string_view json);
std::string EncodeItems(const std::vector<BatchItem>& items);
// A value's JSON text made canonical; "null" for text that is no JSON.
std::string Canonical(std::string_view json);
}  // namespace detail

}  // namespace kel::recipes
