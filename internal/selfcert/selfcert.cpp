/*
 * Keeps a self-signed TLS certificate and its key in a folder and replaces them when they no
 * longer serve. LocalNames gathers what the host is called, and Ensure reads the stored pair, has
 * Parse and Fits judge it against those names and the time, and otherwise generates, writes and
 * parses a new one. GenerateAuthority shares the same generator but returns its pair without
 * writing it. OpenSSL's per-thread error queue is shared state here, so the helpers empty it after
 * reading from it.
 */
#include "internal/selfcert/selfcert.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "internal/core/random.hpp"

namespace kel::selfcert {

namespace {

// The free function is a template argument, so the pointers carry no extra data. It must return
// void, which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

constexpr auto kValidity = std::chrono::hours(43800);  // 1825 days
// The start lies this far in the past, so a client whose clock runs up to an hour slow still
// accepts a new certificate.
constexpr auto kBackdate = std::chrono::hours(1);
// Fits turns a certificate down this long before its end. One made here, valid for 1825 days, is
// therefore reused for 1795.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

// Reports the oldest queued error, usually the root cause, and drops the rest so that a later
// failure does not report them as its own. With an empty queue the text is just what.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Copies the text, because the memory belongs to the BIO and goes away with it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// ASN.1 times are UTC, hence timegm and not mktime, which would apply the local zone. A missing or
// unreadable time gives the zero time; as an expiry that makes Fits refuse the certificate.
core::WallTime fromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The IP address as the 4 or 16 bytes a certificate stores.
bool ipBytes(const std::string& text, std::string& out) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    out.assign(reinterpret_cast<char*>(buf), 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    out.assign(reinterpret_cast<char*>(buf), 16);
    return true;
  }
  return false;
}

// The buffer starts zeroed, so a length other than 4 or 16 gives the empty text.
std::string ipText(const unsigned char* p, int len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) inet_ntop(AF_INET, p, buf, sizeof buf);
  if (len == 16) inet_ntop(AF_INET6, p, buf, sizeof buf);
  return buf;
}

// Takes the value in OpenSSL's configuration syntax. The certificate is named as both issuer and
// subject because it signs itself. X509_add_ext stores a copy, so ext is freed here on success and
// failure alike.
bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Ownership moves inwards: set0_value hands s to g, and the push hands g to gens, which frees them
// at the end. Until then a failed step has to free both itself; the free functions accept null.
// With no usable entry the extension is left out and the result is still true.
bool addSAN(X509* x, const Names& n) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (!gens) return false;
  bool ok = true;
  for (const std::string& name : n.names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ok = g && s && ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) == 1;
    if (!ok) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      break;
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  for (size_t i = 0; ok && i < n.addresses.size(); ++i) {
    std::string bytes;
    // Text that is no IP address is skipped and does not fail the certificate.
    if (!ipBytes(n.addresses[i], bytes)) continue;
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ok = g && s &&
         ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size())) == 1;
    if (!ok) {
      GENERAL_NAME_free(g);
      ASN1_OCTET_STRING_free(s);
      break;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  if (ok && sk_GENERAL_NAME_num(gens) > 0)
    ok = X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(gens);
  return ok;
}

// Writes data to path with exactly mode (also when the file existed with another).
kel::Err writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return kel::Err::Newf("open {}: {}", path, std::strerror(errno));
  kel::Err err;
  // The mode given to open is reduced by the umask and ignored for an existing file, so it is set
  // again here, before any data is written.
  if (::fchmod(fd, mode) != 0) err = kel::Err::Newf("chmod {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = kel::Err::Newf("write {}: {}", path, std::strerror(errno));
      break;
    }
    // write may take only part of the data, so the loop goes on from the offset reached.
    off += static_cast<size_t>(n);
  }
  // A failed close can be the first sign of lost data, but it must not hide an earlier error.
  if (::close(fd) != 0 && !err) err = kel::Err::Newf("close {}: {}", path, std::strerror(errno));
  return err;
}

// Creates folder and its missing parents with mode 0755 (less the umask).
kel::Err mkdirAll(const std::string& folder) {
  std::filesystem::path p;
  // "/a/b" is tried as "/", "/a" and "/a/b"; folders that exist answer EEXIST, which is fine.
  for (const auto& part : std::filesystem::path(folder)) {
    p /= part;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
      return kel::Err::Newf("mkdir {}: {}", p.string(), std::strerror(errno));
  }
  // EEXIST also comes back when a plain file has that name, so the final path is checked to be a
  // folder. An empty path, for which the loop does nothing, fails here as well.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return kel::Err::Newf("mkdir {}: not a folder", folder);
  return {};
}

// Nothing comes back when the file cannot be opened. An empty file gives the empty text, which
// Parse then rejects.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// --- Names -------------------------------------------------------------------------

