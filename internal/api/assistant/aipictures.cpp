// The picture tools: photos and symbols shown to the person to pick from, and the
// picked photo saved as an image asset. Finding and downloading are the picture
// source's; these tools never fetch an address themselves.
#include <boost/json.hpp>

#include <cctype>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

constexpr int kPhotos = 6;
constexpr size_t kSymbolHits = 6;

void writePhoto(core::JsonWriter& w, const aiImage& p) {
  w.BeginObject().Field("id", p.id).Field("title", p.title).Field("thumb", p.thumb);
  w.Field("page", p.page).Field("source", p.source).Field("licence", p.licence);
  w.Field("credit", p.credit).EndObject();
}

}  // namespace

std::string aiEditSession(const Request& r) {
  std::string_view v = r.header.Get("X-Edit-Session");
  if (v.size() > 64) return {};
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
  return std::string(v);
}

std::optional<kel::Result<std::string>> aiToolset::pictureTool(
    const core::Context& ctx, const Request& r, aiConversation& conv, const ai::Emit& emit,
    const ai::ToolCall& call, const json::object& in) {
  using Out = kel::Result<std::string>;
  if (call.Name != "search_images" && call.Name != "add_image") return std::nullopt;
  const std::shared_ptr<PictureSource>& source = s->deps().pictures;
  if (!source) return Out(kel::Err::New("picture search is not available on this server"));

  if (call.Name == "search_images") {
    const std::string query = inTrimmed(in, "query");
    if (query.empty()) return Out(kel::Err::New("say what to look for"));
    std::vector<aiImage> photos = source->searchImages(ctx, query, kPhotos);
    auto found = symbols(ctx, query, kSymbolHits);
    {
      std::lock_guard lk(conv.amu);
      for (const aiImage& p : photos) conv.images[p.id] = p;
    }
    const std::string symbolText = symbolsJSON(found);
    std::string data;
    core::JsonWriter j(data);
    j.BeginObject().Field("query", query).Key("photos").BeginArray();
    for (const aiImage& p : photos) writePhoto(j, p);
    j.EndArray().Key("symbols").Raw(found ? symbolText : "null").EndObject();
    emit(ai::Event{.Type = "images", .Data = data});
    std::string out = fmt::format(
        "Shown to the person in the panel: {} photos and {} symbols. Ask them to pick one, then "
        "use add_image (photo id) or a symbol component.\n",
        photos.size(), found ? found->size() : 0);
    for (const aiImage& p : photos)
      out += fmt::format("photo {}: {} ({}, {})\n", p.id, p.title, p.source, p.licence);
    return Out(out + symbolText);
  }

  // add_image
  const std::string id = inTrimmed(in, "id");
  std::optional<aiImage> pic;
  {
    std::lock_guard lk(conv.amu);
    if (auto it = conv.images.find(id); it != conv.images.end()) pic = it->second;
  }
  if (!pic)
    return Out(kel::Err::New(fmt::format(
        "no picture {} in this conversation; use search_images first", core::Quote(id))));
  if (!pic->assetID.empty()) {
    json::object o{{"assetId", pic->assetID}, {"credit", pic->credit}, {"licence", pic->licence}};
    return Out(jsonText(o));
  }
  auto got = source->fetchPicture(ctx, *pic);
  if (!got) return Out(got.err());
  const aiUploadFunc& upload = s->deps().uploadAsset;
  if (!upload) return Out(kel::Err::New("the picture was not saved: pages are not available yet"));
  const User& u = currentUser(r);
  auto asset = upload(ctx, u.ID, u.Username, aiEditSession(r), got->filename, got->bytes);
  if (!asset) return Out(kel::Err::New("the picture was not saved: " + asset.err().Text()));
  if (store::Pool* db = s->db()) {
    json::object after{{"source", pic->source},
                       {"url", pic->page},
                       {"licence", pic->licence},
                       {"title", pic->title}};
    if (kel::Err e = store::Audit(core::WithoutCancel(ctx), *db, u.Username, "ai_image", "asset",
                                  asset->id, std::nullopt, jsonText(after), s->clock()))
      s->server().log().Warn("audit ai image", {{"err", e}});
  }
  {
    std::lock_guard lk(conv.amu);
    if (auto it = conv.images.find(id); it != conv.images.end())
      it->second.assetID = asset->publicID;
  }
  json::object o{{"assetId", asset->publicID},
                 {"filename", asset->filename},
                 {"credit", pic->credit},
                 {"licence", pic->licence}};
  return Out(jsonText(o));
}

}  // namespace kel::api
