// The outage buffer on LMDB: the named databases "batches" (the batches by sequence
// number) and "meta" (the highest key handed out), a flock that gives the file one
// owner, and the byte, row and batch counters kept in memory.
#include "internal/tablelog/buffer.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kel::tablelog {

// Keeps each batch as a JSON value under an ascending key and gives back the smallest key first,
// so a replay can alternate Oldest with Delete, or with SetAside when a value does not decode.
// OpenBuffer takes the lock, opens the store and walks the batches to set the counters and the
// next key before a Buffer exists. Put, Delete and SetAside hold the mutex across one write
// transaction and change the counters only after its commit, so a failed step leaves them as they
// were. Oldest holds the mutex only to copy the handles.
int64_t CountBatchRows(std::string_view json);  // batchjson.cpp

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(50);
constexpr const char* kMetaKey = "seq";

kel::Err lmdbErr(int rc, std::string_view what) {
  return Err::Newf("{}: {}", what, mdb_strerror(rc));
}

// Writes the lowest byte last, so 258 becomes 00 00 00 00 00 00 01 02. LMDB compares keys byte by
// byte by default, and only this order makes that agree with numeric order.
void putKey(uint64_t k, unsigned char* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(k & 0xFF);
    k >>= 8;
  }
}
uint64_t getKey(const MDB_val& v) {
  if (v.mv_size != 8) return 0;
  const auto* p = static_cast<const unsigned char*>(v.mv_data);
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = k << 8 | p[i];
  return k;
}

// Ends a transaction that was not committed.
struct Txn {
  MDB_txn* t = nullptr;
  ~Txn() {
    if (t) mdb_txn_abort(t);
  }
  int commit() {
    // LMDB frees the transaction even when the commit fails, so the pointer is cleared either way;
    // otherwise the destructor would abort a freed handle.
    int rc = mdb_txn_commit(t);
    t = nullptr;
    return rc;
  }
};

}  // namespace

struct Buffer::Impl {
  std::string path;
  int64_t cap = 0;
  int lockFd = -1;
  MDB_env* env = nullptr;
  MDB_dbi batches = 0;
  MDB_dbi meta = 0;

  mutable std::mutex mu;
  BufferStats stats;
  uint64_t next = 1;    // the next key to hand out
  uint64_t stored = 0;  // the highest key written to meta

  ~Impl() { close(); }
  void close() {
    // The environment goes before the lock descriptor, so no other owner can get in while it is
    // still open. Both fields are reset, which makes a second close a no-op.
    if (env) mdb_env_close(env);
    env = nullptr;
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
  }

  // Removes the first entry inside txn; its rows and length go into *rows and *bytes.
  // False when there is none.
  Result<bool> dropFirst(MDB_txn* txn, int64_t* rows, int64_t* bytes) {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, batches, &cur)) return lmdbErr(rc, "open cursor");
    MDB_val k, v;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    if (rc == MDB_NOTFOUND) {
      mdb_cursor_close(cur);
      return false;
    }
    if (rc) {
      mdb_cursor_close(cur);
      return lmdbErr(rc, "read oldest batch");
    }
    *rows = CountBatchRows(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    *bytes = static_cast<int64_t>(v.mv_size);
    // The value points into LMDB's memory and is not valid after the delete, so its rows and
    // length are taken before this.
    rc = mdb_cursor_del(cur, 0);
    mdb_cursor_close(cur);
    if (rc) return lmdbErr(rc, "delete oldest batch");
    return true;
  }
};

Buffer::Buffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it; the header only declares
// that type.
Buffer::~Buffer() = default;

void Buffer::Close() {
  std::lock_guard lk(impl_->mu);
  impl_->close();
}

BufferStats Buffer::Stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stats;
}

bool Buffer::Empty() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stats.Batches == 0;
}

uint64_t Buffer::Reserve(uint64_t n) {
  std::lock_guard lk(impl_->mu);
  // Only memory changes here; the advance reaches the file with the next successful Put. On a new
  // buffer Reserve(2) gives 1 and leaves next at 3.
  uint64_t first = impl_->next;
  impl_->next += n;
  return first;
}

