// The database step: the secret boxes, the connection, the migrations and the one-time
// passes that seal older plain secrets and chain older audit rows.
#include "internal/app/steps.hpp"

#include "internal/directory/load.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

Err StartDatabase(const StepEnv& env, runState& s) {
  const config::Config& cfg = env.cfg;
  const core::Logger& log = env.log;
  // 3. The secret boxes this build has users for.
  store::SetMachineSecretKey(cfg.Auth.JWTSecret);
  s.totpBox = store::TOTPBox(cfg.Auth.JWTSecret);
  s.directoryBox = secretbox::Box::New(cfg.Auth.JWTSecret, secretbox::kPurposeDirectorySettings);

  // 4-6. The database.
  auto st = ConnectDB(env.ctx, cfg.Database.URL, log);
  if (!st) return st.err();
  s.st = std::move(*st);
  s.end.Add([&s] { s.st->Close(); });
  store::Pool& pool = s.st->Pool();
  if (Err e = s.st->Migrate(env.ctx)) return e;
  if (auto n = store::SealLegacy(env.ctx, pool); !n) {
    return Err::Wrap(n.err(), "seal audit log");
  } else if (*n > 0) {
    log.Info("added v1 audit rows to the hash chain", {{"rows", *n}});
  }
  if (auto n = store::SealMachineSecrets(env.ctx, pool); !n) {
    return Err::Wrap(n.err(), "encrypt device passwords");
  } else if (*n > 0) {
    log.Info("encrypted stored device passwords", {{"machines", *n}});
  }
  if (auto sealed = directory::SealStored(env.ctx, pool, s.directoryBox); !sealed) {
    log.Warn("encrypt the stored directory password", {{"err", sealed.err()}});
  } else if (*sealed) {
    log.Info("encrypted the stored directory password");
  }
  if (auto n = store::SealTOTPSecrets(env.ctx, pool, s.totpBox); !n) {
    return Err::Wrap(n.err(), "encrypt two-step sign-in secrets");
  } else if (*n > 0) {
    log.Info("encrypted stored two-step sign-in secrets", {{"users", *n}});
  }

  return {};
}

}  // namespace kel::app
