// The connection test and the browse, and the request parts they share with the preview.
#include "internal/api/machines/connection.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <memory>
#include <variant>

#include "internal/api/jsonin.hpp"
#include "internal/api/machines/connection_internal.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/driver/json.hpp"
#include "internal/driver/registry.hpp"
#include "internal/machines/checks.hpp"
#include "internal/machines/secrets.hpp"
#include "internal/model/protocol.hpp"
#include "internal/model/text.hpp"
#include "internal/model/validate.hpp"
#include "internal/store/machines.hpp"

namespace kel::api {

// Tries out a device connection from the fields of a request, either as a test with one optional
// read or as a listing of the device's tags. Both handlers take the same path: read() fills a
// connRequest, completes its secrets and validates it, dial() makes the driver, and
// requestContext() limits the time. read() and dial() write the refusal themselves, so a caller
// only returns when they fail. In the test a device failure is a normal answer with ok false,
// while the browse turns it into an error response.
model::Errors validate(const connRequest& c) {
  model::Machine m;
  // A connection request has no name and no scan time. Fixed values fill them in, so the errors
  // are about the fields that were sent.
  m.Name = "placeholder";
  m.ScanMs = 1000;
  m.Protocol = c.protocol;
  m.IP = c.ip;
  m.Port = c.port;
  m.UnitID = c.unitId;
  m.TimeoutMs = c.timeoutMs;
  m.AddressBase = c.addressBase;
  m.Settings = c.settings;
  return model::ValidateMachineFields(m);
}

std::pair<core::Context, core::CancelFunc> requestContext(const core::Context& parent,
                                                          int64_t reads, const connRequest& c) {
  // One timeout for each read, one more on top, and two seconds to spare. With a timeout of 3000
  // ms and one read that is 3000 * 2 + 2000 = 8000 ms. Callers validate the request first, so the
  // product is built from a checked timeout.
  const auto budget =
      std::chrono::milliseconds(c.timeoutMs) * (reads + 1) + std::chrono::seconds(2);
  return core::WithTimeout(parent, budget);
}

std::string errorMessage(const kel::Err& err) {
  // A driver error is shown by its message alone; other errors give their full text.
  if (const auto* d = kel::As<driver::Error>(err)) return d->Message;
  return err.Text();
}

namespace conn {

void readConn(JsonIn& in, connRequest& c, bool& badSettings) {
  in.Str("protocol", c.protocol)
      .Str("ip", c.ip)
      .Int("port", c.port)
      .Int("unitId", c.unitId)
      .Int("timeoutMs", c.timeoutMs)
      .Int("addressBase", c.addressBase)
      .Int("machineId", c.machineId);
  const boost::json::value* s = in.Get("settings");
  // Absent or null settings leave the request's own as they are; only an object replaces them.
  if (s == nullptr || s->is_null()) return;
  const boost::json::object* o = s->if_object();
  if (o == nullptr) {
    // Only flagged, since the response belongs to read(), which refuses the request once the body
    // has been read.
    badSettings = true;
    return;
  }
  c.settings.clear();
  for (const auto& [k, v] : *o) {
    if (!v.is_string()) {
      // The settings may be half filled here. That does no harm, because read() refuses the
      // request before they are used.
      badSettings = true;
      return;
    }
    c.settings[std::string(k)] = std::string(v.get_string());
  }
}

bool Routes::read(Response& w, const Request& r, connRequest& c,
                  const std::function<void(JsonIn&)>& more) {
  bool badSettings = false;
  // The handler's own fields are read in the same pass through more. On false the answer has
  // already been written.
  if (!readJSON(w, r, [&](JsonIn& in) {
        readConn(in, c, badSettings);
        if (more) more(in);
      }))
    return false;
  if (badSettings) {
    writeError(w, "BAD_REQUEST", "Wrong type for settings", "settings");
    return false;
  }
  // Comes before the validation, so the rules see the completed settings and not the gaps the
  // client left for stored secrets.
  connSecrets(r.ctx, c);
  if (model::Errors errs = validate(c); !errs.empty()) {
    fail(w, r, model::AsError(std::move(errs)));
    return false;
  }
  return true;
}

void Routes::connSecrets(const core::Context& ctx, connRequest& c) const {
  // Machine id 0 means the request does not refer to a stored machine, so there is nothing to
  // complete.
  if (c.machineId == 0 || d_.db == nullptr) return;
  auto stored = store::GetMachine(ctx, *d_.db, c.machineId);
  if (!stored) return;  // a machine that cannot be read leaves the request as it is
  // The target carries the protocol, address, port and unit along with the settings, but only the
  // settings are taken back: the request decides where to connect.
  machines::ConnTarget t{c.protocol, c.ip, c.port, c.unitId, c.settings, c.machineId};
  machines::CompleteConnSecrets(t, *stored);
  c.settings = std::move(t.settings);
}

Routes::Driver Routes::dial(Response& w, const connRequest& c) const {
  // The address base is not handed on. testConnection subtracts it itself, so the driver gets
  // addresses counted from 0.
  driver::MachineConfig cfg;
  cfg.Protocol = c.protocol;
  cfg.Host = c.ip;
  cfg.Port = c.port;
  cfg.UnitID = c.unitId;
  cfg.Timeout = std::chrono::milliseconds(c.timeoutMs);
  cfg.Settings = c.settings;
  // The injected factory goes before the registry; with neither, the protocol counts as not
  // available.
  Result<std::unique_ptr<driver::Driver>> d =
      d_.newDriver ? d_.newDriver(cfg)
      : d_.drivers ? d_.drivers->New(cfg)
                   : Result<std::unique_ptr<driver::Driver>>(
                         Err::Newf("protocol {} is not available", core::Quote(c.protocol)));
  // Two failures meet here: an error from the factory, whose field is derived from the error, and
  // a success that holds a null driver, which is blamed on the protocol.
  if (!d || !*d) {
    validationError(w, d ? "protocol" : machines::FactoryErrorField(d.err()),
                    d ? "no driver" : d.err().Text());
    return nullptr;
  }
  // release() hands the object to the Driver handle, which becomes its only owner.
  return Driver(d->release());
}

void Routes::fail(Response& w, const Request& r, const kel::Err& err) const {
  api::fail(d_.log, w, r, err);
}

int64_t Routes::msSince(core::SteadyTime t0) const {
  // The steady clock does not jump when the wall clock is set. Part milliseconds are cut off: 1.9
  // ms is reported as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().Steady() - t0).count();
}

namespace {

// What the test read at the asked address: a register's word or a bit.
using readValue = std::variant<std::monostate, int64_t, bool>;

// Filled by position in braces throughout this code, so a change in the field order changes what
// those lists mean.
struct testConnResponse {
  bool ok = false;
  int64_t latencyMs = 0;
  std::string errorCode;
  std::string message;
  readValue value{};
};

void answerTest(Response& w, const testConnResponse& t) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("ok").Bool(t.ok);
    j.Key("latencyMs").Int(t.latencyMs);
    // errorCode is written only when there is one, and value only when something was read; a
    // client has to allow for both being absent.
    if (!t.errorCode.empty()) j.Key("errorCode").String(t.errorCode);
    j.Key("message").String(t.message);
    if (const auto* n = std::get_if<int64_t>(&t.value)) j.Key("value").Int(*n);
    if (const auto* b = std::get_if<bool>(&t.value)) j.Key("value").Bool(*b);
    j.EndObject();
  });
}

