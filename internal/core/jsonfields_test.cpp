/*
 * Reads small documents through one shared routine, in strict mode with an error maker and in
 * lenient mode without one. The routine fills a Doc and returns the reader's error, so each test
 * can check both what was stored and what was reported. Strict cases look at the path in the
 * error; lenient ones look at which values got through.
 */
#include "internal/core/jsonfields.hpp"

#include <gtest/gtest.h>

#include "internal/core/jsonvalue.hpp"

namespace kel::core {
namespace {

// Puts the path into the error's text, where the tests can compare it.
kel::Err wrongType(std::string path) { return kel::Err::New("Wrong " + path); }

// The -1 defaults tell a field that was never stored from one read as 0.
struct Doc {
  std::string name;
  int64_t count = -1;
  double ratio = -1;
  bool on = false;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::vector<int64_t> ids;
  std::vector<int64_t> itemCounts;
  std::optional<std::string> innerName;
};

// Reads every kind the reader has, nested objects and lists included.
kel::Err read(const std::string& text, JsonFields::WrongType wt, Doc& d) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v) << text;
  // The reader only refers to the object, so v has to stay alive until the reads are done.
  JsonFields r(v->as_object(), wt);
  r.Text("name", d.name);
  r.Int("count", d.count);
  r.Number("ratio", d.ratio);
  r.Bool("on", d.on);
  r.Bool("flag", d.flag);
  r.Texts("tags", d.tags);
  r.Ints("ids", d.ids);
  r.Objects("items", [&](JsonFields& x, size_t) {
    // Pushed whether or not the read succeeds, so an item whose n is missing, null or passed over
    // shows up as 0.
    int64_t n = 0;
    x.Int("n", n);
    d.itemCounts.push_back(n);
  });
  r.Object("inner", [&](JsonFields& x) {
    std::string s;
    // Set only on success, which keeps an absent name apart from an empty one.
    if (x.Text("name", s)) d.innerName = s;
  });
  return r.Error();
}

// The counts fail for different reasons: a fraction, a float too large, an integer beyond int64
// and a string. A list that is itself wrong is named without an index, as is a wrong element of a
// plain list; only lists of objects name the element.
TEST(JsonFields, StrictNamesTheFirstWrongFieldByItsPath) {
  struct Case {
    std::string text, wantPath;
  } cases[] = {
      {R"({"name":1})", "name"},
      {R"({"count":1.5})", "count"},
      {R"({"count":1e300})", "count"},
      {R"({"count":18446744073709551615})", "count"},
      {R"({"count":"3"})", "count"},
      {R"({"ratio":true})", "ratio"},
      {R"({"on":0})", "on"},
      {R"({"flag":"yes"})", "flag"},
      {R"({"tags":"a"})", "tags"},
      {R"({"tags":["a",2]})", "tags"},
      {R"({"ids":[1,2.0]})", "ids"},
      {R"({"items":{}})", "items"},
      {R"({"items":[{"n":1},7]})", "items[1]"},
      {R"({"items":[{"n":1},{"n":"x"}]})", "items[1].n"},
      {R"({"inner":[]})", "inner"},
      {R"({"inner":{"name":false}})", "inner.name"},
      // Only the first wrong field is named.
      {R"({"name":1,"count":"x","inner":{"name":false}})", "name"},
      {R"({"items":[{"n":"x"}],"inner":{"name":false}})", "items[0].n"},
  };
  for (const auto& c : cases) {
    Doc d;
    kel::Err err = read(c.text, wrongType, d);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), "Wrong " + c.wantPath) << c.text;
  }
}

// The count 3.0 is taken as 3, and 9007199254740993 arrives exact because integers do not pass
// through a double. The null n leaves its 0, and the null flag stays unset.
TEST(JsonFields, ReadsWholeNumbersAndLeavesAbsentAndNullFields) {
  Doc d;
  kel::Err err = read(
      R"({"name":"a","count":3.0,"ratio":2,"on":true,"flag":null,"tags":["x","y"],"ids":[1,9007199254740993],
          "items":[{"n":4},{"n":null}],"inner":{"name":"b"}})",
      wrongType, d);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d.name, "a");
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.ratio, 2.0);
  EXPECT_TRUE(d.on);
  EXPECT_FALSE(d.flag.has_value());
  EXPECT_EQ(d.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(d.ids, (std::vector<int64_t>{1, 9007199254740993}));
  EXPECT_EQ(d.itemCounts, (std::vector<int64_t>{4, 0}));
  EXPECT_EQ(d.innerName, "b");

  Doc empty;
  ASSERT_FALSE(read("{}", wrongType, empty));
  EXPECT_EQ(empty.count, -1);
  EXPECT_EQ(empty.ratio, -1);
}

// The item 7 is no object and is skipped entirely, while {"n":"x"} is still visited and leaves its
// 0, hence {5, 0}. Likewise the lists lose only their wrong elements.
TEST(JsonFields, LenientPassesWrongFieldsAndElementsOver) {
  Doc d;
  kel::Err err = read(
      R"({"name":1,"count":1e300,"ratio":"x","on":"no","flag":true,"tags":["a",2,"b"],"ids":[1,"2",3],
          "items":[7,{"n":5},{"n":"x"}],"inner":{"name":false}})",
      nullptr, d);
  EXPECT_FALSE(err);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.count, -1);
  EXPECT_EQ(d.ratio, -1);
  EXPECT_FALSE(d.on);
  EXPECT_EQ(d.flag, true);
  EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.ids, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(d.itemCounts, (std::vector<int64_t>{5, 0}));
  EXPECT_FALSE(d.innerName.has_value());
}

}  // namespace
}  // namespace kel::core
