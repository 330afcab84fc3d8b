// The commissioning aids that talk to a device directly, without the poller: the
// connection test, the read preview and the browse, each with a driver made for the one
// request and closed when it ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/driver/driver.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"

namespace kel::driver {
class Registry;
}
namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

// What the commissioning aids borrow; each must outlive the routes.
struct ConnectionDeps {
  store::Q* db = nullptr;                     // none: no stored secrets are filled in
  const driver::Registry* drivers = nullptr;  // item parsers, and drivers without newDriver
  driver::Factory newDriver;                  // empty: drivers->New
  const core::Clock* clock = nullptr;         // none: the real clock
  core::Logger log{};
};

// testConnection, preview and browse by handler name.
std::vector<std::pair<std::string_view, Handler>> ConnectionHandlers(ConnectionDeps deps);
void RegisterConnection(ConnectionDeps deps, RouteSet& s);

// The connection part of every request, pre-filled before the body is read.
struct connRequest {
  std::string protocol = "modbus_tcp";
  std::string ip;
  int64_t port = 502;
  int64_t unitId = 1;
  int64_t timeoutMs = 1000;
  int64_t addressBase = 0;
  std::map<std::string, std::string> settings;
  int64_t machineId = 0;
};

// The machine field checks over a "placeholder" machine of the request.
model::Errors validate(const connRequest& c);

// The request's time budget: timeout x (reads + 1) + 2 s, under parent.
std::pair<core::Context, core::CancelFunc> requestContext(const core::Context& parent,
                                                          int64_t reads, const connRequest& c);

// The driver Error's operator sentence when err is or wraps one, else err's text.
std::string errorMessage(const kel::Err& err);

// One decoded tag of a preview; value none is JSON null.
struct tagValue {
  std::string name;
  std::optional<decode::Value> value;
  std::optional<std::string> error;
  // Present for the wide types: (order, value or none) in ABCD, CDAB, BADC, DCBA.
  std::optional<std::vector<std::pair<std::string, std::optional<decode::Value>>>> allByteOrders;
};
struct rawValue {
  int64_t address = 0;
  int64_t dec = 0;
  std::string hex;  // empty for bits
};
struct groupResult {
  std::string groupKey;
  bool ok = false;
  std::optional<std::string> error;
  std::string code;
  std::vector<rawValue> raw;
  std::vector<tagValue> tags;
};

// Raw entries and decoded tags of one group read in full; g is in stored form (start
// and tag addresses reduced by base).
groupResult decodeGroup(std::string_view key, int64_t base, const model::Group& g,
                        const driver::RawRange& read);

// ReadItems, repeated after 200, 400 and 600 ms (on clock) while it succeeds and any
// value is DEVICE_BUSY. When ctx ends during a pause the last answer stands.
Result<std::vector<driver::ItemValue>> previewRead(const core::Context& ctx,
                                                   const core::Clock& clock, driver::ItemDriver& d,
                                                   std::span<const driver::Item> items);

}  // namespace kel::api
