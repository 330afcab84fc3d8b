// Test helpers: a PDF as a reader sees it, through poppler's pdfinfo, pdftotext and
// pdftoppm on a temporary file.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kel::platform::pdf::testing {

// A file holding bytes, removed with the value.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes, const std::string& ext = ".pdf") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelpdfXXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) close(fd);
    path_ = tmpl + ext;
    std::filesystem::rename(tmpl, path_);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The standard output of a command (its arguments already quoted).
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

inline std::string Info(const std::string& pdf) {
  TempFile f(pdf);
  // KEL_PDF_DUMP names a folder that keeps a copy of each document looked at.
  if (const char* dir = std::getenv("KEL_PDF_DUMP")) {
    static int n = 0;
    std::ofstream(std::string(dir) + "/doc" + std::to_string(++n) + ".pdf", std::ios::binary)
        << pdf;
  }
  return Run("pdfinfo '" + f.Path() + "' 2>&1");
}

// The page count pdfinfo reads; 0 when it reads none.
inline int Pages(const std::string& pdf) {
  const std::string info = Info(pdf);
  const size_t at = info.find("Pages:");
  if (at == std::string::npos) return 0;
  return std::atoi(info.c_str() + at + 6);
}

// The text of one page (0: all), laid out.
inline std::string Text(const std::string& pdf, int page = 0) {
  TempFile f(pdf);
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return Run("pdftotext -layout -enc UTF-8" + range + " '" + f.Path() + "' - 2>&1");
}

// The text in content-stream order, which keeps turned words whole.
inline std::string RawText(const std::string& pdf) {
  TempFile f(pdf);
  return Run("pdftotext -raw -enc UTF-8 '" + f.Path() + "' - 2>&1");
}

// The colour of one pixel of a page rendered at 50 dpi, as "r g b".
inline std::string Pixel(const std::string& pdf, int page, double xMM, double yMM) {
  TempFile f(pdf);
  std::string base = f.Path() + "-img";
  Run("pdftoppm -r 50 -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page) +
      " '" + f.Path() + "' '" + base + "' 2>&1");
  std::ifstream in(base + ".ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  in >> magic >> w >> h >> maxv;
  in.get();
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(base + ".ppm");
  const int px = static_cast<int>(xMM / 25.4 * 50), py = static_cast<int>(yMM / 25.4 * 50);
  const size_t at =
      (static_cast<size_t>(py) * static_cast<size_t>(w) + static_cast<size_t>(px)) * 3;
  if (magic != "P6" || at + 2 >= data.size()) return "none";
  return std::to_string(static_cast<unsigned char>(data[at])) + " " +
         std::to_string(static_cast<unsigned char>(data[at + 1])) + " " +
         std::to_string(static_cast<unsigned char>(data[at + 2]));
}

}  // namespace kel::platform::pdf::testing
