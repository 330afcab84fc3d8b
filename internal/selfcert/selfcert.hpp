// The self-signed HTTPS certificate: the names and addresses under which browsers on
// the plant network reach this computer, a certificate for them kept in two files of
// the data folder and renewed when it no longer fits, and its fingerprint for people
// to compare with what their browser shows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::selfcert {

inline constexpr std::string_view kCertFile = "https-selfsigned.crt";
inline constexpr std::string_view kKeyFile = "https-selfsigned.key";

// A certificate with its private key and the parsed fields of its leaf.
struct Certificate {
  std::string certPEM;                // one CERTIFICATE block (the chain)
  std::string keyPEM;                 // the SEC 1 EC PRIVATE KEY block
  std::vector<std::string> chainDER;  // DER of each certificate, leaf first
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // text form
  core::WallTime notBefore{};
  core::WallTime notAfter{};
};

struct Names {
  std::vector<std::string> names;      // DNS names
  std::vector<std::string> addresses;  // IP addresses, text form
};

// "localhost", the host name in lower case and its first label; 127.0.0.1, ::1 and
// every IPv4 address of the network interfaces that is neither loopback nor link-local.
// Duplicates are kept.
Names LocalNames();

struct Ensured {
  Certificate cert;
  bool made = false;  // a new certificate was written by this call
};

// Keeps the stored pair in folder when it loads, matches and fits names, addresses
// and now; otherwise makes a new certificate and writes the key (0600), then the
// certificate (0644), creating the folder (0755). Errors of folder creation and
// writing are returned; files already written stay.
Result<Ensured> Ensure(const std::string& folder, const Names& n, core::WallTime now);

// SHA-256 of the leaf's DER as 32 upper-case hex pairs joined by ':'; empty for an
// empty chain.
std::string Fingerprint(const Certificate& c);

namespace detail {
// The names of LocalNames from a host name and the interfaces' addresses.
Names NamesFrom(std::string_view hostname, const std::vector<std::string>& interfaceAddrs);
// Whether at least 30 days remain, now is not before the start, and every name and
// address passes host-name verification against the certificate.
bool Fits(const Certificate& c, const Names& n, core::WallTime now);
struct PEMPair {
  std::string certPEM;
  std::string keyPEM;
};
// A fresh ECDSA P-256 key and a certificate for n, valid from now - 1 h for 1825 days.
Result<PEMPair> Generate(const Names& n, core::WallTime now);
// Parses a PEM pair; an error when either does not parse or they do not match.
Result<Certificate> Parse(std::string certPEM, std::string keyPEM);
}  // namespace detail

// A self-signed authority certificate with a fresh ECDSA P-256 key: the common name
// alone, no names or addresses, a serial number in [0, 2^62), valid from now - 1 h for
// validity, CA true, digital signature and certificate signing, server authentication.
Result<detail::PEMPair> GenerateAuthority(std::string_view commonName, core::WallTime now,
                                          std::chrono::hours validity);

}  // namespace kel::selfcert
