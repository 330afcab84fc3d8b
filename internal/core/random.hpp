// Random bytes from the operating system's cryptographic source, for every secret,
// token, salt, nonce and id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::core {

// Fills buf; aborts the process if the system source fails, since carrying on with
// predictable secrets would be worse.
void RandomBytes(void* buf, size_t n);
// n random bytes as 2n lower-case hex characters.
std::string RandomHex(size_t n);
std::string HexEncode(const void* data, size_t n);

}  // namespace kel::core
