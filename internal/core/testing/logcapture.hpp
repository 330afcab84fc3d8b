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
  std::mutex mu;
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
