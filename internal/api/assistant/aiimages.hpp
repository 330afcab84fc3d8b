// The picture search of the assistant's picture tools: stock photos and two outside
// services with freely licensed pictures, merged and cached in memory; previews in a
// bounded cache; the full picture with a fall-back to its preview. Every outside
// request leaves through the guarded picture clients handed in.
#pragma once

#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/assistant/ai.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/log.hpp"

namespace kel::skyloft {
struct Photo;
}

namespace kel::api {

// One answer of a picture client: the status, the Content-Type header and the body.
struct picAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};
// One GET through a guarded picture client with the picture User-Agent; reads at most
// limit + 1 bytes of the body, so a longer body shows as limit + 1 bytes.
using picGet = std::function<kel::Result<picAnswer>(const core::Context& ctx,
                                                    const std::string& url, size_t limit)>;
using picStockFunc = std::function<std::vector<aiImage>(const core::Context& ctx,
                                                        const std::string& query, int count)>;
using picDownloadFunc =
    std::function<kel::Result<aiDownload>(const core::Context& ctx, std::string_view address)>;
using picPrepareFunc = std::function<kel::Result<aiDownload>(std::string_view bytes)>;

struct aiImagesDeps {
  picGet searchClient;   // JSON answers and previews (20 s a request)
  picGet pictureClient;  // full pictures of found records (45 s a request)
  // A picture file from a public address, prepared (place_pictures, the card pictures).
  picDownloadFunc download;
  // An attached picture's bytes, prepared like a download.
  picPrepareFunc prepare;
  // Present only while the server is connected to the Skyloft service.
  picStockFunc stockPhotos;
  std::string searchBase = "https://api.openverse.org";
  std::string mediaBase = "https://commons.wikimedia.org";
  std::string photoHost = "live.staticflickr.com";
  const core::Clock* clock = nullptr;  // none: the real clock
  const core::Logger* log = nullptr;   // none: nothing logged
};

// The refusal marker of a service that answered 429, 403 or 5xx ("refused").
const Err& picRefused();

// The preview cache: at most 300 addresses (and 64 MiB), the oldest inserted dropped
// first; two downloads at a time in the whole process.
class thumbCache {
 public:
  static constexpr size_t kMaxEntries = 300;
  static constexpr size_t kMaxBytes = 64u << 20;

  thumbCache(picGet client, const core::Clock& clock) : client_(std::move(client)), clock_(clock) {}
  kel::Result<std::string> get(const core::Context& ctx, const std::string& address);
  bool has(const std::string& address);

 private:
  kel::Err takeSlot(const core::Context& ctx);
  void giveSlot();

  picGet client_;
  const core::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::deque<std::string> order_;
  size_t bytes_ = 0;
  std::mutex smu_;
  std::condition_variable scv_;
  int busy_ = 0;
};

// The search, previews and downloads; one per server, shared by every turn.
class aiImages final : public PictureSource {
 public:
  static constexpr size_t kMaxSearchKeys = 500;

  explicit aiImages(aiImagesDeps d);

  std::vector<aiImage> searchImages(const core::Context& ctx, const std::string& query,
                                    int count) override;
  kel::Result<aiPicture> fetchPicture(const core::Context& ctx, const aiImage& img) override;
  bool hasStockPhotos() const override { return static_cast<bool>(d_.stockPhotos); }
  std::vector<aiImage> stockPhotos(const core::Context& ctx, const std::string& query,
                                   int count) override;
  kel::Result<std::string> thumb(const core::Context& ctx, const std::string& address) override;
  kel::Result<aiDownload> downloadPicture(const core::Context& ctx,
                                          std::string_view address) override;
  kel::Result<aiDownload> preparePicture(std::string_view bytes) override;

  // The sources one by one.
  kel::Result<std::vector<aiImage>> searchOpenverseErr(const core::Context& ctx,
                                                       const std::string& query, int count);
  std::vector<aiImage> searchWikimedia(const core::Context& ctx, const std::string& query,
                                       int count);
  // Up to 3 tries, 1.5 s and 3 s apart, on refusals only.
  kel::Err getJSON(const core::Context& ctx, const std::string& url, boost::json::value& out);
  kel::Err getJSONOnce(const core::Context& ctx, const std::string& url, boost::json::value& out);
  // Until when the image-search service is left alone.
  core::WallTime searchPausedUntil();
  thumbCache& thumbs() { return thumbs_; }

 private:
  struct searchHit {
    core::WallTime at;
    std::vector<aiImage> list;
  };
  const core::Clock& clock() const { return d_.clock ? *d_.clock : core::RealClock(); }

  aiImagesDeps d_;
  std::mutex cmu_;
  std::map<std::string, searchHit> cache_;
  std::mutex pmu_;
  core::WallTime pausedUntil_{};
  std::mutex lmu_;
  std::optional<core::SteadyTime> lastRequest_;
  thumbCache thumbs_;
};

// One download of img.url through client: https only, a picture type, at most 2 MiB.
kel::Result<aiPicture> downloadImageWith(const core::Context& ctx, const picGet& client,
                                         const aiImage& img);
// The sniffed type of bytes when it is one of the four picture types; empty else.
std::string pictureType(std::string_view bytes);
// Markup removed, invalid UTF-8 as U+FFFD, trimmed.
std::string stripTags(std::string_view s);
// Skyloft photos as found pictures: https only, "px" + two source letters + id.
std::vector<aiImage> photosToImages(const std::vector<skyloft::Photo>& photos);
// The file name of a preview used in place of the full picture.
std::string downloadName(std::string_view bytes, const aiImage& img);
// Query escaping with blanks as "+", as a URL query component.
std::string queryEscape(std::string_view s);
// text when it has at most n bytes, else its first n bytes + "…(cut)".
std::string cutBytes(std::string_view text, size_t n);

}  // namespace kel::api
