#include "internal/recipes/csv.hpp"

#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/recipes/safecell.hpp"

namespace kel::recipes {

std::string unsafeCell(std::string_view s) {
  if (s.size() >= 2 && s[0] == '\'' && FormulaStart(s[1])) return std::string(s.substr(1));
  return std::string(s);
}

std::string cell(const Field& f, const Value& v) {
  if (v.IsNone()) return {};
  if (v.IsString()) return SafeCell(v.String());
  if (v.IsFloat() || v.IsBool()) {
    if (f.Kind == "choice" || v.IsBool())
      for (const Option& o : f.Options)
        if ((o.Value.IsBool() || o.Value.IsFloat()) && SameValue(o.Value, v))
          return SafeCell(o.Label);
    if (v.IsBool()) return v.Bool() ? "true" : "false";
    return core::FormatFloatF(v.Float());
  }
  return SafeCell(ValuesJSON({{"v", v}}));
}

kel::Err WriteCSV(const Template& t, const std::vector<Recipe>& list,
                  const std::function<kel::Err(std::string_view)>& sink) {
  core::CSVWriter w(sink, 4096);
  std::vector<std::string> head;
  for (const Field& f : t.Fields) head.push_back(f.Key);
  head.push_back("_master");
  if (kel::Err e = w.Write(head)) return e;
  for (const Recipe& r : list) {
    std::vector<std::string> line;
    for (const Field& f : t.Fields) {
      auto it = r.Values.find(f.Key);
      line.push_back(it == r.Values.end() ? std::string() : cell(f, it->second));
    }
    line.push_back(r.ParentID ? SafeCell(r.Parent) : std::string());
    if (kel::Err e = w.Write(line)) return e;
  }
  return w.Flush();
}

}  // namespace kel::recipes
