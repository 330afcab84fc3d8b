// kel_simseed: the development helper of scripts/run. On a database without simulated
// machines it adds one built the way the machine API builds a simulated Modbus
// machine (the simulator's standard tag template, 127.0.0.1, unit 1), in one
// transaction with its audit entry; the server's simulator host starts it at the next
// start. Does nothing when a simulated machine exists.
//
//   kel_simseed [--config <path>] [--name sim_01]
//   kel_simseed [--config <path>] --print-database-url   (makes config.yaml when missing)
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tolvane/cli.hpp"
#include "cmd/tolvane/flags.hpp"
#include "internal/app/app.hpp"
#include "internal/core/json.hpp"
#include "internal/model/json.hpp"
#include "internal/model/validate.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;

// The port the machine is stored with; the simulator host moves it to a free one
// (and stores that) when it is taken.
constexpr int64_t kSeedPort = 15020;

Err seed(const std::vector<std::string>& args, std::ostream& out) {
  cli::FlagSet fs("kel_simseed");
  std::string path, name;
  bool printURL = false;
  fs.String("config", &path, config::DefaultPath(), "path to config.yaml");
  fs.String("name", &name, "sim_01", "name of the machine");
  fs.Bool("print-database-url", &printURL, "print database.url and stop");
  if (Err e = fs.Parse(args)) return e;
  auto cfg = config::Load(path);
  if (!cfg) return cfg.err();
  if (printURL) {
    out << cfg->Database.URL << "\n";
    return {};
  }
  store::SetMachineSecretKey(cfg->Auth.JWTSecret);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(15));
  auto st = app::ConnectDB(ctx, cfg->Database.URL, core::DefaultLogger());
  cancel();
  if (!st) return st.err();
  struct closer {
    store::Store& s;
    ~closer() { s.Close(); }
  } guard{**st};
  const core::Context bg;
  if (Err e = (*st)->Migrate(bg)) return e;
  auto existing = store::ListSimulatedMachines(bg, (*st)->Pool());
  if (!existing) return existing.err();
  if (!existing->empty()) {
    out << "A simulated machine exists already: " << existing->front().Name << "\n";
    return {};
  }
  model::Machine m;
  m.Name = name;
  m.Protocol = "modbus_tcp";
  m.IP = "127.0.0.1";
  m.Port = kSeedPort;
  m.UnitID = 1;
  m.TimeoutMs = 1000;
  m.ScanMs = 500;
  m.AddressBase = 0;
  m.Enabled = true;
  m.Simulated = true;
  m.Description = "Built-in simulated machine (docs/simulator.md)";
  m.Groups = sim::StandardGroups();
  m.ToIECTypes();
  if (model::Errors errs = model::ValidateMachine(m); !errs.empty())
    return Err::Newf("simulated machine: {}", errs.Text());
  int64_t id = 0;
  Err e = (*st)->InTx(bg, [&](store::Tx& tx) -> Err {
    auto created = store::CreateMachine(bg, tx, m);
    if (!created) return created.err();
    id = *created;
    auto stored = store::GetMachine(bg, tx, id);
    if (!stored) return stored.err();
    std::string after;
    core::JsonWriter w(after);
    model::WriteJSON(w, stored->Redacted());
    return store::Audit(bg, tx, "scripts/run", "create", "machine", id, std::nullopt, after);
  });
  if (e) return e;
  out << "Added the simulated machine " << name << " (id " << id << ")\n";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kel::cli::ExitStatus(seed(args, std::cout), std::cerr);
}
