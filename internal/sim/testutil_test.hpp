// Small helpers of the simulator's tests: requests, register reads and decoding.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/decode/decode.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/sim/device.hpp"

namespace kel::sim::testing {

// A Modbus client connected to a simulated machine at addr (host:port) as unit, or null
// when the address refuses.
inline std::unique_ptr<platform::modbus::ModbusClient> Connect(const std::string& addr,
                                                               uint8_t unit = 1) {
  platform::modbus::ClientConfiguration conf;
  conf.URL = "tcp://" + addr;
  // Bounds how long a test can hang on a machine that does not answer.
  conf.Timeout = std::chrono::seconds(2);
  // Keeps the client's log out of the test output.
  conf.Logger = platform::modbus::DiscardLog();
  auto c = std::move(*platform::modbus::NewClient(conf));
  if (c->Open(core::Context())) return nullptr;
  c->SetUnitId(unit);
  return c;
}

// Builds a codec spec without needing a tag. Callers name just what matters: spec("FLOAT32",
// "CDAB") sets type and order, while spec("BOOL", "ABCD", 0, 1) picks bit 1.
inline decode::Spec spec(std::string_view type, std::string_view order = "ABCD",
                         int64_t stringLength = 0, int64_t bit = 0) {
  decode::Spec s;
  s.DataType = decode::DataType(type);
  s.ByteOrder = decode::ByteOrder(order);
  s.StringLength = stringLength;
  s.BitIndex = bit;
  return s;
}

// Calls the device's handler directly, under the device's own unit number.
inline std::vector<uint16_t> readHolding(Device& d, uint16_t addr, uint16_t qty) {
  platform::modbus::HoldingRegistersRequest r;
  r.UnitId = d.Unit();
  r.Addr = addr;
  r.Quantity = qty;
  auto v = d.HandleHoldingRegisters(r);
  EXPECT_TRUE(v) << v.err().Text();
  // A refused read marks the test as failed but still gives qty zeros, so callers can index the
  // result without running past its end.
  return v ? *v : std::vector<uint16_t>(qty);
}

// Returns the error instead of checking it, so a test can expect either success (an empty error)
// or a refusal. The quantity comes from the vector, which keeps the two in agreement.
inline Err writeHolding(Device& d, uint16_t addr, std::vector<uint16_t> values) {
  platform::modbus::HoldingRegistersRequest r;
  r.UnitId = d.Unit();
  r.Addr = addr;
  r.Quantity = static_cast<uint16_t>(values.size());
  r.IsWrite = true;
  r.Args = std::move(values);
  return d.HandleHoldingRegisters(r).err();
}

// The coil counterpart of writeHolding, for one coil: Args holds a single value to match the
// quantity of 1.
inline Err writeCoil(Device& d, uint16_t addr, bool on) {
  platform::modbus::CoilsRequest r;
  r.UnitId = d.Unit();
  r.Addr = addr;
  r.Quantity = 1;
  r.IsWrite = true;
  r.Args = {on};
  return d.HandleCoils(r).err();
}

// The value of a tag in the holding registers, as the codec decodes it.
inline decode::Value holdingValue(Device& d, uint16_t addr, const decode::Spec& s) {
  auto words = readHolding(d, addr, static_cast<uint16_t>(s.Registers()));
  auto v = decode::Words(words, s, nullptr);
  EXPECT_TRUE(v) << v.err().Text();
  return v ? *v : decode::Value();
}

// Flattens the numeric kinds and booleans to a double for comparisons. Text or an empty value
// gives -1e300, far from any plausible reading, so a check against a real number fails.
inline double holdingNumber(Device& d, uint16_t addr, const decode::Spec& s) {
  decode::Value v = holdingValue(d, addr, s);
  if (v.IsFloat()) return v.Float();
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsUint()) return static_cast<double>(v.Uint());
  if (v.IsBool()) return v.Bool() ? 1 : 0;
  return -1e300;
}

// The reverse of holdingValue: gives the registers to pass to writeHolding. A failed encoding is
// recorded as a test failure and yields an empty vector.
inline std::vector<uint16_t> wordsOf(const decode::Value& v, const decode::Spec& s) {
  auto w = decode::Encode(v, s);
  EXPECT_TRUE(w) << w.err().Text();
  return w ? *w : std::vector<uint16_t>();
}

}  // namespace kel::sim::testing
