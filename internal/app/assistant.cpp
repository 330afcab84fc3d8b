// The assistant step: the AI-key box from the server secret, the conversation registry
// with the chat routes, the relay post bound to the running Skyloft client and its site
// credential, and what the tools read and change: the live cache, the catalog, the
// access view, the page service and the write service, and the picture search behind
// the guarded picture clients.
#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aiimages.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/writes.hpp"
#include "internal/pages/service.hpp"
#include "internal/picture/client.hpp"
#include "internal/picture/prepare.hpp"
#include "internal/skyloft/client.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace {

// The tags a person may read, from the access view as it is at each call.
class AssistantTags final : public api::TagAccess {
 public:
  explicit AssistantTags(const runState& s) : s_(s) {}
  std::shared_ptr<const api::TagSet> AllowedTags(const api::WritePrincipal& u) override {
    if (!s_.pages || !s_.pages->view) return nullptr;
    return s_.pages->view->AllowedTags(api::WriteUser(u));
  }

 private:
  const runState& s_;
};

// One GET through a picture client; at most limit + 1 bytes are read.
api::picGet viaClient(std::shared_ptr<picture::Clients> all, const picture::Client& c) {
  return [all, &c](const core::Context& ctx, const std::string& url,
                   size_t limit) -> kel::Result<api::picAnswer> {
    auto got = c.Get(ctx, picture::GetRequest{url, {}, limit + 1});
    if (!got) return got.err();
    return api::picAnswer{got->status, got->Header("Content-Type"), std::move(got->body)};
  };
}

std::shared_ptr<api::PictureSource> pictureSource(const StepEnv& env, runState& s) {
  const config::PicturesConfig& pc = env.cfg.Pictures;
  picture::ClientOptions o;
  o.caFile = pc.CAFile;
  o.makerURL = pc.MakerURL;
  o.allowAddresses = pc.AllowAddresses;
  auto clients = std::make_shared<picture::Clients>(o);
  api::aiImagesDeps d;
  d.searchClient = viaClient(clients, clients->searchClient);
  d.pictureClient = viaClient(clients, clients->pictureClient);
  d.download = [clients](const core::Context& ctx,
                         std::string_view address) -> kel::Result<api::aiDownload> {
    auto p = picture::downloadPicture(ctx, clients->downloadClient, address);
    if (!p) return p.err();
    return api::aiDownload{std::move(p->picture), std::move(p->preview), std::move(p->extension)};
  };
  d.prepare = [](std::string_view bytes) -> kel::Result<api::aiDownload> {
    auto p = picture::preparePicture(bytes);
    if (!p) return p.err();
    return api::aiDownload{std::move(p->picture), std::move(p->preview), std::move(p->extension)};
  };
  // Stock photos only while the Skyloft client runs with a site credential.
  if (s.skyloft && !s.skyloftCredential.empty()) {
    const skyloft::Client& sky = *s.skyloft;
    const std::string& cred = s.skyloftCredential;
    d.stockPhotos = [&sky, &cred](const core::Context& ctx, const std::string& query,
                                  int count) -> std::vector<api::aiImage> {
      auto photos = sky.Photos(ctx, cred, query, count);
      if (!photos) return {};
      return api::photosToImages(*photos);
    };
  }
  d.searchBase = pc.SearchBase;
  d.mediaBase = pc.MediaBase;
  d.photoHost = pc.PhotoHost;
  d.log = &s.server->log();
  return std::make_shared<api::aiImages>(std::move(d));
}

}  // namespace

void WireAssistant(const StepEnv& env, runState& s) {
  api::AssistantDeps d;
  d.db = &s.st->Pool();
  d.keyBox = secretbox::Box::New(env.cfg.Auth.JWTSecret, api::kPurposeAIKey);
  // The relay answers only a site with its credential: without one the assistant needs
  // the plant's own key, and its status says so instead of offering turns that cannot end.
  if (s.skyloft && !s.skyloftCredential.empty()) {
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
  if (s.cache) {
    const live::Cache& cache = *s.cache;
    d.liveSnapshot = [&cache](const live::Filter& f) { return cache.Snapshot(f); };
  }
  if (s.cat) {
    const catalog::Catalog& cat = *s.cat;
    d.catalog = [&cat] { return cat.Snapshot(); };
  }
  if (s.cat) {
    catalog::Catalog& cat = *s.cat;
    d.reloadCatalog = [&cat](const core::Context& ctx) { return cat.Reload(ctx); };
  }
  s.assistantTags = std::make_unique<AssistantTags>(s);
  d.tags = s.assistantTags.get();
  d.listSymbols = [&s](const core::Context& ctx) -> kel::Result<std::vector<api::aiSymbolRow>> {
    if (!s.pages || !s.pages->svc) return kel::Err::New("no page service");
    auto all = s.pages->svc->ListSymbols(ctx);
    if (!all) return all.err();
    std::vector<api::aiSymbolRow> out;
    for (const pages::Symbol& x : *all)
      out.push_back({x.PublicID, x.Name, x.Category, x.CurrentVersion});
    return out;
  };
  d.uploadAsset = [&s](const core::Context& ctx, int64_t userID, const std::string& username,
                       const std::string& editSession, const std::string& filename,
                       std::string_view bytes) -> kel::Result<api::aiAsset> {
    if (!s.pages || !s.pages->svc) return kel::Err::New("pages are not available yet");
    auto a = s.pages->svc->UploadAsset(ctx, pages::Actor{userID, username, editSession}, filename,
                                       bytes);
    if (!a) return a.err();
    return api::aiAsset{a->ID, a->PublicID, a->Filename};
  };
  d.assistantWrite = [&s](const core::Context& ctx, int64_t tagID, const std::string& valueJSON,
                          const api::WritePrincipal& who) {
    api::aiWriteResult out;
    if (!s.writes || !s.writes->svc) {
      out.message = "control is not available on this server";
      return out;
    }
    auto v = writesvc::ValueFromJSON(valueJSON);
    if (!v) {
      out.message = v.err().Text();
      return out;
    }
    writesvc::Result r = s.writes->svc->AssistantWrite(ctx, tagID, *v, api::WriteUser(who));
    out.ok = r.OK;
    out.message = r.Message;
    if (!r.ReadBack.IsNone()) {
      core::JsonWriter j(out.readBackJSON);
      writesvc::WriteJSON(j, r.ReadBack);
    }
    return out;
  };
  d.pictures = pictureSource(env, s);
  s.assistant = std::make_unique<api::Assistant>(*s.server, std::move(d));
  s.assistant->Register(s.routes);
}

}  // namespace kel::app
