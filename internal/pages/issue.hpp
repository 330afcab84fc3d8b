// A finding about a page or symbol document: made by the schema check and by the page
// analysis, shown to the designer.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kel::core {
class JsonWriter;
}
namespace kel::platform::jsonschema {
struct Failure;
}

namespace kel::pages {

// Where a schema finding came from, kept only while the finding is reworded.
struct schemaIssue {
  std::vector<std::string> loc;                               // instance location tokens
  std::shared_ptr<const platform::jsonschema::Failure> kind;  // the failed keyword
};

struct Issue {
  std::string Severity;     // "severity": "error" or "warning"
  std::string Code;         // "code", an upper-case word
  std::string ComponentID;  // "componentId", left out when empty
  std::string Path;         // "path", a JSON pointer; left out when empty
  std::string Message;      // "message"
  // Never written out; empty outside the schema check.
  std::shared_ptr<const schemaIssue> Schema;
};

// {"severity":..,"code":..,"componentId":..,"path":..,"message":..}
void WriteIssue(core::JsonWriter& w, const Issue& issue);
void WriteIssues(core::JsonWriter& w, const std::vector<Issue>& issues);

}  // namespace kel::pages
