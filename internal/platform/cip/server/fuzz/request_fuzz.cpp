// libFuzzer entry point for the CIP server: the input runs as one session's stream of
// requests against cipbench's six tags and one open connection, and as one class-1
// datagram for the consumer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/platform/cip/server/server.hpp"

namespace {

class quiet final : public kel::core::RecordHandler {
 public:
  bool Enabled(const kel::core::Context&, kel::core::Level) const override { return false; }
  void Handle(const kel::core::Context&, const kel::core::Record&) const override {}
  std::shared_ptr<const kel::core::RecordHandler> WithAttrs(
      std::vector<kel::core::Attr>) const override {
    return std::make_shared<quiet>();
  }
  std::shared_ptr<const kel::core::RecordHandler> WithGroup(std::string) const override {
    return std::make_shared<quiet>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::platform::cip;
  using namespace kel::platform::cip::server;
  auto p = std::make_shared<MapTagProvider>();
  (void)p->TagWrite("Counter", Value(int32_t{0}));
  (void)p->TagWrite("Temperature", Value(50.0f));
  (void)p->TagWrite("Running", Value(true));
  (void)p->TagWrite("Setpoint", Value(int32_t{1500}));
  (void)p->TagWrite("PartCount", Value(int32_t{0}));
  (void)p->TagWrite("Program", Value(std::string("PRG-0001")));
  PathRouter r;
  r.Handle({1, 0}, p);
  Server srv(std::move(r));
  srv.Logger = kel::core::Logger(std::make_shared<quiet>());
  srv.ConnMgr.Init(srv.Logger);
  srv.IOPort = 9;  // class-1 producers send to the discard port on loopback
  auto c = std::make_shared<serverConnection>();
  c->ID = 1;
  c->OT = 0x11111111;
  c->TO = 0x22222222;
  c->Path = {1, 0};
  srv.ConnMgr.Add(c);
  const std::span<const uint8_t> in(data, size);
  (void)srv.RunSession(in);
  if (size > 0 && size < 4096) srv.ConsumeDatagram(in);
  // The session's own connections end with it.
  if (srv.ConnMgr.Size() > 1) __builtin_trap();
  return 0;
}
