// The renames a change gives pages to follow, and the deleted-tag warning.
#include <gtest/gtest.h>

#include "internal/api/machines/machines.hpp"

namespace kel::api {
namespace {

// Puts all tags in one group, in the order given. Tags are matched by id across two such machines;
// id 0 stands for a new tag not yet stored.
model::Machine withTags(std::string name, std::vector<std::pair<int64_t, std::string>> tags) {
  model::Machine m;
  m.Name = std::move(name);
  model::Group g;
  for (auto& [id, n] : tags) {
    model::Tag t;
    t.ID = id;
    t.Name = n;
    g.Tags.push_back(t);
  }
  m.Groups = {g};
  return m;
}

TEST(Renames, TagsByIDSortedByOldNameThenTheMachine) {
  model::Machine before = withTags("press", {{1, "temp"}, {2, "speed"}, {3, "gone"}});
  // In the third case speed is matched through id 2 although the order changed, while the missing
  // id 3 and the new id 0 give no rename. In the last, the tag's new path already has the new
  // machine name, and the machine's own rename comes after it.
  struct Case {
    std::string name;
    model::Machine after;
    std::vector<Rename> want;
  } cases[] = {
      {"nothing", before, {}},
      {"only the case of the machine", withTags("PRESS", {{1, "temp"}, {2, "speed"}}), {}},
      {"a tag renamed, one removed, one new",
       withTags("press", {{2, "rpm"}, {1, "temp"}, {0, "new"}}),
       {{"press.speed", "press.rpm"}}},
      {"machine renamed, and one of its tags",
       withTags("line2_press", {{1, "temp"}, {2, "rpm"}}),
       {{"press.speed", "line2_press.rpm"}, {"press", "line2_press"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(deriveRenames(before, c.after), c.want) << c.name;
}

TEST(DeletedTags, NamesSortedWithTheirCount) {
  // b and a go while c stays; b comes first here, so "a, b" shows the sorting.
  model::Machine before = withTags("m", {{1, "b"}, {2, "a"}, {3, "c"}});
  EXPECT_EQ(deletedTagWarnings(before, withTags("m", {{3, "c"}})),
            (std::vector<std::string>{"Deleted 2 tag(s): a, b"}));
  // With nothing deleted there is no warning, rather than one that counts 0.
  EXPECT_TRUE(deletedTagWarnings(before, before).empty());
}

}  // namespace
}  // namespace kel::api
