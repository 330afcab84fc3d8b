// Test seam of the item drivers' dial: records every dial and either fails it with an
// injected error or connects to a loopback address instead of the machine's host, so
// no test dials a private or public address.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/driver/driver.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::testing {

class DialRecorder {
 public:
  struct Dial {
    std::string Addr;  // the target the driver asked for
    core::Duration Limit{0};
  };

  // Every dial connects to loopbackAddr (e.g. a fake device's "127.0.0.1:port").
  void RedirectTo(std::string loopbackAddr) {
    std::lock_guard lk(mu_);
    to_ = std::move(loopbackAddr);
    fail_ = {};
  }
  // Every dial fails with a network fault of this text, as the platform would give it
  // (e.g. platform::netx::NetFault::Unreachable, "dial tcp 192.168.1.20:48898: No route to host").
  void FailWith(platform::netx::NetFault fault, std::string text) {
    std::lock_guard lk(mu_);
    fail_ = platform::netx::NewNetError(fault, std::move(text));
  }

  // The function for ItemFrame::SetDial; the recorder must outlive the driver.
  platform::netx::DialFunc Func() {
    return [this](const core::Context& ctx, const std::string& addr,
                  core::Duration limit) -> Result<std::unique_ptr<platform::netx::Conn>> {
      std::string to;
      kel::Err fail;
      {
        std::lock_guard lk(mu_);
        dials_.push_back({addr, limit});
        to = to_;
        fail = fail_;
      }
      if (fail) return fail;
      if (to.rfind("127.", 0) != 0) return kel::Err::New("test dial: no loopback target set");
      return platform::netx::DialTCP(ctx, to, limit);
    };
  }

  std::vector<Dial> Dials() const {
    std::lock_guard lk(mu_);
    return dials_;
  }

 private:
  mutable std::mutex mu_;
  std::string to_;
  kel::Err fail_;
  std::vector<Dial> dials_;
};

// A driver of protocol on a fake device: the machine's host is kept (host when the
// config names none) while every dial goes to the device.
template <class Driver, class Device>
struct ItemRig {
  Device dev;
  DialRecorder dials;
  std::unique_ptr<Driver> d;

  ItemRig(MachineConfig cfg, std::string protocol, std::string host) {
    cfg.Protocol = std::move(protocol);
    if (cfg.Host.empty()) cfg.Host = std::move(host);
    d = std::make_unique<Driver>(cfg);
    dials.RedirectTo(dev.Addr());
    d->SetDial(dials.Func());
  }
  Result<std::vector<ItemValue>> read(const std::vector<Item>& items) {
    static const core::Context bg;
    return d->ReadItems(bg, items);
  }
};

// "CODE message" of the driver Error in e, or a text that says there is none.
inline std::string CodeAndMessage(const kel::Err& e) {
  const auto* de = As<Error>(e);
  return de ? de->Code + " " + de->Message : "<no driver error: " + e.Text() + ">";
}

}  // namespace kel::driver::testing
