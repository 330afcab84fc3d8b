// A logger for tests that keeps every JSON line it is given.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log.hpp"

namespace kel::services {

class LogCapture {
 public:
  core::Logger Logger() {
    return core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view l) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(l);
        },
        core::Level::Debug));
  }
  // The lines that hold every one of the given pieces.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> pieces) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      bool all = true;
      for (std::string_view p : pieces) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kel::services
