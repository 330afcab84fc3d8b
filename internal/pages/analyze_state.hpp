// The state of one analysis, shared by its three files: the frame and the walk
// (analyze.cpp), parameters, symbols and tag references (analyze_refs.cpp), and actions
// with the allowed-write index (analyze_actions.cpp). Private to the package.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/pages/analyze.hpp"

namespace kel::pages::detail {

// The issue codes of the analysis, in catalogue order.
enum class Code : uint8_t {
  DuplicateParam,
  MissingPopup,
  DuplicateID,
  OutsideCanvas,
  SmallTarget,
  NotBound,
  NoAction,
  ZeroContrast,
  TooManyPens,
  MissingTable,
  MissingPage,
  SelfReference,
  ExprError,
  Nesting,
  MissingSymbol,
  MissingParam,
  BadParam,
  UnknownMachine,
  UnknownParam,
  UnknownTag,
  ParamType,
  TemplateNoMachines,
  FixedMachine,
  NoHistory,
  URLNotAllowed,
  WriteOp,
  DuplicateOption,
  TemplateAllMachines,
  NotWritable,
  WriteLimitsRequired,
  WriteLimits,
  WriteValue,
};

// One row of the catalogue: the code's text, its usual severity and its message forms.
// Placeholders: %s and %d and %v and %g take their argument as given, %q quotes it.
struct codeInfo {
  std::string_view code;
  bool error;
  std::vector<std::string_view> forms;
};
const codeInfo& Info(Code c);
// The form with its placeholders replaced, left to right, by args.
std::string Format(std::string_view form, std::initializer_list<std::string_view> args);

using symTable = std::map<std::string, std::string, std::less<>>;
using compList = std::vector<std::optional<Component>>;

// %v of a JSON value: a number in its shortest form, true or false, a text as it is;
// other values as compact JSON.
std::string PlainText(const boost::json::value& v);
// A JSON value as the write gate holds values: every number a float.
writesvc::Any ToAny(const boost::json::value& v);

class analyzer {
 public:
  analyzer(Document& doc, const catalog::Snapshot* snap, SymbolSource* symbols,
           const PageKindFunc& pageKind, const TableExistsFunc& tableExists,
           const URLAllowedFunc& urlAllowed, bool symbol, const LoggedFunc& logged,
           bool latestSymbols)
      : doc_(doc),
        snap_(snap),
        symbols_(symbols),
        pageKind_(pageKind),
        tableExists_(tableExists),
        urlAllowed_(urlAllowed),
        symbolMode_(symbol),
        logged_(logged),
        latest_(latestSymbols) {}

  Analysis run();

  // --- frame and walk (analyze.cpp)
  void issue(Code c, size_t form, std::string_view cid, std::string path,
             std::initializer_list<std::string_view> args = {});
  void issueAs(bool error, Code c, size_t form, std::string_view cid, std::string path,
               std::initializer_list<std::string_view> args = {});
  void walk(const compList& list, compList* own, bool top, const std::string& prefix,
            const symTable* table, int depth);
  void geometry(const Component& c, const std::string& cid);
  void completeness(const Component& c, const std::string& cid);
  void checks(const Component& c, const std::string& cid, const symTable* table);
  void binding(std::string_view kind, std::string_view tag, std::string_view expr,
               std::string_view name, const std::string& cid, const std::string& path,
               const symTable* table, bool history);
  void scan(const boost::json::value& v, const std::string& path, const std::string& cid,
            const symTable* table, bool history);
  void scanObject(const boost::json::object& o, const std::string& path, const std::string& cid,
                  const symTable* table, bool history);
  void typeRules(const Component& c, const std::string& cid, const symTable* table);
  void tableRef(const boost::json::value* v, const std::string& cid, const std::string& path);
  void pageRef(std::string_view id, const std::string& cid, const std::string& path, bool nav);
  void contrast(const compList& list);

  // --- parameters, symbols and tag references (analyze_refs.cpp)
  void paramMachines(const Parameter& p);
  const std::vector<const catalog::Machine*>& machinesFor(const Parameter& p);
  std::string subst(const std::string& ref, const symTable* table) const;
  void symbol(const Component& c, Component* own, const std::string& cid, const symTable* table,
              int depth);
  void readTag(const std::string& ref, const std::string& cid, const std::string& path,
               const symTable* table, bool history);
  bool tagParam(const std::string& ref, const std::string& cid, const std::string& path,
                const symTable* table);
  bool templateTags(const std::string& name, const std::string& rest, const std::string& cid,
                    const std::string& path, const std::function<void(const catalog::Tag&)>& step,
                    bool write);
  void machineStatus(int64_t machineID);
  void fixedMachine(const catalog::Tag& t, std::string_view asWritten, const std::string& cid,
                    const std::string& path);
  void paramRef(const std::string& name, const std::string& cid, const std::string& path,
                const symTable* table);
  const Parameter* param(std::string_view name) const;

  // --- actions and the allowed-write index (analyze_actions.cpp)
  void action(const Component& c, size_t i, const std::string& cid, const symTable* table);
  void write(const Component& c, const Action& a, const std::string& cid, const std::string& path,
             const symTable* table);
  bool constraints(const Action& a, writesvc::Constraints* out) const;
  bool checkWriteTag(const catalog::Tag& t, const std::string& cid, const std::string& path,
                     const Action& a, const writesvc::Constraints& cons);
  bool checkValue(const writesvc::Any& v, const catalog::Tag& t, const std::string& cid,
                  const std::string& path);

 private:
  Document& doc_;
  const catalog::Snapshot* snap_;
  SymbolSource* symbols_;
  const PageKindFunc& pageKind_;
  const TableExistsFunc& tableExists_;
  const URLAllowedFunc& urlAllowed_;
  const bool symbolMode_;
  const LoggedFunc& logged_;
  const bool latest_;

  Analysis res_;
  std::map<std::string, const Parameter*, std::less<>> params_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<int64_t> statusDone_;  // machines whose status tag is in TagMap
  std::unordered_map<const Parameter*, std::vector<const catalog::Machine*>> machines_;
};

}  // namespace kel::pages::detail
