// The WHATWG MIME Sniffing rules for a resource of unknown type (mimesniff 7.1), as one
// table of byte patterns with their masks: the scriptable types first (HTML, XML, PDF),
// then PostScript and the text byte order marks, pictures, audio and video, fonts and
// archives, and last the text-or-binary rule.
#include "internal/picture/sniff.hpp"

#include <cstdint>

namespace kel::picture {
namespace {

// Bytes past this length change nothing: a zero byte at offset 600 of a text still leaves it text.
constexpr size_t kSniffLen = 512;

// Selects the matcher that sniff calls for a table row. The mp4 rule has its own code and reads
// neither pattern nor mask.
enum class rule {
  masked,  // pattern & mask at the start, optionally after leading white space
  html,    // a case-insensitive tag, then a tag-terminating byte
  mp4,     // the ISO base media file type box (mimesniff 6.2.1)
};

// One row of the table, where the first match wins. A mask has to be as long as its pattern, and
// the pattern has to be zero wherever the mask is, because only the data is masked before the
// comparison. Patterns with zero bytes need the sv suffix, or they would end at the first zero.
// skipSpace matters to matchMasked only, since matchHTML skips white space in any case.
struct signature {
  rule kind;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte counts
  bool skipSpace;
  std::string_view type;
};

// Vertical tab (0x0B) is not among these: it stops the skipping, and isBinary counts it as binary.
bool isSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

using namespace std::string_view_literals;

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// mimesniff 7.1 step by step; the HTML tags are matched case-insensitively.
constexpr signature kSignatures[] = {
    {rule::html, "<!DOCTYPE HTML", {}, true, kHTML},
    {rule::html, "<HTML", {}, true, kHTML},
    {rule::html, "<HEAD", {}, true, kHTML},
    {rule::html, "<SCRIPT", {}, true, kHTML},
    {rule::html, "<IFRAME", {}, true, kHTML},
    {rule::html, "<H1", {}, true, kHTML},
    {rule::html, "<DIV", {}, true, kHTML},
    {rule::html, "<FONT", {}, true, kHTML},
    {rule::html, "<TABLE", {}, true, kHTML},
    {rule::html, "<A", {}, true, kHTML},
    {rule::html, "<STYLE", {}, true, kHTML},
    {rule::html, "<TITLE", {}, true, kHTML},
    {rule::html, "<B", {}, true, kHTML},
    {rule::html, "<BODY", {}, true, kHTML},
    {rule::html, "<BR", {}, true, kHTML},
    {rule::html, "<P", {}, true, kHTML},
    {rule::html, "<!--", {}, true, kHTML},
    {rule::masked, "<?xml", {}, true, "text/xml; charset=utf-8"},
    {rule::masked, "%PDF-", {}, false, "application/pdf"},
    {rule::masked, "%!PS-Adobe-", {}, false, "application/postscript"},
    {rule::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {rule::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {rule::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    // Pictures (mimesniff 6.1).
    {rule::masked, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {rule::masked, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {rule::masked, "BM", {}, false, "image/bmp"},
    {rule::masked, "GIF87a", {}, false, "image/gif"},
    {rule::masked, "GIF89a", {}, false, "image/gif"},
    {rule::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {rule::masked, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {rule::masked, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    // Audio and video (mimesniff 6.2).
    {rule::masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {rule::masked, "ID3", {}, false, "audio/mpeg"},
    {rule::masked, "OggS\x00"sv, {}, false, "application/ogg"},
    {rule::masked, "MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    {rule::masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {rule::masked,
     "RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {rule::mp4, {}, {}, false, "video/mp4"},
    {rule::masked, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    // Fonts (mimesniff 6.3).
    {rule::masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x4C\x50"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {rule::masked, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {rule::masked, "OTTO", {}, false, "font/otf"},
    {rule::masked, "ttcf", {}, false, "font/collection"},
    {rule::masked, "wOFF", {}, false, "font/woff"},
    {rule::masked, "wOF2", {}, false, "font/woff2"},
    // Archives (mimesniff 6.4).
    {rule::masked, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {rule::masked, "PK\x03\x04"sv, {}, false, "application/zip"},
    {rule::masked, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {rule::masked, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {rule::masked, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
};

// Compares byte by byte under the mask. For WebP the four size bytes after RIFF are masked to zero
// and equal the zeros in the pattern, so any file size matches.
bool matchMasked(std::string_view d, const signature& s) {
  size_t i = 0;
  if (s.skipSpace)
    while (i < d.size() && isSpace(static_cast<unsigned char>(d[i]))) ++i;
  // i stops at d.size() at the latest, so the subtraction cannot wrap. Masked-out bytes must still
  // be present: the two bytes FE FF alone do not match the four-byte UTF-16 pattern.
  if (d.size() - i < s.pattern.size()) return false;
  for (size_t k = 0; k < s.pattern.size(); ++k) {
    const auto m = s.mask.empty() ? 0xFFu : static_cast<unsigned char>(s.mask[k]);
    if ((static_cast<unsigned char>(d[i + k]) & m) != static_cast<unsigned char>(s.pattern[k]))
      return false;
  }
  return true;
}

// Matches a tag after optional white space. The byte that ends the tag is required too, which
// keeps short names from matching longer ones: in "<body>" the row for <B fails at the "o", and
// the row for <BODY matches later.
bool matchHTML(std::string_view d, const signature& s) {
  size_t i = 0;
  while (i < d.size() && isSpace(static_cast<unsigned char>(d[i]))) ++i;
  // The extra 1 is the ending byte. "<b" has 2 bytes where 3 are needed, so it is turned away
  // before the read past the pattern.
  if (d.size() - i < s.pattern.size() + 1) return false;
  for (size_t k = 0; k < s.pattern.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(d[i + k]);
    const unsigned char p = static_cast<unsigned char>(s.pattern[k]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the pattern has a
    // letter, because it would also change "<" (0x3C) into 0x1C.
    if (p >= 'A' && p <= 'Z') c &= 0xDF;  // the pattern's letters are upper case
    if (c != p) return false;
  }
  const unsigned char end = static_cast<unsigned char>(d[i + s.pattern.size()]);
  return end == ' ' || end == '>';
}

// The caller has to make sure that four bytes exist from at on. The casts through unsigned char
// keep bytes of 0x80 and more from spreading their sign into the higher bits.
uint32_t be32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// Reads the leading file type box: its size in bytes 0 to 3, "ftyp" in 4 to 7, the major brand in
// 8 to 11, the minor version in 12 to 15, then compatible brands of 4 bytes each.
bool matchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  const uint32_t box = be32(d, 0);
  // The whole box has to lie within the data, which sniff has cut to 512 bytes, so a longer box
  // does not match. The minimum of 12 covers the major brand read below.
  if (d.size() < box || box % 4 != 0 || box < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Three letters are enough, so mp41 and mp42 both count.
  if (d.substr(8, 3) == "mp4") return true;
  // Starts at 16 to step over the minor version, which is not a brand. With a box of 24 bytes, the
  // brands at 16 and 20 are tested.
  for (size_t at = 16; at + 3 <= box; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// Leaves out tab, line feed, form feed, carriage return and escape (0x1B), which occur in text.
// Bytes from 0x80 up are not binary either, so UTF-8 text stays text.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Tries the signatures in table order and scans for binary bytes only when none matches. The order
// matters because many signatures contain bytes that the scan would call binary.
std::string sniff(std::string_view data) {
  const std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));
  for (const signature& s : kSignatures) {
    bool hit = false;
    switch (s.kind) {
      case rule::masked:
        hit = matchMasked(d, s);
        break;
      case rule::html:
        hit = matchHTML(d, s);
        break;
      case rule::mp4:
        hit = matchMP4(d);
        break;
    }
    if (hit) return std::string(s.type);
  }
  // Empty input has no byte to object to and ends up as plain text.
  for (char c : d)
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Compares the whole string, letter case and parameters included, so "IMAGE/JPEG" has no
// extension. What sniff returns for a picture carries no parameters and can be passed in as it is.
std::string_view extensionOf(std::string_view mediaType) {
  for (const auto& t : pictureExtensions)
    if (t.mediaType == mediaType) return t.extension;
  return {};
}

}  // namespace kel::picture
