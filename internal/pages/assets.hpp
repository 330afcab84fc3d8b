// The asset library's content check: files are recognised by their bytes, never by what
// the uploader claims, and an SVG is rewritten to a safe drawing subset before storing.
// The functions here work only on their arguments and are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::pages {

// One stored file. JSON: id, publicId, filename, mime, size, createdAt.
struct Asset {
  int64_t ID = 0;
  std::string PublicID;
  std::string Filename;
  std::string Mime;
  int64_t Size = 0;
  core::WallTime CreatedAt{};
};
void WriteJSON(core::JsonWriter& w, const Asset& a);

inline constexpr size_t kImageLimit = 2097152;   // 2 MiB
inline constexpr size_t kModelLimit = 26214400;  // 25 MiB

// What checkAsset accepted: the bytes to store (rewritten for an SVG), their type and
// the cleaned file name.
struct CheckedAsset {
  std::string bytes;
  std::string mime;
  std::string filename;
};

// The content check shared by upload and project import. Refusals are core::Error
// values: VALIDATION_FAILED (field "data"), PAYLOAD_TOO_LARGE, UNSUPPORTED_MEDIA_TYPE.
Result<CheckedAsset> checkAsset(std::string_view filename, std::string_view bytes);

// The stored type of a recognised 3D model, or empty text. First match wins.
std::string ModelFormat(std::string_view filename, std::string_view bytes);

// The SVG rewrite: only allowed elements and attributes, no scripts, no outside
// references. Errors are the reader's reason, or "no <svg> element".
Result<std::string> SanitizeSVG(std::string_view bytes);

// The headers every route that serves asset bytes sends with them.
std::vector<std::pair<std::string, std::string>> AssetHeaders(std::string_view mime);

// Steps of the check, exposed for their tests.
bool looksLikeSVG(std::string_view bytes);
bool is3DName(std::string_view filename);
bool isSTL(std::string_view bytes);
bool isOBJ(std::string_view bytes);
// The cleaned name: backslashes read as slashes, the last segment, at most 200 bytes
// cut at a code-point boundary.
std::string cleanAssetName(std::string_view filename);

struct svgAttr {
  std::string name;
  std::string value;
};
// Unique by lower-cased name; the first occurrence wins.
std::vector<svgAttr> dedupAttrs(std::vector<svgAttr> attrs);
// A style value with only the safe declarations left; empty when none is left.
std::string cleanStyle(std::string_view style);

}  // namespace kel::pages
