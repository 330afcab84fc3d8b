// The shift logbook: entries that are written once and never changed, and the
// administrators' types, retention and export roles kept in the setting logbook_config.
// The database guard refuses every update and delete but the retention clean-up's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace boost::json {
class value;
}
namespace kel::store {
class Q;
}

namespace kel::logbook {

struct Type {
  std::string Value, Label;
};

struct Config {
  std::vector<Type> Types;
  int RetentionDays = 0;  // 0: kept for ever
  std::vector<std::string> ExportRoles;
  // Administrators always may.
  bool CanExport(std::string_view role) const;
};

// The six built-in types; export for supervisors and administrators.
Config DefaultConfig();
// Decodes a stored or sent config over c; false when the JSON does not have its shape.
bool DecodeConfig(const boost::json::value& v, Config& c);
// The keys types, retentionDays and exportRoles, without the braces.
void WriteFields(core::JsonWriter& j, const Config& c);
std::string ToJSON(const Config& c);
// The stored config over the defaults (no types: the built-in ones); on a read error the
// defaults and the error.
std::pair<Config, kel::Err> LoadConfig(const core::Context& ctx, store::Q& q);

struct Entry {
  int64_t ID = 0;
  core::WallTime TS{};
  std::string Username, Category, Source, Note;
};
void WriteJSON(core::JsonWriter& j, const Entry& e);

inline constexpr int kListLimit = 5000;

// Absent texts filter nothing; user and search match parts of words, without regard to
// case.
struct Filter {
  core::WallTime From{}, To{};  // both ends included
  std::string Source;
  std::vector<std::string> Categories;
  std::string User, Search;
  int Limit = kListLimit;
};
// The entries, newest first.
Result<std::vector<Entry>> List(const core::Context& ctx, store::Q& q, const Filter& f);
// The equipment names entries were written for, in order, at most 1000.
Result<std::vector<std::string>> Sources(const core::Context& ctx, store::Q& q);

}  // namespace kel::logbook
