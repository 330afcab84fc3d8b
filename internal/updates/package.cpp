// Checking and unpacking signed update packages.
#include "internal/updates/package.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/updates/shared.hpp"

namespace kel::updates {

// ParseKey decodes this text at run time; blank text means that the build has no key.
extern const char* const kBuiltInUpdateKey;  // generated at configure time

namespace {

constexpr std::string_view kMagic = "KLVUPD1\n";
// 64 bytes of signature, 4 of length and 8 of magic make 76, the part of a package that is neither
// setup program nor information block.
constexpr int64_t kTrailer = 76;  // signature, length, magic
// Bounds the memory that readInfo allocates from a length it has not yet verified.
constexpr int64_t kMaxBlock = 65536;
using detail::kChunk;
using detail::sysErr;

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop advances
// buffer, count and offset together; a zero return before the end means that the file is shorter
// than expected.
kel::Err preadAll(int fd, char* buf, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kel::Err::Newf("read: {}", std::strerror(errno));
    }
    if (got == 0) return kel::Err::New("read: unexpected end of file");
    buf += got;
    n -= static_cast<size_t>(got);
    off += got;
  }
  return {};
}

// For messages only. An empty platform counts as Windows, as in forPlatform, and an unknown name
// is shown as it stands.
std::string displayPlatform(std::string_view p) {
  if (p.empty() || p == "windows") return "Windows";
  if (p == "darwin") return "macOS";
  return std::string(p);
}

// Ed25519 takes no separate digest, hence the null arguments, and checks the block in one call.
// The signature must point at 64 readable bytes. An OpenSSL failure counts as a bad signature, and
// both free calls accept null.
bool verify(const Key& key, std::string_view block, const unsigned char* sig) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pk) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(md, sig, 64, reinterpret_cast<const unsigned char*>(block.data()),
                             block.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  return ok;
}

// Returns false for a wrong type, a missing required field or a negative size. The output may be
// partly filled by then, so callers must not use it after false.
bool readInfoJSON(std::string_view text, Info& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::object& o = v.as_object();
  auto str = [&](const char* k, std::string& dst, bool required) {
    const boost::json::value* x = o.if_contains(k);
    // A JSON null is treated like an absent field: fine for notes and platform, a failure for the
    // others.
    if (!x || x->is_null()) return !required;
    if (!x->is_string()) return false;
    dst = std::string(x->as_string());
    return true;
  };
  const boost::json::value* size = o.if_contains("size");
  // A number with a fraction, even 3.0, is parsed as a double and is refused.
  if (!size || !(size->is_int64() || size->is_uint64())) return false;
  if (size->is_uint64() && size->as_uint64() > INT64_MAX) return false;
  out.size = size->is_int64() ? size->as_int64() : static_cast<int64_t>(size->as_uint64());
  return str("product", out.product, true) && str("version", out.version, true) &&
         str("sha256", out.sha256, true) && str("notes", out.notes, false) &&
         str("platform", out.platform, false) && out.size >= 0;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

const kel::Err& ErrNoKey() {
  static const kel::Err e =
      kel::Err::New("this Kelvanor build has no update key, so it cannot accept updates");
  return e;
}

const kel::Err& ErrNotSigned() {
  static const kel::Err e =
      kel::Err::New("this file is not a signed Kelvanor update, or it is incomplete or changed");
  return e;
}

std::string InfoJSON(const Info& i) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject()
      .Field("product", i.product)
      .Field("version", i.version)
      .Field("sha256", i.sha256)
      .Field("size", i.size);
  if (!i.notes.empty()) j.Field("notes", i.notes);
  if (!i.platform.empty()) j.Field("platform", i.platform);
  j.EndObject();
  return out;
}

// Surrounding white space is dropped first. Malformed hex is an error, while well-formed hex of
// the wrong length means no key: "abcd" gives two bytes and an empty optional, "abc" gives the odd
// length error.
Result<std::optional<Key>> ParseKey(std::string_view hex) {
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front())))
    hex.remove_prefix(1);
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
  if (hex.empty()) return std::optional<Key>();
  if (hex.size() % 2 != 0) return kel::Err::New("update key: odd length hex string");
  std::vector<uint8_t> bytes;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return kel::Err::New("update key: invalid byte in hex string");
    // Two digits make one byte: "af" is 10 * 16 + 15 = 175.
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (bytes.size() != 32) return std::optional<Key>();
  Key k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return std::optional<Key>(k);
}

Result<std::optional<Key>> PublicKey() { return ParseKey(kBuiltInUpdateKey); }

kel::Err forPlatform(std::string_view platform, std::string_view want) {
  const std::string_view have = platform.empty() ? std::string_view("windows") : platform;
  if (have == want) return {};
  return kel::Err::Newf("this update is for {}, not {}", displayPlatform(have),
                        displayPlatform(want));
}