// The first value of a range read: the word of a register, the state of a bit.
readValue firstOf(const driver::RawRange& r) {
  // Words go before bits. A range with neither gives the empty alternative, and the answer then
  // has no value.
  if (!r.Words.empty()) return static_cast<int64_t>(r.Words.front());
  if (!r.Bits.empty()) return static_cast<bool>(r.Bits.front());
  return {};
}

testConnResponse failed(const kel::Err& err, int64_t latency) {
  return {false, latency, driver::CodeOf(err), errorMessage(err)};
}

std::string_view labelOf(std::string_view registerType) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {model::kCoil, "Coils (FC1)"},
      {model::kDiscreteInput, "Discrete inputs (FC2)"},
      {model::kInputRegister, "Input registers (FC4)"},
      {model::kHoldingRegister, "Holding registers (FC3)"},
      {model::kItems, "Tags by address"},
  };
  for (auto [t, label] : kLabels)
    if (t == registerType) return label;
  // Empty for an unknown type, which testConnection uses as its check of the register type.
  return {};
}

}  // namespace

void Routes::testConnection(Response& w, Request& r) {
  connRequest c;
  std::string registerType = "holding_register";
  std::optional<int64_t> address;
  std::string item;
  if (!read(w, r, c, [&](JsonIn& in) {
        in.Str("registerType", registerType).Int("address", address).Str("item", item);
      }))
    return;
  // Protocols that address tags by item take another path and ignore the register type and
  // address. An unknown protocol is not caught here but goes on as a register read.
  const model::ProtocolInfo* row = model::Protocol(c.protocol);
  if (row != nullptr && row->Items) return testItemConnection(w, r, c, item);

  const std::string_view label = labelOf(registerType);
  if (label.empty()) return validationError(w, "registerType", "Choose a register type");
  // Without an address the first valid one is read.
  const int64_t addr = address.value_or(c.addressBase);
  // The address comes from the request: the range is checked before any arithmetic on it.
  if (addr < c.addressBase || addr - c.addressBase > 65535)
    return validationError(w, "address",
                           fmt::format("Address must be {}–{}", c.addressBase,
                                       model::detail::SatAdd(c.addressBase, 65535)));
  // Made only after the checks, so a refused request never creates a driver.
  Driver d = dial(w, c);
  if (!d) return;
  auto [ctx, cancel] = requestContext(r.ctx, 1, c);
  // Counted from 0 for the driver. With base 1, address 1 becomes 0 and 65536 becomes 65535, the
  // largest the cast can hold; the range check above is what makes it lossless.
  const auto at = static_cast<uint16_t>(addr - c.addressBase);
  // There is no separate connect step here, so the latency covers all that ReadRange needs.
  const core::SteadyTime t0 = clock().Steady();
  auto res = d->ReadRange(ctx, driver::Range{registerType, at, at});
  const int64_t latency = msSince(t0);
  cancel();
  if (res)
    return answerTest(w,
                      {true, latency, "", fmt::format("Connected {} ms", latency), firstOf(*res)});
  const std::string code = driver::CodeOf(res.err());
  // An error the device itself sent back still proves the connection, so ok is true and the code
  // and message tell what went wrong with the read. Any other error ends below as ok false.
  if (driver::IsAnswered(code))
    return answerTest(
        w, {true, latency, code,
            fmt::format("Connected {} ms. The device answered, but reading {} {} gave: {}", latency,
                        label, addr, errorMessage(res.err()))});
  answerTest(w, failed(res.err(), latency));
}

