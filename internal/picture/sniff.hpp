// Content sniffing as browsers do it (the WHATWG MIME Sniffing rules for an unknown
// type), so a file's type comes from its bytes and never from what the server claims.
#pragma once

#include <string>
#include <string_view>

namespace kel::picture {

// The sniffed media type of data, judged on at most its first 512 bytes: a picture,
// audio, video, font or archive type by its signature; "text/html; charset=utf-8" and the
// other text rules; "application/octet-stream" for other binary data. Text types carry
// "; charset=utf-8".
std::string sniff(std::string_view data);

// The picture types accepted for download and search, from media type to extension.
struct PictureType {
  std::string_view mediaType;
  std::string_view extension;  // with the leading "."
};
inline constexpr PictureType pictureExtensions[] = {
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
};
// The extension of a media type of pictureExtensions; empty for any other type.
std::string_view extensionOf(std::string_view mediaType);

}  // namespace kel::picture
