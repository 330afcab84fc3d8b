// The REST/JSON item driver: tag values read with GET from HTTP or HTTPS services that
// answer JSON or a bare value. Reads only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"

namespace kel::driver::rest {

const Protocol& Record();

// Registers "rest". caFile names a PEM file of trusted authorities used instead of the
// system's (tests only; the server passes none).
kel::Err Register(Registry& registry, std::string caFile = {});

struct Address {
  std::string path;
  std::string jsonPath;
  bool hasHash = false;
};
// Checks and splits a tag address.
Result<Address> Parse(std::string_view address);

// The words of item from a reply's body: the value at jsonPath (the whole body when
// empty), or the item's error.
Result<std::vector<uint16_t>> ReadItem(std::string_view body, const std::string& jsonPath,
                                       const Item& item);

Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg, std::string caFile = {});

// --- JSON that keeps numbers as their text --------------------------------------------

struct JSON {
  // Declared here and defaulted in json.cpp, where JSON is complete: a vector of pairs that
  // hold JSON cannot be checked for its constructors while JSON is still being defined.
  JSON();
  JSON(const JSON&);
  JSON(JSON&&) noexcept;
  JSON& operator=(const JSON&);
  JSON& operator=(JSON&&) noexcept;
  ~JSON();

  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool b = false;
  std::string text;  // a number's text or a string's content
  std::vector<JSON> items;
  std::vector<std::pair<std::string, JSON>> members;  // in document order
  // The member of that name (the last one of that name), or null.
  const JSON* Member(std::string_view name) const;
};
// One JSON value, at most 128 levels deep; after it only blanks and then "}" or "]" may
// follow. None when the body is not JSON.
std::optional<JSON> DecodeJSON(std::string_view body);

}  // namespace kel::driver::rest