void Routes::testItemConnection(Response& w, Request& r, const connRequest& c,
                                const std::string& item) {
  // The item is checked before a driver is made. An empty one is allowed and tests the connection
  // alone.
  if (!item.empty()) {
    kel::Err e = d_.drivers
                     ? d_.drivers->ParseItem(c.protocol, item)
                     : Err::Newf("protocol {} has no tags by address", core::Quote(c.protocol));
    if (e) return validationError(w, "item", e.Text());
  }
  Driver d = dial(w, c);
  if (!d) return;
  auto [ctx, cancel] = requestContext(r.ctx, 2, c);
  const core::SteadyTime t0 = clock().Steady();
  kel::Err e = d->Connect(ctx);
  // Measured before the item is read, so it is the time of Connect only, unlike in the register
  // test.
  const int64_t latency = msSince(t0);
  // Null when the driver cannot read items; the read is then skipped and the result of Connect
  // decides.
  auto* items = dynamic_cast<driver::ItemDriver*>(d.get());
  readValue itemValue{};
  if (!e && !item.empty() && items != nullptr) {
    const driver::Item it{item, decode::DataType("UINT16"), 0};
    auto res = items->ReadItems(ctx, std::span(&it, 1));
    if (!res) {
      // A read that fails as a whole is reported like a failed connection, with ok false, although
      // Connect succeeded.
      e = res.err();
    } else if (res->empty()) {
      // Never read a value the driver did not give.
      cancel();
      return answerTest(w, {false, latency, std::string(driver::kCodeUnknown),
                            "driver returned 0 values for 1 items"});
    } else if (const kel::Err& ie = (*res)[0].Err) {
      // An error on the item alone means the device answered, so ok stays true and the code goes
      // with it.
      cancel();
      return answerTest(
          w, {true, latency, driver::CodeOf(ie),
              fmt::format("Connected {} ms. The device answered, but reading {} gave: {}", latency,
                          item, errorMessage(ie))});
    } else if (!(*res)[0].Words.empty()) {
      itemValue = static_cast<int64_t>((*res)[0].Words.front());
    }
  }
  cancel();
  // Holds the error of Connect or of the whole read, whichever came up.
  if (e) return answerTest(w, failed(e, latency));
  answerTest(w, {true, latency, "", fmt::format("Connected {} ms", latency), itemValue});
}

void Routes::browse(Response& w, Request& r) {
  connRequest c;
  std::string path;
  if (!read(w, r, c, [&](JsonIn& in) { in.Str("path", path); })) return;
  Driver d = dial(w, c);
  if (!d) return;
  // Asked before connecting, so a protocol without browsing is refused without contacting the
  // device.
  auto* b = dynamic_cast<driver::Browser*>(d.get());
  if (b == nullptr)
    return writeError(w, "NOT_SUPPORTED",
                      "This protocol cannot list the device's tags; type the addresses.");
  // Browsing may take several exchanges, so it gets the budget of ten reads: with a timeout of
  // 1000 ms, 11 + 2 = 13 seconds.
  auto [ctx, cancel] = requestContext(r.ctx, 10, c);
  // The driver's code becomes the code of the error response, for Connect and Browse alike.
  auto refuse = [&](const kel::Err& e) { writeError(w, driver::CodeOf(e), errorMessage(e)); };
  if (kel::Err e = d->Connect(ctx)) return refuse(e);
  auto nodes = b->Browse(ctx, path);
  cancel();
  if (!nodes) return refuse(nodes.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("nodes");
    driver::WriteJSON(j, std::span<const driver::BrowseNode>(*nodes));
    j.EndObject();
  });
}

}  // namespace conn

std::vector<std::pair<std::string_view, Handler>> ConnectionHandlers(ConnectionDeps deps) {
  // The three handlers share one Routes object, which lives as long as any of them.
  auto c = std::make_shared<conn::Routes>(std::move(deps));
  return {
      {"testConnection", [c](Response& w, Request& r) { c->testConnection(w, r); }},
      {"preview", [c](Response& w, Request& r) { c->preview(w, r); }},
      {"browse", [c](Response& w, Request& r) { c->browse(w, r); }},
  };
}

void RegisterConnection(ConnectionDeps deps, RouteSet& s) {
  for (auto& [name, h] : ConnectionHandlers(std::move(deps))) s.Handle(name, std::move(h));
}

}  // namespace kel::api
