// Replacing a machine's register layout: identity by id through renames, moves and
// swaps, and every refusal with nothing of the save left behind.
#include <gtest/gtest.h>

#include "internal/store/machines_testing.hpp"

namespace kel::store {
namespace {

using namespace testing;

// Runs ReplaceConfig on a stored machine and reads back what the database then holds. SetUp stores
// two machines: id is the one whose layout gets replaced, other supplies ids that belong
// elsewhere. A test takes layout(), edits that copy, hands it to replace() and compares shape() or
// layoutText() with what it expects. The copy carries the stored ids, so an entry edited in place
// keeps its row, an erased one asks for removal and one without an id is inserted.
class Replace : public ConfigDB {
 protected:
  // Press: holding 0..19 with speed@2, temp@5, level@9 and coils 0..7 with run@0, stop@1.
  void SetUp() override {
    ConfigDB::SetUp();
    model::Tag speed = Tag("speed", 2), temp = Tag("temp", 5), level = Tag("level", 9);
    speed.Writable = true;
    speed.WriteMax = 100;
    // Tests address these by position: gs[0] is regs with speed, temp and level at 0, 1 and 2, and
    // gs[1] is coils with run and stop at 0 and 1.
    id = create(Machine(
        "press", {Group("regs", "holding_register", 0, 19, {speed, temp, level}),
                  Group("coils", "coil", 0, 7, {Tag("run", 0, "BOOL"), Tag("stop", 1, "BOOL")})}));
    other = create(Machine("other", {Group("o", "holding_register", 0, 9, {Tag("x", 0)})}));
  }

  // The result tests false when the save went through, hence ASSERT_FALSE on success.
  kel::Err replace(const std::vector<model::Group>& groups, bool confirm = false) {
    return inTx([&](Tx& tx) { return ReplaceConfig(ctx, tx, id, groups, confirm); });
  }
  std::vector<model::Group> layout() { return get(id).Groups; }
  // The pointer leads into gs, so adding or erasing groups or tags can leave it dangling or on
  // another tag.
  model::Tag* find(std::vector<model::Group>& gs, std::string_view name) {
    for (auto& g : gs)
      for (auto& t : g.Tags)
        if (t.Name == name) return &t;
    return nullptr;
  }
  // "group:tag@address" for every tag, and the tags' ids by name.
  std::vector<std::string> shape() {
    std::vector<std::string> out;
    // A group without tags adds no entry here, so a leftover empty group has to be looked for
    // separately.
    for (const auto& g : layout())
      for (const auto& t : g.Tags)
        out.push_back(g.Name + ":" + t.Name + "@" + std::to_string(t.Address));
    return out;
  }
  // One string of ids, names, ranges, order and write maximum, sorted by id, so two equal strings
  // mean these columns did not change. The left join keeps groups without tags. The '-' stands in
  // for a null write_max, because joining a null with || would blank out the whole tag.
  std::string layoutText() {
    return scalar<std::string>(
        "SELECT coalesce(string_agg(g.id || g.name || g.start_address || g.end_address || "
        "g.sort_order || coalesce(t.id || t.name || t.address || t.group_id || "
        "coalesce(t.write_max::text, '-'), ''), ',' ORDER BY g.id, t.id), '') "
        "FROM register_groups g LEFT JOIN tags t ON t.group_id = g.id WHERE g.machine_id = $1",
        {id});
  }

