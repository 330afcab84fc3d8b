// The outage buffer: batches of logged rows kept on disk while PostgreSQL cannot take
// them (or while a warm standby logs read-only), replayed oldest first. One LMDB file
// per buffer; its named database "batches" maps 8-byte big-endian sequence numbers to
// the JSON text of one batch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/decode/value.hpp"

namespace kel::tablelog {

// One logged value: as a writer took it from the live cache, or as the buffer gives it
// back, where every number is kept as its decimal text (Decimal set, V holds the text)
// so that 64-bit integers and exact decimals survive the trip.
struct Value {
  decode::Value V;
  bool Decimal = false;

  Value() = default;
  Value(decode::Value v) : V(std::move(v)) {}
  static Value Number(std::string text) {
    Value out{decode::Value(std::move(text))};
    out.Decimal = true;
    return out;
  }
};

// One logged row. JSON keys ts, v, q (absent when every value was good), tt, ts2
// (absent when empty).
struct row {
  int64_t TS = 0;              // sample time, microseconds since 1970-01-01 UTC
  std::vector<Value> Values;   // one per column id
  std::vector<std::string> Q;  // one quality word per column ("", "bad", "stale"), or none
  std::string Trigger;         // trigger type of a triggered or manual row
  std::string Source;          // trigger source
};

// Rows of one data table that share their column ids. JSON keys t, c, r.
struct batch {
  int64_t TableID = 0;
  std::vector<int64_t> ColumnIDs;
  std::vector<row> Rows;
};

// Where a writer's rows go: the sink, or a test's or benchmark's stand-in. add is
// called from the writer's own task and must not block for long.
class rowSink {
 public:
  virtual ~rowSink() = default;
  virtual void add(int64_t tableID, const std::vector<int64_t>& columnIDs, row r) = 0;
  // n empty slots for the next row's values; a sink may hand back a list it has done
  // with, so that a steady load does not allocate and free a list per row.
  virtual std::vector<Value> values(size_t n) { return std::vector<Value>(n); }
};

struct BufferStats {
  int64_t Bytes = 0;  // lengths of the stored JSON values; the file is larger
  int64_t Rows = 0;
  int64_t Batches = 0;
};

// The JSON text of a batch, keys in the order above. Floats are written in the text
// form of convert (1e+06, 1.5e-05); NaN and the infinities, which JSON has no number
// for, as the texts "NaN", "+Inf" and "-Inf".
std::string EncodeBatch(int64_t tableID, const std::vector<int64_t>& columnIDs,
                        const std::vector<row>& rows);
// Reads a batch back with every number as its decimal text. The three texts above
// read back as those floats. Fails on anything that is not this format.
Result<batch> DecodeBatch(std::string_view json);

// The buffer is thread-safe: Put, Delete, Stats, Empty and Reserve serialise on its
// mutex; Oldest runs in a read transaction of its own beside them.
class Buffer {
 public:
  struct Impl;
  explicit Buffer(std::unique_ptr<Impl> impl);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Closes the file; later calls fail. Also done by the destructor.
  void Close();
  BufferStats Stats() const;
  bool Empty() const;

  // Hands out n consecutive keys (the first is returned) for batches that will be put
  // later, so that batches keep the order in which they were taken from memory, not
  // the order in which they reach the disk.
  uint64_t Reserve(uint64_t n);

  // Stores one batch, under key when it is not 0 (a key from Reserve), else under the
  // next key. Older batches are removed first while the stored bytes plus this one
  // would exceed the cap; gives how many rows that removed.
  Result<int64_t> Put(int64_t tableID, const std::vector<int64_t>& columnIDs,
                      const std::vector<row>& rows, uint64_t key = 0);

  struct Entry {
    bool found = false;  // false: the buffer is empty
    uint64_t key = 0;
    batch b;
  };
  // The first (oldest) batch into out. A value that does not decode gives the decoding
  // error, with found and key set.
  kel::Err Oldest(Entry& out) const;
  // Removes the entry; a key that is not there changes nothing.
  kel::Err Delete(uint64_t key);
  // Moves an entry that does not decode out of the way: its bytes go to the side file
  // <buffer path>.bad-<key> (mode 0600, written and synced before the entry goes), so a
  // person can look at it while the replay goes on behind it. Gives the side file and
  // the rows the entry appears to hold; a key that is not there gives an empty path.
  struct Aside {
    std::string path;
    int64_t rows = 0;
  };
  Result<Aside> SetAside(uint64_t key);

 private:
  std::unique_ptr<Impl> impl_;
};

// The default cap: 2 GiB of JSON.
inline constexpr int64_t kDefaultBufferBytes = int64_t{2} << 30;

// Opens or creates the file (mode 0600) and rebuilds the counters from it. Another
// process holding the file makes it wait up to 5 s. A max of 0 or less means
// kDefaultBufferBytes. Errors: "open row buffer <path>: <cause>".
Result<std::unique_ptr<Buffer>> OpenBuffer(const std::string& path, int64_t maxBytes);

}  // namespace kel::tablelog
