// The security policies by URI (one table) and every crypto function of both roles of
// the secure channel, on OpenSSL 3 EVP: RSA-OAEP and RSA signatures for the
// asymmetric messages, P_SHA256 key derivation, HMAC-SHA256 and AES-CBC for the
// symmetric ones, SHA-1 thumbprints, random nonces and certificate parsing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

struct evp_pkey_st;

namespace kel::platform::opcua {

struct Policy {
  std::string_view Uri;
  bool None = false;
  bool OaepSha256 = false;  // RSA-OAEP with SHA-256 instead of SHA-1
  bool Pss = false;         // RSA-PSS SHA-256 instead of PKCS #1 v1.5 SHA-256
  size_t SigningKey = 0, EncryptingKey = 0, Block = 16;
  std::string_view SignatureUri, EncryptionUri;
  // The short name after "#".
  std::string_view Name() const;
};

// The four policies: None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss.
const Policy* PolicyByUri(std::string_view uri);
const Policy& NonePolicy();

inline constexpr size_t kNonceLength = 32;

using Key = std::shared_ptr<evp_pkey_st>;

// A parsed X.509 certificate: its DER, public key, validity (Unix seconds) and SHA-1.
struct Certificate {
  std::string Der;
  Key PublicKey;
  int64_t NotBefore = 0, NotAfter = 0;
  std::string Thumbprint;      // 20 bytes
  std::string ApplicationUri;  // the first URI of the subject alternative names
};
// The first certificate of der (a server may send a chain); RSA keys of 2,048-4,096 bits.
Result<Certificate> ParseCertificate(std::string_view der);
// 40 upper-case hex digits.
std::string HexThumbprint(std::string_view sha1);

// Private keys: PEM (PKCS #1 or PKCS #8) in, PKCS #1 PEM out.
Result<Key> ParsePrivateKeyPem(std::string_view pem);
// Whether the first PEM block of pem is an "RSA PRIVATE KEY".
bool IsPkcs1Pem(std::string_view pem);
Result<std::string> PrivateKeyPkcs1Pem(const Key& key);
Result<Key> GenerateRsaKey(int bits);
size_t KeyBytes(const Key& key);

std::string RandomBytes(size_t n);
std::string Sha1(std::string_view data);

// Asymmetric operations under a policy.
Result<std::string> AsymSign(const Policy& p, const Key& priv, std::string_view data);
bool AsymVerify(const Policy& p, const Key& pub, std::string_view data, std::string_view sig);
// OAEP plaintext block for a key of keyBytes.
size_t AsymPlainBlock(const Policy& p, size_t keyBytes);
Result<std::string> AsymEncrypt(const Policy& p, const Key& pub, std::string_view plain);
Result<std::string> AsymDecrypt(const Policy& p, const Key& priv, std::string_view cipher);

// Symmetric keys of one direction: P_SHA256(secret, seed) cut into signing key,
// encrypting key and IV.
struct SymKeys {
  std::string Signing, Encrypting, Iv;
};
std::string PSha256(std::string_view secret, std::string_view seed, size_t length);
SymKeys DeriveKeys(const Policy& p, std::string_view secret, std::string_view seed);
std::string HmacSha256(std::string_view key, std::string_view data);
// AES-CBC without padding; data is a whole number of blocks.
Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv,
                           std::string_view data);
// Constant-time comparison.
bool SameBytes(std::string_view a, std::string_view b);

}  // namespace kel::platform::opcua
