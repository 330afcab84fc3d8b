/*
 * Runs a table of protocol settings through validateSettings and compares the whole list of field
 * errors with the expected one, so a missing, extra or reordered error fails the row. Each row
 * gives a protocol, its settings and the errors wanted; an empty list means the settings must
 * pass. The loop puts the row into a Machine, looks up the protocol's ProtocolInfo and hands both
 * to the check. Many rows come in pairs that sit on either side of a limit, such as baud 300 and
 * 299 or 921600 and 921601.
 */
#include <gtest/gtest.h>

#include "internal/model/testutil_test.hpp"
#include "internal/model/validate.hpp"

namespace kel::model {
namespace {

using Settings = std::map<std::string, std::string>;

// A key that the protocol does not know is still checked for its value: rack "x" on modbus_tcp
// gives both "Unknown setting" and "Must be a whole number". Spaces around a number are accepted
// (" 921600 "), while a serial port of spaces only counts as missing. Signs pass when the value
// stays in range, so "+5" and "-0" are fine and "-1" is not.
TEST(ValidateSettings, Table) {
  // One text covers a missing endpoint, a missing scheme, an empty host, a port with a letter in
  // it ("48x0") and a control character in the host. The rest rows about a wrong scheme or a user
  // name in the address expect texts of their own.
  const std::string endpointMsg = "Enter the address, e.g. opc.tcp://192.168.1.20:4840";
  // Expected for either net id when it has five parts, a part of 256, a trailing dot or the part
  // "001". A leading zero alone is no error, as "01" passes.
  const std::string netIdMsg = "Use six numbers from 0 to 255, e.g. 192.168.1.20.1.1";
  struct Case {
    std::string protocol;
    // A std::map hands out its keys sorted: baud, dataBits, parity, stopBits. The row with four
    // bad serial settings expects baud, parity, dataBits, stopBits, so errors must follow a fixed
    // order of checks and not the order of the keys.
    Settings settings;
    std::vector<FieldError> want;
  } cases[] = {
      {"modbus_tcp", {}, {}},
      {"modbus_tcp",
       {{"rack", "3"}},
       {{"settings.rack", "Unknown setting \"rack\" for this protocol"}}},
      {"modbus_tcp",
       {{"rack", "x"}},
       {{"settings.rack", "Unknown setting \"rack\" for this protocol"},
        {"settings.rack", "Must be a whole number"}}},
      {"modbus_tcp",
       {{"we\"ird\n", ""}},
       {{"settings.we\"ird\n", "Unknown setting \"we\\\"ird\\n\" for this protocol"}}},
      // Serial lines.
      {"modbus_rtu", {}, {{"settings.serialPort", "Choose the serial port, e.g. COM3"}}},
      {"modbus_rtu",
       {{"serialPort", "   "}},
       {{"settings.serialPort", "Choose the serial port, e.g. COM3"}}},
      {"modbus_rtu",
       {{"serialPort", "COM3"},
        {"baud", "300"},
        {"parity", "even"},
        {"dataBits", "7"},
        {"stopBits", "2"}},
       {}},
      {"modbus_rtu", {{"serialPort", "COM3"}, {"baud", " 921600 "}}, {}},
      {"modbus_rtu",
       {{"serialPort", "COM3"}, {"baud", "299"}},
       {{"settings.baud", "Baud rate must be 300–921600"}}},
      {"modbus_rtu",
       {{"serialPort", "COM3"}, {"baud", "921601"}},
       {{"settings.baud", "Baud rate must be 300–921600"}}},
      {"modbus_rtu",
       {{"serialPort", "COM3"}, {"baud", "9600.0"}},
       {{"settings.baud", "Baud rate must be 300–921600"}}},
      {"modbus_rtu",
       {{"serialPort", "COM3"},
        {"baud", "x"},
        {"parity", "NONE"},
        {"dataBits", "9"},
        {"stopBits", "1.5"}},
       {{"settings.baud", "Baud rate must be 300–921600"},
        {"settings.parity", "Parity must be none, even or odd"},
        {"settings.dataBits", "Data bits must be 7 or 8"},
        {"settings.stopBits", "Stop bits must be 1 or 2"}}},
      // Endpoints.
      {"opcua", {{"endpoint", "192.168.1.20:4840"}}, {{"settings.endpoint", endpointMsg}}},
      {"opcua", {{"endpoint", "opc.tcp://192.168.1.20:4840"}}, {}},
      {"opcua", {{"endpoint", "opc.tcp://"}}, {{"settings.endpoint", endpointMsg}}},
      {"opcua", {{"endpoint", "opc.tcp://host:48x0"}}, {{"settings.endpoint", endpointMsg}}},
      {"opcua", {{"endpoint", "opc.tcp://h\x01st"}}, {{"settings.endpoint", endpointMsg}}},
      {"opcua", {{"endpoint", "opc.tcp://[fe80::1]:4840/x"}}, {}},
      {"mqtt", {}, {{"settings.endpoint", endpointMsg}}},
      {"mqtt", {{"endpoint", "tcp://broker:1883"}, {"clientId", "k1"}}, {}},
      {"mtconnect", {{"endpoint", "http://agent:5000/current"}}, {}},
      {"rest",
       {{"endpoint", "ftp://h/x"}},
       {{"settings.endpoint", "Use an http:// or https:// address"}}},
      {"rest",
       {{"endpoint", "https://user:secret@h/x"}},
       {{"settings.endpoint",
         "Put the user name and password in their own fields, not in the address"}}},
      {"rest",
       {{"endpoint", "ftp://user@h/x"}},
       {{"settings.endpoint", "Use an http:// or https:// address"},
        {"settings.endpoint",
         "Put the user name and password in their own fields, not in the address"}}},
      {"rest", {{"endpoint", "HTTPS://h:8443/api?x=1"}, {"authType", "apiKey"}}, {}},
      {"rest",
       {{"endpoint", "https://h"}, {"authType", "digest"}},
       {{"settings.authType", "Authentication must be none, basic, bearer or apiKey"}}},
      // Whole numbers 0 to 65535.
      {"s7", {{"rack", "+5"}, {"slot", "-0"}}, {}},
      {"s7", {{"rack", "-1"}}, {{"settings.rack", "Must be a whole number"}}},
      {"s7", {{"slot", "65536"}}, {{"settings.slot", "Must be a whole number"}}},
      {"s7", {{"slot", "1.5"}}, {{"settings.slot", "Must be a whole number"}}},
      {"s7", {{"slot", "99999999999999999999999"}}, {{"settings.slot", "Must be a whole number"}}},
      {"melsec", {{"network", "0"}, {"station", "65535"}}, {}},
      {"fins", {{"destNode", "a"}}, {{"settings.destNode", "Must be a whole number"}}},
      {"iec104",
       {{"commonAddress", "70000"}},
       {{"settings.commonAddress", "Must be a whole number"}}},
      // ADS.
      {"ads", {{"amsNetId", "192.168.1.20.1"}}, {{"settings.amsNetId", netIdMsg}}},
      {"ads", {{"amsNetId", "192.168.1.20.1.1"}, {"sourceNetId", "01.0.255.250.249.199"}}, {}},
      {"ads", {{"sourceNetId", "256.1.1.1.1.1"}}, {{"settings.sourceNetId", netIdMsg}}},
      {"ads", {{"sourceNetId", "001.1.1.1.1.1"}}, {{"settings.sourceNetId", netIdMsg}}},
      {"ads", {{"amsNetId", "1.1.1.1.1.1."}}, {{"settings.amsNetId", netIdMsg}}},
      {"ads", {{"amsPort", "0"}}, {{"settings.amsPort", "The AMS port must be 1 to 65535"}}},
      {"ads", {{"amsPort", "65535"}}, {}},
      // SNMP.
      {"snmp", {{"version", "2"}}, {{"settings.version", "SNMP version must be 1, 2c or 3"}}},
      {"snmp", {{"version", "2c"}, {"community", "public"}}, {}},
      {"snmp", {{"version", "3"}}, {{"settings.username", "SNMP v3 needs a user name"}}},
      {"snmp",
       {{"version", "3"}, {"username", "u"}, {"privProtocol", "AES"}, {"authProtocol", "none"}},
       {{"settings.authProtocol", "SNMP v3 privacy needs authentication too"}}},
      {"snmp",
       {{"version", "3"}, {"privProtocol", "AES"}},
       {{"settings.username", "SNMP v3 needs a user name"},
        {"settings.authProtocol", "SNMP v3 privacy needs authentication too"}}},
      {"snmp", {{"version", "3"}, {"username", "u"}, {"privProtocol", "none"}}, {}},
      {"snmp",
       {{"version", "3"}, {"username", "u"}, {"privProtocol", "AES"}, {"authProtocol", "SHA"}},
       {}},
  };
  for (const auto& c : cases) {
    Machine m;
    m.Protocol = c.protocol;
    m.Settings = c.settings;
    // A misspelt protocol in the table would give null here.
    const ProtocolInfo* row = Protocol(c.protocol);
    // ASSERT ends the test at once, which keeps the next statement from dereferencing null; the
    // rows after it are then not run.
    ASSERT_NE(row, nullptr);
    // EXPECT lets the remaining rows run after a mismatch. Rows have no title, so the protocol and
    // its settings are printed to tell them apart.
    EXPECT_EQ(List(validateSettings(m, *row)), c.want)
        << c.protocol << " " << ::testing::PrintToString(c.settings);
  }
}

}  // namespace
}  // namespace kel::model
