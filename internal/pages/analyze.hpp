// The page analysis: one pure pass over a page or symbol document and the catalog that
// finds what a designer must fix (issues) and what the rest of the server takes from
// the page: the writes it allows and the tags, machines, tables, pages and symbols it
// uses. It reads no database and never fails; every problem is an Issue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pages/document.hpp"
#include "internal/pages/issue.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::catalog {
class Snapshot;
}
namespace kel::core {
class JsonWriter;
}

namespace kel::pages {

// One write a page allows. Exactly one of TagID and TagTemplate is set.
// JSON keys: componentId, actionId, tagId (left out when 0), tagTemplate (left out when
// empty), op, constraints.
struct IndexEntry {
  std::string ComponentID;  // composite id of the control
  std::string ActionID;
  int64_t TagID = 0;
  std::string TagTemplate;  // such as "$machine.setpoint", after substitution
  std::string Op;           // set, toggle, value, increment or momentary
  writesvc::Constraints Constraints;
};
void WriteJSON(core::JsonWriter& w, const IndexEntry& e);

// The result of one analysis; kept in memory by its callers.
struct Analysis {
  std::vector<Issue> Issues;  // every error before every warning, else in walk order
  std::vector<IndexEntry> Index;
  std::map<std::string, int64_t> TagMap;  // catalog path of each concrete tag -> id
  std::set<int64_t> Machines;             // what the machine parameters can select
  std::set<int64_t> HistoryTags;
  std::set<std::string> HistoryTemplates;  // such as "$machine.speed"
  std::set<int64_t> DataTables;
  std::set<int64_t> RecordTables;
  std::set<std::string> Pages;              // embedded pages and popups
  std::set<std::string> NavTargets;         // pages navigated to
  std::map<std::string, int64_t> Symbols;   // symbol public id -> version used
  std::map<std::string, int64_t> Outdated;  // symbol public id -> newer current version

  bool HasErrors() const;
};

// Where symbol definitions come from. Called on the analysing task only; the page
// service's source caches per analysis.
class SymbolSource {
 public:
  struct Found {
    std::shared_ptr<const Document> Doc;  // null when not found
    int64_t Current = 0;                  // the symbol's current version
    bool OK = false;                      // found and readable
  };
  virtual ~SymbolSource() = default;
  // Version 0 asks for the current version.
  virtual Found Symbol(std::string_view publicID, int64_t version) = 0;
};

// A page's kind ("page", "popup", "header", "sidebar"), none when there is no such page.
using PageKindFunc = std::function<std::optional<std::string>(std::string_view publicID)>;
using TableExistsFunc = std::function<bool(int64_t tableID)>;
using URLAllowedFunc = std::function<bool(std::string_view url)>;
using LoggedFunc = std::function<bool(int64_t tagID)>;

// Analyses doc. An absent input (null pointer, empty function) switches its checks
// off: without snap no tag, machine or write-target check and no index entry; without
// symbols no instance is expanded; without pageKind every page exists; without
// tableExists no missing table; without urlAllowed every link that is not same-site is
// refused; without logged no history warning for ordinary tags. symbol: doc is a
// symbol definition. latestSymbols: resolve instances at their symbol's current
// version. doc is changed: each expanded instance gets the version it resolved to, so
// callers pass a copy of their own.
Analysis Analyze(Document& doc, const catalog::Snapshot* snap, SymbolSource* symbols,
                 const PageKindFunc& pageKind, const TableExistsFunc& tableExists,
                 const URLAllowedFunc& urlAllowed, bool symbol, const LoggedFunc& logged,
                 bool latestSymbols);

}  // namespace kel::pages