namespace detail {

// Order matters, since Generate takes the last name as common name. "Press.Plant.Local" gives
// localhost, press.plant.local and press, so press is chosen; an empty host name leaves localhost.
Names NamesFrom(std::string_view hostname, const std::vector<std::string>& interfaceAddrs) {
  Names n;
  n.names.push_back("localhost");
  n.addresses = {"127.0.0.1", "::1"};
  if (!hostname.empty()) {
    n.names.push_back(lower(hostname));
    if (size_t dot = hostname.find('.'); dot != std::string_view::npos)
      n.names.push_back(lower(hostname.substr(0, dot)));
  }
  for (const std::string& a : interfaceAddrs) {
    unsigned char b[16];
    unsigned char v4[4];
    if (inet_pton(AF_INET, a.c_str(), v4) != 1) {
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (inet_pton(AF_INET6, a.c_str(), b) != 1 || std::memcmp(b, mapped, 12) != 0) continue;
      std::memcpy(v4, b + 12, 4);
    }
    if (v4[0] == 127 || (v4[0] == 169 && v4[1] == 254)) continue;
    n.addresses.push_back(ipText(v4, 4));
  }
  return n;
}

}  // namespace detail

Names LocalNames() {
  char host[256] = {};
  std::string hostname;
  // The last byte of host stays zero, so even a name cut off by gethostname ends properly. If this
  // or getifaddrs fails, NamesFrom still supplies localhost and the loopback addresses.
  if (gethostname(host, sizeof host - 1) == 0) hostname = host;
  std::vector<std::string> addrs;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
      // Interfaces without an address are listed with a null pointer.
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr);
        addrs.push_back(ipText(reinterpret_cast<unsigned char*>(&sin->sin_addr), 4));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr);
        addrs.push_back(ipText(reinterpret_cast<unsigned char*>(&sin6->sin6_addr), 16));
      }
    }
    freeifaddrs(list);
  }
  return detail::NamesFrom(hostname, addrs);
}

// --- Certificates --------------------------------------------------------------------

namespace detail {

namespace {

// What a generated certificate carries beside its key.
struct Spec {
  std::string org;  // empty: no organisation
  std::string commonName;
  // Borrowed, so the names must outlive the call to generate.
  const Names* names = nullptr;  // null: no alternative names
  core::WallTime now{};
  std::chrono::hours validity{};
  // At most 16, the size of the buffer in generate.
  size_t serialBytes = 16;
  unsigned char serialTopMask = 0x7f;  // keeps the serial below 2^(8*serialBytes-1)
};

// Builds the certificate in memory around a fresh P-256 key and returns both as PEM. Key, subject,
// times and extensions have to be in place before X509_sign, since the signature covers them.
Result<PEMPair> generate(const Spec& sp) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return kel::Err::New(opensslError("generate key"));
  unsigned char serial[16];
  core::RandomBytes(serial, sp.serialBytes);
  // A first byte of 0xff becomes 0x7f under the default mask.
  serial[0] &= sp.serialTopMask;
  BNPtr bn(BN_bin2bn(serial, static_cast<int>(sp.serialBytes), nullptr));
  if (!bn) return kel::Err::New(opensslError("serial number"));

