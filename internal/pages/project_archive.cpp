// Reading project archives with libzip from memory. Sizes are counted while inflating:
// an entry that inflates past its declared size is refused before it can grow further.
#include "internal/pages/project_archive.hpp"

#include <zip.h>

#include <memory>

#include "internal/core/core.hpp"

namespace kel::pages {

namespace {

kel::Err invalidEntry() {
  return core::E("VALIDATION_FAILED", "The project file contains an invalid entry.");
}
kel::Err tooLarge() { return core::E("PAYLOAD_TOO_LARGE", "The project file is too large."); }

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct fileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

Result<ProjectEntries> ReadProjectArchive(std::string_view bytes, const core::Logger& log) {
  return readProjectArchive(bytes, log, {});
}

Result<ProjectEntries> readProjectArchive(std::string_view bytes, const core::Logger& log,
                                          const archiveLimits& lim) {
  // libzip takes no bytes at all for an empty archive; that is no project file.
  if (bytes.empty())
    return core::E("VALIDATION_FAILED", "This is not a Kelvanor project file (zip).");
  zip_error_t err;
  zip_error_init(&err);
  // The source reads the caller's bytes in place; nothing is copied or freed by it.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return core::E("VALIDATION_FAILED", "This is not a Kelvanor project file (zip).");
  }
  std::unique_ptr<zip_t, zipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!z) {
    zip_source_free(src);
    zip_error_fini(&err);
    return core::E("VALIDATION_FAILED", "This is not a Kelvanor project file (zip).");
  }
  zip_error_fini(&err);
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n < 0 || static_cast<uint64_t>(n) > lim.entries) return tooLarge();
  ProjectEntries out;
  size_t total = 0;
  std::string chunk(64 << 10, '\0');
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      log.Warn("project entry unreadable", {{"err", std::string(zip_strerror(z.get()))}});
      return invalidEntry();
    }
    const std::string name(st.name);
    if (st.size > lim.entry || name.find("..") != std::string::npos) return invalidEntry();
    if (st.size > lim.total - total) return tooLarge();
    std::unique_ptr<zip_file_t, fileCloser> f(zip_fopen_index(z.get(), idx, 0));
    if (!f) {
      log.Warn("project entry unreadable",
               {{"entry", name}, {"err", std::string(zip_strerror(z.get()))}});
      return invalidEntry();
    }
    std::string body;
    body.reserve(static_cast<size_t>(st.size));
    for (;;) {
      // One byte past the declared size is enough to know the entry lies.
      const size_t room = static_cast<size_t>(st.size) - body.size() + 1;
      const zip_int64_t got = zip_fread(f.get(), chunk.data(), std::min(room, chunk.size()));
      if (got < 0) {
        log.Warn("project entry unreadable",
                 {{"entry", name}, {"err", std::string(zip_file_strerror(f.get()))}});
        return invalidEntry();
      }
      if (got == 0) break;
      body.append(chunk.data(), static_cast<size_t>(got));
      if (body.size() > st.size) return invalidEntry();
    }
    total += body.size();
    out.insert_or_assign(name, std::move(body));
  }
  if (!out.contains("project.json"))
    return core::E("VALIDATION_FAILED", "project.json is missing from the file.");
  return out;
}

}  // namespace kel::pages
