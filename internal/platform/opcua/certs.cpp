// Self-signed application instance certificates on OpenSSL 3.
#include "internal/platform/opcua/certs.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "internal/core/base64.hpp"

namespace kel::platform::opcua {

namespace {

bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself. The "hash" value
  // of the subject key identifier is computed from this certificate's public key, so the key must
  // be set before that extension is added.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!e) return false;
  // Position -1 appends. X509_add_ext stores a copy, so e is freed here whether or not the call
  // succeeded.
  const bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

}  // namespace

Result<CertPair> MakeSelfSigned(const CertSpec& spec) {
  auto key = GenerateRsaKey(spec.Bits);
  if (!key) return key.err();
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Err::New("opcua: no memory for a certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(x.get(), 2);

  std::string serial = RandomBytes(8);
  // The bytes are read as a big-endian number, so the first one holds the top bits; 0xC5 becomes
  // 0x05.
  serial[0] = char(uint8_t(serial[0]) & 0x3F);  // below 2^62
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 8, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));

  const time_t now = time(nullptr);
  struct tm end {};
  gmtime_r(&now, &end);
  // Adding to the year field keeps month and day, and timegm normalises a date that does not
  // exist: 29 February 2024 plus 1 year becomes 1 March 2025.
  end.tm_year += spec.Years;
  ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), timegm(&end));

  // This name belongs to the certificate: the entries below change it in place, and it must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(x.get());
  auto add = [&](const char* field, const std::string& v) {
    if (!v.empty())
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  };
  add("CN", spec.CommonName);
  add("O", spec.Organization);
  // Copies the subject as it stands, so it has to follow both add calls; a self-signed certificate
  // needs issuer and subject to be equal.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key->get());

  // Built in OpenSSL's comma-separated syntax, for example "URI:urn:app,DNS:plc1".
  std::string san = "URI:" + spec.Uri;
  for (const std::string& d : spec.Dns)
    if (!d.empty()) san += ",DNS:" + d;
  for (const std::string& ip : spec.Ips)
    if (!ip.empty()) san += ",IP:" + ip;
  if (!addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(x.get(), NID_key_usage,
              "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,"
              "keyCertSign") ||
      !addExt(x.get(), NID_ext_key_usage, spec.ExtendedKeyUsage) ||
      !addExt(x.get(), NID_subject_key_identifier, "hash") ||
      !addExt(x.get(), NID_subject_alt_name, san))
    return Err::New("opcua: certificate extensions refused");
  // Comes after every field and extension is set, because the signature covers them all. Success
  // returns the signature's length, not 1.
  if (X509_sign(x.get(), key->get(), EVP_sha256()) <= 0)
    return Err::New("opcua: certificate signing failed");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free once the bytes are
  // copied.
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Err::New("opcua: certificate encoding failed");
  CertPair out{std::string(reinterpret_cast<char*>(der), size_t(n)), *key};
  OPENSSL_free(der);
  return out;
}

std::string CertificatePem(std::string_view der) {
  std::string b64 = core::Base64Encode(der);
  while (b64.size() % 4) b64.push_back('=');
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // 1000 DER bytes give 1336 characters with padding: 20 lines of 64 and a last one of 56.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

Result<std::string> FirstPemBlock(std::string_view pem, std::string* type) {
  constexpr std::string_view begin = "-----BEGIN ";
  const size_t at = pem.find(begin);
  if (at == std::string_view::npos) return Err::New("opcua: no PEM block");
  const size_t typeEnd = pem.find("-----", at + begin.size());
  if (typeEnd == std::string_view::npos) return Err::New("opcua: broken PEM block");
  std::string t(pem.substr(at + begin.size(), typeEnd - at - begin.size()));
  // The end marker must carry the same type as the begin marker, so the END line of another type
  // does not close the block.
  const std::string end = "-----END " + t + "-----";
  // Skips the five closing dashes. With "-----BEGIN CERTIFICATE-----" at 0, typeEnd is 22 and the
  // body starts at 27.
  const size_t bodyAt = typeEnd + 5;
  const size_t endAt = pem.find(end, bodyAt);
  if (endAt == std::string_view::npos) return Err::New("opcua: broken PEM block");
  std::string b64;
  // Line breaks, blanks and padding are dropped before decoding; other characters reach the
  // decoder unchanged.
  for (char c : pem.substr(bodyAt, endAt - bodyAt))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t' && c != '=') b64.push_back(c);
  auto bytes = core::Base64Decode(b64);
  if (!bytes || bytes->empty()) return Err::New("opcua: empty PEM block");
  if (type) *type = t;
  return std::move(*bytes);
}

namespace {

std::optional<std::string> readFile(const std::filesystem::path& p) {
  std::error_code ec;
  // Exactly 1 MiB still passes. A missing file sets ec and gives nullopt.
  if (std::filesystem::file_size(p, ec) > (1u << 20) || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Replaces path with data at mode; false on any failure.
bool writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open applies only to a new file and is narrowed by the umask; fchmod also
  // covers an existing file, and does so before any data is written.
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    // A write may take only part of the data, so the loop continues from done.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  // close is evaluated first, so the descriptor is released even after a failed write, and an
  // error from close counts as failure.
  return ::close(fd) == 0 && ok;
}

}  // namespace

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero, so the name is terminated even if it was cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Result<CertPair> LoadOrMakePair(const std::string& dir, std::string_view certFile,
                                std::string_view keyFile, const CertSpec& spec) {
  namespace fs = std::filesystem;
  const fs::path d(dir);
  if (!dir.empty()) {
    auto crt = readFile(d / certFile);
    auto key = readFile(d / keyFile);
    // Both files must pass; if one is missing or unusable, a new pair replaces both, as a
    // certificate is of use only with its own key.
    if (crt && key && IsPkcs1Pem(*key)) {
      auto der = FirstPemBlock(*crt);
      auto k = ParsePrivateKeyPem(*key);
      if (der && k) return CertPair{std::move(*der), std::move(*k)};
    }
  }
  auto pair = MakeSelfSigned(spec);
  if (!pair) return pair.err();
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(d, ec)) {
      // Only a folder that did not exist gets its mode set; an existing one keeps its own.
      fs::create_directories(d, ec);
      ::chmod(d.c_str(), 0755);
    }
    // If the key cannot be put into PEM form, neither file is written, and the new pair is still
    // returned.
    if (auto keyPem = PrivateKeyPkcs1Pem(pair->PrivateKey)) {
      (void)writeFile(d / certFile, CertificatePem(pair->Der), 0644);
      (void)writeFile(d / keyFile, *keyPem, 0600);
    }
  }
  return pair;
}

}  // namespace kel::platform::opcua
