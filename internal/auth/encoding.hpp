// Text encodings of the account primitives (RFC 4648 Base64 and Base32 without
// padding) and Unicode white-space trimming. Base64 decoding is strict, one text per
// byte string, so a changed character of a token never decodes to the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::auth::detail {

enum class B64 { Std, URL };

// Unpadded Base64 (RFC 4648 4 for Std, 5 for URL).
std::string Base64Encode(std::string_view bytes, B64 alphabet);
// Nothing for padding, characters outside the alphabet, a length of 1 mod 4 or unused
// low bits that are not zero.
std::optional<std::string> Base64Decode(std::string_view text, B64 alphabet);

// Unpadded Base32 with the standard alphabet (RFC 4648 6).
std::string Base32Encode(std::string_view bytes);
// Nothing for lower case, padding, other characters or a length that no byte string
// encodes to (1, 3 or 6 mod 8). Unused low bits of the last character are ignored, as
// authenticator apps and other servers do.
std::optional<std::string> Base32Decode(std::string_view text);

// s without leading and trailing Unicode white space (the White_Space property;
// invalid UTF-8 is not space).
std::string_view TrimSpace(std::string_view s);

}  // namespace kel::auth::detail
