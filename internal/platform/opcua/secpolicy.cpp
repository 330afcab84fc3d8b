// Crypto of the secure channel on OpenSSL 3 EVP.
#include "internal/platform/opcua/secpolicy.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace kel::platform::opcua {

namespace {

constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 =
    "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

const Policy kPolicies[] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#None", true, false, false, 0, 0, 1, "", ""},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", false, false, false, 32, 32, 16,
     kRsaSha256, kRsaOaep},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", false, false, false, 32,
     16, 16, kRsaSha256, kRsaOaep},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", false, true, true, 32, 32,
     16, kRsaPssSha256, kRsaOaepSha256},
};

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fmt::format("opcua: {}", what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("opcua: {}: {}", what, buf);
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(BIO* c) const { BIO_free(c); }
};
template <class T>
using Own = std::unique_ptr<T, CtxFree>;

Key own(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }

int64_t asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return int64_t(timegm(&tm));
}

bool setOaep(EVP_PKEY_CTX* c, const Policy& p) {
  if (EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) <= 0) return false;
  const EVP_MD* md = p.OaepSha256 ? EVP_sha256() : EVP_sha1();
  return EVP_PKEY_CTX_set_rsa_oaep_md(c, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) > 0;
}

}  // namespace

std::string_view Policy::Name() const {
  auto i = Uri.rfind('#');
  return i == std::string_view::npos ? Uri : Uri.substr(i + 1);
}

const Policy* PolicyByUri(std::string_view uri) {
  for (const Policy& p : kPolicies)
    if (p.Uri == uri) return &p;
  return nullptr;
}

const Policy& NonePolicy() { return kPolicies[0]; }

Result<Certificate> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Own<X509> x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return Err::New(sslError("unreadable certificate"));
  Certificate c;
  c.Der = std::string(der.substr(0, size_t(reinterpret_cast<const char*>(p) - der.data())));
  EVP_PKEY* k = X509_get_pubkey(x.get());
  if (!k) return Err::New(sslError("certificate without a public key"));
  c.PublicKey = own(k);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return Err::New("opcua: certificate key is not RSA");
  const int bits = EVP_PKEY_get_bits(k);
  if (bits < 2048 || bits > 4096)
    return Err::Newf("opcua: certificate key of {} bits (2048-4096 allowed)", bits);
  c.NotBefore = asn1Time(X509_get0_notBefore(x.get()));
  c.NotAfter = asn1Time(X509_get0_notAfter(x.get()));
  c.Thumbprint = Sha1(c.Der);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_URI) {
        const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
        c.ApplicationUri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                size_t(ASN1_STRING_length(s)));
        break;
      }
    }
    GENERAL_NAMES_free(names);
  }
  return c;
}

std::string HexThumbprint(std::string_view sha1) {
  std::string out;
  for (char c : sha1) out += fmt::format("{:02X}", unsigned(uint8_t(c)));
  return out;
}

Result<Key> ParsePrivateKeyPem(std::string_view pem) {
  Own<BIO> b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return Err::New(sslError("unreadable private key"));
  Key key = own(k);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return Err::New("opcua: private key is not RSA");
  return key;
}

bool IsPkcs1Pem(std::string_view pem) {
  auto at = pem.find("-----BEGIN ");
  return at != std::string_view::npos &&
         pem.substr(at).starts_with("-----BEGIN RSA PRIVATE KEY-----");
}

Result<std::string> PrivateKeyPkcs1Pem(const Key& key) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                         "PEM", "type-specific", nullptr);
  if (!ectx) return Err::New(sslError("no key encoder"));
  unsigned char* data = nullptr;
  size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) return Err::New(sslError("encode private key"));
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

Result<Key> GenerateRsaKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(unsigned(bits));
  if (!k) return Err::New(sslError("generate RSA key"));
  return own(k);
}

size_t KeyBytes(const Key& key) { return key ? size_t(EVP_PKEY_get_size(key.get())) : 0; }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    std::abort();  // no random source: nothing secure can go on
  return out;
}

