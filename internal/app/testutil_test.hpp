// Helpers of the package's tests: a temporary folder, file reading, and a logger that
// keeps its JSON lines.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/log.hpp"

namespace kel::app::testing {

// A folder named after the process id, suite and test, such as "kel-app-4242-Suite-Name", removed
// at the end. Make one per test, inside a running test: the same test always gets the same path,
// and outside a test there is no test info to read.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        std::filesystem::temp_directory_path() / ("kel-app-" + std::to_string(::getpid()) + "-" +
                                                  info->test_suite_name() + "-" + info->name());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& sub = {}) const {
    return sub.empty() ? path_.string() : (path_ / sub).string();
  }

 private:
  std::filesystem::path path_;
};

// A missing file reads as an empty string, just like an empty one.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content; the parent folder must already exist.
inline void WriteAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A logger whose lines a test reads back.
class LogCapture {
 public:
  // The handler captures this, so the object has to stay where it was built. Each line is copied
  // under the lock, because jobs may log from other threads.
  LogCapture(core::Level level = core::Level::Debug)
      : log_(core::NewJSONHandler(
            [this](core::Level, std::string_view line) {
              std::lock_guard lk(mu_);
              lines_.emplace_back(line);
            },
            level)) {}
  const core::Logger& log() const { return log_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines whose text holds needle.
  std::vector<std::string> With(std::string_view needle) const {
    std::vector<std::string> out;
    // Lines takes the lock and returns a copy; locking here as well would deadlock, as the mutex
    // is not recursive.
    for (const std::string& l : Lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so the mutex and the list exist before the handler can run.
  core::Logger log_;
};

}  // namespace kel::app::testing
