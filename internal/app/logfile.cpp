// The rotating log file (see logfile.hpp).
#include "internal/app/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace kel::app {

namespace fs = std::filesystem;

namespace {

// Stem and extension of the current file: "tolvane" and ".log".
std::pair<std::string, std::string> splitName(const std::string& path) {
  fs::path p(path);
  return {p.stem().string(), p.extension().string()};
}

// The rotation time inside a rotated file's name; false for any other name.
bool parseRotated(std::string_view name, std::string_view stem, std::string_view ext,
                  core::WallTime* out) {
  // <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>
  constexpr size_t kStampLen = 23;
  if (name.size() != stem.size() + 1 + kStampLen + ext.size()) return false;
  if (name.substr(0, stem.size()) != stem || name[stem.size()] != '-') return false;
  if (name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view s = name.substr(stem.size() + 1, kStampLen);
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kShape.size(); i++) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + (s[pos + i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const time_t secs = timegm(&tm);
  *out = core::WallTime(std::chrono::seconds(secs)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

}  // namespace

std::string RotatedName(const std::string& path, core::WallTime t) {
  using namespace std::chrono;
  auto [stem, ext] = splitName(path);
  const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name = fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", stem,
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000), ext);
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? name : (dir / name).string();
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(RotatingFileOptions opt) {
  std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(opt)));
  std::lock_guard lk(f->mu_);
  f->f_ = std::fopen(f->opt_.path.c_str(), "ae");
  if (!f->f_) return Err::Newf("open {}: {}", f->opt_.path, std::strerror(errno));
  ::fchmod(fileno(f->f_), 0644);
  struct stat st {};
  if (::fstat(fileno(f->f_), &st) == 0) f->size_ = static_cast<size_t>(st.st_size);
  f->pruneLocked();
  return f;
}

RotatingFile::~RotatingFile() { Close(); }

void RotatingFile::WriteLine(std::string_view line) {
  std::lock_guard lk(mu_);
  if (!f_) return;
  const size_t n = line.size() + 1;
  if (size_ > 0 && size_ + n > opt_.maxBytes) rotateLocked();
  if (!f_) return;
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fputc('\n', f_);
  // Every line reaches the file at once: the last lines before a crash matter most.
  std::fflush(f_);
  size_ += n;
}

void RotatingFile::Close() {
  std::lock_guard lk(mu_);
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

size_t RotatingFile::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

void RotatingFile::rotateLocked() {
  const core::Clock& clock = opt_.clock ? *opt_.clock : core::RealClock();
  std::fclose(f_);
  f_ = nullptr;
  std::error_code ec;
  fs::rename(opt_.path, RotatedName(opt_.path, clock.Now()), ec);
  // When the rename failed the current file goes on growing: losing lines is worse.
  f_ = std::fopen(opt_.path.c_str(), "ae");
  if (!f_) return;
  ::fchmod(fileno(f_), 0644);
  struct stat st {};
  size_ = ::fstat(fileno(f_), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  pruneLocked();
}

void RotatingFile::pruneLocked() const {
  const core::Clock& clock = opt_.clock ? *opt_.clock : core::RealClock();
  auto [stem, ext] = splitName(opt_.path);
  fs::path dir = fs::path(opt_.path).parent_path();
  if (dir.empty()) dir = ".";
  struct rotated {
    core::WallTime at;
    fs::path path;
  };
  std::vector<rotated> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    core::WallTime at;
    if (!it->is_regular_file(ec)) continue;
    if (parseRotated(it->path().filename().string(), stem, ext, &at))
      found.push_back({at, it->path()});
  }
  std::sort(found.begin(), found.end(),
            [](const rotated& a, const rotated& b) { return a.at > b.at; });
  const core::WallTime cutoff = clock.Now() - opt_.maxAge;
  for (size_t i = 0; i < found.size(); i++) {
    if (i >= opt_.maxBackups || found[i].at < cutoff) fs::remove(found[i].path, ec);
  }
}

}  // namespace kel::app
