// From a machine's configuration to the Modbus client's: URL, serial settings and the
// key under which machines share a line.
#include <charconv>
#include <limits>

#include "internal/core/gofmt.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"

namespace kel::driver::modbustcp {

namespace {

std::string_view setting(const MachineConfig& cfg, const std::string& key) {
  auto it = cfg.Settings.find(key);
  return it == cfg.Settings.end() ? std::string_view() : core::TrimSpace(it->second);
}

// A whole number of at least 1, else def. Blanks around it are ignored, as the
// machine model's check ignores them.
unsigned wholeOr(const MachineConfig& cfg, const std::string& key, unsigned def) {
  const std::string_view v = setting(cfg, key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return def;
  if (n < 1 || n > std::numeric_limits<unsigned>::max()) return def;
  return static_cast<unsigned>(n);
}

// Case counts: anything but "odd" and "even" is no parity.
unsigned parityOf(const MachineConfig& cfg) {
  const std::string_view v = setting(cfg, "parity");
  if (v == "odd") return 2;
  if (v == "even") return 1;
  return 0;
}

std::string address(const MachineConfig& cfg) {
  const int64_t port = cfg.Port == 0 ? kDefaultPort : cfg.Port;
  if (cfg.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", cfg.Host, port);
  return fmt::format("{}:{}", cfg.Host, port);
}

}  // namespace

Result<platform::modbus::ClientConfiguration> ClientConfig(const MachineConfig& cfg) {
  if (cfg.UnitID < 0 || cfg.UnitID > 255) return Err::Newf("unit ID {} out of range", cfg.UnitID);
  platform::modbus::ClientConfiguration conf;
  conf.Logger = platform::modbus::DiscardLog();
  conf.Timeout = cfg.Timeout > core::Duration::zero() ? cfg.Timeout : kDefaultTimeout;
  if (cfg.Protocol == kProtocolTCP) {
    conf.URL = "tcp://" + address(cfg);
  } else if (cfg.Protocol == kProtocolRTU) {
    const std::string_view port = setting(cfg, "serialPort");
    if (port.empty()) return driver::NewSettingError("serialPort", "no serial port set");
    conf.URL = "rtu://" + std::string(port);
    conf.Speed = wholeOr(cfg, "baud", 9600);
    conf.DataBits = wholeOr(cfg, "dataBits", 8);
    // 0 lets the client choose: 2 without parity, 1 with.
    conf.StopBits = wholeOr(cfg, "stopBits", 0);
    conf.Parity = parityOf(cfg);
  } else if (cfg.Protocol == kProtocolRTUOverTCP) {
    // No serial settings: the RTU timing runs at the client's default speed.
    conf.URL = "rtuovertcp://" + address(cfg);
  } else {
    return Err::Newf("protocol {} is not Modbus", core::Quote(cfg.Protocol));
  }
  return conf;
}

std::string LineKey(const platform::modbus::ClientConfiguration& conf) {
  return fmt::format("{}|{}|{}|{}|{}", conf.URL, conf.Speed, conf.DataBits, conf.Parity,
                     conf.StopBits);
}

}  // namespace kel::driver::modbustcp
