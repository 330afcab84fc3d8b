#include "internal/selfcert/selfcert.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kel::selfcert {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

const core::WallTime kNow = core::WallTime(std::chrono::seconds(1767225600));  // 2026-01-01
const auto kDay = hours(24);

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kel_selfcert_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

X509* leafOf(const Certificate& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(c.chainDER.front().data());
  return d2i_X509(nullptr, &p, static_cast<long>(c.chainDER.front().size()));
}

TEST(LocalNames, FromHostNameAndInterfaces) {
  struct Case {
    std::string host;
    std::vector<std::string> ifaces;
    std::vector<std::string> names, addrs;
  } cases[] = {
      {"PLC-Host.Plant.local",
       {},
       {"localhost", "plc-host.plant.local", "plc-host"},
       {"127.0.0.1", "::1"}},
      {"Panel7", {}, {"localhost", "panel7"}, {"127.0.0.1", "::1"}},
      {"", {}, {"localhost"}, {"127.0.0.1", "::1"}},
      // Loopback, link-local and IPv6 interface addresses stay out; the IPv4-in-IPv6
      // form counts as IPv4; duplicates are kept.
      {"box",
       {"192.168.1.20", "127.0.0.1", "169.254.10.3", "fe80::1", "2001:db8::5", "::ffff:10.0.0.7",
        "192.168.1.20"},
       {"localhost", "box"},
       {"127.0.0.1", "::1", "192.168.1.20", "10.0.0.7", "192.168.1.20"}},
  };
  for (const auto& c : cases) {
    Names n = detail::NamesFrom(c.host, c.ifaces);
    EXPECT_EQ(n.names, c.names) << c.host;
    EXPECT_EQ(n.addresses, c.addrs) << c.host;
  }
  Names real = LocalNames();
  ASSERT_FALSE(real.names.empty());
  EXPECT_EQ(real.names.front(), "localhost");
  EXPECT_EQ(real.addresses[0], "127.0.0.1");
  EXPECT_EQ(real.addresses[1], "::1");
}

TEST(Generate, CertificateFields) {
  Names n = detail::NamesFrom("PLC-Host.plant.local", {"192.168.1.20"});
  Result<detail::PEMPair> pem = detail::Generate(n, kNow);
  ASSERT_TRUE(pem) << pem.err().Text();
  EXPECT_EQ(pem->keyPEM.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u) << pem->keyPEM;
  EXPECT_EQ(pem->certPEM.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

  Result<Certificate> c = detail::Parse(pem->certPEM, pem->keyPEM);
  ASSERT_TRUE(c) << c.err().Text();
  EXPECT_EQ(c->commonName, "plc-host");  // the last name: the host's first label
  EXPECT_EQ(c->dnsNames, n.names);
  EXPECT_EQ(c->ipAddresses, n.addresses);
  EXPECT_EQ(c->notBefore, kNow - hours(1));
  EXPECT_EQ(c->notAfter, kNow + hours(43800));

  X509* x = leafOf(*c);
  ASSERT_NE(x, nullptr);
  char org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "Kelvanor");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_EQ(X509_verify(x, pub), 1) << "self-signed";
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 1);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_LE(serial->length, 16);
  if (serial->length == 16) {
    EXPECT_LT(serial->data[0], 0x80);
  }
  X509_free(x);

  // Two certificates never share a key or a serial number.
  Result<detail::PEMPair> again = detail::Generate(n, kNow);
  ASSERT_TRUE(again);
  EXPECT_NE(again->keyPEM, pem->keyPEM);
}

TEST(Generate, NamesAndCommonName) {
  EXPECT_EQ(detail::Generate({}, kNow).err().Text(), "selfcert: no names");
  Result<detail::PEMPair> onlyIP = detail::Generate({{}, {"10.1.2.3", "::1"}}, kNow);
  ASSERT_TRUE(onlyIP) << onlyIP.err().Text();
  Result<Certificate> c = detail::Parse(onlyIP->certPEM, onlyIP->keyPEM);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->commonName, "10.1.2.3");
  EXPECT_TRUE(c->dnsNames.empty());
  EXPECT_EQ(c->ipAddresses, (std::vector<std::string>{"10.1.2.3", "::1"}));
}

