// nodebench: an OPC UA server with the demo machine as six variables under Line1, for
// trials of the plant server's OPC UA driver. Security None, anonymous clients.
#include <fmt/format.h>

#include <chrono>

#include "cmd/nodebench/plant.hpp"
#include "internal/platform/opcua/ns0.hpp"
#include "internal/simframe/flags.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;

// Enabled refuses every level and Handle drops whatever reaches it. Both With methods hand out
// another quietHandler, so a logger derived with attributes or a group stays silent too.
class quietHandler final : public core::RecordHandler {
 public:
  bool Enabled(const core::Context&, core::Level) const override { return false; }
  void Handle(const core::Context&, const core::Record&) const override {}
  std::shared_ptr<const core::RecordHandler> WithAttrs(std::vector<core::Attr>) const override {
    return std::make_shared<quietHandler>();
  }
  std::shared_ptr<const core::RecordHandler> WithGroup(std::string) const override {
    return std::make_shared<quietHandler>();
  }
};

int run(int argc, char** argv) {
  simframe::FlagSet flags("nodebench");
  std::string* host = flags.String("host", "127.0.0.1", "listen address");
  int64_t* port = flags.Int("port", 4840, "port");
  simframe::ParseOrExit(flags, argc, argv);
  // Checked on the 64-bit flag value before it is narrowed to int. 0 passes on purpose: the system
  // then picks a free port, which the start line reports through Port() rather than through the
  // flag.
  if (*port < 0 || *port > 65535) {
    std::fputs("error: -port must be 0-65535\n", stderr);
    return simframe::kExitOptions;
  }

  platform::opcua::ServerConfig cfg;
  cfg.Host = *host;
  cfg.Port = int(*port);
  cfg.ApplicationName = "nodebench";
  cfg.ProductName = "nodebench";
  cfg.Endpoints = {{nullptr, 1}};
  cfg.Anonymous = true;
  cfg.Log = core::Logger(std::make_shared<quietHandler>());
  auto srv = platform::opcua::Server::New(std::move(cfg));
  if (!srv) return simframe::ListenFailed(srv.err());
  // Shared, because the ticker below keeps changing this plant after it has been added to the
  // server.
  auto plant = std::make_shared<nodebench::Plant>();
  (*srv)->AddNamespace(plant);
  (*srv)->AddReference(platform::opcua::Numeric(platform::opcua::ns0::ObjectsFolder),
                       plant->FolderReference());

  simframe::SignalWatch signals;
  // The start line must come after Start, since only then is the bound port known; programs that
  // launch nodebench with -port 0 read it from there.
  if (Err e = (*srv)->Start(signals.Context())) return simframe::ListenFailed(e);
  simframe::PrintStartLine(
      fmt::format("OPC UA server on opc.tcp://{}:{} (security None). Tags under ns={};s=Line1.*",
                  *host, (*srv)->Port(), plant->ID()));

  // RunTicker counts from 1 while the plant counts from 0, hence k - 1. The first tick is
  // therefore plant tick 0 and already adds a part; the next parts come at k = 11 and 21, five
  // seconds apart.
  simframe::RunTicker(signals.Context(), core::RealClock(), std::chrono::milliseconds(500),
                      [&](int64_t k, core::Duration elapsed) { plant->Tick(k - 1, elapsed); });
  (*srv)->Close();
  signals.Stop();
  return simframe::kExitOK;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