// Works from the end of the file towards the front. With a 1000 byte setup and a 200 byte block
// the size is 1276: the length and magic start at 1264, the block at 1000 and its signature at
// 1200.
kel::Err readInfo(int fd, int64_t size, const std::optional<Key>& key, std::string_view platform,
                  Info* info, int64_t* blockLen) {
  if (!key) return ErrNoKey();
  if (size < kTrailer) return ErrNotSigned();
  char tail[12];
  if (kel::Err e = preadAll(fd, tail, sizeof tail, size - 12)) return e;
  if (std::string_view(tail + 4, 8) != kMagic) return ErrNotSigned();
  // The length is little-endian. Going through unsigned char keeps bytes above 127 from being
  // sign-extended into the higher bits.
  const uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>(tail[0])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(tail[1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(tail[2])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(tail[3])) << 24;
  const int64_t L = len;
  // This has to precede the allocation and the read, because the length is not covered by the
  // signature; it also keeps the offset below from going negative.
  if (L < 1 || L > kMaxBlock || size < L + kTrailer) return ErrNotSigned();
  std::string block(static_cast<size_t>(L + 64), '\0');
  if (kel::Err e = preadAll(fd, block.data(), block.size(), size - L - kTrailer)) return e;
  const std::string_view body(block.data(), static_cast<size_t>(L));
  Info in;
  // The order matters: the JSON is parsed only once the signature over its exact bytes holds.
  if (!verify(*key, body, reinterpret_cast<const unsigned char*>(block.data() + L)) ||
      !readInfoJSON(body, in))
    return ErrNotSigned();
  // Filled before the product and platform checks, so a caller can still name the version of a
  // package that is refused.
  if (info) *info = in;
  if (in.product != "Kelvanor")
    return kel::Err::Newf("this update is for {}, not {}", core::Quote(in.product), "Kelvanor");
  if (kel::Err e = forPlatform(in.platform, platform)) return e;
  // The signed size must account for every byte in front of the block, so nothing can sit between
  // the setup program and the block unnoticed.
  if (size - L - kTrailer != in.size) return ErrNotSigned();
  if (blockLen) *blockLen = L;
  return {};
}

// The writer receives pieces before the hash is known, so whatever it stored counts only if this
// returns no error. With an empty writer the call is a pure check.
kel::Err extract(const std::string& path, const Writer& out, const std::optional<Key>& key,
                 std::string_view platform, Info* info) {
  if (!key) return ErrNoKey();
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return sysErr("open", path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return sysErr("stat", path);
  Info in;
  kel::Err e = readInfo(f.fd, static_cast<int64_t>(st.st_size), key, platform, &in, nullptr);
  // Copied before the error is looked at. If the block did not verify, this resets the caller's
  // Info to empty fields.
  if (info) *info = in;
  if (e) return e;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return kel::Err::New("sha256: cannot start");
  std::vector<char> buf(kChunk);
  for (int64_t off = 0; off < in.size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, in.size - off));
    if (kel::Err re = preadAll(f.fd, buf.data(), n, off)) return re;
    EVP_DigestUpdate(md.get(), buf.data(), n);
    if (out)
      if (kel::Err we = out(std::string_view(buf.data(), n))) return we;
    off += static_cast<int64_t>(n);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sl = 0;
  EVP_DigestFinal_ex(md.get(), sum, &sl);
  static const char* hexd = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < sl; ++i) {
    hex.push_back(hexd[sum[i] >> 4]);
    hex.push_back(hexd[sum[i] & 15]);
  }
  // The comparison is exact and the digits built here are lower-case, so a package that states its
  // hash in upper-case is refused.
  if (hex != in.sha256) return ErrNotSigned();
  return {};
}

kel::Err Extract(const std::string& src, const std::string& dst, const std::optional<Key>& key,
                 Info* info) {
  if (!key) return ErrNoKey();
  // O_EXCL makes an existing target an error, and the return right after it happens before the
  // unlink below, so a file that was already there is left alone.
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return sysErr("open", dst);
  kel::Err e = extract(
      src,
      [fd](std::string_view piece) -> kel::Err {
        // write may take only part of a piece; the rest is offered again until nothing is left.
        while (!piece.empty()) {
          ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return kel::Err::Newf("write: {}", std::strerror(errno));
          }
          piece.remove_prefix(static_cast<size_t>(n));
        }
        return {};
      },
      key, "windows", info);
  // A delayed write error can surface only at close, so it counts as a failure too, but it never
  // replaces an earlier error.
  if (::close(fd) != 0 && !e) e = sysErr("close", dst);
  if (e) ::unlink(dst.c_str());
  return e;
}

}  // namespace kel::updates
