// Test support for the database tests of package tablelog: a fresh database with one
// machine "press" and tags of several types, saving and reading definitions, the audit
// trail of a table, and a second session that keeps a table in use.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/audit.hpp"
#include "internal/store/machines_testing.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::tablelog::testing {

class TableDB : public store::testing::ConfigDB {
 protected:
  void SetUp() override {
    ConfigDB::SetUp();
    if (HasFatalFailure()) return;
    using store::testing::Tag;
    machine = create(store::testing::Machine(
        "press", {store::testing::Group("g", "holding_register", 0, 99,
                                        {Tag("speed", 0, "FLOAT32"), Tag("count", 2, "INT16"),
                                         Tag("total", 3, "INT32"), Tag("label", 10, "STRING"),
                                         Tag("running", 20, "INT16")})}));
    exec("UPDATE tags SET string_length = 8 WHERE name = 'label'");
    speed = tagID(machine, "speed");
    count = tagID(machine, "count");
    total = tagID(machine, "total");
    label = tagID(machine, "label");
    running = tagID(machine, "running");
  }

  static ColumnRequest tagColumn(int64_t tag, std::string name = {}) {
    ColumnRequest c;
    c.TagID = tag;
    c.ColumnName = std::move(name);
    return c;
  }
  static ColumnRequest keep(int64_t id, std::string name = {}) {
    ColumnRequest c;
    c.ID = id;
    c.ColumnName = std::move(name);
    return c;
  }
  static Request request(std::string name, std::vector<ColumnRequest> cols) {
    Request r;
    r.Name = std::move(name);
    r.Columns = std::move(cols);
    return r;
  }

  // Save in a transaction of its own.
  Result<Saved> save(int64_t id, const Request& req) {
    Result<Saved> out = kel::Err::New("not run");
    kel::Err e = inTx([&](store::Tx& tx) -> kel::Err {
      out = Save(ctx, tx, "alice", id, req);
      return out.err();
    });
    if (e && out) return e;
    return out;
  }
  // The column's id by name.
  static int64_t columnID(const model::DataTable& t, std::string_view name) {
    for (const auto& c : t.Columns)
      if (c.ColumnName == name) return c.ID;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  // The physical columns of data.<table> in order, "name type" each.
  std::vector<std::string> physical(std::string_view table) {
    std::vector<std::string> out;
    auto rows = pool().Query(ctx,
                             "SELECT attname || ' ' || format_type(atttypid, atttypmod) FROM "
                             "pg_attribute WHERE attrelid = ('data.' || quote_ident($1))::regclass "
                             "AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
                             {table});
    EXPECT_TRUE(rows) << rows.err().Text();
    if (!rows) return out;
    while (rows->Next()) out.push_back(*rows->Current().Get<std::string>(0));
    return out;
  }
  // "action" per audit row of the table, oldest first.
  std::vector<std::string> audit(int64_t id) {
    std::vector<std::string> out;
    auto rows = pool().Query(ctx,
                             "SELECT action FROM audit_log WHERE entity = 'data_table' AND "
                             "entity_id = $1 ORDER BY id",
                             {std::to_string(id)});
    EXPECT_TRUE(rows) << rows.err().Text();
    if (!rows) return out;
    while (rows->Next()) out.push_back(*rows->Current().Get<std::string>(0));
    return out;
  }
  std::string auditDetails(int64_t id, std::string_view action) {
    return scalar<std::string>(
        "SELECT details::text FROM audit_log WHERE entity = 'data_table' AND entity_id = $1 AND "
        "action = $2 ORDER BY id DESC LIMIT 1",
        {std::to_string(id), action});
  }

  // A session of its own with an open transaction that has read data.<table>, so that
  // every statement needing the table exclusively waits until it ends.
  struct Reader {
    std::unique_ptr<store::Conn> conn;
    std::unique_ptr<store::Tx> tx;
  };
  Reader readerOf(std::string_view table) {
    Reader r;
    auto c = pool().Acquire(ctx);
    EXPECT_TRUE(c) << c.err().Text();
    if (!c) return r;
    r.conn = std::move(*c);
    auto tx = r.conn->Begin(ctx);
    EXPECT_TRUE(tx) << tx.err().Text();
    if (!tx) return r;
    r.tx = std::move(*tx);
    auto rows = r.tx->Exec(ctx, "SELECT count(*) FROM data." + std::string(table));
    EXPECT_TRUE(rows) << rows.err().Text();
    return r;
  }

  // Makes data.<table> partitioned by range of ts, as a plant may do with a big table:
  // one partition per UTC day from firstDay ("2024-03-05") for days days, and a default
  // partition when asked. Rows already there move into the partitions.
  void partitionByDay(const std::string& table, std::string_view firstDay, int days,
                      bool withDefault) {
    const std::string t = "data." + table, old = "data." + table + "_plain";
    exec("ALTER TABLE " + t + " RENAME TO " + table + "_plain");
    exec("CREATE TABLE " + t + " (LIKE " + old +
         " INCLUDING DEFAULTS INCLUDING GENERATED) PARTITION BY RANGE (ts)");
    exec("CREATE INDEX ON " + t + " (ts DESC)");
    for (int d = 0; d < days; ++d)
      exec(
          fmt::format("CREATE TABLE {0}_p{1} PARTITION OF {0} FOR VALUES FROM "
                      "('{2}T00:00:00Z'::timestamptz + {1} * interval '1 day') TO "
                      "('{2}T00:00:00Z'::timestamptz + {3} * interval '1 day')",
                      t, d, firstDay, d + 1));
    if (withDefault) exec("CREATE TABLE " + t + "_default PARTITION OF " + t + " DEFAULT");
    exec("INSERT INTO " + t + " SELECT * FROM " + old);
    exec("DROP TABLE " + old);
  }

  int64_t machine = 0, speed = 0, count = 0, total = 0, label = 0, running = 0;
};

}  // namespace kel::tablelog::testing
