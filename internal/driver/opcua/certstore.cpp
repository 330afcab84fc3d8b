// The process's OPC UA client certificate.
#include "internal/driver/opcua/opcua.hpp"

namespace kel::driver::opcua {

// Loads or creates the process's client certificate on first use and then hands out the copy in
// memory.
CertStore::CertStore(std::string folder, std::string hostname)
    : folder_(std::move(folder)), hostname_(std::move(hostname)) {
  if (hostname_.empty()) hostname_ = ua::HostName();
}

Result<ua::CertPair> CertStore::Client() {
  std::lock_guard lk(mu_);
  // Filled only on success, so a failed attempt is repeated at the next call; the lock keeps
  // simultaneous first calls from making two.
  if (cache_) return *cache_;
  ua::CertSpec spec;
  spec.CommonName = "Kelvanor";
  spec.Organization = "Tolvane";
  spec.Uri = "urn:tolvane:connect";
  spec.Dns = {hostname_, "localhost"};
  spec.ExtendedKeyUsage = "clientAuth,serverAuth";
  auto pair = ua::LoadOrMakePair(folder_, kCertFile, kKeyFile, spec);
  if (!pair) return pair.err();
  cache_ = std::move(*pair);
  return *cache_;
}

}  // namespace kel::driver::opcua
