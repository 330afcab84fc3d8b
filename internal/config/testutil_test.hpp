// Test helpers of package config: a temporary folder and scoped environment variables.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "internal/config/fields.hpp"

namespace kel::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelcfg-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl and returns a pointer into it; path_ takes a copy
    // before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) a variable for the scope and restores it after.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copies the old value, since setenv may invalidate the pointer. An empty old_ means the
    // variable was unset, which differs from being set to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Unsets every override variable for the scope, so the caller's environment cannot
// leak into a test.
class CleanEnv {
 public:
  CleanEnv() {
    for (const auto& o : detail::EnvOverrides()) {
      vars_.emplace_back(std::make_unique<EnvVar>(std::string(o.var), std::nullopt));
    }
  }

 private:
  // EnvVar can be neither copied nor moved, so the vector holds pointers in order to grow.
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

// A missing file reads as "", the same as an empty one.
inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits: 0100600 becomes 0600. If stat fails, the zeroed struct gives 0.
  return st.st_mode & 07777;
}

// Upper case is refused, so "0aF" with n = 3 fails at the F.
inline bool IsLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kel::config::testing
