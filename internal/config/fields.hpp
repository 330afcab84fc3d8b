// The key table of config.yaml as data: one row per key in file order, shared by the
// reader, the writer, the environment overrides and the redaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/config.hpp"

namespace kel::config::detail {

using FieldRef = std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*>;

struct Field {
  std::string_view block;  // YAML key of the block; empty for a top-level key
  std::string_view key;    // YAML key inside the block
  std::string_view name;   // record field name; the redaction rule looks at it
  bool omitEmpty;          // left out of a written file while "" or false
  FieldRef (*ref)(Config&);

  // "block.key", the form messages use.
  std::string Path() const;
};

// Every key in the order a written file lists them.
std::span<const Field> Fields();

// The blocks in file order.
std::span<const std::string_view> Blocks();

struct EnvOverride {
  std::string_view var;
  bool flag;  // true: "true" or "1" give true, anything else false
  FieldRef (*ref)(Config&);
};

std::span<const EnvOverride> EnvOverrides();

}  // namespace kel::config::detail
