// The assistant's API: who may use it and how it reaches a language model (the
// settings row "ai" and its administrators' routes), the chat route that streams a turn
// as JSON lines, and the approve and stop routes that act on a running turn.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ai/agent.hpp"
#include "internal/ai/changes.hpp"
#include "internal/ai/relay.hpp"
#include "internal/api/api.hpp"
#include "internal/api/assistant/aiconv.hpp"
#include "internal/api/channel.hpp"
#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/live/live.hpp"
#include "internal/secretbox/secretbox.hpp"

namespace kel::store {
class Pool;
}

namespace kel::api {

class RouteSet;
struct aiToolset;

// The AI-key box's purpose (15 characters, used for nothing else).
inline constexpr std::string_view kPurposeAIKey = "AI model key v1";
// The chat route's body limit (pictures in Base64).
inline constexpr uint64_t kAIChatBodyLimit = 20971520;

struct aiStatus {
  std::string Mode{};
  bool Available = false;
  std::string Reason{};
  bool CanBuild = false;
  bool CanWrite = false;
  bool KeySet = false;
};

// One issue of a page check, as the end-of-turn check reads it.
struct aiPageIssue {
  std::string severity;  // "error" or "warning"
  std::string componentID;
  std::string message;
};
// Checks a page's draft (the page service's Validate).
using aiValidateFunc =
    std::function<kel::Result<std::vector<aiPageIssue>>(const core::Context&, int64_t pageID)>;

// A symbol of the page service as the symbol search reads it.
struct aiSymbolRow {
  std::string publicID;
  std::string name;
  std::string category;
  std::optional<int64_t> publishedVersion;  // none: never published
};
using aiSymbolsFunc =
    std::function<kel::Result<std::vector<aiSymbolRow>>(const core::Context& ctx)>;

// The outcome of an approved assistant write (the write service's result).
struct aiWriteResult {
  bool ok = false;
  std::string message;
  std::string readBackJSON;  // the machine's read-back as JSON; empty when none
};
// Writes one value (as JSON) to a tag with the person's rights, through every check of
// the write service.
using aiWriteFunc =
    std::function<aiWriteResult(const core::Context& ctx, int64_t tagID,
                                const std::string& valueJSON, const WritePrincipal& who)>;

// An image asset stored by the page service.
struct aiAsset {
  int64_t id = 0;
  std::string publicID;
  std::string filename;
};
// Stores a picture as an image asset for the actor (user id, user name, edit session).
using aiUploadFunc = std::function<kel::Result<aiAsset>(
    const core::Context& ctx, int64_t userID, const std::string& username,
    const std::string& editSession, const std::string& filename, std::string_view bytes)>;

// A downloaded picture.
struct aiPicture {
  std::string bytes;
  std::string filename;
};
// A fetched picture: the file, a small preview for the model and the file extension.
struct aiDownload {
  std::string bytes;
  std::string preview;
  std::string extension;
};
// Where the picture tools find and download pictures; the downloads are its own, with
// its guards on addresses, sizes and time.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // Never fails: an empty list instead.
  virtual std::vector<aiImage> searchImages(const core::Context& ctx, const std::string& query,
                                            int count) = 0;
  virtual kel::Result<aiPicture> fetchPicture(const core::Context& ctx, const aiImage& img) = 0;
  // The stock photos, present only while the server is connected to the Skyloft
  // service; an empty list on failure.
  virtual bool hasStockPhotos() const { return false; }
  virtual std::vector<aiImage> stockPhotos(const core::Context&, const std::string&, int) {
    return {};
  }
  // A preview through the process's preview cache.
  virtual kel::Result<std::string> thumb(const core::Context&, const std::string&) {
    return kel::Err::New("previews are not available");
  }
  // A picture file from a public address, and an attached picture, both prepared for
  // the asset library (at most 2 MiB) with a preview.
  virtual kel::Result<aiDownload> downloadPicture(const core::Context&, std::string_view) {
    return kel::Err::New("picture download is not available in this build");
  }
  virtual kel::Result<aiDownload> preparePicture(std::string_view) {
    return kel::Err::New("picture preparation is not available in this build");
  }
};

struct AssistantDeps {
  store::Pool* db = nullptr;
  secretbox::Box keyBox;  // from auth.jwtSecret and kPurposeAIKey
  // The Skyloft connection's AI stream; empty when the Skyloft address is "off".
  ai::RelayPost relay;
  const core::Clock* clock = nullptr;  // none: the server's
  // Extra options of the direct client (tests point it at a scripted peer).
  std::vector<ai::ProviderOption> providerOptions;
  // The page check of the end-of-turn check; none: no page service, nothing to check.
  aiValidateFunc validatePage;
  // The live cache's snapshot; none: the machine reader is not running.
  std::function<live::Snapshot(const live::Filter&)> liveSnapshot;
  // The catalog's current snapshot; none: no tags.
  std::function<std::shared_ptr<const catalog::Snapshot>()> catalog;
  // Reads the machines and tags again, so that tags made a moment ago are found.
  std::function<kel::Err(const core::Context&)> reloadCatalog;
  // The tags each person may read; none: every tag.
  TagAccess* tags = nullptr;
  // The page service's symbols; none: the symbol search finds nothing.
  aiSymbolsFunc listSymbols;
  // The write service's assistant write; none: nothing can be written.
  aiWriteFunc assistantWrite;
  // The page service's asset upload; none: pictures cannot be saved.
  aiUploadFunc uploadAsset;
  // The picture search and download; none: the picture tools are not offered.
  std::shared_ptr<PictureSource> pictures;
};

