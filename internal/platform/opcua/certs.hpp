// Application instance certificates: a self-signed RSA certificate with the names an
// OPC UA application needs, and the PEM forms of the files that keep it. Shared by the
// client's and the server's certificate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/opcua/secpolicy.hpp"

namespace kel::platform::opcua {

struct CertSpec {
  std::string CommonName, Organization;
  std::string Uri;               // the first subject alternative name
  std::vector<std::string> Dns;  // empty names are left out
  std::vector<std::string> Ips;  // text form
  std::string ExtendedKeyUsage = "clientAuth,serverAuth";
  int Bits = 2048;
  int Years = 20;
};

struct CertPair {
  std::string Der;
  Key PrivateKey;
};

// RSA key, serial from the secure random source below 2^62, valid from one hour ago
// to Years calendar years ahead, digital signature, non-repudiation, key and data
// encipherment and certificate signing, not a CA, self-signed with SHA-256.
Result<CertPair> MakeSelfSigned(const CertSpec& spec);

// The pair kept in dir as certFile and keyFile: reused as it is when both files read, the
// certificate file holds a PEM block (the first, whatever its type) and the key file a
// PKCS #1 RSA key; otherwise made from spec and written (folder 0755, certificate 0644,
// key 0600; write failures ignored). An empty dir reads and writes nothing.
Result<CertPair> LoadOrMakePair(const std::string& dir, std::string_view certFile,
                                std::string_view keyFile, const CertSpec& spec);

// The computer's host name; empty when it cannot be read.
std::string HostName();

// One "CERTIFICATE" PEM block of der.
std::string CertificatePem(std::string_view der);
// The bytes of the first PEM block of pem (whatever its type) and its type; an error
// when there is none or it is empty.
Result<std::string> FirstPemBlock(std::string_view pem, std::string* type = nullptr);

}  // namespace kel::platform::opcua
