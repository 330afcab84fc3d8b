// Test support for the database tests of package energy: the logging fixture's machine
// with a data table logging its counter "total" and its rate "speed" every minute, and
// meters over them.
#pragma once

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/energy/energy.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::energy::testing {

class EnergyDB : public tablelog::testing::TableDB {
 protected:
  const date::time_zone* berlin = nullptr;

  void SetUp() override {
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    berlin = date::locate_zone("Europe/Berlin");
    auto req = request("meters", {tagColumn(total, "total"), tagColumn(speed, "speed")});
    req.IntervalMs = 60000;
    auto s = save(0, req);
    ASSERT_TRUE(s) << s.err().Text();
  }
  // Rows of data.meters at the given times.
  void logTotal(const std::vector<std::pair<std::string, double>>& rows) {
    for (const auto& [ts, v] : rows)
      exec("INSERT INTO data.meters (ts, total) VALUES ($1::timestamptz, $2)", {ts, v});
  }
  void logSpeed(std::string_view fromTS, int minutes, double v) {
    exec(
        "INSERT INTO data.meters (ts, speed) SELECT $1::timestamptz + make_interval(mins => g), "
        "$3 FROM generate_series(0, $2 - 1) g",
        {fromTS, minutes, v});
  }
  Meter meter(std::string name, int64_t tag, std::string method = "counter") {
    Meter m;
    m.Name = std::move(name);
    m.TagID = tag;
    m.Utility = "electricity";
    m.Method = std::move(method);
    m.Factor = 1;
    m.Unit = "kWh";
    return m;
  }
  Meter create(Meter m) {
    m.Normalize();
    auto r = CreateMeter(ctx, pool(), m);
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : Meter{};
  }
};

}  // namespace kel::energy::testing
