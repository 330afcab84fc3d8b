// What the four engines do differently: quoting, parameter marks, read-only reads,
// catalogue queries, row locks and paging. One table, built once.
#pragma once

#include <string>
#include <string_view>

namespace kel::sqlconn {

struct dialect {
  enum class Mark { dollar, mark, atP, colon };
  std::string engine;
  char quoteOpen;
  char quoteClose;
  Mark ph;
  bool readOnlyTx;
  std::string tables;
  std::string columns;
  std::string keys;
  std::string yes;
  std::string lockHint;
  std::string lockSuffix;
  bool offsetFetch;  // OFFSET ... FETCH NEXT, else LIMIT ... OFFSET

  // The text for the parameter at 1-based position n.
  std::string param(int n) const;
  std::string quote(std::string_view name) const;
  std::string table(std::string_view schema, std::string_view name) const;
  std::string page(int64_t limit, int64_t offset) const;
};

// The engine's dialect, or null for an unknown engine.
const dialect* dialectFor(std::string_view engine);

}  // namespace kel::sqlconn