std::string Sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<std::string> AsymSign(const Policy& p, const Key& priv, std::string_view data) {
  Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, priv.get()) != 1)
    return Err::New(sslError("sign"));
  if (p.Pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) <= 0))
    return Err::New(sslError("sign"));
  size_t n = 0;
  if (EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1)
    return Err::New(sslError("sign"));
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Err::New(sslError("sign"));
  sig.resize(n);
  return sig;
}

bool AsymVerify(const Policy& p, const Key& pub, std::string_view data, std::string_view sig) {
  Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pub.get()) == 1;
  if (ok && p.Pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) > 0;
  ok = ok &&
       EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

size_t AsymPlainBlock(const Policy& p, size_t keyBytes) {
  const size_t overhead = p.OaepSha256 ? 66 : 42;
  return keyBytes > overhead ? keyBytes - overhead : 0;
}

Result<std::string> AsymEncrypt(const Policy& p, const Key& pub, std::string_view plain) {
  const size_t kb = KeyBytes(pub);
  const size_t block = AsymPlainBlock(p, kb);
  if (block == 0) return Err::New("opcua: key too small");
  Own<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(pub.get(), nullptr));
  if (!c || EVP_PKEY_encrypt_init(c.get()) != 1 || !setOaep(c.get(), p))
    return Err::New(sslError("encrypt"));
  std::string out;
  out.reserve((plain.size() / block + 1) * kb);
  for (size_t at = 0; at < plain.size(); at += block) {
    const size_t n = std::min(block, plain.size() - at);
    size_t outLen = kb;
    std::string part(kb, '\0');
    if (EVP_PKEY_encrypt(c.get(), reinterpret_cast<unsigned char*>(part.data()), &outLen,
                         reinterpret_cast<const unsigned char*>(plain.data() + at), n) != 1)
      return Err::New(sslError("encrypt"));
    part.resize(outLen);
    out += part;
  }
  return out;
}

Result<std::string> AsymDecrypt(const Policy& p, const Key& priv, std::string_view cipher) {
  const size_t kb = KeyBytes(priv);
  if (kb == 0 || cipher.size() % kb != 0)
    return Err::New("opcua: encrypted data is not a whole number of blocks");
  Own<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 || !setOaep(c.get(), p))
    return Err::New(sslError("decrypt"));
  std::string out;
  for (size_t at = 0; at < cipher.size(); at += kb) {
    std::string part(kb, '\0');
    size_t outLen = kb;
    if (EVP_PKEY_decrypt(c.get(), reinterpret_cast<unsigned char*>(part.data()), &outLen,
                         reinterpret_cast<const unsigned char*>(cipher.data() + at), kb) != 1)
      return Err::New(sslError("decrypt"));
    part.resize(outLen);
    out += part;
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, sizeof md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string PSha256(std::string_view secret, std::string_view seed, size_t length) {
  std::string out;
  std::string a = HmacSha256(secret, seed);  // A(1)
  while (out.size() < length) {
    out += HmacSha256(secret, a + std::string(seed));
    a = HmacSha256(secret, a);
  }
  out.resize(length);
  return out;
}

SymKeys DeriveKeys(const Policy& p, std::string_view secret, std::string_view seed) {
  std::string all = PSha256(secret, seed, p.SigningKey + p.EncryptingKey + p.Block);
  SymKeys k;
  k.Signing = all.substr(0, p.SigningKey);
  k.Encrypting = all.substr(p.SigningKey, p.EncryptingKey);
  k.Iv = all.substr(p.SigningKey + p.EncryptingKey, p.Block);
  return k;
}

Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv,
                           std::string_view data) {
  if (data.size() % 16 != 0)
    return Err::New("opcua: encrypted data is not a whole number of blocks");
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  Own<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
  if (EVP_CipherInit_ex(c.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    return Err::New(sslError("cipher"));
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()),
                       int(data.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
    return Err::New(sslError("cipher"));
  out.resize(size_t(n + m));
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kel::platform::opcua
