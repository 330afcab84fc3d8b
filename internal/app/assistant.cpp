// The assistant step: the AI-key box from the server secret, the conversation registry
// with the chat routes, and the relay post bound to the running Skyloft client and its
// site credential.
#include "internal/api/assistant/ai.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/steps.hpp"
#include "internal/pages/service.hpp"
#include "internal/skyloft/client.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

void WireAssistant(const StepEnv& env, runState& s) {
  api::AssistantDeps d;
  d.db = &s.st->Pool();
  d.keyBox = secretbox::Box::New(env.cfg.Auth.JWTSecret, api::kPurposeAIKey);
  if (s.skyloft) {
    const skyloft::Client& sky = *s.skyloft;
    const std::string& cred = s.skyloftCredential;
    d.relay = [&sky, &cred](const core::Context& ctx, std::string body,
                            const std::function<bool(std::string_view)>& sink) {
      return sky.AIStream(ctx, cred, std::move(body), sink);
    };
  }
  // The page service is read at each check, so the pages may be wired later.
  d.validatePage = [&s](const core::Context& ctx,
                        int64_t id) -> kel::Result<std::vector<api::aiPageIssue>> {
    if (!s.pages || !s.pages->svc) return kel::Err::New("no page service");
    auto issues = s.pages->svc->Validate(ctx, id);
    if (!issues) return issues.err();
    std::vector<api::aiPageIssue> out;
    for (const pages::Issue& i : *issues) out.push_back({i.Severity, i.ComponentID, i.Message});
    return out;
  };
  s.assistant = std::make_unique<api::Assistant>(*s.server, std::move(d));
  s.assistant->Register(s.routes);
}

}  // namespace kel::app