  int64_t id = 0, other = 0;
};

TEST_F(Replace, KeepsIdentityThroughSwapsRenamesAndMoves) {
  const int64_t speed = tagID(id, "speed"), temp = tagID(id, "temp"), run = tagID(id, "run");
  const int64_t logged = table("history", {temp});
  auto gs = layout();
  model::Tag *a = find(gs, "speed"), *b = find(gs, "temp");
  // Written one row at a time, the first would take a name the second still holds; the temporary
  // names of step 11 make this possible.
  std::swap(a->Name, b->Name);  // swap two names in one save
  find(gs, "level")->Name = "tank_level";
  // run moves from the coils to a new group listed first; the old groups follow in
  // reverse order.
  model::Tag moved = *find(gs, "run");
  // The copy in moved was taken first. Leaving run here as well would name its id twice, and the
  // save would be refused.
  gs[1].Tags.erase(gs[1].Tags.begin());
  model::Tag fresh = Tag("fresh", 12);
  gs[0].Tags.push_back(fresh);
  std::vector<model::Group> req = {Group("new", "coil", 100, 110, {moved}), gs[1], gs[0]};
  req[0].Tags[0].Address = 100;
  // Ignored by the save, which numbers groups by position: this one is stored with 1, not 55.
  req[1].SortOrder = 55;
  ASSERT_FALSE(replace(req));

  // Names moved between rows while ids and addresses stayed, so temp@2 below is the row once
  // called speed.
  EXPECT_EQ(tagID(id, "temp"), speed);
  EXPECT_EQ(tagID(id, "speed"), temp);
  EXPECT_EQ(tagID(id, "run"), run);
  auto after = layout();
  ASSERT_EQ(after.size(), 3u);
  for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k].SortOrder, static_cast<int64_t>(k));
  EXPECT_EQ(shape(),
            (std::vector<std::string>{"new:run@100", "coils:stop@1", "regs:temp@2", "regs:speed@5",
                                      "regs:tank_level@9", "regs:fresh@12"}));
  // The moved tag's register type follows its new group; the logged tag stays attached.
  EXPECT_EQ(scalar<std::string>("SELECT register_type FROM tags WHERE id = $1", {run}), "coil");
  auto t = GetDataTable(ctx, pool(), logged, false);
  ASSERT_TRUE(t);
  // The column refers to the tag by id, so it keeps its row and shows that row's new name.
  EXPECT_EQ(t->Columns[0].TagID, temp);
  EXPECT_EQ(t->Columns[0].TagName, "speed");
}

TEST_F(Replace, OutsideTagsNeedConfirmationPlainRemovalsDoNot) {
  // Removing level from a group that still covers it: a plain deletion.
  auto gs = layout();
  gs[0].Tags.pop_back();
  ASSERT_FALSE(replace(gs));
  // SetUp stored five tags; level@9 lies within 0..19 of a kept group, so it went without
  // confirmation.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM tags WHERE machine_id = $1", {id}), 4);

  // Shrinking regs to 0..3 and dropping the coils group with its tags.
  gs = layout();
  const int64_t temp = tagID(id, "temp"), run = tagID(id, "run"), stop = tagID(id, "stop");
  gs[0].End = 3;
  // Only speed@2 stays, which fits 0..3. temp@5 is past the new end, and run and stop lose their
  // group on the next line.
  gs[0].Tags.resize(1);
  gs.resize(1);
  const std::string before = layoutText();
  kel::Err e = replace(gs);
  // Sorted by address, 0, 1 and 5, so the two coils come before temp although regs is the first
  // group.
  EXPECT_TRUE(IsConflict(e, "TAGS_OUTSIDE_GROUP", "",
                         "These tags would be outside their register group: run, stop, temp. "
                         "Confirm to delete them."));
  EXPECT_EQ(As<Conflict>(e)->Details, fmt::format(R"([{{"tagId":{},"tagName":"run","address":0}},)"
                                                  R"({{"tagId":{},"tagName":"stop","address":1}},)"
                                                  R"({{"tagId":{},"tagName":"temp","address":5}}])",
                                                  run, stop, temp));
  EXPECT_EQ(layoutText(), before);

  ASSERT_FALSE(replace(gs, true));
  EXPECT_EQ(shape(), (std::vector<std::string>{"regs:speed@2"}));
  // Counted on its own because shape() would not show an emptied coils group.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM register_groups WHERE machine_id = $1", {id}), 1);
}

