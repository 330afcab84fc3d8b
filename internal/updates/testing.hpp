// Test packages: a fresh Ed25519 key pair and a packer that writes the package layout.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <string>

#include "internal/updates/package.hpp"

namespace kel::updates::testing {

struct KeyPair {
  EVP_PKEY* pkey = nullptr;
  Key pub{};
  KeyPair() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
    size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(pkey, pub.data(), &n);
  }
  ~KeyPair() { EVP_PKEY_free(pkey); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  std::string Sign(const std::string& block) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(block.data()), block.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
};

inline std::string Sha256Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(d[sum[i] >> 4]);
    out.push_back(d[sum[i] & 15]);
  }
  return out;
}

// The package bytes for setup and info (size and sha256 as given; fill them with
// Complete first for a good package).
inline std::string PackageBytes(const std::string& setup, const std::string& block,
                                const KeyPair& k) {
  std::string out = setup + block + k.Sign(block);
  const uint32_t L = static_cast<uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((L >> (8 * i)) & 0xFF));
  out += "KLVUPD1\n";
  return out;
}

inline Info Complete(Info i, const std::string& setup) {
  i.size = static_cast<int64_t>(setup.size());
  i.sha256 = Sha256Hex(setup);
  if (i.product.empty()) i.product = "Kelvanor";
  return i;
}

inline void WritePackage(const std::string& path, const std::string& setup, const Info& info,
                         const KeyPair& k) {
  std::ofstream(path, std::ios::binary) << PackageBytes(setup, InfoJSON(info), k);
}

}  // namespace kel::updates::testing
