// A JSON Schema (draft 2020-12) validator for the keywords our own schemas use. Schemas
// are compiled once; a keyword it does not know fails compilation, so no rule is ever
// silently skipped. Validation answers a tree of failures with instance and keyword
// locations.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::jsonschema {

// One failed keyword. Applicators that only pass failures up (properties, items, $ref,
// allOf) add no node of their own; oneOf and anyOf hold one child per failed branch,
// and a branch node (empty keyword) holds that branch's failures.
struct Failure {
  std::vector<std::string> instance;  // instance location, one token per step
  std::string keywordLocation;        // absolute: "<document uri>#<pointer to keyword>"
  std::string keyword;                // "type", "required", ...; empty for a branch
  // "type": the allowed type names; "required": the missing members;
  // "additionalProperties": the members not allowed.
  std::vector<std::string> names;
  std::string found;         // "type": the type found
  boost::json::value value;  // the instance value (scalars only; null otherwise)
  boost::json::value bound;  // the bound or limit of a range, length or count keyword
  std::string pattern;       // "pattern": the regular expression
  std::vector<Failure> children;

  // The validator's own sentence for this failure (without its location).
  std::string Text() const;
};

struct Options {
  // The tree keeps at most this many nodes; past it the answer is still right but the
  // tree is cut.
  size_t maxFailures = 10000;
  // Nesting of schema evaluation (references included) before the check gives up.
  size_t maxDepth = 512;
};

struct Node;
class Schema;

// Schema documents registered under one base location, resolved and compiled
// together so that references between them work. Not thread-safe while registering
// and compiling; compiled schemas may be used from any thread at once.
class Registry {
 public:
  // base is an absolute location ending in "/", for example "kel:///schemas/".
  explicit Registry(std::string base);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a document under base + name (or under its own "$id").
  Err Add(std::string_view name, boost::json::value doc);
  // Compiles the document registered under name; the result lives as long as the
  // registry.
  Result<const Schema*> Compile(std::string_view name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Schema {
 public:
  // Null when the instance is valid; otherwise the root of the failure tree (a branch
  // node for the whole schema). An error means the check itself could not run.
  Result<std::unique_ptr<Failure>> Validate(const boost::json::value& instance,
                                            const Options& opt = {}) const;

 private:
  friend class Registry;
  explicit Schema(const Node* root) : root_(root) {}
  const Node* root_;
};

// The JSON type name of a value: "null", "boolean", "integer" (a number without a
// fraction), "number", "string", "array" or "object".
std::string_view TypeName(const boost::json::value& v);

}  // namespace kel::platform::jsonschema
