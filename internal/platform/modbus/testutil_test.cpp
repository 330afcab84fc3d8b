/*
 * Shared helpers for the Modbus tests: a handler backed by memory, a log capture, a link that
 * plays back scripted bytes, hex conversion and a small certificate authority made with OpenSSL.
 * The handler and the log capture take a lock on access, because server threads and the test use
 * them at the same time. For certificates, Make creates the CA and the server certificate and
 * keeps the CA as PEM text; Client later loads that text to issue client certificates. A
 * certificate is built in a fixed order: fields, extensions, then the signature.
 */
#include "internal/platform/modbus/testutil_test.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "internal/platform/modbus/errors.hpp"

namespace kel::platform::modbus::testing {

Result<std::vector<bool>> MemoryHandler::HandleCoils(const CoilsRequest& req) {
  std::lock_guard lk(mu);
  lastRole = req.ClientRole;
  // Recorded before any check, so that tests can also see calls that end in an error.
  coilCalls.push_back(req);
  if (failWith) return failWith;
  if (outside(req.Addr, req.Quantity)) return ErrIllegalDataAddress();
  if (req.IsWrite) {
    // The range check above uses Quantity while this loop follows Args, so a write must carry
    // exactly Quantity values.
    for (size_t i = 0; i < req.Args.size(); ++i) coils[req.Addr + i] = req.Args[i];
    return std::vector<bool>{};
  }
  return std::vector<bool>(coils.begin() + req.Addr, coils.begin() + req.Addr + req.Quantity);
}

// Unlike coil calls, these are not recorded; the forced error still comes before the address
// check.
Result<std::vector<bool>> MemoryHandler::HandleDiscreteInputs(const DiscreteInputsRequest& req) {
  std::lock_guard lk(mu);
  if (failWith) return failWith;
  if (outside(req.Addr, req.Quantity)) return ErrIllegalDataAddress();
  return std::vector<bool>(discretes.begin() + req.Addr,
                           discretes.begin() + req.Addr + req.Quantity);
}

Result<std::vector<uint16_t>> MemoryHandler::HandleHoldingRegisters(
    const HoldingRegistersRequest& req) {
  std::lock_guard lk(mu);
  lastRole = req.ClientRole;
  // Recorded first here too: the failed read of a mask write must show up as one call.
  holdingCalls.push_back(req);
  if (failWith) return failWith;
  if (outside(req.Addr, req.Quantity)) return ErrIllegalDataAddress();
  if (req.IsWrite) {
    for (size_t i = 0; i < req.Args.size(); ++i) holding[req.Addr + i] = req.Args[i];
    return std::vector<uint16_t>{};
  }
  // Returns a copy made under the lock, so later writes cannot change an answer already given.
  return std::vector<uint16_t>(holding.begin() + req.Addr,
                               holding.begin() + req.Addr + req.Quantity);
}

Result<std::vector<uint16_t>> MemoryHandler::HandleInputRegisters(
    const InputRegistersRequest& req) {
  std::lock_guard lk(mu);
  if (failWith) return failWith;
  // Without this check the iterators below could run past the end of the table.
  if (outside(req.Addr, req.Quantity)) return ErrIllegalDataAddress();
  return std::vector<uint16_t>(input.begin() + req.Addr, input.begin() + req.Addr + req.Quantity);
}

// The fragment must lie within one captured entry; text spanning two entries is not found.
bool LogCapture::Has(std::string_view fragment) const {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

std::string LogCapture::All() const {
  std::lock_guard lk(mu_);
  std::string s;
  // Entries are joined without a separator, so line breaks appear only where the entries contain
  // them.
  for (const auto& l : lines_) s += l;
  return s;
}

// Once the chunks are used up, reads fail with e, or with end of stream when no error is given.
ScriptLink::ScriptLink(std::vector<std::vector<uint8_t>> c, Err e)
    : chunks(c.begin(), c.end()), end(e ? e : ErrEndOfStream()) {}

Result<size_t> ScriptLink::Read(std::span<uint8_t> buf) {
  while (!chunks.empty() && chunks.front().empty()) chunks.pop_front();
  if (chunks.empty()) return end;
  auto& f = chunks.front();
  // A read does not cross a chunk boundary, which lets a script imitate split packets: a 7-byte
  // chunk read through a 4-byte buffer gives 4 bytes, then 3.
  size_t n = std::min(buf.size(), f.size());
  std::memcpy(buf.data(), f.data(), n);
  f.erase(f.begin(), f.begin() + static_cast<long>(n));
  return n;
}

Result<size_t> ScriptLink::Write(std::span<const uint8_t> data) {
  // One entry per call, so tests can tell a single write from several small ones.
  writes.emplace_back(data.begin(), data.end());
  return data.size();
}

// Reads digits in pairs and skips every other character, so spaces are optional. A digit left
// without a partner at the end is dropped.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // The pending high digit; -1 means that the next digit starts a new byte.
  int hi = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      // The shift binds tighter than the or: "be" gives 0xb0 | 0x0e = 0xbe.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format("{:02x}", bytes[i]);
  }
  return s;
}

