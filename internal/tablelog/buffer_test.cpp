// The outage buffer file: counters across reopening, the cap, order, exact numbers, the
// batch JSON, and a file held by another process.
#include "internal/tablelog/buffer.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "internal/core/testing/child.hpp"

namespace kel::tablelog {
namespace {

// Runs the buffer against a real LMDB file in a fresh temporary directory and checks what callers
// can see: counters, order, removed rows and error texts. Tests that need a restart close the
// buffer by leaving a scope and open the same path again. Two go round the class, one by writing a
// damaged entry through LMDB itself, the other by holding the lock from a child process. The last
// test needs no file and checks the batch text in both directions.
class BufferFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/kel-buffer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/buffer.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<Buffer> open(int64_t cap = 0) {
    auto b = OpenBuffer(path, cap);
    EXPECT_TRUE(b) << b.err().Text();
    // A failed open is recorded and gives nullptr, which the tests do not check before use.
    return b ? std::move(*b) : nullptr;
  }
  // n rows of one integer column, the first row's value being first.
  static std::vector<row> rows(int n, int64_t first = 0) {
    // rows(13, 200) gives the values 200 to 212, with sample times one microsecond apart. Equal
    // arguments give equal rows, so a test can encode them again to learn the stored length.
    std::vector<row> out;
    for (int i = 0; i < n; ++i) {
      row r;
      r.TS = 1767225600000000 + i;
      r.Values.push_back(Value(decode::Value(first + i)));
      out.push_back(std::move(r));
    }
    return out;
  }
  static int64_t firstValue(const batch& b) {
    // Numbers come back from the buffer as decimal text, hence the parse.
    return std::stoll(b.Rows.at(0).Values.at(0).V.String());
  }

