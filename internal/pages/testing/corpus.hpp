// The schema corpus of the tests: documents made from two valid bases by changing one
// member each (testdata/corpus.txt), with the expected answer of the schema check.
#pragma once

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/core/jsonvalue.hpp"

namespace kel::pages::testing {

struct CorpusDoc {
  std::string line;  // the corpus line, to name the case
  bool pass = false;
  bool symbol = false;
  std::string text;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets (or with DELETE removes, or with the last token "-" appends) the member at
// pointer. False when the parent does not exist.
inline bool Change(boost::json::value& doc, const std::string& pointer, const std::string& what) {
  if (what == "KEEP") return true;
  std::vector<std::string> tokens;
  for (size_t i = 1; i <= pointer.size(); ++i) {
    size_t end = pointer.find('/', i);
    if (end == std::string::npos) end = pointer.size();
    tokens.push_back(pointer.substr(i, end - i));
    i = end;
  }
  boost::json::value repl;
  if (what != "DELETE") {
    auto v = core::ParseJSON(what);
    if (!v) return false;
    repl = *v;
  }
  if (tokens.empty() || (tokens.size() == 1 && tokens[0].empty())) {
    doc = repl;
    return true;
  }
  boost::json::value* cur = &doc;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (auto* o = cur->if_object()) {
      auto it = o->find(tokens[i]);
      if (it == o->end()) return false;
      cur = &it->value();
    } else if (auto* a = cur->if_array()) {
      size_t idx = std::stoul(tokens[i]);
      if (idx >= a->size()) return false;
      cur = &(*a)[idx];
    } else {
      return false;
    }
  }
  const std::string& last = tokens.back();
  if (auto* o = cur->if_object()) {
    if (what == "DELETE") return o->erase(last) == 1;
    (*o)[last] = repl;
    return true;
  }
  if (auto* a = cur->if_array()) {
    if (last == "-") {
      a->push_back(repl);
      return true;
    }
    size_t idx = std::stoul(last);
    if (idx >= a->size()) return false;
    if (what == "DELETE")
      a->erase(a->begin() + idx);
    else
      (*a)[idx] = repl;
    return true;
  }
  return false;
}

// Every corpus document; a line that cannot be applied gives a case whose text is
// empty, so the test fails on it instead of skipping it.
inline std::vector<CorpusDoc> LoadCorpus(const std::string& dir) {
  auto page = core::ParseJSON(ReadFile(dir + "/base-page.json"));
  auto symbol = core::ParseJSON(ReadFile(dir + "/base-symbol.json"));
  std::vector<CorpusDoc> out;
  if (!page || !symbol) return out;
  std::istringstream in(ReadFile(dir + "/corpus.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string expect, schema, pointer;
    ls >> expect >> schema >> pointer;
    std::string what;
    std::getline(ls, what);
    while (!what.empty() && what.front() == ' ') what.erase(0, 1);
    while (!what.empty() && (what.back() == ' ' || what.back() == '\r')) what.pop_back();
    CorpusDoc d;
    d.line = line;
    if (d.line.size() > 120) {
      d.line.resize(120);
      d.line.append("...");
    }
    d.pass = expect == "pass";
    d.symbol = schema == "symbol";
    boost::json::value doc = d.symbol ? *symbol : *page;
    if (Change(doc, pointer, what)) d.text = core::ToJSON(doc);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kel::pages::testing
