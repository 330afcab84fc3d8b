// The browser client handler: serves the client's build output (the folder dist,
// carried inside the program) for every path the API does not claim. A path that
// names a file gets the file; every other path gets the start page, so the client's
// own routes load the application.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/core/embed.hpp"

namespace kel::web {

// The page served when the carried tree has no index.html (133 bytes).
inline constexpr std::string_view kFallbackPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kelvanor</title><p>The web UI is not "
    "built. Build the web client first, then rebuild.</p>";

// The handler over the tree carried in the program; any path. A file of the tree answers
// GET and HEAD (any other method: 405 with Allow); every other path, folders included,
// gets the start page whatever the method. A file carried with compressed forms is sent
// in the one the request's Accept-Encoding weighs highest (Brotli before gzip before the
// plain file at equal weight, q=0 refuses); a request without that header gets the plain
// file.
api::Handler Handler();
// The same over another tree (tests). The files must outlive the handler.
api::Handler HandlerFor(std::span<const core::EmbeddedFile> files);

// Text with every "&", "<", ">", '"' and "'" replaced by its entity, for HTML text and
// quoted attributes.
std::string HTMLEscape(std::string_view s);

}  // namespace kel::web
