// A fixture for the recipe store tests: a fresh database, a machine, and helpers that
// run each store call in a transaction of its own as the API does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "internal/core/core.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/recipes/recipes.hpp"
#include "internal/recipes/versions.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes::testing {

// A test usually builds a template with tpl, passes it through save to get its ID, and hands the
// saved copy to create or overwrite. Those write inside tx, while save and read fetch their
// results from the pool after the transaction has ended.
class RecipeDB : public pgtest::DBTest {
 protected:
  void SetUp() override {
    pgtest::DBTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is checked here
    // before the pool is used.
    ASSERT_FALSE(HasFatalFailure());
    // Scan returns an error that is true on failure, and stores the new machine's id for tpl to
    // use.
    ASSERT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO machines (name, protocol, ip) "
                               "VALUES ('Mixer', 'modbus_tcp', '127.0.0.1') RETURNING id")
                     .Scan(machineID));
  }

  kel::Err tx(const std::function<kel::Err(store::Q&)>& fn) {
    return store::InTx(ctx, pool(), [&](store::Tx& t) { return fn(t); });
  }

  // The label equals the key, so failure messages can be predicted from the key. The key is copied
  // rather than moved because it is used twice.
  static Field field(std::string key, std::string kind, bool isKey = false) {
    Field f;
    f.Key = key;
    f.Label = key;
    f.Kind = std::move(kind);
    f.IsKey = isKey;
    return f;
  }

  // code (key text), speed and low (numbers, speed at least low), note (text).
  Template tpl(bool approval = false) {
    Template t;
    t.Name = "Mixer recipes";
    t.MachineID = machineID;
    t.ApprovalRequired = approval;
    Field speed = field("speed", "number");
    // Refers to a field that comes later in the list.
    speed.MinField = "low";
    t.Fields = {field("code", "text", true), speed, field("low", "number"), field("note", "text")};
    return t;
  }

  // Returns the template as read back, with its ID and stored state. A failure is recorded but
  // does not stop the test; if the read fails, the argument comes back unchanged.
  Template save(Template t) {
    int64_t id = 0;
    kel::Err e = tx([&](store::Q& q) {
      auto r = SaveTemplate(ctx, q, t);
      if (r) id = *r;
      return r.err();
    });
    EXPECT_FALSE(e) << e.Text();
    auto got = GetTemplate(ctx, pool(), id);
    EXPECT_TRUE(got) << got.err().Text();
    return got ? *got : t;
  }

  // Reads the master, validates and stores in one transaction. Refusals are returned, not recorded
  // as test failures, so that a test can inspect them.
  Result<int64_t> create(const Template& t, const ValueMap& own,
                         std::optional<int64_t> master = std::nullopt,
                         std::string_view user = "ann") {
    int64_t id = 0;
    kel::Err e = tx([&](store::Q& q) {
      std::optional<ValueMap> mv;
      if (master) {
        auto m = ParentOf(ctx, q, t, *master);
        if (!m) return m.err();
        mv = m->Resolved;
      }
      CheckedValues c = ValidateRecipe(t, mv, own);
      if (!c.Errors.empty()) return model::AsError(c.Errors);
      auto r = CreateRecipe(ctx, q, c.Store, c.Resolved, master, t, "create", "", user);
      if (r) id = *r;
      return r.err();
    });
    if (e) return e;
    return id;
  }

  // On failure the test is marked failed and an empty Recipe is returned, so the caller needs no
  // check.
  Recipe read(int64_t id, bool liveOnly = false) {
    auto r = getRecipe(ctx, pool(), id, liveOnly);
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : Recipe{};
  }

  // Overwrites with the values entered, as the editor that opened it at opened.
  kel::Err overwrite(const Template& t, int64_t id, const ValueMap& own,
                     std::optional<core::WallTime> opened = std::nullopt,
                     std::string_view user = "ann") {
    // Without an opened time, the recipe's current UpdatedAt is used, as if the editor held the
    // latest copy. Passing an older time plays an editor who opened it before another save.
    return tx([&](store::Q& q) {
      auto cur = getRecipe(ctx, q, id, true);
      if (!cur) return cur.err();
      CheckedValues c = ValidateRecipe(t, cur->parentValues, own);
      if (!c.Errors.empty()) return model::AsError(c.Errors);
      return OverwriteRecipe(ctx, q, id, c.Store, c.Resolved, t, opened.value_or(cur->UpdatedAt),
                             "overwrite", "", user);
    });
  }

  // Turns the known error types into one comparable line. An empty field leaves a space before the
  // colon, as in "VERSION_CONFLICT : ".
  static std::string message(const kel::Err& e) {
    if (auto* c = kel::As<store::Conflict>(e)) return c->Code + " " + c->Field + ": " + c->Message;
    if (auto* c = kel::As<core::Error>(e)) return c->Code + " " + c->Field + ": " + c->Message;
    if (auto* m = kel::As<model::Errors>(e)) return "ERRORS " + m->Text();
    return e.Text();
  }

  int64_t machineID = 0;
};

}  // namespace kel::recipes::testing