  std::string dir, path;
};

TEST_F(BufferFile, ReopenRebuildsTheCounters) {
  int64_t bytes = 0;
  {
    // The scope ends this owner before the next open. flock conflicts between two opens even
    // within one process, so an overlap would run into the lock timeout.
    auto b = open();
    for (int n : {10, 20, 30}) {
      auto removed = b->Put(7, {1}, rows(n));
      ASSERT_TRUE(removed) << removed.err().Text();
      EXPECT_EQ(*removed, 0);
      bytes += static_cast<int64_t>(EncodeBatch(7, {1}, rows(n)).size());
    }
  }
  auto b = open();
  const BufferStats st = b->Stats();
  EXPECT_EQ(st.Rows, 60);
  EXPECT_EQ(st.Batches, 3);
  EXPECT_EQ(st.Bytes, bytes);
  EXPECT_FALSE(b->Empty());

  // The file and its lock file are the owner's alone.
  for (const std::string& p : {path, path + "-lock"}) {
    struct stat s {};
    ASSERT_EQ(::stat(p.c_str(), &s), 0) << p;
    EXPECT_EQ(s.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(BufferFile, UndecodableValueStillCounts) {
  {
    auto b = open();
    ASSERT_TRUE(b->Put(7, {1}, rows(5)));
  }
  // A damaged entry written behind the buffer's back.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 2);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, "batches", 0, &dbi), 0);
  unsigned char key[8] = {};  // key 0: before the good one
  // The text breaks off inside the row list, so it cannot decode. The counters are still expected
  // to include its bytes and one batch, but no rows.
  std::string bad = "{\"t\":1,\"r\":[{},{}";
  MDB_val k{8, key}, v{bad.size(), bad.data()};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);

  auto b = open();
  const BufferStats st = b->Stats();
  EXPECT_EQ(st.Batches, 2);
  EXPECT_EQ(st.Rows, 5);
  EXPECT_EQ(st.Bytes, static_cast<int64_t>(bad.size() + EncodeBatch(7, {1}, rows(5)).size()));
  Buffer::Entry e;
  kel::Err err = b->Oldest(e);
  EXPECT_TRUE(err);
  // The error comes with the key, which is what lets the caller remove the damaged entry and reach
  // the good one behind it.
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.key, 0u);
  ASSERT_FALSE(b->Delete(e.key));
  ASSERT_FALSE(b->Oldest(e));
  EXPECT_EQ(e.b.TableID, 7);
}

TEST_F(BufferFile, CapRemovesTheOldest) {
  auto b = open(1000);
  // Batches of about 400 bytes: 13 rows of this shape.
  std::vector<row> r = rows(13);
  // Pins the size the cap arithmetic rests on. These rows encode to 440 bytes; with three-digit
  // values it is 463, so two batches (926) fit under 1000 and a third (1389) does not.
  const auto len = static_cast<int64_t>(EncodeBatch(1, {1}, r).size());
  ASSERT_GT(len, 350);
  ASSERT_LT(len, 450);
  EXPECT_EQ(*b->Put(1, {1}, rows(13, 100)), 0);
  EXPECT_EQ(*b->Put(1, {1}, rows(13, 200)), 0);
  auto third = b->Put(1, {1}, rows(13, 300));
  ASSERT_TRUE(third);
  // Dropping one batch of 13 rows brings the total back to 926, so the loop stops there.
  EXPECT_EQ(*third, 13);
  EXPECT_EQ(b->Stats().Batches, 2);
  Buffer::Entry e;
  ASSERT_FALSE(b->Oldest(e));
  EXPECT_EQ(firstValue(e.b), 200);

  // One batch above the cap empties the buffer and is kept.
  auto big = b->Put(1, {1}, rows(40, 400));
  ASSERT_TRUE(big);
  // 40 rows take 1381 bytes, too many even for an empty buffer, so both batches of 13 go and the
  // new one stays.
  EXPECT_EQ(*big, 26);
  EXPECT_EQ(b->Stats().Batches, 1);
  EXPECT_GT(b->Stats().Bytes, 1000);
}

TEST_F(BufferFile, OrderDeleteAndExactNumbers) {
  {
    auto b = open();
    Buffer::Entry e;
    ASSERT_FALSE(b->Oldest(e));
    EXPECT_FALSE(e.found);
    EXPECT_TRUE(b->Empty());

    // Reserved keys keep the order in which they were handed out, not of the puts.
    const uint64_t k = b->Reserve(2);
    // On this new file k is 1, so key 2 is put before key 1.
    ASSERT_TRUE(b->Put(1, {1}, rows(1, 20), k + 1));
    ASSERT_TRUE(b->Put(1, {1}, rows(1, 10), k));
    ASSERT_FALSE(b->Oldest(e));
    EXPECT_EQ(firstValue(e.b), 10);
    ASSERT_FALSE(b->Delete(e.key));
    // The second delete finds no entry and must leave the counters alone.
    ASSERT_FALSE(b->Delete(e.key));
    EXPECT_EQ(b->Stats().Batches, 1);
    EXPECT_EQ(b->Stats().Rows, 1);
    // A key reserved and never stored still moves the sequence on.
    (void)b->Reserve(5);
    std::vector<row> r(1);
    r[0].TS = 5;
    // This is 2^53 + 1, the smallest positive integer a double cannot hold; a trip through
    // floating point would change it.
    r[0].Values = {Value(decode::Value(uint64_t{9007199254740993u})),
                   Value(decode::Value(1e6)),
                   Value(decode::Value(std::nan(""))),
                   Value(decode::Value(-HUGE_VAL)),
                   Value(decode::Value("NaN ")),
                   Value()};
    ASSERT_TRUE(b->Put(2, {1, 2, 3, 4, 5, 6}, r));
  }
  // After a restart the sequence goes on from the file.
  auto b = open();
  // The reservations took 1 to 7 and table 2 went in under 8, so this batch gets 9 and is read
  // last.
  ASSERT_TRUE(b->Put(3, {1}, rows(1, 30)));
  std::vector<int64_t> tables;
  Buffer::Entry e;
  // The bound of 5 ends the loop even if a delete were to leave its entry in place.
  for (int i = 0; i < 5 && !b->Oldest(e) && e.found; ++i) {
    tables.push_back(e.b.TableID);
    if (e.b.TableID == 2) {
      const auto& v = e.b.Rows.at(0).Values;
      ASSERT_EQ(v.size(), 6u);
      EXPECT_TRUE(v[0].Decimal);
      EXPECT_EQ(v[0].V.String(), "9007199254740993");
      EXPECT_EQ(v[1].V.String(), "1e+06");
      EXPECT_TRUE(v[2].V.IsFloat() && std::isnan(v[2].V.Float()));
      EXPECT_TRUE(v[3].V.IsFloat() && v[3].V.Float() == -HUGE_VAL);
      EXPECT_FALSE(v[4].Decimal);
      // The trailing space keeps this apart from the text that stands for a float NaN, so it stays
      // a string.
      EXPECT_EQ(v[4].V.String(), "NaN ");
      EXPECT_TRUE(v[5].V.IsNone());
    }
    ASSERT_FALSE(b->Delete(e.key));
  }
  EXPECT_EQ(tables, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(b->Empty());
  EXPECT_EQ(b->Stats().Bytes, 0);
}

TEST_F(BufferFile, HeldByAnotherProcess) {
  { auto b = open(); }
  kel::testing::Child holder({"flock", "-x", path, "-c", "echo locked; sleep 8"});
  ASSERT_TRUE(holder.Started());
  // Waiting for this line ensures that the child already has the lock when the open starts.
  ASSERT_EQ(holder.ReadLine(), "locked");
  const auto start = std::chrono::steady_clock::now();
  auto b = OpenBuffer(path, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.err().Text().starts_with("open row buffer " + path + ": ")) << b.err().Text();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The child holds the lock for about 8 s, so ending before 7 s shows that the open gave up and
  // did not outwait it.
  EXPECT_LT(took, std::chrono::seconds(7));
}

TEST(BatchJSON, Format) {
  row plain;
  plain.TS = 1767225600000000;
  plain.Values = {Value(decode::Value(true)), Value(decode::Value(int64_t{-3})),
                  Value(decode::Value(1.5e-5)), Value(decode::Value("a\"<b>")), Value()};
  row marked = plain;
  marked.Q = {"", "", "", "", "bad"};
  marked.Trigger = "tag";
  marked.Source = "press.speed changed";
  // Number text is written unquoted and unchanged, so 12.50 keeps its last zero.
  marked.Values = {Value(decode::Value(HUGE_VAL)), Value::Number("12.50"), Value(), Value(),
                   Value()};
  const std::string json = EncodeBatch(9, {4, 5, 6, 7, 8}, {plain, marked});
  EXPECT_EQ(json,
            "{\"t\":9,\"c\":[4,5,6,7,8],\"r\":[{\"ts\":1767225600000000,\"v\":[true,-3,1.5e-05,"
            "\"a\\\"\\u003cb\\u003e\",null]},{\"ts\":1767225600000000,\"v\":[\"+Inf\",12.50,"
            "null,null,null],\"q\":[\"\",\"\",\"\",\"\",\"bad\"],\"tt\":\"tag\",\"ts2\":\"press."
            "speed changed\"}]}");
  auto back = DecodeBatch(json);
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ(back->TableID, 9);
  EXPECT_EQ(back->ColumnIDs, (std::vector<int64_t>{4, 5, 6, 7, 8}));
  ASSERT_EQ(back->Rows.size(), 2u);
  EXPECT_EQ(back->Rows[0].Values[3].V.String(), "a\"<b>");
  EXPECT_TRUE(back->Rows[0].Q.empty());
  EXPECT_EQ(back->Rows[1].Q[4], "bad");
  EXPECT_EQ(back->Rows[1].Source, "press.speed changed");
  EXPECT_EQ(back->Rows[1].Values[1].V.String(), "12.50");

  // Among these are a fractional table id, a nested array as a value, a leading zero, an unknown
  // escape, text after the end, a trailing comma, very deep nesting under an unknown key and an id
  // too large for 64 bits.
  const char* malformed[] = {
      "",
      "[]",
      "{\"t\":1.5,\"c\":[],\"r\":[]}",
      "{\"t\":1,\"c\":[\"x\"],\"r\":[]}",
      "{\"t\":1,\"c\":[],\"r\":[{\"ts\":1,\"v\":[[1]]}]}",
      "{\"t\":1,\"c\":[],\"r\":[{\"ts\":1,\"v\":[01]}]}",
      "{\"t\":1,\"c\":[],\"r\":[{\"ts\":1,\"v\":[\"\\x\"]}]}",
      "{\"t\":1,\"c\":[],\"r\":[]} x",
      "{\"t\":1,\"c\":[],\"r\":[{\"ts\":1,\"v\":[1,]}]}",
      ("{\"t\":1,\"z\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
       "]"
       "]]]]}"),
      "{\"t\":99999999999999999999,\"c\":[],\"r\":[]}",
  };
  for (const char* m : malformed) EXPECT_FALSE(DecodeBatch(m)) << m;
}

}  // namespace
}  // namespace kel::tablelog
