// The compiled form of one schema, shared by the compiler and the evaluator.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace kel::platform::jsonschema {

enum TypeBit : uint8_t {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
  kArray = 32,
  kObject = 64,
};

struct Regex {
  std::string source;
  pcre2_code* code = nullptr;
};

struct Node {
  std::string loc;  // absolute location of this schema
  bool isBool = false;
  bool boolValue = true;

  const Node* ref = nullptr;

  uint8_t types = 0;  // 0: no "type"
  std::vector<std::string> typeNames;
  std::optional<boost::json::array> enumValues;
  std::optional<boost::json::value> constValue;

  // Sorted by name for binary search.
  std::vector<std::pair<std::string, const Node*>> properties;
  const Node* additional = nullptr;  // null: no "additionalProperties"
  std::vector<std::string> required;
  const Node* propertyNames = nullptr;
  std::optional<uint64_t> minProperties, maxProperties;

  std::vector<const Node*> prefixItems;
  const Node* items = nullptr;
  std::optional<uint64_t> minItems, maxItems;
  bool uniqueItems = false;

  std::optional<uint64_t> minLength, maxLength;
  const Regex* pattern = nullptr;

  std::optional<boost::json::value> minimum, maximum, exclusiveMinimum, exclusiveMaximum;

  std::vector<const Node*> allOf, anyOf, oneOf;
};

// Numbers compared by value whatever their stored kind (1 equals 1.0).
int CompareNumbers(const boost::json::value& a, const boost::json::value& b);
bool JsonEqual(const boost::json::value& a, const boost::json::value& b);

}  // namespace kel::platform::jsonschema
