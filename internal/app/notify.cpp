// The notification step: the settings box from the server secret, the notifier with its
// stored settings, the administrators' addresses, the alarm engine's transitions and
// the managed service "notifications".
#include "internal/app/notify.hpp"

#include "internal/alarms/engine.hpp"
#include "internal/api/notify/notify.hpp"
#include "internal/app/alarms.hpp"
#include "internal/core/json.hpp"
#include "internal/notify/load.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::app {

Err StartNotify(const StepEnv& env, runState& s) {
  // 3. The box before anything is loaded.
  notify::SetSecretKey(env.cfg.Auth.JWTSecret);
  // 28. The notifier, its settings and its sources.
  const std::string site = env.cfg.Site;
  s.notifier = notify::Notifier::New(env.log, [site] { return site; });
  notify::Notifier& n = *s.notifier;
  store::Pool& pool = s.st->Pool();
  if (Err e = notify::LoadNotifications(env.ctx, pool, n))
    env.log.Error("load notification settings", {{"err", e}});
  const core::Logger& log = env.log;
  n.SetAdmins([&pool, &log](const core::Context& ctx) {
    auto list = store::NotifyAdminEmails(ctx, pool);
    if (!list) {
      log.Warn("administrator emails", {{"err", list.err()}});
      return std::vector<std::string>{};
    }
    return std::move(*list);
  });
  s.alarms->engine->OnTransition(
      [&n](const alarms::Alarm& a, std::string_view kind) { n.Alarm(a, kind); });
  // The relay client and its mailer; the credential comes only from the environment
  // and is never logged.
  std::string url = env.cfg.Skyloft.SkyloftURL();
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.empty()) {
    auto c = skyloft::Client::New(url);
    if (!c) {
      env.log.Warn("no cloud relay client", {{"err", c.err()}});
    } else {
      s.skyloft = std::move(*c);
    }
  }
  if (const char* cred = std::getenv("TOLVANE_SKYLOFT_CREDENTIAL")) s.skyloftCredential = cred;
  if (s.skyloft && !s.skyloftCredential.empty()) {
    const skyloft::Client& relay = *s.skyloft;
    const std::string& cred = s.skyloftCredential;
    n.SetCloud([&relay, &cred](const core::Context& ctx, std::string_view category,
                               const std::vector<std::string>& to, std::string_view subject,
                               std::string_view text, const std::vector<notify::Attachment>& files,
                               const notify::Card* card) {
      std::vector<skyloft::NotifyFile> fs;
      for (const auto& f : files) fs.push_back({f.Name, f.Type, f.Data});
      std::string cardJSON;
      if (card) {
        core::JsonWriter w(cardJSON);
        notify::WriteJSON(w, *card);
      }
      return relay.Notify(ctx, cred, category, subject, to, text, fs, cardJSON);
    });
  }
  // 38. The managed service.
  return s.manager->Add("notifications", [&n](const core::Context& c) { n.Run(c); });
}

void WireNotify(runState& s) {
  s.notifyRoutes = std::make_unique<api::NotifyRoutes>(
      *s.server, api::NotifyDeps{&s.st->Pool(), s.notifier.get()});
  s.notifyRoutes->Register(s.routes);
}

}  // namespace kel::app
