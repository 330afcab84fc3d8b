#include "internal/web/web.hpp"

#include "internal/api/servecontent.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kel::web {

namespace dist {
// Made at build time by kel_embed from the folder dist.
const std::vector<core::EmbeddedFile>& EmbeddedFiles();
}  // namespace dist

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

struct Tree {
  std::unordered_map<std::string, core::EmbeddedFile> files;
};

std::shared_ptr<const Tree> buildTree(std::span<const core::EmbeddedFile> files) {
  auto t = std::make_shared<Tree>();
  for (const auto& f : files) t->files[std::string(f.path)] = f;
  return t;
}

// The path as a name inside the tree: repeated slashes collapsed, "." and ".."
// resolved (".." never climbs above the root), no leading or trailing slash.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view baseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view typeByExtension(std::string_view name) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".glb", "model/gltf-binary"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return {};
}

void redirect(api::Response& w, const api::Request& r, std::string to) {
  if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
  w.Header().Set("Location", to);
  w.WriteHeader(301);
}

// The weight an Accept-Encoding element's parameters give it, in thousandths (RFC 9110
// 12.4.2 qvalue); none when its q is no qvalue.
std::optional<int> weightOf(std::string_view params) {
  int q = 1000;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = p.substr(2);
    if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    if (v.size() > 1 && v[1] != '.') return std::nullopt;
    int n = v[0] - '0', digits = 0;
    for (char c : v.substr(std::min<size_t>(2, v.size()))) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      ++digits;
    }
    for (; digits < 3; ++digits) n *= 10;
    if (n > 1000) return std::nullopt;
    q = n;
  }
  return q;
}

enum class Encoding { kIdentity, kGzip, kBrotli };

// The form to send for a request's Accept-Encoding (none: no such header, so the plain
// file), given which compressed forms the file has (RFC 9110 12.5.3).
Encoding chooseEncoding(std::optional<std::string_view> accept, bool haveGzip, bool haveBrotli) {
  if (!accept) return Encoding::kIdentity;
  // -1: not named. An element that cannot be read counts as not named.
  int br = -1, gzip = -1, identity = -1, any = -1;
  std::string_view list = *accept;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    std::optional<int> q =
        weightOf(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (!q) continue;
    if (api::EqualFold(coding, "br")) br = *q;
    if (api::EqualFold(coding, "gzip") || api::EqualFold(coding, "x-gzip"))
      gzip = std::max(gzip, *q);
    if (api::EqualFold(coding, "identity")) identity = *q;
    if (coding == "*") any = *q;
  }
  if (br < 0) br = any;
  if (gzip < 0) gzip = any;
  // The plain form is acceptable unless refused, but where it is not named it yields to
  // any coding the client names.
  if (identity < 0) identity = any >= 0 ? any : 1;
  int best = identity;
  Encoding choice = Encoding::kIdentity;
  if (haveGzip && gzip > 0 && gzip >= best) {
    best = gzip;
    choice = Encoding::kGzip;
  }
  // Brotli wins a tie: it is the smaller form.
  if (haveBrotli && br > 0 && br >= best) choice = Encoding::kBrotli;
  return choice;
}

// The form of f the request accepts best, with Content-Encoding and Vary set for it.
std::string_view encoded(api::Response& w, const api::Request& r, const core::EmbeddedFile& f) {
  if (f.gzip.empty() && f.br.empty()) return f.data;
  // Caches keep one answer per Accept-Encoding, whichever form this one is.
  w.Header().Set("Vary", "Accept-Encoding");
  std::string accept;
  for (std::string_view v : r.header.Values("Accept-Encoding")) {
    if (!accept.empty()) accept += ',';
    accept += v;
  }
  switch (chooseEncoding(
      r.header.Has("Accept-Encoding") ? std::optional<std::string_view>(accept) : std::nullopt,
      !f.gzip.empty(), !f.br.empty())) {
    case Encoding::kBrotli:
      w.Header().Set("Content-Encoding", "br");
      return f.br;
    case Encoding::kGzip:
      w.Header().Set("Content-Encoding", "gzip");
      return f.gzip;
    case Encoding::kIdentity:
      break;
  }
  return f.data;
}

void serveContent(api::Response& w, const api::Request& r, std::string_view name,
                  const core::EmbeddedFile& f) {
  std::string_view type = typeByExtension(name);
  if (type.empty()) type = api::DetectContentType(f.data);
  // Ranges count in the bytes of the form sent, as that is the representation chosen.
  api::ServeContent(w, r, type, encoded(w, r, f));
}

// The standard static file server's answer for name (a file of the tree, or a folder
// holding an index.html).
void serveFS(api::Response& w, const api::Request& r, const Tree& t, const std::string& name) {
  std::string_view url = r.path;
  auto file = t.files.find(name);
  if (file == t.files.end()) {
    if (url.empty() || url.back() != '/') return redirect(w, r, std::string(baseName(url)) + "/");
    auto idx = t.files.find(name + "/index.html");
    return serveContent(w, r, idx->first, idx->second);
  }
  if (url.size() >= 11 && url.substr(url.size() - 11) == "/index.html") return redirect(w, r, "./");
  if (!url.empty() && url.back() == '/') return redirect(w, r, "../" + std::string(baseName(url)));
  serveContent(w, r, file->first, file->second);
}

}  // namespace

api::Handler HandlerFor(std::span<const core::EmbeddedFile> files) {
  std::shared_ptr<const Tree> tree = buildTree(files);
  return [tree](api::Response& w, api::Request& r) {
    std::string name = cleanPath(r.path);
    // A folder is no page of its own: without an index.html it is a path like any other
    // the client routes, and its entries are never listed.
    bool exists = !name.empty() && name != "index.html" &&
                  (tree->files.count(name) > 0 || tree->files.count(name + "/index.html") > 0);
    if (!exists) {
      auto index = tree->files.find("index.html");
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Header().Set("Cache-Control", "no-cache");
      std::string_view body =
          index != tree->files.end() ? encoded(w, r, index->second) : kFallbackPage;
      w.WriteHeader(200);
      w.Write(body);
      return;
    }
    // The files are only read; a write to one is not quietly answered with the file.
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(405);
      w.Write("Method Not Allowed\n");
      return;
    }
    if (name.rfind("assets/", 0) == 0) w.Header().Set("Cache-Control", kImmutable);
    serveFS(w, r, *tree, name);
  };
}

api::Handler Handler() { return HandlerFor(dist::EmbeddedFiles()); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kel::web
