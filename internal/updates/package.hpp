// Signed update packages: the setup program, a signed JSON information block, the
// Ed25519 signature, the block's length and the magic "KLVUPD1\n". Checking streams the
// setup program and never holds the file whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::updates {

using Key = std::array<uint8_t, 32>;

struct Info {
  std::string product;
  std::string version;
  std::string sha256;
  int64_t size = 0;
  std::string notes;
  std::string platform;
};
// The block's JSON: "product", "version", "sha256", "size", then "notes" and "platform"
// when not empty.
std::string InfoJSON(const Info& i);

// The update key built into this program (CMake cache variable KEL_UPDATE_KEY); none when
// it is empty or not 32 bytes; a hexadecimal error is returned as an error.
Result<std::optional<Key>> PublicKey();
// The same for a key text of the caller's.
Result<std::optional<Key>> ParseKey(std::string_view hex);

const kel::Err& ErrNoKey();
const kel::Err& ErrNotSigned();

// Receives the setup program piece by piece.
using Writer = std::function<kel::Err(std::string_view)>;

// An error when platform (empty: "windows") is not want.
kel::Err forPlatform(std::string_view platform, std::string_view want);

// Checks the package at path for platform and streams its setup program into out. The
// Info is filled whenever it was read, also with an error.
kel::Err extract(const std::string& path, const Writer& out, const std::optional<Key>& key,
                 std::string_view platform, Info* info);
// Reads and checks the trailer and the information block of the open file fd of size.
kel::Err readInfo(int fd, int64_t size, const std::optional<Key>& key, std::string_view platform,
                  Info* info, int64_t* blockLen);

// Checks src for "windows" and writes its setup program to the new file dst (0700),
// which is removed after any failure.
kel::Err Extract(const std::string& src, const std::string& dst, const std::optional<Key>& key,
                 Info* info);

}  // namespace kel::updates