// What carries out one tool of the catalogue.
using aiToolFunc =
    std::function<ai::ExecResult(aiToolset&, const core::Context&, const Request&, aiConversation&,
                                 const ai::Emit&, const ai::ToolCall&)>;
// The consent a builder call needs before it runs: the action sentence and a summary
// JSON text; both empty when the call runs without asking.
struct aiBuildApproval {
  std::string action;
  std::string summary;
};
using aiBuildApprovalFunc = std::function<aiBuildApproval(const ai::ToolCall&)>;

class Assistant {
 public:
  Assistant(Server& srv, AssistantDeps deps);
  ~Assistant();

  // aiStatusHandler, getAISettings, putAISettings, aiChat, aiApprove, aiStop and the
  // stored-chat routes.
  void Register(RouteSet& s);

  ai::Settings loadAISettings(const core::Context& ctx) const;
  aiStatus aiStatusFor(const core::Context& ctx, const User& u) const;
  kel::Result<std::shared_ptr<const ai::Client>> aiClient(const core::Context& ctx) const;
  std::string mode(const ai::Settings& s) const;

  void aiStatusHandler(Response& w, Request& r);
  void getAISettings(Response& w, Request& r);
  void putAISettings(Response& w, Request& r);
  void aiChat(Response& w, Request& r);
  void aiApprove(Response& w, Request& r);
  void aiStop(Response& w, Request& r);
  // The stored chats and projects (aichats.cpp).
  void aiListChats(Response& w, Request& r);
  void aiGetChat(Response& w, Request& r);
  void aiPatchChat(Response& w, Request& r);
  void aiDeleteChat(Response& w, Request& r);
  void aiPutDisplay(Response& w, Request& r);
  void aiCreateProject(Response& w, Request& r);
  void aiPatchProject(Response& w, Request& r);
  void aiDeleteProject(Response& w, Request& r);
  // The preview of a picture found in one of the caller's conversations (aiimages.cpp).
  void aiThumb(Response& w, Request& r);

  // The handler table of the tools, filled by the tool packages at start; a later
  // entry of a name replaces the earlier one. A catalogue tool is offered only once its
  // handler is here; the catalogue's own definition is what the model sees. The name
  // "exec" carries every catalogue tool that has no handler of its own.
  void AddTool(std::string name, aiToolFunc fn);
  void AddTool(const ai::Tool& def, aiToolFunc fn) { AddTool(def.Name, std::move(fn)); }
  // The handler of a name, else the "exec" one for the tools it carries; null when none.
  const aiToolFunc* handler(std::string_view name, bool viaExec) const;
  // The builder tools' consent question; none: nothing is asked.
  void SetBuildApproval(aiBuildApprovalFunc f) { buildApproval_ = std::move(f); }
  aiBuildApproval buildApproval(const ai::ToolCall& call) const;
  const aiValidateFunc& validatePage() const { return d_.validatePage; }
  const AssistantDeps& deps() const { return d_; }

  aiConversations& aiConvs() { return convs_; }
  Server& server() const { return srv_; }
  store::Pool* db() const { return d_.db; }
  const core::Clock& clock() const;

 private:
  // show_plan, find_components and exec (aitools.cpp).
  void addOwnTools();
  // find_actions and do_action (aiactions.cpp).
  void addActionTools();
  // The builder tools' handler rows and their consent question (aiaccess.cpp).
  void addBuilderTools();
  // The picture tools' handler rows (aipictures.cpp).
  void addPictureTools();

  Server& srv_;
  AssistantDeps d_;
  aiConversations convs_;
  std::map<std::string, aiToolFunc, std::less<>> tools_;
  aiBuildApprovalFunc buildApproval_;
};

// The person as the assistant's audit entries name them.
inline ai::Actor aiActor(const User& u) { return {u.ID, u.Username}; }

// Pictures of user messages and tool results replaced by short texts.
std::vector<ai::Message> dropOldImages(std::vector<ai::Message> history);
std::optional<std::string> slimToolResult(std::string_view block);

// The picture type from the first bytes: image/jpeg, image/png, image/gif, image/webp,
// or empty.
std::string sniffPicture(std::string_view bytes);

}  // namespace kel::api
