// The sink's reuse of the value lists of flushed rows: a reused list comes back with
// only empty slots, and what is kept stays within its bounds.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/tablelog/sink.hpp"

namespace kel::tablelog {
namespace {

// Every insert is refused as for a deleted table: a flush drops its rows.
class RefusingDB final : public DB {
 public:
  Result<std::unique_ptr<store::Tx>> Begin(const core::Context&) override {
    return DataTableDeleted();
  }
  kel::Err Ping(const core::Context&) override { return {}; }
};

class SinkReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel-sinkreuse-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto b = OpenBuffer(dir + "/buffer.db", 0);
    ASSERT_TRUE(b) << b.err().Text();
    buf = std::move(*b);
    s = std::make_unique<sink>(db, *buf, quiet, false);
  }
  void TearDown() override {
    s.reset();
    buf.reset();
    std::filesystem::remove_all(dir);
  }
  // Adds n rows of width slots, each filled, in lists of the given capacity: a list
  // handed back is told from a new one by that capacity.
  void addRows(size_t n, size_t width, size_t capacity) {
    for (size_t i = 0; i < n; ++i) {
      row r;
      r.Values = s->values(width);
      r.Values.reserve(capacity);
      for (Value& v : r.Values) v = Value::Number("12345678901234567890.5");
      s->add(1, cols, std::move(r));
    }
  }

  RefusingDB db;
  core::Logger quiet{
      core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error)};
  std::string dir;
  std::unique_ptr<Buffer> buf;
  std::unique_ptr<sink> s;
  std::vector<int64_t> cols = {1, 2, 3};
};

TEST_F(SinkReuse, ReusedListsHoldOnlyEmptySlots) {
  addRows(3, 3, 64);
  s->flush(core::Context::Background());
  EXPECT_EQ(s->pendingRows(), 0);
  struct Case {
    size_t width;
    bool reused;
  } cases[] = {{3, true}, {1, true}, {5, true}, {3, false}};  // the last: none left
  std::vector<std::vector<Value>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    held.push_back(s->values(c.width));
    const std::vector<Value>& v = held.back();
    ASSERT_EQ(v.size(), c.width);
    EXPECT_EQ(v.capacity() == 64, c.reused);
    for (const Value& x : v) {
      EXPECT_TRUE(x.V.IsNone());
      EXPECT_FALSE(x.Decimal);
    }
  }
}

TEST_F(SinkReuse, KeepsAtMostItsBound) {
  auto reusedOf = [&](size_t n, size_t capacity) {
    size_t reused = 0;
    for (size_t i = 0; i < n; ++i) reused += s->values(1).capacity() == capacity;
    return reused;
  };
  addRows(kMaxSpareLists + 10, 1, 2);
  s->flush(core::Context::Background());
  EXPECT_EQ(reusedOf(kMaxSpareLists + 10, 2), kMaxSpareLists);
  // A wide table's lists are bounded by their bytes instead: three fit, four do not.
  const size_t wide = kMaxSpareBytes / sizeof(Value) / 4 + 1;
  addRows(4, 1, wide);
  s->flush(core::Context::Background());
  EXPECT_EQ(reusedOf(4, wide), 3u);
}

}  // namespace
}  // namespace kel::tablelog
