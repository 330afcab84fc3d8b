/*
 * Opens a zip archive held in memory, finds members by name and streams one member at a time into
 * xmlWalk while counting the inflated bytes. Open builds the Impl that owns the libzip handle, and
 * Find supplies the index that WalkXML takes. The pull function inside WalkXML notes why it
 * stopped, and that reason takes precedence over the parser's own error.
 */
#include "internal/tagimport/zippart.hpp"

#include <zip.h>

#include <algorithm>

namespace kel::tagimport {

namespace {

// Folds only A to Z; bytes outside ASCII must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

struct file {
  zip_file_t* f = nullptr;
  ~file() {
    if (f) zip_fclose(f);
  }
};

}  // namespace

struct ZipReader::Impl {
  zip_t* z = nullptr;
  ~Impl() {
    // zip_discard closes the archive without writing anything back.
    if (z) zip_discard(z);
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
ZipReader::~ZipReader() = default;

kel::Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::string_view bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip neither copies nor frees it.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (src == nullptr) {
    kel::Err e = kel::Err::New(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  auto impl = std::make_unique<Impl>();
  impl->z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (impl->z == nullptr) {
    // The archive takes over the source only when opening succeeds, so it has to be freed here.
    zip_source_free(src);
    kel::Err e = kel::Err::New(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  zip_error_fini(&zerr);
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(impl)));
}

int64_t ZipReader::Entries() const { return zip_get_num_entries(p_->z, 0); }

std::string ZipReader::Name(int64_t i) const {
  const char* s = zip_get_name(p_->z, static_cast<zip_uint64_t>(i), 0);
  return s ? s : "";
}

int64_t ZipReader::Find(std::string_view name) const {
  const zip_int64_t n = zip_get_num_entries(p_->z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* s = zip_get_name(p_->z, static_cast<zip_uint64_t>(i), 0);
    if (s && equalFold(s, name)) return i;
  }
  return -1;
}

kel::Err ZipReader::WalkXML(int64_t i, uint64_t maxBytes, std::string_view tooLargeText,
                            std::string_view xmlContext,
                            const std::function<void(const xmlEvent&)>& on) const {
  zip_t* z = p_->z;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0)
    return kel::Err::New(zip_strerror(z));
  // A cheap refusal before inflating. The declared size may be absent or wrong, so the pull
  // function counts as well.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > maxBytes)
    return kel::Err::New(std::string(tooLargeText));
  file f{zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)};
  if (f.f == nullptr) return kel::Err::New(zip_strerror(z));
  uint64_t total = 0;
  bool tooLarge = false;
  std::string readErr;
  xmlPull pull = [&](char* buf, int n) -> int {
    if (tooLarge || !readErr.empty()) return -1;
    // Ask for one byte past the limit at most, so that crossing it is seen.
    uint64_t room = maxBytes + 1 - total;
    // With a limit of 100 and 70 bytes read, room is 31; getting all 31 makes 101 and fails. A
    // member of exactly 100 bytes gets room 1, reads 0 and ends normally.
    auto want = static_cast<zip_uint64_t>(std::min<uint64_t>(static_cast<uint64_t>(n), room));
    zip_int64_t got = zip_fread(f.f, buf, want);
    if (got < 0) {
      readErr = zip_file_strerror(f.f);
      return -1;
    }
    total += static_cast<uint64_t>(got);
    if (total > maxBytes) {
      tooLarge = true;
      return -1;
    }
    return static_cast<int>(got);
  };
  kel::Err e = xmlWalk(pull, false, on);
  // For a pull that returned -1 xmlWalk knows only a general read error, so the specific reasons
  // are checked first.
  if (tooLarge) return kel::Err::New(std::string(tooLargeText));
  if (!readErr.empty()) return kel::Err::New(readErr);
  if (e && !xmlContext.empty()) return kel::Err::Wrap(e, std::string(xmlContext));
  return e;
}

}  // namespace kel::tagimport
