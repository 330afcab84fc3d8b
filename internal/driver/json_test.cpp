/*
 * Checks the JSON text of the driver records against complete expected strings, so key order,
 * left-out keys, escaping and number format are all fixed at once. The records share one point in
 * time and are turned into text while the case table is built; a single loop then compares each
 * pair and names the case that differs. A change to a writer's keys or their order has to be made
 * here as well.
 */
#include "internal/driver/json.hpp"

#include <gtest/gtest.h>

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

TEST(DriverJSON, Records) {
  // 1767225600 seconds is 2026-01-01T00:00:00Z; the extra 1500ms shows that a fraction is written
  // without trailing zeros, as 00:00:01.5Z.
  const core::WallTime t = core::WallTime(std::chrono::seconds(1767225600)) + 1500ms;
  Stats s;
  s.Since = t;
  s.Requests = 3;
  s.Writes = 1;
  s.Errors = 2;
  // UNKNOWN is given first but expected second, so the output has to be sorted by code.
  s.ErrorCodes = {{"UNKNOWN", 1}, {"DEVICE_BUSY", 1}};
  s.LastMs = 12;
  s.AvgMs = 0.5;
  s.MaxMs = 40;
  s.ItemsPerRead = 1.25;
  s.Capturing = true;
  s.CaptureUntil = t + 300s;

  Exchange full{7, t, "read", "A, \"B\"", "A = 1; B: <none>", "", "", 3};
  Exchange failed{8, t, "write", "coil 1 = [true]", "", "TIMEOUT: No answer.", "TIMEOUT", 0};

  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"protocol, short", ToJSON(Protocol{"modbus_rtu", "Modbus RTU", "RS-485", false, "", false}),
       R"({"id":"modbus_rtu","name":"Modbus RTU","detail":"RS-485","available":false})"},
      {"protocol, full", ToJSON(Protocol{"ads", "Beckhoff ADS", "TwinCAT", true, "MAIN.x", true}),
       R"({"id":"ads","name":"Beckhoff ADS","detail":"TwinCAT","available":true,)"
       R"("itemHint":"MAIN.x","browse":true})"},
      {"catalogue", ToJSON(Catalogue().subspan(0, 2)),
       R"([{"id":"modbus_tcp","name":"","detail":"","available":false},)"
       R"({"id":"modbus_rtu","name":"Modbus RTU","detail":"Meters and drives on RS-485",)"
       R"("available":false}])"},
      {"browse node, folder", ToJSON(BrowseNode{"ns=2;s=Line1", "Line1", "", true, false, 0}),
       R"({"address":"ns=2;s=Line1","name":"Line1","folder":true})"},
      {"browse node, leaf", ToJSON(BrowseNode{"MAIN.<txt>", "txt", "STRING", false, true, 20}),
       R"({"address":"MAIN.\u003ctxt\u003e","name":"txt","dataType":"STRING","writable":true,)"
       R"("stringLength":20})"},
      {"stats while capturing", ToJSON(s),
       R"({"since":"2026-01-01T00:00:01.5Z","requests":3,"writes":1,"errors":2,)"
       R"("errorCodes":{"DEVICE_BUSY":1,"UNKNOWN":1},"lastMs":12,"avgMs":0.5,"maxMs":40,)"
       R"("itemsPerRead":1.25,"capturing":true,"captureUntil":"2026-01-01T00:05:01.5Z"})"},
      {"exchange with reply", ToJSON(full),
       R"({"seq":7,"ts":"2026-01-01T00:00:01.5Z","op":"read","request":"A, \"B\"",)"
       R"("reply":"A = 1; B: \u003cnone\u003e","ms":3})"},
      {"failed exchange", ToJSON(failed),
       R"({"seq":8,"ts":"2026-01-01T00:00:01.5Z","op":"write","request":"coil 1 = [true]",)"
       R"("error":"TIMEOUT: No answer.","code":"TIMEOUT","ms":0})"},
      {"exchange list", ToJSON(std::span<const Exchange>(std::vector<Exchange>{full, failed})),
       "[" + ToJSON(full) + "," + ToJSON(failed) + "]"},
      {"empty lists", ToJSON(std::span<const Exchange>()) + ToJSON(std::span<const BrowseNode>()),
       "[][]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace kel::driver
