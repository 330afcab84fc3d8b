/*
 * Exercises the record store against a Postgres database, from saving definitions through row
 * values, history and state changes to the row limit. The tests make their tables with makeTable,
 * call the store on the pool or inside InTx, and check what comes back through the store or by a
 * raw count. Those counts and list sizes take for granted that a test starts with empty tables, so
 * rows left by another test would break them.
 */
#include "internal/records/store.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"

namespace kel::records {
namespace {

class RecordStore : public pgtest::DBTest {
 protected:
  // Gives the new id, or 0 after a recorded failure: the fatal ASSERT macros need a void function,
  // so EXPECT is used and the test runs on.
  int64_t makeTable(std::string name) {
    Table t;
    t.Name = std::move(name);
    Column c;
    c.Key = "a";
    c.Type = "number";
    c.Min = 1;
    t.Columns = {c};
    t.Opts.UniqueKey = {"a"};
    auto id = SaveTable(ctx, pool(), t);
    EXPECT_TRUE(id) << id.err().Text();
    return id ? *id : 0;
  }
  int64_t count(std::string_view sql) {
    // Starting at -1 keeps a failed query from passing for a count of 0.
    int64_t n = -1;
    EXPECT_FALSE(pool().QueryRow(ctx, sql).Scan(n));
    return n;
  }
};

TEST_F(RecordStore, TablesSaveListAndConflict) {
  // Names differ by case alone and must both be accepted, so uniqueness is case-sensitive.
  const int64_t upper = makeTable("Batch");
  const int64_t lower = makeTable("batch");
  ASSERT_NE(upper, lower);

  Table dup;
  dup.Name = "Batch";
  auto taken = SaveTable(ctx, pool(), dup);
  ASSERT_FALSE(taken);
  const auto* c = kel::As<store::Conflict>(taken.err());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, "VALIDATION_FAILED");
  EXPECT_EQ(c->Field, "name");
  EXPECT_EQ(c->Message, "A record table with this name already exists.");

  // An ID marks the save as an update. No table 42 exists, so it must fail and not create one; the
  // count of 2 shows that neither failed save left a table behind.
  Table gone;
  gone.ID = 42;
  gone.Name = "Gone";
  auto missing = SaveTable(ctx, pool(), gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kel::Is(missing.err(), store::NotFound()));
  EXPECT_EQ(count("SELECT count(*) FROM record_tables"), 2);

  auto t = GetTable(ctx, pool(), upper, true);
  ASSERT_TRUE(t) << t.err().Text();
  EXPECT_EQ(t->Columns.at(0).Min, 1.0);
  EXPECT_EQ(t->Opts.UniqueKey, std::vector<std::string>{"a"});
  EXPECT_TRUE(kel::Is(GetTable(ctx, pool(), 9999, false).err(), store::NotFound()));

  ASSERT_TRUE(InsertRow(ctx, pool(), lower, {{"a", Value::Of(int64_t{1})}}, "ann"));
  auto list = ListTables(ctx, pool());
  ASSERT_TRUE(list) << list.err().Text();
  ASSERT_EQ(list->first.size(), 2u);
  EXPECT_EQ(list->first[0].Name, "Batch");
  EXPECT_EQ(list->first[1].Name, "batch");
  // A table without rows has no entry at all, not an entry of 0: upper is missing here.
  EXPECT_EQ(list->second, (std::map<int64_t, int64_t>{{lower, 1}}));
}

TEST_F(RecordStore, RowValuesReadBackTyped) {
  const int64_t id = makeTable("T");
  auto r = InsertRow(ctx, pool(), id,
                     {{"a", Value::Of(int64_t{12})},
                      {"b", Value::Of(12.5)},
                      {"c", Value::Raw(R"({"x":[1,2.0]})")},
                      {"d", Value::Null()}},
                     "ann");
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Status, "draft");
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(r->CreatedBy, "ann");
  EXPECT_EQ(r->Data["a"], Value::Of(int64_t{12}));
  EXPECT_EQ(r->Data["b"], Value::Of(12.5));
  // The kind is checked and not the text, because jsonb does not keep the spacing it was given.
  EXPECT_EQ(r->Data["c"].kind, Value::Kind::JSON);
  EXPECT_EQ(r->Data["d"], Value::Null());

  // A number beyond every reader stays as its text.
  ASSERT_TRUE(
      pool().Exec(ctx, "UPDATE record_rows SET data = '{\"big\": 1e999}' WHERE id = $1", {r->ID}));
  auto rows = GetRows(ctx, pool(), id, {r->ID}, false);
  ASSERT_TRUE(rows);
  const Value big = rows->at(r->ID).Data["big"];
  EXPECT_EQ(big.kind, Value::Kind::NumText);
  // 1e999 is past the range of a double, but jsonb holds it as a numeric and prints it in full: a
  // 1 and 999 zeros.
  EXPECT_EQ(big.text, "1" + std::string(999, '0'));

  auto u = UpdateRow(ctx, pool(), r->ID, {{"a", Value::Of(int64_t{13})}}, "bob");
  ASSERT_TRUE(u);
  // The raw UPDATE above did not touch Version, so this first UpdateRow takes it from 1 to 2.
  EXPECT_EQ(u->Version, 2);
  EXPECT_EQ(u->UpdatedBy, "bob");
  EXPECT_TRUE(kel::Is(UpdateRow(ctx, pool(), 99999, {}, "bob").err(), store::NotFound()));

