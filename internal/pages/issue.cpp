/*
 * Serializes findings as JSON: WriteIssues wraps an array around WriteIssue's objects, so an empty
 * list still gives []. Severity, code and message are written unconditionally, and Schema is
 * skipped.
 */
#include "internal/pages/issue.hpp"

#include "internal/core/json.hpp"

namespace kel::pages {

void WriteIssue(core::JsonWriter& w, const Issue& issue) {
  w.BeginObject().Field("severity", issue.Severity).Field("code", issue.Code);
  if (!issue.ComponentID.empty()) w.Field("componentId", issue.ComponentID);
  if (!issue.Path.empty()) w.Field("path", issue.Path);
  w.Field("message", issue.Message).EndObject();
}

void WriteIssues(core::JsonWriter& w, const std::vector<Issue>& issues) {
  w.BeginArray();
  for (const Issue& i : issues) WriteIssue(w, i);
  w.EndArray();
}

}  // namespace kel::pages
