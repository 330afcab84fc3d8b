// The line routes over HTTP against PostgreSQL: trimmed and case-insensitively unique
// names, one machine change per machine on a renamed or deleted line.
#include <gtest/gtest.h>

#include "internal/api/machines/machines_testing.hpp"

namespace kel::api {
namespace {

class Lines : public testing::MachineSite {};

// One line is taken through its life: created, refused twice as a duplicate and as blank, given
// three machines, renamed and deleted. The steps build on each other, so their order matters.
TEST_F(Lines, NamesChangesAndDeletion) {
  // The padding, the sort order 9 and the slug "x" must all be replaced: the answer holds "Line
  // A", 1 and "line-a".
  Response w = send("POST", "/admin/lines", R"({"name":"  Line A  ","sortOrder":9,"slug":"x"})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto line = body(w);
  EXPECT_EQ(line.at("name").as_string(), "Line A");
  EXPECT_EQ(line.at("slug").as_string(), "line-a");
  EXPECT_EQ(line.at("sortOrder").as_int64(), 1) << "sortOrder is ignored on create";
  const int64_t id = line.at("id").as_int64();
  const std::string path = "/admin/lines/" + std::to_string(id);

  // This name differs from the stored one only in letter case.
  w = send("POST", "/admin/lines", R"({"name":"line a"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "name");
  EXPECT_EQ(message(w), "A line with this name already exists");
  // Spaces alone are trimmed to nothing and count as a missing name.
  w = send("POST", "/admin/lines", R"({"name":"   "})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "Line name is required");

  std::vector<int64_t> machines;
  for (int i = 1; i <= 3; ++i) {
    model::Machine m;
    m.Name = "press_" + std::to_string(i);
    m.IP = "10.0.0." + std::to_string(i);
    m.LineID = id;
    // The ids are kept in creation order, and the announcements are compared in that same order.
    machines.push_back(storeMachine(m));
  }
  // Clearing first leaves only the announcements of the next request to compare.
  listener.Clear();
  // Unlike a create, an update does take the sort order, and the slug follows the new name.
  w = send("PUT", path, R"({"name":"Line B","sortOrder":5})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("slug").as_string(), "line-b");
  EXPECT_EQ(body(w).at("sortOrder").as_int64(), 5);
  EXPECT_EQ(listener.Ids(), machines);
  EXPECT_EQ(send("PUT", "/admin/lines/999", R"({"name":"Nope"})").Status(), 404);

  listener.Clear();
  w = send("DELETE", path);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"unassignedMachines\":3}\n");
  EXPECT_EQ(listener.Ids(), machines);
  w = send("GET", "/admin/machines?line=none");
  auto list = body(w);
  EXPECT_EQ(list.as_array().size(), 3u);
  // A machine without a line keeps the lineId key with null, but has no lineName key at all.
  for (const auto& m : list.as_array()) {
    EXPECT_TRUE(m.at("lineId").is_null());
    EXPECT_FALSE(m.as_object().contains("lineName"));
  }
  EXPECT_EQ(send("DELETE", path).Status(), 404);
  EXPECT_EQ(audits("line"), 3) << "create, rename, delete; refusals write none";
}

}  // namespace
}  // namespace kel::api
