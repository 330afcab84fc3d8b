// libFuzzer entry point for what the browser client handler reads of a request: the path
// (cleaned into a name of the tree), Accept-Encoding with its weights, and Range over the
// form chosen. The input is the path, a newline, Accept-Encoding, a newline, Range.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/web/web.hpp"

namespace {

const kel::api::Handler& webFuzzHandler() {
  static const std::vector<kel::core::EmbeddedFile> tree = {
      {"index.html", "<!doctype html><title>start</title>", "GZ-start", "BR-start"},
      {"assets/app-1a2b.js", "console.log('the app');", "GZ-app", "BR-app"},
      {"assets/style-9f3c.css", "body{margin:0}", "GZ-style"},
      {"favicon.png", "\x89PNG"},
  };
  static const kel::api::Handler h = kel::web::HandlerFor(tree);
  return h;
}

std::string_view nextLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  kel::api::Request r;
  r.method = "GET";
  r.path = std::string(nextLine(rest));
  r.target = r.path;
  const std::string_view accept = nextLine(rest);
  if (!accept.empty()) r.header.Add("Accept-Encoding", accept);
  if (!rest.empty()) r.header.Add("Range", rest);
  kel::api::Response w;
  webFuzzHandler()(w, r);
  return 0;
}
