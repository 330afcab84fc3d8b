// The content check of uploaded files: size limits first, then the sniffers on bounded
// prefixes, then the SVG rewrite.
#include "internal/pages/assets.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/asset_text.hpp"

namespace kel::pages {

namespace {

constexpr std::string_view kModelTooLarge =
    "3D models can be at most 25 MB. Reduce the model in your CAD tool (fewer polygons, no "
    "hidden parts) and export again.";
constexpr std::string_view kModelUnreadable =
    "The 3D model could not be read. Use GLB (binary glTF), OBJ, STL, COLLADA (.dae), 3DS or "
    "FBX; from AutoCAD (.dwg) export OBJ, STL or FBX first.";

// substr clamps to the length of s, so a text shorter than p compares unequal instead of being
// read past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

using detail::lower;
using detail::lowerASCII;

// Reads four bytes lowest first, so 0C 00 00 00 gives 12. The caller must already know that at + 4
// bytes exist. The unsigned char cast keeps bytes from 0x80 up from being sign-extended.
uint32_t le32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

// The lower-cased part from the last '.' on, when no '/' follows that dot.
std::string extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // "part.v2.STL" gives ".stl"; a name without a dot gives empty text, which callers must treat as
  // "no extension".
  if (dot == std::string_view::npos) return {};
  if (name.find('/', dot) != std::string_view::npos) return {};
  return lower(name.substr(dot));
}

using detail::isSpace;
using detail::trimSpace;

// Length of the valid UTF-8 prefix of s.
size_t validUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2
    // >> 4 is 14, so three. A stray continuation byte gives 0 and ends the prefix, as does a
    // sequence cut off by the end of s.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    if (n == 2 && c < 0xC2) return i;
    if (n == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // 0xE0 followed by less than 0xA0 is an overlong form, and 0xED followed by 0xA0 or more
      // encodes a surrogate; neither is valid UTF-8.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return i;
    }
    if (n == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return i;
    }
    i += n;
  }
  return i;
}

kel::Err dataErr(std::string code, std::string message) {
  return core::FieldErr(std::move(code), "data", std::move(message));
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const Asset& a) {
  w.BeginObject()
      .Field("id", a.ID)
      .Field("publicId", a.PublicID)
      .Field("filename", a.Filename)
      .Field("mime", a.Mime)
      .Field("size", a.Size)
      .Field("createdAt", core::FormatTime(a.CreatedAt))
      .EndObject();
}

std::string cleanAssetName(std::string_view filename) {
  std::string name(filename);
  std::replace(name.begin(), name.end(), '\\', '/');
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty()) return ".";
  if (name == "/") return name;
  // With separators unified, "C:\pics\logo.png" is cut to "logo.png". Trailing slashes are already
  // gone, so the part after the last slash is not empty.
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 200) {
    size_t cut = 200;
    // Back up over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

bool looksLikeSVG(std::string_view bytes) {
  return lower(bytes.substr(0, 1024)).find("<svg") != std::string::npos;
}

bool is3DName(std::string_view filename) {
  std::string ext = extension(filename);
  // An empty text is found at position 0 of any string, so names without an extension must leave
  // before the search below.
  if (ext.empty()) return false;
  constexpr std::string_view kNames = ".glb .gltf .obj .stl .dae .3ds .fbx .dwg .xaml";
  return kNames.find(ext) != std::string_view::npos;
}

bool isSTL(std::string_view bytes) {
  if (bytes.size() >= 84) {
    uint64_t triangles = le32(bytes, 80);
    // Binary STL is an 80-byte header, a four-byte count and 50 bytes per triangle: 12 triangles
    // make exactly 684 bytes. This runs before the text test because a binary header may also
    // begin with "solid". The 64-bit count keeps the product from wrapping.
    if (bytes.size() == 84 + 50 * triangles) return true;
  }
  std::string_view head = bytes.substr(0, 4096);
  std::string_view text = trimSpace(head);
  if (!startsWith(text, "solid")) return false;
  if (head.find("facet") == std::string_view::npos) return false;
  // A prefix cut inside a character leaves up to three stray bytes at its end.
  size_t need = head.size() > 4 ? head.size() - 4 : 0;
  return validUTF8Prefix(head) >= need;
}

bool isOBJ(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 65536);
  if (head.find('\0') != std::string_view::npos) return false;
  bool vertex = false, face = false;
  size_t at = 0;
  while (at <= head.size()) {
    size_t nl = head.find('\n', at);
    // A last line without a newline ends at the end of the head; at then becomes size + 1, which
    // stops the loop.
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = trimSpace(head.substr(at, nl - at));
    if (startsWith(line, "v ")) vertex = true;
    if (startsWith(line, "f ")) face = true;
    at = nl + 1;
  }
  // A file longer than the 65536-byte window may hold its faces beyond it, so a vertex line alone
  // is enough there.
  return vertex && (face || bytes.size() > 65536);
}

