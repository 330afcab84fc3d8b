// The in-memory zip archive on libzip: a buffer source the archive is written into, the
// entries' bytes kept alive until zip_close has read them.
#include "internal/platform/zipstream/memory.hpp"

#include <zip.h>

#include <list>

namespace kel::platform::zipstream {

namespace {

// Collects entries in memory and returns them as one Deflate-compressed zip archive. The
// constructor opens an archive over a libzip buffer, Add registers entries, and Finish has
// zip_close compress and write them before it reads the buffer back, with the header dates cleared
// on request. Entry bytes are only referenced until that close, so the writer keeps them itself. A
// successful close gives up the handle, after which Add and Finish return an error; an archive
// never closed is discarded.
struct zipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Reads n bytes, at most 4, lowest first: 10 02 in hex gives 0x0210, or 528. The caller checks the
// bounds.
uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Sets the time and date of every local and central header to 0; false when the
// directory cannot be walked.
bool zeroDates(std::string& b) {
  if (b.size() < 22) return false;
  const size_t end = b.rfind("PK\x05\x06");
  if (end == std::string::npos || end + 22 > b.size()) return false;
  const uint32_t entries = le(b, end + 10, 2);
  size_t at = le(b, end + 16, 4);
  for (uint32_t i = 0; i < entries; ++i) {
    // Each header is checked for room and signature before its fields are used, as the offsets
    // come from the data itself.
    if (at + 46 > b.size() || b.compare(at, 4, "PK\x01\x02") != 0) return false;
    const size_t local = le(b, at + 42, 4);
    if (local + 30 > b.size() || b.compare(local, 4, "PK\x03\x04") != 0) return false;
    // Time and date are two adjacent 16-bit fields. The checksum covers only an entry's content,
    // so it stays valid.
    for (size_t k = 0; k < 4; ++k) {
      b[at + 12 + k] = '\0';
      b[local + 10 + k] = '\0';
    }
    // The fixed 46 bytes are followed by name, extra field and comment: a 5-byte name alone puts
    // the next header 51 bytes on.
    at += 46 + le(b, at + 28, 2) + le(b, at + 30, 2) + le(b, at + 32, 2);
  }
  return true;
}

kel::Err zipErr(zip_t* z) { return kel::Err::New(std::string("zip: ") + zip_strerror(z)); }

}  // namespace

struct MemoryWriter::impl {
  Options opt;
  zip_error_t err;
  zip_source_t* buf = nullptr;
  std::unique_ptr<zip_t, zipDiscard> z;
  std::list<std::string> data;  // the entries' bytes until the archive is written

  explicit impl(Options o) : opt(o) {
    zip_error_init(&err);
    buf = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (buf) {
      // The archive takes over one reference and drops it on closing; this second one keeps the
      // buffer readable for Finish.
      zip_source_keep(buf);
      z.reset(zip_open_from_source(buf, ZIP_TRUNCATE, &err));
    }
  }
  ~impl() {
    // Must come first: the handle's sources point into data, which is still alive here.
    z.reset();
    if (buf) zip_source_free(buf);
    zip_error_fini(&err);
  }
};

MemoryWriter::MemoryWriter() : MemoryWriter(Options{}) {}
MemoryWriter::MemoryWriter(Options opt) : p_(std::make_unique<impl>(opt)) {}
MemoryWriter::~MemoryWriter() = default;

kel::Err MemoryWriter::Add(const std::string& name, std::string bytes) {
  zip_t* z = p_->z.get();
  if (!z) return kel::Err::New("zip: cannot open the archive");
  // A list never moves its elements, so the pointer given to libzip stays good as more entries are
  // added.
  p_->data.push_back(std::move(bytes));
  const std::string& d = p_->data.back();
  zip_source_t* s = zip_source_buffer(z, d.data(), d.size(), 0);
  if (!s) return zipErr(z);
  const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    // Only a successful zip_file_add takes over the source.
    zip_source_free(s);
    return zipErr(z);
  }
  const auto idx = static_cast<zip_uint64_t>(i);
  if (zip_set_file_compression(z, idx, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(p_->opt.Level)) !=
          0 ||
      zip_file_set_dostime(z, idx, 0, 0, 0) != 0 ||
      zip_file_extra_field_delete(z, idx, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) < 0)
    return zipErr(z);
  return {};
}

kel::Result<std::string> MemoryWriter::Finish() {
  zip_t* z = p_->z.get();
  if (!z) return kel::Err::New("zip: cannot open the archive");
  if (zip_close(z) != 0) return zipErr(z);
  (void)p_->z.release();
  // zip_close has freed the handle, hence release() and not reset(), and has read the entries'
  // bytes, so they can go now but no earlier.
  p_->data.clear();
  zip_source_t* buf = p_->buf;
  if (zip_source_open(buf) != 0) return kel::Err::New("zip: cannot read the archive");
  zip_source_seek(buf, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buf);
  zip_source_seek(buf, 0, SEEK_SET);
  // A failed tell gives a negative size, which as size_t would ask for a huge string.
  std::string out(static_cast<size_t>(size < 0 ? 0 : size), '\0');
  const zip_int64_t got = zip_source_read(buf, out.data(), out.size());
  zip_source_close(buf);
  if (got != size) return kel::Err::New("zip: short read of the archive");
  if (p_->opt.ZeroDates && !zeroDates(out))
    return kel::Err::New("zip: the archive's directory cannot be read");
  return out;
}

}  // namespace kel::platform::zipstream
