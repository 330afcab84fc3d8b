// The notifier's part of the run.
#pragma once

#include "internal/api/accounts/auth.hpp"
#include "internal/api/notify/notify.hpp"
#include "internal/app/state.hpp"
#include "internal/notify/notify.hpp"
#include "internal/skyloft/client.hpp"

namespace kel::app {

// After the alarm engine: the notification box, the notifier with its stored settings
// ("load notification settings" is logged and start-up goes on), the administrators'
// addresses, the engine's transitions, and the managed service "notifications".
Err StartNotify(const StepEnv& env, runState& s);
// After the API server: the notification settings routes.
void WireNotify(runState& s);
// Before the accounts are made: their mail routes (the notifier's own server, the
// relay's password-help call) and the notifier's change notices.
void AccountMailDeps(runState& s, api::AccountDeps& ad);
// Once the accounts exist: the relay mailer, when there is a relay client and a site
// credential.
void InstallAccountMailer(runState& s);

}  // namespace kel::app
