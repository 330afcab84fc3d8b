// Text encodings of the account primitives: Base64 and white-space trimming come from
// core; Base32 (two-step secrets) lives here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/base64.hpp"
#include "internal/core/gofmt.hpp"

namespace kel::auth::detail {

using core::B64;
using core::Base64Decode;
using core::Base64Encode;
using core::TrimSpace;

// Unpadded Base32 with the standard alphabet (RFC 4648 6).
std::string Base32Encode(std::string_view bytes);
// Nothing for lower case, padding, other characters or a length that no byte string
// encodes to (1, 3 or 6 mod 8). Unused low bits of the last character are ignored, as
// authenticator apps and other servers do.
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace kel::auth::detail