Result<int64_t> Buffer::Put(int64_t tableID, const std::vector<int64_t>& columnIDs,
                            const std::vector<row>& rows, uint64_t key) {
  // Encoding happens before the mutex is taken, so a large batch does not hold up other callers.
  std::string value = EncodeBatch(tableID, columnIDs, rows);
  const auto len = static_cast<int64_t>(value.size());
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (!d.env) return Err::New("row buffer is closed");
  if (key == 0) key = d.next++;
  Txn txn;
  if (int rc = mdb_txn_begin(d.env, nullptr, 0, &txn.t)) return lmdbErr(rc, "begin write");

  // Works on a copy: a return before the commit aborts the removals in the file and leaves the
  // shared counters untouched.
  BufferStats st = d.stats;
  int64_t removed = 0;
  while (st.Bytes + len > d.cap) {
    int64_t n = 0, b = 0;
    auto dropped = d.dropFirst(txn.t, &n, &b);
    if (!dropped) return dropped.err();
    // Nothing is left to remove, so a batch longer than the whole cap is stored anyway, as the
    // only one.
    if (!*dropped) break;
    st.Bytes -= b;
    st.Rows -= n;
    st.Batches -= 1;
    removed += n;
  }

  unsigned char kb[8];
  putKey(key, kb);
  MDB_val k{8, kb}, v{value.size(), value.data()};
  // A key already in use is an error, not a replacement. The abort also brings back the batches
  // dropped above.
  if (int rc = mdb_put(txn.t, d.batches, &k, &v, MDB_NOOVERWRITE)) return lmdbErr(rc, "put batch");
  // Covers keys that were reserved but not stored. With next at 9 and stored at 2, 8 is written,
  // so a restart does not hand out 3 to 8 again.
  const uint64_t highest = std::max(d.stored, d.next - 1);
  if (highest > d.stored) {
    unsigned char sb[8];
    putKey(highest, sb);
    MDB_val mk{std::strlen(kMetaKey), const_cast<char*>(kMetaKey)}, mv{8, sb};
    if (int rc = mdb_put(txn.t, d.meta, &mk, &mv, 0)) return lmdbErr(rc, "store sequence");
  }
  if (int rc = txn.commit()) return lmdbErr(rc, "commit");
  d.stored = highest;
  st.Bytes += len;
  st.Rows += static_cast<int64_t>(rows.size());
  st.Batches += 1;
  d.stats = st;
  return removed;
}

kel::Err Buffer::Oldest(Entry& out) const {
  // Clears what an earlier call left, so found is false on an empty buffer and on errors before
  // the read.
  out = Entry();
  MDB_env* env;
  MDB_dbi dbi;
  {
    // The handles stay valid until Close, which the owner calls after every user ended.
    std::lock_guard lk(impl_->mu);
    env = impl_->env;
    dbi = impl_->batches;
  }
  if (!env) return Err::New("row buffer is closed");
  Txn txn;
  // The read sees a snapshot and does not block writers. A Put may drop this batch meanwhile; a
  // later Delete of its key then finds nothing and succeeds.
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn.t)) return lmdbErr(rc, "begin read");
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn.t, dbi, &cur)) return lmdbErr(rc, "open cursor");
  MDB_val k, v;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  mdb_cursor_close(cur);
  if (rc == MDB_NOTFOUND) return {};
  if (rc) return lmdbErr(rc, "read oldest batch");
  out.found = true;
  out.key = getKey(k);
  // Decoding runs while the transaction is open, because v points into the mapped file until the
  // transaction ends.
  auto b = DecodeBatch(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
  if (!b) return Err::Wrap(b.err(), "batch {}", out.key);
  out.b = std::move(*b);
  return {};
}

kel::Err Buffer::Delete(uint64_t key) {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (!d.env) return Err::New("row buffer is closed");
  Txn txn;
  if (int rc = mdb_txn_begin(d.env, nullptr, 0, &txn.t)) return lmdbErr(rc, "begin write");
  unsigned char kb[8];
  putKey(key, kb);
  MDB_val k{8, kb}, v;
  int rc = mdb_get(txn.t, d.batches, &k, &v);
  if (rc == MDB_NOTFOUND) return {};
  if (rc) return lmdbErr(rc, "read batch");
  // Length and rows are read before mdb_del, which ends the validity of v.
  const auto len = static_cast<int64_t>(v.mv_size);
  const int64_t rows = CountBatchRows(std::string_view(static_cast<const char*>(v.mv_data), len));
  if ((rc = mdb_del(txn.t, d.batches, &k, nullptr))) return lmdbErr(rc, "delete batch");
  if ((rc = txn.commit())) return lmdbErr(rc, "commit");
  d.stats.Bytes -= len;
  d.stats.Rows -= rows;
  d.stats.Batches -= 1;
  return {};
}

Result<Buffer::Aside> Buffer::SetAside(uint64_t key) {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (!d.env) return Err::New("row buffer is closed");
  Txn txn;
  if (int rc = mdb_txn_begin(d.env, nullptr, 0, &txn.t)) return lmdbErr(rc, "begin write");
  unsigned char kb[8];
  putKey(key, kb);
  MDB_val k{8, kb}, v;
  int rc = mdb_get(txn.t, d.batches, &k, &v);
  if (rc == MDB_NOTFOUND) return Aside{};
  if (rc) return lmdbErr(rc, "read batch");
  const std::string_view bytes(static_cast<const char*>(v.mv_data), v.mv_size);
  Aside out;
  out.path = d.path + ".bad-" + std::to_string(key);
  out.rows = CountBatchRows(bytes);
  // O_TRUNC lets a repeated attempt for the same key start the side file afresh.
  const int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err::Newf("create {}: {}", out.path, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kel::Err e = Err::Newf("write {}: {}", out.path, std::strerror(errno));
      ::close(fd);
      return e;
    }
    // write may take only part of the bytes; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return Err::Newf("sync {}: {}", out.path, std::strerror(errno));
  const auto len = static_cast<int64_t>(v.mv_size);
  if ((rc = mdb_del(txn.t, d.batches, &k, nullptr))) return lmdbErr(rc, "delete batch");
  if ((rc = txn.commit())) return lmdbErr(rc, "commit");
  d.stats.Bytes -= len;
  d.stats.Rows -= out.rows;
  d.stats.Batches -= 1;
  return out;
}

