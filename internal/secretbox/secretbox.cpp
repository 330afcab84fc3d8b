/*
 * Turns secrets into self-contained texts and back with OpenSSL's AES-256-GCM. A box gets its key
 * once, from a hash over label, purpose and server secret; after that Seal and Open only read it.
 * Seal lays out nonce, ciphertext and tag in one buffer and encodes that, and Open takes the same
 * layout apart, handing out decrypted text only once the tag has matched. Texts that need no work
 * leave both methods before the key is looked at.
 */
#include "internal/secretbox/secretbox.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "internal/core/base64.hpp"
#include "internal/core/random.hpp"

namespace kel::secretbox {
namespace {

// The start of every key's material. Changing it makes every stored value unreadable.
constexpr std::string_view kKeyLabel = "KELVSBX1";
// No separator follows the label, so its fixed length is what marks where the purpose begins.
static_assert(kKeyLabel.size() == 8);

// GCM's default nonce length. Seal and Open set no other, so a different value here would not
// match what the cipher reads.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

const Err& ErrNoKey() {
  static const Err e = Err::New("secretbox: no key");
  return e;
}

const Err& ErrDamaged() {
  static const Err e = Err::New("secretbox: stored secret is damaged");
  return e;
}

const Err& ErrWrongKey() {
  static const Err e = Err::New(
      "secretbox: stored secret cannot be read with this server's key (was config.yaml "
      "replaced?)");
  return e;
}

bool IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

// Copies of a box each hold the key, so each wipes its own. OPENSSL_cleanse is not optimised away
// as a plain memset could be.
Box::~Box() { OPENSSL_cleanse(key_.data(), key_.size()); }

Box Box::New(std::string_view secret, std::string_view purpose) {
  Box box;
  if (secret.empty() || EVP_aes_256_gcm() == nullptr) return box;
  // SHA-256(label || purpose || 0x00 || secret)
  std::string material;
  // Reserving the full size keeps the secret in one buffer, the one wiped below.
  material.reserve(kKeyLabel.size() + purpose.size() + 1 + secret.size());
  material += kKeyLabel;
  material += purpose;
  material += '\0';
  material += secret;
  unsigned int len = 0;
  bool ok = EVP_Digest(material.data(), material.size(), box.key_.data(), &len, EVP_sha256(),
                       nullptr) == 1 &&
            len == box.key_.size();
  OPENSSL_cleanse(material.data(), material.size());
  if (!ok) return Box();
  box.hasKey_ = true;
  return box;
}

Result<std::string> Box::Seal(std::string_view plain) const {
  if (plain.empty() || IsSealed(plain)) return std::string(plain);
  if (!hasKey_) return ErrNoKey();
  // EVP lengths are int; the margin of 28 bytes keeps the whole buffer within INT32_MAX too, the
  // limit Open applies.
  if (plain.size() > static_cast<size_t>(INT32_MAX) - kNonceBytes - kTagBytes) {
    return Err::New("secretbox: text too long to seal");
  }
  std::string raw(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  core::RandomBytes(out, kNonceBytes);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &n, bytes(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + n, &fin) == 1 &&
            static_cast<size_t>(n + fin) == plain.size() &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                out + kNonceBytes + plain.size()) == 1;
  if (!ok) return Err::New("secretbox: sealing failed");
  std::string sealed(kPrefix);
  sealed += core::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), raw.size()));
  return sealed;
}

Result<std::string> Box::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  if (!hasKey_) return ErrNoKey();
  std::optional<std::string> raw = core::Base64Decode(stored.substr(kPrefix.size()));
  // Text that does not decode and results under 12 bytes count as damage; 12 to 27 bytes fall to
  // the next check.
  if (!raw || raw->size() < kNonceBytes) return ErrDamaged();
  // A nonce without a whole tag cannot authenticate.
  if (raw->size() < kNonceBytes + kTagBytes) return ErrWrongKey();
  if (raw->size() > static_cast<size_t>(INT32_MAX)) return ErrDamaged();

  auto* in = reinterpret_cast<unsigned char*>(raw->data());
  const size_t ctLen = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Err::New("secretbox: opening failed");
  int n = 0, fin = 0;
  // Decryption fills plain before the tag is checked. The tag has to be set before the final call,
  // which succeeds only when it matches, so plain must not be returned earlier.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &n, in + kNonceBytes, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                in + kNonceBytes + ctLen) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return ErrWrongKey();
  }
  return plain;
}

}  // namespace kel::secretbox
