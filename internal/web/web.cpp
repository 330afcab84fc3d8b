#include "internal/web/web.hpp"

#include "internal/api/servecontent.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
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
  std::unordered_map<std::string, std::string_view> files;
  // Every folder ("" is the root) with its entries, folders marked by a trailing '/'.
  std::map<std::string, std::set<std::string>> dirs;
};

std::shared_ptr<const Tree> buildTree(std::span<const core::EmbeddedFile> files) {
  auto t = std::make_shared<Tree>();
  t->dirs[""];
  for (const auto& f : files) {
    std::string path(f.path);
    t->files[path] = f.data;
    std::string dir;
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
      std::string sub = path.substr(0, slash);
      t->dirs[dir].insert(path.substr(start, slash - start) + "/");
      t->dirs[sub];
      dir = sub;
      start = slash + 1;
    }
    t->dirs[dir].insert(path.substr(start));
  }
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

std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void listDir(api::Response& w, const std::set<std::string>& entries) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const std::string& e : entries)
    body += "<a href=\"" + pathEscape(e) + "\">" + HTMLEscape(e) + "</a>\n";
  body += "</pre>\n";
  w.Write(body);
}

void serveContent(api::Response& w, const api::Request& r, std::string_view name,
                  std::string_view data) {
  std::string_view type = typeByExtension(name);
  if (type.empty()) type = api::DetectContentType(data);
  api::ServeContent(w, r, type, data);
}

// The standard static file server's answer for name (which exists in the tree).
void serveFS(api::Response& w, const api::Request& r, const Tree& t, const std::string& name) {
  std::string_view url = r.path;
  auto file = t.files.find(name);
  if (file == t.files.end()) {
    if (url.empty() || url.back() != '/') return redirect(w, r, std::string(baseName(url)) + "/");
    if (auto idx = t.files.find(name + "/index.html"); idx != t.files.end())
      return serveContent(w, r, idx->first, idx->second);
    return listDir(w, t.dirs.at(name));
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
    bool exists = !name.empty() && name != "index.html" &&
                  (tree->files.count(name) > 0 || tree->dirs.count(name) > 0);
    if (!exists) {
      auto index = tree->files.find("index.html");
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Header().Set("Cache-Control", "no-cache");
      w.WriteHeader(200);
      w.Write(index != tree->files.end() ? index->second : kFallbackPage);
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
