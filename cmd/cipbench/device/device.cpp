/*
 * Builds the simulated controller's tags and moves them with time. NewProvider fills a tag store,
 * NewRouter puts it behind the route 1,0, and Tick updates it in place. The router holds the store
 * by shared pointer, so a caller that keeps its own copy can tick the same tags that the router
 * serves.
 */
#include "cmd/cipbench/device/device.hpp"

#include "internal/platform/cip/segments.hpp"
#include "internal/simframe/program.hpp"

namespace kel::cipbench {

namespace {

// Enabled refuses every level and Handle does nothing. Derived loggers get a fresh handler of the
// same kind, since there are no attributes or groups to carry over.
class discard final : public core::RecordHandler {
 public:
  bool Enabled(const core::Context&, core::Level) const override { return false; }
  void Handle(const core::Context&, const core::Record&) const override {}
  std::shared_ptr<const core::RecordHandler> WithAttrs(std::vector<core::Attr>) const override {
    return std::make_shared<discard>();
  }
  std::shared_ptr<const core::RecordHandler> WithGroup(std::string) const override {
    return std::make_shared<discard>();
  }
};

}  // namespace

// If parsing fails, the bytes 1 and 0 are used, so no error reaches the caller.
std::vector<uint8_t> Route() {
  auto r = platform::cip::ParsePath("1,0");
  return r ? *r : std::vector<uint8_t>{1, 0};
}

// The types chosen here must stay in step with Tick, which reads Running as bool and PartCount as
// int32_t. With another type Get returns null and parts are no longer counted.
std::shared_ptr<MapTagProvider> NewProvider() {
  using platform::cip::Value;
  auto p = std::make_shared<MapTagProvider>();
  (void)p->TagWrite("Counter", Value(int32_t{0}));
  (void)p->TagWrite("Temperature", Value(50.0f));
  (void)p->TagWrite("Running", Value(true));
  (void)p->TagWrite("Setpoint", Value(int32_t{1500}));
  (void)p->TagWrite("PartCount", Value(int32_t{0}));
  (void)p->TagWrite("Program", Value(std::string("PRG-0001")));
  return p;
}

PathRouter NewRouter(std::shared_ptr<MapTagProvider> p) {
  PathRouter r;
  r.Handle(Route(), std::move(p));
  return r;
}

void Tick(MapTagProvider& p, int64_t n, core::Duration elapsed) {
  using platform::cip::Value;
  (void)p.TagWrite("Counter", Value(static_cast<int32_t>(n)));
  (void)p.TagWrite("Temperature", Value(static_cast<float>(simframe::DemoTemperature(elapsed))));
  auto running = p.TagRead("Running", 1);
  // A part is due on every tenth tick: n = 20 goes on to count, n = 25 stops here with only
  // Counter and Temperature updated.
  if (n % 10 != 0 || !running) return;
  const bool* on = running->Get<bool>();
  if (!on || !*on) return;
  auto parts = p.TagRead("PartCount", 1);
  if (!parts) return;
  // The count continues from the stored value, so if a client writes 100, the next part makes it
  // 101.
  if (const int32_t* c = parts->Get<int32_t>())
    (void)p.TagWrite("PartCount", Value(static_cast<int32_t>(*c + 1)));
}

core::Logger DiscardLogger() { return core::Logger(std::make_shared<discard>()); }

}  // namespace kel::cipbench