  // NaN has no JSON form, so the insert must fail and leave the row count at 1.
  auto nan = InsertRow(ctx, pool(), id, {{"a", Value::Of(std::nan(""))}}, "ann");
  EXPECT_FALSE(nan);
  EXPECT_EQ(count("SELECT count(*) FROM record_rows"), 1);

  // Both entries share one transaction and so one timestamp, as the TS check below confirms.
  // Newest first therefore can't rest on time alone: the entry added last must still come out
  // ahead.
  ASSERT_FALSE(store::InTx(ctx, pool(), [&](store::Tx& tx) -> kel::Err {
    if (auto e = AddHistory(ctx, tx, id, r->ID, 0, "ann", "create", "", {})) return e;
    return AddHistory(ctx, tx, id, r->ID, 0, "bob", "update", "typo",
                      {{"a", {Value::Of(int64_t{12}), Value::Of(int64_t{13})}}});
  }));
  auto h = History(ctx, pool(), id, r->ID);
  ASSERT_TRUE(h) << h.err().Text();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].Action, "update");
  EXPECT_EQ((*h)[0].Old, Value::Of(12.0));
  EXPECT_EQ((*h)[0].Reason, "typo");
  EXPECT_EQ((*h)[1].Action, "create");
  // An empty change map still writes one entry, with a null Old.
  EXPECT_TRUE((*h)[1].Old.IsNull());
  EXPECT_EQ((*h)[0].TS, (*h)[1].TS);
  EXPECT_TRUE(History(ctx, pool(), id, 12345)->empty());
}

TEST_F(RecordStore, StatesRowsAndDelete) {
  const int64_t id = makeTable("T");
  const int64_t other = makeTable("U");
  auto a = InsertRow(ctx, pool(), id, {}, "ann");
  auto b = InsertRow(ctx, pool(), other, {}, "ann");
  ASSERT_TRUE(a && b);

  auto ap = SetState(ctx, pool(), a->ID, Action::Approve, {"sue", "supervisor", "fine"});
  ASSERT_TRUE(ap) << ap.err().Text();
  EXPECT_EQ(ap->Status, "approved");
  EXPECT_EQ(ap->ApprovedRole, "supervisor");
  EXPECT_EQ(ap->ApproveComment, "fine");
  EXPECT_EQ(ap->Version, 2);
  auto rv = SetState(ctx, pool(), a->ID, Action::Revise, {"ann", "", ""});
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->Status, "draft");
  EXPECT_EQ(rv->Revision, 1);
  // Revising keeps the earlier approver, so Status, not ApprovedBy, tells whether a row is
  // approved now.
  EXPECT_EQ(rv->ApprovedBy, "sue");
  auto del = SetState(ctx, pool(), a->ID, Action::Delete, {"ann", "", "wrong lot"});
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->DeletedAt);
  EXPECT_EQ(del->DeleteReason, "wrong lot");
  // Deleting a row just marks it: it drops out of the plain listing but is still there for
  // includeDeleted and for Restore.
  EXPECT_TRUE(Rows(ctx, pool(), id, false)->empty());
  EXPECT_EQ(Rows(ctx, pool(), id, true)->size(), 1u);
  auto rs = SetState(ctx, pool(), a->ID, Action::Restore, {"ann", "", ""});
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->DeletedAt);
  EXPECT_TRUE(kel::Is(SetState(ctx, pool(), 99999, Action::Revise, {"x", "", ""}).err(),
                      store::NotFound()));

  // b belongs to the other table, so its id is passed over without an error.
  auto got = GetRows(ctx, pool(), id, {a->ID, b->ID}, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->contains(a->ID));

  // Gives the table a history entry, so the count of 0 below proves that DeleteTable removes
  // history along with rows.
  ASSERT_FALSE(AddHistory(ctx, pool(), id, a->ID, 0, "ann", "create", "", {}));
  ASSERT_FALSE(DeleteTable(ctx, pool(), id));
  EXPECT_EQ(count("SELECT count(*) FROM record_rows WHERE table_id = " + std::to_string(id)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM record_history"), 0);
  EXPECT_TRUE(kel::Is(DeleteTable(ctx, pool(), id), store::NotFound()));
}

TEST_F(RecordStore, RowsStopsAtTheLimit) {
  const int64_t id = makeTable("Big");
  // One statement makes 60000 rows, more than kMaxRows, with a counting up from 1.
  ASSERT_TRUE(pool().Exec(ctx,
                          "INSERT INTO record_rows (table_id, data) SELECT $1, "
                          "jsonb_build_object('a', g) FROM generate_series(1, 60000) g",
                          {id}));
  auto rows = Rows(ctx, pool(), id, false);
  ASSERT_TRUE(rows) << rows.err().Text();
  ASSERT_EQ(rows->size(), 50001u);
  // The cut comes without an error and keeps the earliest rows: the last one returned is number
  // 50001.
  EXPECT_EQ(rows->back().Data["a"], Value::Of(int64_t{50001}));
}

}  // namespace
}  // namespace kel::records
