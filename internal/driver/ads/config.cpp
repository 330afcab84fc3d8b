// The driver's settings: the symbol pattern, AMS Net IDs and ports, the source port
// counter, the factory and the registration.
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "internal/core/gofmt.hpp"
#include "internal/core/pattern.hpp"
#include "internal/driver/ads/ads.hpp"

namespace kel::driver::ads {

namespace {

const core::Pattern& symbolPattern() {
  static const core::Pattern p(
      R"(^\.?[A-Za-z_]\w*(\[\d+(,\d+)*\])*(\.[A-Za-z_]\w*(\[\d+(,\d+)*\])*)*$)");
  return p;
}

std::atomic<uint32_t> sourcePorts{0};

std::string trimmed(const MachineConfig& cfg, const char* key) {
  auto it = cfg.Settings.find(key);
  if (it == cfg.Settings.end()) return {};
  return std::string(core::TrimSpace(it->second));
}

}  // namespace

kel::Err Parse(std::string_view address) {
  if (symbolPattern().Matches(core::TrimSpace(address))) return {};
  return kel::Err::Newf(
      "{} is not a PLC symbol: use the name in TwinCAT, e.g. MAIN.speed or GVL.values[3]",
      core::Quote(address));
}

std::string NetIDText(const NetID& id) {
  return fmt::format("{}.{}.{}.{}.{}.{}", id[0], id[1], id[2], id[3], id[4], id[5]);
}

bool ParseNetID(std::string_view text, NetID* out) {
  text = core::TrimSpace(text);
  NetID id{};
  size_t part = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view p =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part >= 6 || p.empty()) return false;
    unsigned v = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v > 255) return false;
    id[part++] = static_cast<uint8_t>(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 6) return false;
  *out = id;
  return true;
}

bool IDFromIP(std::string_view host, NetID* out) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  boost::asio::ip::address_v4::bytes_type b;
  if (a.is_v4()) {
    b = a.to_v4().to_bytes();
  } else if (a.to_v6().is_v4_mapped()) {
    b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes();
  } else {
    return false;
  }
  *out = {b[0], b[1], b[2], b[3], 1, 1};
  return true;
}

uint16_t NextSourcePort() {
  const uint32_t n = sourcePorts.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<uint16_t>((n & 0x3FFF) | 0x8000);
}

Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg) {
  uint16_t amsPort = kDefaultAmsPort;
  if (std::string v = trimmed(cfg, "amsPort"); !v.empty()) {
    int64_t p = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), p);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || p < 1 || p > 65535)
      return driver::NewSettingError("amsPort", "the AMS port must be 1 to 65535");
    amsPort = static_cast<uint16_t>(p);
  }
  NetID target{};
  if (std::string v = trimmed(cfg, "amsNetId"); !v.empty()) {
    if (!ParseNetID(v, &target))
      return driver::NewSettingError(
          "amsNetId", fmt::format("{} is not an AMS Net ID: use six numbers, e.g. 192.168.1.20.1.1",
                                  core::Quote(v)));
  } else if (!IDFromIP(core::TrimSpace(cfg.Host), &target)) {
    return driver::NewSettingError("amsNetId", "enter the PLC's AMS Net ID, e.g. 192.168.1.20.1.1");
  }
  NetID source{};
  bool sourceSet = false;
  if (std::string v = trimmed(cfg, "sourceNetId"); !v.empty()) {
    if (!ParseNetID(v, &source))
      return driver::NewSettingError(
          "sourceNetId",
          fmt::format("{} is not an AMS Net ID: use six numbers, e.g. 192.168.1.20.1.1",
                      core::Quote(v)));
    sourceSet = true;
  }
  std::unique_ptr<Driver> d(new Driver(cfg));
  d->target_ = target;
  d->targetPort_ = amsPort;
  d->source_ = source;
  d->sourceSet_ = sourceSet;
  d->sourcePort_ = NextSourcePort();
  return d;
}

kel::Err Register(Registry& registry) {
  return RegisterItemDriver(
      registry, kProtocol,
      [](const MachineConfig& cfg) -> Result<std::unique_ptr<driver::Driver>> {
        auto d = New(cfg);
        if (!d) return d.err();
        return std::unique_ptr<driver::Driver>(std::move(*d));
      },
      Parse);
}

}  // namespace kel::driver::ads