  X509Ptr x(X509_new());
  auto failed = [](std::string_view what) {
    return kel::Err::Newf("selfcert: {}", opensslError(what));
  };
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  if (!x || X509_set_version(x.get(), 2) != 1) return failed("new certificate");
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return failed("serial");
  X509_NAME* subj = X509_get_subject_name(x.get());
  if ((!sp.org.empty() &&
       X509_NAME_add_entry_by_txt(subj, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(sp.org.c_str()), -1, -1,
                                  0) != 1) ||
      X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(sp.commonName.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), subj) != 1)
    return failed("subject");
  std::time_t from = std::chrono::system_clock::to_time_t(sp.now - kBackdate);
  std::time_t to = std::chrono::system_clock::to_time_t(sp.now + sp.validity);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), from) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), to))
    return failed("validity");
  if (X509_set_pubkey(x.get(), key.get()) != 1) return failed("public key");
  // The certificate is its own issuer, hence CA:TRUE and keyCertSign beside the usages a TLS
  // server needs.
  if (!addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(x.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(x.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      (sp.names && !addSAN(x.get(), *sp.names)))
    return failed("extensions");
  // Success is the length of the signature, not 1, so the test is for a positive number.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return failed("sign");

  BIOPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1)
    return failed("encode certificate");
  BIOPtr keyBio(BIO_new(BIO_s_mem()));
  // "type-specific" is SEC 1 (RFC 5915) for EC keys: the "EC PRIVATE KEY" block.
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(
      key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, "PEM",
      "type-specific", nullptr);
  bool ok = enc && keyBio && OSSL_ENCODER_to_bio(enc, keyBio.get()) == 1;
  OSSL_ENCODER_CTX_free(enc);
  if (!ok) return failed("encode key");
  return PEMPair{bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace

Result<PEMPair> Generate(const Names& n, core::WallTime now) {
  if (n.names.empty() && n.addresses.empty()) return kel::Err::New("selfcert: no names");
  Spec sp;
  sp.org = "Kelvanor";
  // The last name is the short host name when the host name has a dot.
  sp.commonName = n.names.empty() ? n.addresses.front() : n.names.back();
  sp.names = &n;
  sp.now = now;
  sp.validity = kValidity;
  return generate(sp);
}

// Reads certificates until none is left and takes the first as the leaf, the one the key must
// belong to; the others are kept only as DER. The PEM texts are moved into the result at the end,
// after the BIOs that read from them have done their work.
Result<Certificate> Parse(std::string certPEM, std::string keyPEM) {
  Certificate c;
  BIOPtr cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  X509Ptr leaf;
  while (cb) {
    X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    int len = i2d_X509(x.get(), nullptr);
    std::string der(static_cast<size_t>(std::max(len, 0)), '\0');
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate one.
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x.get(), &p);
    c.chainDER.push_back(std::move(der));
    if (!leaf) leaf = std::move(x);
  }
  // The loop ends with a failed read, whose error must not turn up in the messages below.
  ERR_clear_error();
  if (!leaf) return kel::Err::New("selfcert: the certificate file holds no certificate");
  BIOPtr kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  PKeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return kel::Err::New(opensslError("selfcert: the key file holds no key"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1)
    return kel::Err::New(opensslError("selfcert: the key does not match the certificate"));

  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn, sizeof cn) >
      0)
    c.commonName = cn;
  c.notBefore = fromASN1(X509_get0_notBefore(leaf.get()));
  c.notAfter = fromASN1(X509_get0_notAfter(leaf.get()));
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      c.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_STRING* s = g->d.iPAddress;
      c.ipAddresses.push_back(ipText(ASN1_STRING_get0_data(s), ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(sans);
  c.certPEM = std::move(certPEM);
  c.keyPEM = std::move(keyPEM);
  ERR_clear_error();
  return c;
}

// Accepts a certificate only if it has begun, has at least 30 days left and covers every name and
// address asked for. Names it carries beyond those do no harm, so an address that disappears does
// not force a new certificate.
bool Fits(const Certificate& c, const Names& n, core::WallTime now) {
  if (c.chainDER.empty()) return false;
  if (now + kRenewBefore > c.notAfter || now < c.notBefore) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(c.chainDER.front().data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(c.chainDER.front().size())));
  if (!x) return false;
  for (const std::string& name : n.names)
    if (X509_check_host(x.get(), name.data(), name.size(), 0, nullptr) != 1) return false;
  for (const std::string& a : n.addresses)
    if (X509_check_ip_asc(x.get(), a.c_str(), 0) != 1) return false;
  return true;
}

}  // namespace detail

Result<Ensured> Ensure(const std::string& folder, const Names& n, core::WallTime now) {
  namespace fs = std::filesystem;
  std::string certPath = (fs::path(folder) / kCertFile).string();
  std::string keyPath = (fs::path(folder) / kKeyFile).string();
  std::optional<std::string> certPEM = readFile(certPath), keyPEM = readFile(keyPath);
  if (certPEM && keyPEM) {
    // A pair that cannot be parsed or no longer fits is not an error; it is simply replaced.
    Result<Certificate> stored = detail::Parse(std::move(*certPEM), std::move(*keyPEM));
    if (stored && detail::Fits(*stored, n, now)) return Ensured{std::move(*stored), false};
  }
  // Generating comes before touching the folder, so a failure here leaves the stored files as they
  // were.
  Result<detail::PEMPair> made = detail::Generate(n, now);
  if (!made) return made.err();
  if (kel::Err err = mkdirAll(folder)) return err;
  // If the run stops between the two writes, a new key lies beside the old certificate. Parse
  // rejects that pair at the next start and a new one is made.
  if (kel::Err err = writeFile(keyPath, made->keyPEM, 0600)) return err;
  if (kel::Err err = writeFile(certPath, made->certPEM, 0644)) return err;
  Result<Certificate> c = detail::Parse(std::move(made->certPEM), std::move(made->keyPEM));
  if (!c) return c.err();
  return Ensured{std::move(*c), true};
}

// Hashes the leaf's DER bytes, so the PEM layout has no influence. 32 bytes give 64 hex digits and
// 31 colons, 95 characters; no certificate gives the empty text.
std::string Fingerprint(const Certificate& c) {
  if (c.chainDER.empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(c.chainDER.front().data(), c.chainDER.front().size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Leaves organisation and names unset, so the subject is the common name alone and there are no
// alternative names. The caller sets the validity, but the start is still an hour before now.
Result<detail::PEMPair> GenerateAuthority(std::string_view commonName, core::WallTime now,
                                          std::chrono::hours validity) {
  detail::Spec sp;
  sp.commonName = std::string(commonName);
  sp.now = now;
  sp.validity = validity;
  sp.serialBytes = 8;
  sp.serialTopMask = 0x3f;  // below 2^62
  return detail::generate(sp);
}

}  // namespace kel::selfcert
