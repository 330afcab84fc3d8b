// The notification step: the settings box from the server secret, the notifier with its
// stored settings, the administrators' addresses, the alarm engine's transitions and
// the managed service "notifications".
#include "internal/app/notify.hpp"

#include "internal/alarms/engine.hpp"
#include "internal/api/api.hpp"
#include "internal/api/notify/notify.hpp"
#include "internal/app/alarms.hpp"
#include "internal/app/steps.hpp"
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
  // The site name the system displays (the runtime setting, else the configured site),
  // once the API server that holds the settings exists.
  s.notifier = notify::Notifier::New(env.log, [&s, site = env.cfg.Site] {
    const api::Server* srv = s.siteNames.load();
    return srv ? srv->runtimeSiteName() : site;
  });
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
  // The relay client and its mailer; the credential (skyloft.credential, or
  // TOLVANE_SKYLOFT_CREDENTIAL over it) is never logged.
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
  s.skyloftCredential = env.cfg.Skyloft.Credential;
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
  // Registered with the other late services, once the API server exists.
  AddLater(s, "notifications", [&n](const core::Context& c) { n.Run(c); });
  return {};
}

namespace {

// Account e-mails through the relay's mail call.
class RelayMailer final : public api::Mailer {
 public:
  RelayMailer(const skyloft::Client& c, const std::string& cred) : c_(c), cred_(cred) {}
  Err Send(const core::Context& ctx, const api::Mail& m) override {
    std::string data;
    core::JsonWriter w(data);
    w.BeginObject();
    for (const auto& [k, v] : m.Data) w.Field(k, v);
    w.EndObject();
    return c_.Mail(ctx, cred_, m.Kind, m.To, data);
  }

 private:
  const skyloft::Client& c_;
  const std::string& cred_;
};

bool relayReady(const runState& s) { return s.skyloft && !s.skyloftCredential.empty(); }

}  // namespace

void AccountMailDeps(runState& s, api::AccountDeps& ad) {
  if (!s.notifier) return;
  notify::Notifier& n = *s.notifier;
  ad.ownMailServer = [&n] { return n.HasOwnServer(); };
  ad.mailOwnServer = [&n](const core::Context& ctx, std::string_view to, std::string_view subject,
                          std::string_view text) {
    return n.MailOwnServer(ctx, {std::string(to)}, subject, text);
  };
  ad.changeNotice = [&n](std::string_view line) { n.Change(line); };
  if (relayReady(s)) {
    // The call runs on a task of its own that may outlive the run's relay client for up
    // to its 30 s, so it holds its own copies.
    ad.relayPasswordHelp = [url = s.skyloft->BaseURL(), cred = s.skyloftCredential](
                               const core::Context& ctx, std::string_view username,
                               std::string_view note) -> Err {
      auto c = skyloft::Client::New(url);
      if (!c) return c.err();
      return (*c)->PasswordHelp(ctx, cred, username, note);
    };
  }
}

void InstallAccountMailer(runState& s) {
  if (!relayReady(s) || !s.accounts) return;
  s.accounts->SetMailer(std::make_shared<RelayMailer>(*s.skyloft, s.skyloftCredential));
}

void WireNotify(runState& s) {
  s.notifyRoutes = std::make_unique<api::NotifyRoutes>(
      *s.server, api::NotifyDeps{&s.st->Pool(), s.notifier.get()});
  s.notifyRoutes->Register(s.routes);
}

}  // namespace kel::app