TEST_F(Replace, RefusalsLeaveTheLayoutAsItWas) {
  const int64_t speed = tagID(id, "speed"), temp = tagID(id, "temp");
  table("history", {temp});
  // The two writes belong to components c1 and c2. The largest value sent, 95, fits the stored
  // maximum of 100, so only the edits below cause a conflict.
  const int64_t mixer = page("Mixer", {{speed, R"({"min":0,"max":80,"values":[10,"high",95]})"},
                                       {speed, R"({"value":50})"}});
  const int64_t otherGroup =
      scalar<int64_t>("SELECT id FROM register_groups WHERE machine_id = $1", {other});
  const int64_t gs1 = layout()[1].ID;

  using Edit = std::function<void(std::vector<model::Group>&)>;
  // The field is the place in the request, and is empty when the refusal concerns the save as a
  // whole. Cases with confirm set show that confirmation does not lift the refusal.
  struct Case {
    std::string name;
    Edit edit;
    bool confirm;
    std::string code, field, message;
  };
  const std::string pages =
      "Published pages write these tags with the current settings. Edit and republish those "
      "pages first: speed (page Mixer)";
  std::vector<Case> cases = {
      {"group of another machine",
       [&](auto& gs) {
         gs.push_back(Group("theirs", "coil", 0, 1));
         gs.back().ID = otherGroup;
       },
       false, "VALIDATION_FAILED", "groups[2].id",
       "Register group does not belong to this machine"},
      {"tag of another machine",
       [&](auto& gs) {
         model::Tag x = Tag("x", 3);
         x.ID = tagID(other, "x");
         gs[1].Tags.push_back(x);
       },
       true, "VALIDATION_FAILED", "groups[1].tags[2].id", "Tag does not belong to this machine"},
      // The later copy of a row named twice would silently replace the first.
      {"one tag twice in a group, the copy renamed and moved",
       [&](auto& gs) {
         // Name and address both differ from the original, so only the id gives the copy away.
         model::Tag copy = gs[0].Tags[0];
         copy.Name = "speedB";
         copy.Address = 14;
         gs[0].Tags.push_back(copy);
       },
       false, "VALIDATION_FAILED", "groups[0].tags[3].id",
       fmt::format("Tag id {} is already at groups[0].tags[0].id in this save", speed)},
      {"one tag in two groups",
       [&](auto& gs) {
         // Groups are checked in request order, so the entry in regs counts as the first and this
         // one is reported.
         model::Tag copy = gs[0].Tags[1];
         copy.Name = "tempB";
         gs[1].Tags.insert(gs[1].Tags.begin(), copy);
       },
       true, "VALIDATION_FAILED", "groups[1].tags[0].id",
       fmt::format("Tag id {} is already at groups[0].tags[1].id in this save", temp)},
      {"one group twice",
       [&](auto& gs) {
         gs.push_back(gs[1]);
         gs.back().Name = "coilsB";
         gs.back().Tags.clear();
       },
       true, "VALIDATION_FAILED", "groups[2].id",
       fmt::format("Register group id {} is already at groups[1].id in this save", gs1)},
      {"logged tag left out, even confirmed",
       [&](auto& gs) { gs[0].Tags.erase(gs[0].Tags.begin() + 1); }, true, "TAG_IN_USE", "",
       "These tags are stored in data tables. Remove them from the tables first: temp (history)"},
      {"written tag left out, even confirmed",
       [&](auto& gs) { gs[0].Tags.erase(gs[0].Tags.begin()); }, true, "TAG_IN_USE_BY_PAGES", "",
       pages},
      {"write maximum below a value the page sends", [&](auto& gs) { gs[0].Tags[0].WriteMax = 90; },
       false, "TAG_IN_USE_BY_PAGES", "", pages},
      {"write minimum above a value the page sends", [&](auto& gs) { gs[0].Tags[0].WriteMin = 20; },
       false, "TAG_IN_USE_BY_PAGES", "", pages},
      {"written tag made read-only by its own setting",
       [&](auto& gs) { gs[0].Tags[0].Writable = false; }, false, "TAG_IN_USE_BY_PAGES", "", pages},
      {"formula that cannot be reversed",
       [&](auto& gs) { gs[0].Tags[0].Formula = "{value} * {value}"; }, false, "TAG_IN_USE_BY_PAGES",
       "", pages},
      {"moved to an input-register group",
       [&](auto& gs) {
         gs.push_back(Group("inputs", "input_register", 0, 9, {gs[0].Tags[0]}));
         gs[0].Tags.erase(gs[0].Tags.begin());
       },
       false, "TAG_IN_USE_BY_PAGES", "", pages},
      {"final names equal ignoring case",
       [&](auto& gs) {
         // ReplaceConfig compares no names before step 12, so the tags already carry temporary
         // names when this is refused. The unchanged text shows that those are undone too.
         gs[0].Tags[2].Name = "TEMP";
         gs[1].Tags.push_back(Tag("Fresh", 4, "BOOL"));
       },
       false, "VALIDATION_FAILED", "", "Tag names must be unique within the machine"},
      {"new tag takes a kept tag's name ignoring case",
       [&](auto& gs) { gs[1].Tags.push_back(Tag("RUN", 4, "BOOL")); }, false, "VALIDATION_FAILED",
       "", "Tag names must be unique within the machine"},
  };
  // Taken once for the whole loop: each refusal must leave this text, and with it the ids captured
  // above, valid for the next case.
  const std::string before = layoutText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gs = layout();
    c.edit(gs);
    kel::Err e = replace(gs, c.confirm);
    EXPECT_TRUE(IsConflict(e, c.code, c.field, c.message));
    EXPECT_EQ(layoutText(), before);
  }

  // One page write offends twice: the message names it once, the details list both.
  auto gs = layout();
  // Both components now exceed the maximum, c1 with 95 and c2 with 50.
  gs[0].Tags[0].WriteMax = 10;
  kel::Err e = replace(gs);
  ASSERT_TRUE(IsConflict(e, "TAG_IN_USE_BY_PAGES", "", pages));
  EXPECT_EQ(As<Conflict>(e)->Details,
            fmt::format(R"([{{"tagId":{0},"tagName":"speed","pageId":{1},"pageName":"Mixer",)"
                        R"("componentId":"c1","op":"value"}},{{"tagId":{0},"tagName":"speed",)"
                        R"("pageId":{1},"pageName":"Mixer","componentId":"c2","op":"value"}}])",
                        speed, mixer));

  // Widening the limits, a linear formula and renaming the written tag are all fine.
  gs = layout();
  // The values sent still fit between -5 and 500, and a linear formula has a single inverse,
  // unlike the square refused above.
  gs[0].Tags[0].WriteMax = 500;
  gs[0].Tags[0].WriteMin = -5;
  gs[0].Tags[0].Formula = "{value} * 2 + 1";
  gs[0].Tags[0].Name = "spindle";
  ASSERT_FALSE(replace(gs));
  EXPECT_EQ(tagID(id, "spindle"), speed);
}

TEST_F(Replace, HoldsTheMachineRowUntilTheTransactionEnds) {
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(ReplaceConfig(ctx, **tx, id, layout(), false));
  // A second connection is needed, since a row lock does not block the transaction that holds it.
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  // NOWAIT fails at once with 55P03, lock not available, where a plain FOR UPDATE would hang the
  // test.
  auto locked = (*conn)->Exec(ctx, "SELECT 1 FROM machines WHERE id = $1 FOR UPDATE NOWAIT", {id});
  EXPECT_EQ(SQLState(locked.err()), "55P03");
  ASSERT_FALSE((*tx)->Rollback(ctx));
  EXPECT_TRUE((*conn)->Exec(ctx, "SELECT 1 FROM machines WHERE id = $1 FOR UPDATE NOWAIT", {id}));
}

}  // namespace
}  // namespace kel::store