namespace {

// Waits up to kLockWait for the exclusive lock on the file.
Result<int> lockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err::New(std::strerror(errno));
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    // Tries without blocking, since a blocking flock has no time limit. The first try comes before
    // the deadline check, so a free file is taken at once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      kel::Err e = Err::Newf("lock: {}", std::strerror(errno));
      ::close(fd);
      return e;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return Err::New("timeout: another process holds the file");
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// On failure this leaves d partly filled, and OpenBuffer calls close on it. The transaction below
// is aborted on return, before that close ends the environment.
kel::Err openStore(Buffer::Impl& d) {
  auto fd = lockFile(d.path);
  if (!fd) return fd.err();
  d.lockFd = *fd;
  // The mode given to open applies only when the file is created; this also sets it on one that
  // already existed.
  if (::fchmod(d.lockFd, 0600) != 0) return Err::Newf("chmod: {}", std::strerror(errno));
  if (int rc = mdb_env_create(&d.env)) {
    d.env = nullptr;
    return lmdbErr(rc, "create environment");
  }
  // The cap counts JSON bytes only; pages, keys and freed space need room beside them.
  const auto mapSize = static_cast<size_t>(d.cap) * 2 + (size_t{256} << 20);
  // With the default cap of 2 GiB the map is 4 GiB plus 256 MiB, 4352 MiB in all. Map size and
  // database count are set before mdb_env_open; the count cannot be changed afterwards.
  if (int rc = mdb_env_set_mapsize(d.env, mapSize)) return lmdbErr(rc, "set map size");
  if (int rc = mdb_env_set_maxdbs(d.env, 2)) return lmdbErr(rc, "set databases");
  if (int rc = mdb_env_open(d.env, d.path.c_str(), MDB_NOSUBDIR, 0600)) return lmdbErr(rc, "open");
  ::chmod((d.path + "-lock").c_str(), 0600);

  Txn txn;
  if (int rc = mdb_txn_begin(d.env, nullptr, 0, &txn.t)) return lmdbErr(rc, "begin write");
  if (int rc = mdb_dbi_open(txn.t, "batches", MDB_CREATE, &d.batches))
    return lmdbErr(rc, "open batches");
  if (int rc = mdb_dbi_open(txn.t, "meta", MDB_CREATE, &d.meta)) return lmdbErr(rc, "open meta");

  MDB_val mk{std::strlen(kMetaKey), const_cast<char*>(kMetaKey)}, mv;
  // A new file has no such entry, and stored stays 0.
  if (mdb_get(txn.t, d.meta, &mk, &mv) == 0) d.stored = getKey(mv);

  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn.t, d.batches, &cur)) return lmdbErr(rc, "open cursor");
  MDB_val k, v;
  uint64_t last = 0;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    std::string_view json(static_cast<const char*>(v.mv_data), v.mv_size);
    d.stats.Bytes += static_cast<int64_t>(v.mv_size);
    d.stats.Batches += 1;
    // Delete, SetAside and dropFirst subtract what this same function counts, so even a value that
    // does not decode leaves the totals as it entered them.
    d.stats.Rows += CountBatchRows(json);
    last = std::max(last, getKey(k));
  }
  mdb_cursor_close(cur);
  // MDB_NOTFOUND is the normal end of the walk, also for an empty database; any other code means
  // that the counters are incomplete.
  if (rc != MDB_NOTFOUND) return lmdbErr(rc, "walk batches");
  if ((rc = txn.commit())) return lmdbErr(rc, "commit");
  // The stored key matters once replay has removed the batches: with stored at 8 and no entries
  // left, the next key is 9, not 1. A new file starts at 1.
  d.next = std::max(d.stored, last) + 1;
  return {};
}

}  // namespace

Result<std::unique_ptr<Buffer>> OpenBuffer(const std::string& path, int64_t maxBytes) {
  auto d = std::make_unique<Buffer::Impl>();
  d->path = path;
  d->cap = maxBytes <= 0 ? kDefaultBufferBytes : maxBytes;
  if (kel::Err e = openStore(*d)) {
    d->close();
    return Err::Wrap(e, "open row buffer {}", path);
  }
  return std::make_unique<Buffer>(std::move(d));
}

}  // namespace kel::tablelog