// Encodes a DER UTF8String: tag 0x0c, length, bytes. The length is written in the one-byte short
// form, so s may have at most 127 bytes. "operator" becomes 0c 08 and its eight characters.
std::vector<uint8_t> UTF8StringDER(const std::string& s) {
  std::vector<uint8_t> der(2 + s.size());
  der[0] = 0x0c;
  der[1] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), der.begin() + 2);
  return der;
}

namespace {

// Lets unique_ptr release OpenSSL objects, also when check throws halfway through.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Throws instead of using a gtest ASSERT, which cannot be used in functions that return a value.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

PKey newKey() {
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(k != nullptr, "keygen");
  return k;
}

std::string pemOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text must be copied before the BIO is freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Adds an extension given in OpenSSL's text form, where a leading "critical," sets the critical
// flag. Call it before sign, as the signature covers the extensions.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes its own copy, appended at the end (-1), so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate; the caller may add more extensions and must then sign it. A null
// issuer makes it self-issued, with its own subject as issuer name.
Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  // Counts up across all certificates of the process, so one issuer does not hand out the same
  // serial twice.
  static long serial = 1;
  Cert c(X509_new());
  // The field is zero-based: 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  if (ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
  }
  (void)issuerKey;
  return c;
}

void sign(X509* c, EVP_PKEY* key) { check(X509_sign(c, key, EVP_sha256()) > 0, "sign"); }

}  // namespace

TestPKI TestPKI::Make(const std::string& cn) {
  TestPKI pki;
  PKey caKey = newKey();
  // Self-signed root: no issuer is passed, and its own key signs it.
  Cert ca = makeCert(cn, caKey.get(), nullptr, caKey.get(), true);
  sign(ca.get(), caKey.get());
  pki.caPEM = pemOf(ca.get());
  pki.caKeyPEM = pemOf(caKey.get());

  PKey sk = newKey();
  Cert sc = makeCert("localhost", sk.get(), ca.get(), caKey.get(), false);
  // Clients connect by address, so the loopback IP must be listed for host verification to match.
  addExt(sc.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExt(sc.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  sign(sc.get(), caKey.get());
  pki.server = {pemOf(sc.get()), pemOf(sk.get())};
  return pki;
}

// Issues a client certificate with a fresh key. Each entry becomes one role extension holding
// those raw bytes, so a test can pass none, several or badly encoded ones.
TLSCertificate TestPKI::Client(const std::vector<std::vector<uint8_t>>& roleExtensions) const {
  BIO* b = BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size()));
  Cert ca(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  b = BIO_new_mem_buf(caKeyPEM.data(), static_cast<int>(caKeyPEM.size()));
  PKey caKey(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  check(ca && caKey, "load CA");

  PKey k = newKey();
  Cert c = makeCert("client", k.get(), ca.get(), caKey.get(), false);
  addExt(c.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  // The 1 accepts only the dotted numeric form of the OID, not a name.
  ASN1_OBJECT* oid = OBJ_txt2obj(kModbusRoleOID, 1);
  for (const auto& value : roleExtensions) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    // The 0 marks the extension as not critical. Value and OID are copied into it, so each object
    // made in this loop is freed separately.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, os);
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
  }
  ASN1_OBJECT_free(oid);
  // Signed last, so that the role extensions are covered.
  sign(c.get(), caKey.get());
  return {pemOf(c.get()), pemOf(k.get())};
}

}  // namespace kel::platform::modbus::testing
