// libFuzzer entry point for the schema compiler and validator. The input is one JSON
// array: the schema, the instance, then further documents the schema may refer to
// (registered as "d2.json", "d3.json", ...). Every failure's sentence is written too.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/jsonvalue.hpp"
#include "internal/platform/jsonschema/jsonschema.hpp"

namespace {

namespace js = kel::platform::jsonschema;

size_t texts(const js::Failure& f) {
  size_t n = f.Text().size();
  for (const auto& c : f.children) n += texts(c);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = kel::core::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v || !v->is_array() || v->as_array().empty()) return 0;
  const boost::json::array& docs = v->as_array();
  js::Registry reg("kel:///fuzz/");
  if (reg.Add("schema.json", docs[0])) return 0;
  for (size_t i = 2; i < docs.size(); ++i)
    (void)reg.Add("d" + std::to_string(i) + ".json", docs[i]);
  auto schema = reg.Compile("schema.json");
  if (!schema) return 0;
  const boost::json::value instance = docs.size() > 1 ? docs[1] : boost::json::value();
  auto r = (*schema)->Validate(instance, {.maxFailures = 1000, .maxDepth = 128});
  if (r && *r) (void)texts(**r);
  return 0;
}
