// A logger whose JSON lines land in memory, for tests that check what was logged.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/correlation.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/log.hpp"

namespace kel::testing {

struct LogCapture {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  core::Logger logger(core::Level min = core::Level::Debug) { return core::Logger(handler(min)); }
  // Through the server's handler, which adds the context's correlation id.
  core::Logger correlatedLogger(core::Level min = core::Level::Debug) {
    return core::Logger(core::LogHandler(handler(min)));
  }
  size_t count() {
    std::lock_guard lk(mu);
    return lines.size();
  }
  // How many lines hold part.
  size_t countOf(std::string_view part) const {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool has(std::string_view part) const { return countOf(part) > 0; }
  // The lines holding part, the first of them ("" for none).
  std::vector<std::string> with(std::string_view part) const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string find(std::string_view part) const {
    auto all = with(part);
    return all.empty() ? std::string() : all.front();
  }
  // The last line, parsed.
  boost::json::object last() {
    auto v = core::ParseJSON(lines.back());
    EXPECT_TRUE(v) << lines.back();
    return v->as_object();
  }

 private:
  std::shared_ptr<const core::RecordHandler> handler(core::Level min) {
    return core::NewJSONHandler(
        [this](core::Level, std::string_view l) {
          std::lock_guard lk(mu);
          lines.emplace_back(l);
        },
        min);
  }
};

}  // namespace kel::testing
