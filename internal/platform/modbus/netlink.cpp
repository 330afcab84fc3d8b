// The Modbus role of a TLS client: read from its certificate's role extension after the
// platform's server handshake.
#include "internal/platform/modbus/netlink.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "internal/core/gofmt.hpp"

namespace kel::platform::modbus {

namespace {

// Takes the oldest error from OpenSSL's per-thread queue, then empties the queue so that leftovers
// are not blamed for a later failure.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Reads the Modbus role from a client certificate's role extension.
std::string roleOf(X509* cert, const Logger& log) {
  // The 1 accepts only the dotted numeric form. The object is owned here and freed after the loop,
  // so the loop must leave by break, not return.
  ASN1_OBJECT* oid = OBJ_txt2obj(kModbusRoleOID, 1);
  if (!oid) return {};
  std::string role;
  int seen = 0;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid) != 0) continue;
    // Two role extensions are ambiguous, so a role already read from the first is dropped as well.
    if (++seen > 1) {
      log.Warning("client certificate contains more than one role OIDs");
      role.clear();
      break;
    }
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(value);
    const int len = ASN1_STRING_length(value);
    role.clear();
    // The length test runs first, so the tag byte is read only when it exists.
    if (len < 2 || p[0] != 0x0c) continue;  // not a UTF8String: no usable role
    // The decoder moves the pointer it is given, so it gets a copy.
    const unsigned char* q = p;
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &q, len);
    if (!s) {
      log.Warningf("failed to decode Modbus Role extension: {}", opensslError());
      continue;
    }
    // Copied by explicit length, so a zero byte inside the role does not cut it short, and before
    // the ASN.1 string is freed.
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
    ASN1_STRING_free(s);
    if (!core::ValidUTF8(text)) {
      log.Warning("failed to decode Modbus Role extension: invalid UTF-8 string");
      continue;
    }
    role = std::move(text);
  }
  ASN1_OBJECT_free(oid);
  return role;
}

}  // namespace

std::string RoleOfCertificate(const std::string& der, const Logger& log) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return {};
  std::string role = roleOf(cert, log);
  X509_free(cert);
  return role;
}

Result<std::string> ServerTLSHandshake(Link& tcp, const std::shared_ptr<TLSServerContext>& tls,
                                       core::Duration limit, const Logger& log) {
  auto der = platform::netx::ServerTLSHandshake(tcp, tls, limit);
  // Only a failed handshake is an error. A certificate without a usable role still succeeds, with
  // an empty string for the caller to judge.
  if (!der) return der.err();
  return RoleOfCertificate(*der, log);
}

}  // namespace kel::platform::modbus
