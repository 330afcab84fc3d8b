// libFuzzer entry point for the update package reader. The first byte picks the form of
// the rest: even, the package file as it is (its signature rarely holds); odd, a second
// byte giving the setup program's length, the setup program and an information block
// that the entry signs with its own key, so the block's reader and the size and checksum
// checks see any content. A block whose "sha256" is "=" gets the setup program's sum.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/updates/package.hpp"
#include "internal/updates/testing.hpp"

namespace {

namespace u = kel::updates;

void check(const std::string& file, const u::testing::KeyPair& k) {
  const int fd = ::memfd_create("kel-update-fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size())) {
    const std::optional<u::Key> key(k.pub);
    u::Info info;
    int64_t blockLen = 0;
    (void)u::readInfo(fd, static_cast<int64_t>(file.size()), key, "windows", &info, &blockLen);
    (void)u::extract(
        "/proc/self/fd/" + std::to_string(fd), [](std::string_view) { return kel::Err(); }, key,
        "windows", &info);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const u::testing::KeyPair key;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    check(rest, key);
    return 0;
  }
  if (rest.empty()) return 0;
  const size_t n = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
  const std::string setup = rest.substr(1, n);
  std::string block = rest.substr(1 + n);
  const std::string auto_ = "\"sha256\":\"=\"";
  if (size_t at = block.find(auto_); at != std::string::npos)
    block.replace(at, auto_.size(), "\"sha256\":\"" + u::testing::Sha256Hex(setup) + "\"");
  check(u::testing::PackageBytes(setup, block, key), key);
  return 0;
}
