// Unpadded Base64 (RFC 4648 sections 4 and 5). Decoding is strict, one text per byte
// string, so a changed character of a token or sealed secret never decodes to the same
// bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::core {

enum class B64 { Std, URL };

std::string Base64Encode(std::string_view bytes, B64 alphabet = B64::Std);
// Nothing for padding, characters outside the alphabet, a length of 1 mod 4 or unused
// low bits that are not zero.
std::optional<std::string> Base64Decode(std::string_view text, B64 alphabet = B64::Std);

}  // namespace kel::core
