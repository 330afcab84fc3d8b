// Test support for the machine, tag, line and data-table files: a fresh database with
// the machine-settings box installed, builders of machines, groups and tags, and
// shortcuts for rows other parts of the system own (pages and their allowed writes).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/model/model.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/lines.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/tags.hpp"

namespace kel::store::testing {

inline constexpr std::string_view kSecret = "a-session-secret-of-at-least-32-characters";

inline model::Tag Tag(std::string name, int64_t address, std::string type = "INT16") {
  model::Tag t;
  t.Name = std::move(name);
  t.Address = address;
  t.DataType = decode::DataType(std::move(type));
  return t;
}

inline model::Group Group(std::string name, std::string type, int64_t start, int64_t end,
                          std::vector<model::Tag> tags = {}) {
  model::Group g;
  g.Name = std::move(name);
  g.RegisterType = model::RegisterType(std::move(type));
  g.Start = start;
  g.End = end;
  g.Tags = std::move(tags);
  return g;
}

inline model::Machine Machine(std::string name, std::vector<model::Group> groups = {}) {
  model::Machine m;
  m.Name = std::move(name);
  m.IP = "10.0.0.1";
  m.Groups = std::move(groups);
  return m;
}

inline model::Line Line(std::string name, int64_t id = 0, int64_t sortOrder = 0) {
  model::Line l;
  l.ID = id;
  l.Name = std::move(name);
  l.SortOrder = sortOrder;
  return l;
}

// A value's JSON as its WriteJSON writes it.
template <class T>
std::string JSON(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

// The refusal inside err, or a failure naming what came instead.
inline ::testing::AssertionResult IsConflict(const kel::Err& err, std::string_view code,
                                             std::string_view field, std::string_view message) {
  const Conflict* c = As<Conflict>(err);
  if (!c) return ::testing::AssertionFailure() << "not a conflict: " << err.Text();
  if (c->Code != code || c->Field != field || c->Message != message)
    return ::testing::AssertionFailure()
           << "got " << c->Code << " / " << c->Field << " / " << c->Message;
  return ::testing::AssertionSuccess();
}

class ConfigDB : public pgtest::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    SetMachineSecretKey(kSecret);
  }

  // Runs fn in a transaction that commits when fn gives no error.
  kel::Err inTx(const std::function<kel::Err(Tx&)>& fn) { return InTx(ctx, pool(), fn); }

  int64_t create(const model::Machine& m) {
    int64_t id = 0;
    kel::Err e = inTx([&](Tx& tx) {
      auto r = CreateMachine(ctx, tx, m);
      if (!r) return r.err();
      id = *r;
      return kel::Err();
    });
    EXPECT_FALSE(e) << e.Text();
    return id;
  }
  model::Machine get(int64_t id) {
    auto m = GetMachine(ctx, pool(), id);
    EXPECT_TRUE(m) << m.err().Text();
    return m ? *m : model::Machine();
  }
  // The id of the machine's tag of this name.
  int64_t tagID(int64_t machine, std::string_view name) {
    return scalar<int64_t>("SELECT id FROM tags WHERE machine_id = $1 AND name = $2",
                           {machine, name});
  }
  void exec(std::string_view sql, const Args& args = {}) {
    auto r = pool().Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.err().Text();
  }
  template <class T>
  T scalar(std::string_view sql, const Args& args = {}) {
    T v{};
    kel::Err e = pool().QueryRow(ctx, sql, args).Scan(v);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return v;
  }
  // A published page with one allowed write per (tag id, constraints JSON); its id.
  int64_t page(std::string name, const std::vector<std::pair<int64_t, std::string>>& writes) {
    const std::string slug = "p-" + std::to_string(++pages_);
    int64_t id = scalar<int64_t>(
        "INSERT INTO pages (public_id, name, slug, draft) VALUES ($1, $2, $3, '{}') RETURNING id",
        {"pg_" + slug, name, slug});
    int n = 0;
    for (const auto& [tag, constraints] : writes)
      exec(
          "INSERT INTO page_allowed_writes (page_id, component_id, action_id, tag_id, op, "
          "constraints) VALUES ($1, $2, 'a', $3, 'value', $4::jsonb)",
          {id, "c" + std::to_string(++n), tag, constraints});
    return id;
  }
  // A data table with one column per tag; its id.
  int64_t table(std::string name, const std::vector<int64_t>& tags) {
    model::DataTable t;
    t.Name = std::move(name);
    t.LogMode = "interval";
    t.IntervalMs = 1000;
    t.Enabled = true;
    auto id = InsertDataTable(ctx, pool(), t);
    EXPECT_TRUE(id) << id.err().Text();
    int n = 0;
    for (int64_t tag : tags) {
      model::Column c;
      c.TagID = tag;
      c.ColumnName = "c" + std::to_string(++n);
      c.ColumnType = "double precision";
      c.Active = true;
      auto cid = InsertColumn(ctx, pool(), *id, c);
      EXPECT_TRUE(cid) << cid.err().Text();
    }
    return *id;
  }

 private:
  int pages_ = 0;
};

}  // namespace kel::store::testing