std::string ModelFormat(std::string_view filename, std::string_view bytes) {
  // The length field at offset 8 must equal the real size, so a truncated GLB is not recognised.
  // This test and the next ignore the file name; the later ones also require the matching
  // extension because their signatures are weaker.
  if (bytes.size() >= 12 && startsWith(bytes, "glTF") && le32(bytes, 8) == bytes.size())
    return "model/gltf-binary";
  if (bytes.size() >= 18 && startsWith(bytes, "Kaydara FBX Binary")) return "application/x-fbx";
  std::string ext = extension(filename);
  if (ext == ".fbx") {
    std::string_view s = bytes;
    for (;;) {
      if (!s.empty() && isSpace(s.front()) && s.front() != '\f') {
        s.remove_prefix(1);
      } else if (startsWith(s, "\xEF\xBB\xBF")) {
        s.remove_prefix(3);
      } else {
        break;
      }
    }
    if (startsWith(s, "; FBX")) return "application/x-fbx";
  }
  // The main chunk starts with two 0x4D bytes and its length at offset 2. The length may be
  // smaller than the file, which allows trailing bytes.
  if (ext == ".3ds" && bytes.size() >= 6 && bytes[0] == 0x4D && bytes[1] == 0x4D &&
      le32(bytes, 2) <= bytes.size())
    return "application/x-3ds";
  if (ext == ".stl" && isSTL(bytes)) return "model/stl";
  if (ext == ".dae" && bytes.substr(0, 4096).find("<COLLADA") != std::string_view::npos)
    return "model/vnd.collada+xml";
  if (ext == ".obj" && isOBJ(bytes)) return "model/obj";
  return {};
}

Result<CheckedAsset> checkAsset(std::string_view filename, std::string_view bytes) {
  if (bytes.empty()) return dataErr("VALIDATION_FAILED", "The file is empty.");
  CheckedAsset out;
  out.filename = cleanAssetName(filename);
  // Models are tried before the image limit applies: a 10 MB STL passes here but would be refused
  // below.
  if (std::string model = ModelFormat(out.filename, bytes); !model.empty()) {
    if (bytes.size() > kModelLimit)
      return core::E("PAYLOAD_TOO_LARGE", std::string(kModelTooLarge));
    out.bytes.assign(bytes);
    out.mime = std::move(model);
    return out;
  }
  if (bytes.size() > kImageLimit)
    return core::E("PAYLOAD_TOO_LARGE", "Images can be at most 2 MB.");
  if (startsWith(bytes, "\x89PNG\r\n\x1A\n")) {
    out.bytes.assign(bytes);
    out.mime = "image/png";
    return out;
  }
  if (startsWith(bytes, "\xFF\xD8\xFF")) {
    out.bytes.assign(bytes);
    out.mime = "image/jpeg";
    return out;
  }
  // This is only a hint from the first 1024 bytes; SanitizeSVG decides, and its rewritten text is
  // stored in place of the upload.
  if (looksLikeSVG(bytes)) {
    Result<std::string> svg = SanitizeSVG(bytes);
    if (!svg)
      return dataErr("VALIDATION_FAILED", "The SVG file could not be read: " + svg.err().Text());
    out.bytes = std::move(*svg);
    out.mime = "image/svg+xml";
    return out;
  }
  // The extension only chooses the refusal text here: "plan.dwg" gets the export advice,
  // "notes.txt" the list of image types.
  if (is3DName(out.filename))
    return dataErr("UNSUPPORTED_MEDIA_TYPE", std::string(kModelUnreadable));
  return dataErr("UNSUPPORTED_MEDIA_TYPE", "Upload a PNG, JPEG or SVG image.");
}

std::vector<std::pair<std::string, std::string>> AssetHeaders(std::string_view mime) {
  // nosniff holds browsers to the stored type. The policy blocks scripts and outside loads when an
  // asset is opened as a page, yet permits inline styles, which kept SVG style attributes need.
  return {
      {"Content-Type", std::string(mime)},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
  };
}

}  // namespace kel::pages