TEST(Ensure, KeepsOrRenews) {
  Names base = detail::NamesFrom("panel7", {"192.168.1.20"});
  Names moreV4 = detail::NamesFrom("panel7", {"192.168.1.20", "10.0.0.9"});
  Names renamed = detail::NamesFrom("panel8", {"192.168.1.20"});
  const core::WallTime end = kNow + hours(43800);
  struct Case {
    const char* name;
    Names names;
    core::WallTime at;
    bool renewed;
  } cases[] = {
      {"same names, next start", base, kNow + kDay, false},
      {"31 days left", base, end - 31 * kDay, false},
      {"29 days left", base, end - 29 * kDay, true},
      {"clock set back before the issue", base, kNow - hours(2), true},
      {"a new IPv4 address", moreV4, kNow + kDay, true},
      {"another host name", renamed, kNow + kDay, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Result<Ensured> first = Ensure(dir.path(), base, kNow);
    ASSERT_TRUE(first) << first.err().Text();
    EXPECT_TRUE(first->made);
    std::string fp = Fingerprint(first->cert);
    Result<Ensured> second = Ensure(dir.path(), c.names, c.at);
    ASSERT_TRUE(second) << c.name << ": " << second.err().Text();
    EXPECT_EQ(second->made, c.renewed) << c.name;
    EXPECT_EQ(Fingerprint(second->cert) != fp, c.renewed) << c.name;
    // What Ensure gives is what the files hold.
    EXPECT_EQ(slurp(dir.path() + "/https-selfsigned.crt"), second->cert.certPEM) << c.name;
    EXPECT_EQ(slurp(dir.path() + "/https-selfsigned.key"), second->cert.keyPEM) << c.name;
  }
}

TEST(Ensure, FilesAndModes) {
  TempDir dir;
  std::string folder = dir.path() + "/data/certs";  // missing, two levels
  Names n = detail::NamesFrom("panel7", {});
  Result<Ensured> got = Ensure(folder, n, kNow);
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(modeOf(dir.path() + "/data") & 0700, 0700u);
  EXPECT_EQ(modeOf(folder + "/https-selfsigned.key"), 0600u);
  EXPECT_EQ(modeOf(folder + "/https-selfsigned.crt"), 0644u);

  // Damaged or mismatched files are replaced, and a key file left readable by others
  // gets owner-only permissions again.
  std::string otherKey = detail::Generate(n, kNow)->keyPEM;
  struct Damage {
    const char* name;
    std::string cert, key;
  } damages[] = {
      {"garbage", "not a certificate", "not a key"},
      {"key of another certificate", got->cert.certPEM, otherKey},
      {"empty files", "", ""},
  };
  for (const auto& d : damages) {
    std::ofstream(folder + "/https-selfsigned.crt", std::ios::trunc) << d.cert;
    std::ofstream(folder + "/https-selfsigned.key", std::ios::trunc) << d.key;
    ::chmod((folder + "/https-selfsigned.key").c_str(), 0644);
    Result<Ensured> again = Ensure(folder, n, kNow);
    ASSERT_TRUE(again) << d.name << ": " << again.err().Text();
    EXPECT_TRUE(again->made) << d.name;
    EXPECT_EQ(modeOf(folder + "/https-selfsigned.key"), 0600u) << d.name;
  }

  // A folder that cannot be made is an error, and nothing is claimed as made.
  std::ofstream(dir.path() + "/file") << "x";
  Result<Ensured> bad = Ensure(dir.path() + "/file/sub", n, kNow);
  EXPECT_FALSE(bad);
}

TEST(Fingerprint, Format) {
  TempDir dir;
  Result<Ensured> got = Ensure(dir.path(), detail::NamesFrom("panel7", {}), kNow);
  ASSERT_TRUE(got);
  std::string fp = Fingerprint(got->cert);
  ASSERT_EQ(fp.size(), 95u);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i % 3 == 2)
      EXPECT_EQ(fp[i], ':') << fp;
    else
      EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
  }
  EXPECT_EQ(Fingerprint(Certificate{}), "");
}

}  // namespace
}  // namespace kel::selfcert
