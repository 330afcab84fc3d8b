// Base64 (RFC 4648 sections 4 and 5). Decoding is strict, one text per byte string, so a
// changed character of a token or sealed secret never decodes to the same bytes; only
// text from browsers and files may carry '=' padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::core {

enum class B64 { Std, URL };

// What decoding makes of '=' padding.
enum class B64Pad {
  // None allowed: session tokens, password hashes, sealed secrets.
  Refused,
  // Padded or not, as browsers (btoa) and files write it; when present it fills the last
  // group to four characters and nothing follows it.
  Optional,
};

// Unpadded.
std::string Base64Encode(std::string_view bytes, B64 alphabet = B64::Std);
// Nothing for padding the mode does not allow, characters outside the alphabet, a
// length of 1 mod 4 or unused low bits that are not zero.
std::optional<std::string> Base64Decode(std::string_view text, B64 alphabet = B64::Std,
                                        B64Pad pad = B64Pad::Refused);

}  // namespace kel::core
