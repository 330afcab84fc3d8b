// The dialect table of the four engines.
#include "internal/sqlconn/dialect.hpp"

#include <fmt/format.h>

#include <array>

namespace kel::sqlconn {
namespace {

// Keeps one constant record per engine and answers questions about SQL text from it. dialectFor
// finds a record by name in a table built on first use. While that table is built, make fills the
// catalogue queries by calling param on the half-built record. Callers then use the record's
// fields and methods for parameter marks, quoted names and paging.
constexpr std::string_view kColumnsTpl =
    "SELECT column_name, data_type, is_nullable FROM information_schema.columns\n"
    "WHERE table_schema = {} AND table_name = {} ORDER BY ordinal_position";
// MySQL names each primary key PRIMARY, so joining on constraint name and schema alone would mix
// the keys of different tables. The table_name condition keeps them apart.
constexpr std::string_view kKeysTpl =
    "SELECT kcu.column_name FROM information_schema.table_constraints tc\n"
    "JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name\n"
    "AND tc.table_schema = kcu.table_schema AND tc.table_name = kcu.table_name\n"
    "WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = {} AND tc.table_name = {}";

dialect make(std::string engine, char open, char close, dialect::Mark ph, bool ro,
             std::string tables, std::string yes, std::string hint, std::string suffix,
             bool offsetFetch) {
  // columns and keys start empty because their text needs param, which reads ph from this record.
  dialect d{std::move(engine),
            open,
            close,
            ph,
            ro,
            std::move(tables),
            {},
            {},
            std::move(yes),
            std::move(hint),
            std::move(suffix),
            offsetFetch};
  // Oracle has its own catalogue views instead of information_schema. In both branches the schema
  // is parameter 1 and the table parameter 2, so callers bind them in that order. For sqlserver
  // the template ends up with @p1 and @p2.
  if (d.engine == "oracle") {
    d.columns =
        "SELECT column_name, data_type, nullable FROM all_tab_columns WHERE owner = :1 AND "
        "table_name = :2 ORDER BY column_id";
    d.keys =
        "SELECT cc.column_name FROM all_constraints c JOIN all_cons_columns cc ON c.owner = "
        "cc.owner AND c.constraint_name = cc.constraint_name\n"
        "WHERE c.constraint_type = 'P' AND c.owner = :1 AND c.table_name = :2";
  } else {
    d.columns = fmt::format(fmt::runtime(kColumnsTpl), d.param(1), d.param(2));
    d.keys = fmt::format(fmt::runtime(kKeysTpl), d.param(1), d.param(2));
  }
  return d;
}

const std::array<dialect, 4>& all() {
  using M = dialect::Mark;
  // A function-local static is built once, even with concurrent first calls, and lives until exit,
  // so pointers from dialectFor stay valid.
  static const std::array<dialect, 4> t = {
      make("postgres", '"', '"', M::dollar, true,
           "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE "
           "table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY 1, 2",
           "YES", "", " FOR UPDATE", false),
      make("mysql", '`', '`', M::mark, true,
           "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE "
           "table_schema = DATABASE() ORDER BY 1, 2",
           "YES", "", " FOR UPDATE", false),
      make("sqlserver", '[', ']', M::atP, false,
           "SELECT table_schema, table_name, table_type FROM information_schema.tables ORDER BY "
           "1, 2",
           "YES", " WITH (UPDLOCK, ROWLOCK)", "", true),
      make("oracle", '"', '"', M::colon, false,
           "SELECT owner, table_name, 'BASE TABLE' FROM all_tables WHERE owner = "
           "SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA')\n"
           "UNION ALL SELECT owner, view_name, 'VIEW' FROM all_views WHERE owner = "
           "SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') ORDER BY 1, 2",
           "Y", "", " FOR UPDATE", true),
  };
  return t;
}

}  // namespace

std::string dialect::param(int n) const {
  // Mark::mark drops n, so the arguments must be bound in the order their marks appear in the
  // text.
  switch (ph) {
    case Mark::dollar:
      return "$" + std::to_string(n);
    case Mark::mark:
      return "?";
    case Mark::atP:
      return "@p" + std::to_string(n);
    case Mark::colon:
      return ":" + std::to_string(n);
  }
  return "?";
}

std::string dialect::quote(std::string_view name) const {
  std::string out(1, quoteOpen);
  // Doubling the closing character keeps it part of the name: on sqlserver a]b becomes [a]]b].
  for (char c : name) {
    out.push_back(c);
    if (c == quoteClose) out.push_back(c);
  }
  out.push_back(quoteClose);
  return out;
}

std::string dialect::table(std::string_view schema, std::string_view name) const {
  return quote(schema) + "." + quote(name);
}

std::string dialect::page(int64_t limit, int64_t offset) const {
  // The two forms take the numbers in opposite order. page(10, 20) gives OFFSET 20 ROWS FETCH NEXT
  // 10 ROWS ONLY, or LIMIT 10 OFFSET 20. SQL Server accepts OFFSET only after an ORDER BY, so the
  // statement must already have one.
  if (offsetFetch) return fmt::format(" OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
  return fmt::format(" LIMIT {} OFFSET {}", limit, offset);
}

const dialect* dialectFor(std::string_view engine) {
  // The match is exact and case-sensitive.
  for (const dialect& d : all())
    if (d.engine == engine) return &d;
  return nullptr;
}

}  // namespace kel::sqlconn
