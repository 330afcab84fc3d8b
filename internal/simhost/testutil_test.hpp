// Helpers of the host's tests: captured log lines, Modbus clients on a simulator's port,
// tags of internal machines and reading or writing their values over the network.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log.hpp"
#include "internal/core/testing/logcapture.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/model.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/sim/testutil_test.hpp"

namespace kel::simhost::testing {

using namespace std::chrono_literals;

inline const core::Context kBg;

using LogLines = kel::testing::LogCapture;

// A client connected to 127.0.0.1:port (unit 1), or null when the port refuses.
inline std::unique_ptr<platform::modbus::ModbusClient> connect(int64_t port) {
  return sim::testing::Connect("127.0.0.1:" + std::to_string(port));
}

inline bool refuses(int64_t port) { return connect(port) == nullptr; }

// A port that was free a moment ago.
inline int64_t freePort() { return kel::testing::FreePort(); }

inline model::Simulation memory(std::string initial = "", bool retentive = false) {
  model::Simulation s;
  s.Pattern = "memory";
  s.Initial = std::move(initial);
  s.Retentive = retentive;
  return s;
}

inline model::Tag tag(int64_t id, std::string name, int64_t address, std::string_view type,
                      std::optional<model::Simulation> sim, int64_t stringLength = 0) {
  model::Tag t;
  t.ID = id;
  t.Name = std::move(name);
  t.Address = address;
  t.DataType = decode::DataType(type);
  t.Simulation = std::move(sim);
  if (stringLength > 0) t.StringLength = stringLength;
  t.Writable = true;
  return t;
}

// An internal machine with one holding-register group of these tags.
inline model::Machine internalMachine(int64_t id, std::vector<model::Tag> tags) {
  model::Machine m;
  m.ID = id;
  m.Name = "internal" + std::to_string(id);
  m.Simulated = true;
  m.Internal = true;
  model::Group g;
  g.Name = "Tags";
  g.RegisterType = model::RegisterType(model::kHoldingRegister);
  g.Start = 0;
  g.End = 99;
  for (auto& t : tags) t.MachineID = id;
  g.Tags = std::move(tags);
  m.Groups.push_back(std::move(g));
  return m;
}

inline decode::Value read(platform::modbus::ModbusClient& c, const model::Tag& t) {
  const decode::Spec s = t.Spec();
  auto words =
      c.ReadRegisters(kBg, static_cast<uint16_t>(t.Address), static_cast<uint16_t>(s.Registers()),
                      platform::modbus::RegType::HoldingRegister);
  EXPECT_TRUE(words) << words.err().Text();
  if (!words) return {};
  auto v = decode::Words(*words, s, nullptr);
  EXPECT_TRUE(v) << v.err().Text();
  return v ? *v : decode::Value();
}

inline void write(platform::modbus::ModbusClient& c, const model::Tag& t, const decode::Value& v) {
  auto words = decode::EncodeEngineering(v, t.Spec(), nullptr);
  ASSERT_TRUE(words) << words.err().Text();
  ASSERT_FALSE(c.WriteRegisters(kBg, static_cast<uint16_t>(t.Address), *words));
}

}  // namespace kel::simhost::testing
