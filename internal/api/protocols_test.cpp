/*
 * Checks the protocol list by registering two protocols, one with a table row and one without, and
 * serving a single request through the handler. The answer is parsed to check values and absent
 * keys, and searched as text to check key order, which comparing parsed values would not show.
 */
#include "internal/api/protocols.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/testing/fakes.hpp"
#include "internal/driver/registry.hpp"

namespace kel::api {
namespace {

// A factory that only fails. Listing protocols opens no driver, so it is enough for registration.
driver::Factory none() {
  return [](const driver::MachineConfig&) -> Result<std::unique_ptr<driver::Driver>> {
    return Err::New("not in this test");
  };
}

// Each entry joins the registry's keys with the protocol table's row; an id the table
// does not know gets empty table values.
TEST(Protocols, RegistryEntriesWithTheirTableRows) {
  driver::Registry reg;
  // Register gives an error value, so false means the protocol was accepted.
  ASSERT_FALSE(reg.Register({.ID = "modbus_tcp", .Name = "Modbus TCP", .Detail = "PLCs"}, none()));
  ASSERT_FALSE(
      reg.Register({.ID = "zz_test", .Name = "Test", .ItemHint = "A.b", .Browse = true}, none()));
  Response w = testing::Serve(ProtocolsHandler(reg), {"GET", "/api/v1/admin/protocols"});
  ASSERT_EQ(w.Status(), 200);
  boost::json::array list = boost::json::parse(w.Body()).as_array();
  // These point into list, which must stay unchanged while they are used.
  const boost::json::object* modbus = nullptr;
  const boost::json::object* test = nullptr;
  for (const auto& v : list) {
    const auto& o = v.as_object();
    if (o.at("id") == "modbus_tcp") modbus = &o;
    if (o.at("id") == "zz_test") test = &o;
  }
  ASSERT_NE(modbus, nullptr);
  EXPECT_EQ(modbus->at("available"), true);
  EXPECT_EQ(modbus->at("transport"), "tcp");
  EXPECT_EQ(modbus->at("items"), false);
  EXPECT_EQ(modbus->at("unitId"), true);
  EXPECT_EQ(modbus->at("defaultPort"), 502);
  EXPECT_FALSE(modbus->contains("settings"));
  EXPECT_FALSE(modbus->contains("itemHint"));
  EXPECT_FALSE(modbus->contains("browse"));
  EXPECT_FALSE(modbus->contains("readOnly"));
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->at("itemHint"), "A.b");
  EXPECT_EQ(test->at("browse"), true);
  // The unknown id still has transport, as an empty string, while defaultPort and settings are
  // left out.
  EXPECT_EQ(test->at("transport"), "");
  EXPECT_FALSE(test->contains("defaultPort"));
  EXPECT_FALSE(test->contains("settings"));
  // The key order of an entry: registry keys first, then the table's.
  const std::string body(w.Body());
  EXPECT_LT(body.find("\"available\""), body.find("\"transport\""));
}

}  // namespace
}  // namespace kel::api
