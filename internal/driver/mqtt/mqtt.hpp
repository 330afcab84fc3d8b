// The MQTT item driver: tags read from the last message on a topic (optionally a value
// inside a JSON message), written by publishing; or, with the setting sparkplug "true",
// Sparkplug B metrics of the edge nodes and devices on the broker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"

namespace kel::driver::mqtt {

// The protocol record "mqtt".
const Protocol& Record();

// Registers "mqtt". caFile names a PEM file of extra trusted roots for mqtts brokers
// (tests only; the server passes none and the system's roots alone are trusted).
kel::Err Register(Registry& registry, std::string caFile = {});

// The address check of plain-topic mode.
kel::Err Parse(std::string_view address);

// The client's broker address for the setting endpoint: "tcp://host:port" or
// "ssl://host:port".
Result<std::string> BrokerURL(std::string_view endpoint);

Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg, std::string caFile = {});

}  // namespace kel::driver::mqtt
