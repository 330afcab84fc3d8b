// The process's OPC UA client certificate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/driver/opcua/opcua.hpp"

namespace kel::driver::opcua {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& p) {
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
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  return ::close(fd) == 0 && ok;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

CertStore::CertStore(std::string folder, std::string hostname)
    : folder_(std::move(folder)), hostname_(std::move(hostname)) {
  if (hostname_.empty()) hostname_ = hostName();
}

Result<ua::CertPair> CertStore::Client() {
  std::lock_guard lk(mu_);
  if (cache_) return *cache_;
  namespace fs = std::filesystem;
  const fs::path dir(folder_);
  if (!folder_.empty()) {
    auto crt = readFile(dir / kCertFile);
    auto key = readFile(dir / kKeyFile);
    if (crt && key && ua::IsPkcs1Pem(*key)) {
      auto der = ua::FirstPemBlock(*crt);
      auto k = ua::ParsePrivateKeyPem(*key);
      if (der && k) {
        cache_ = ua::CertPair{std::move(*der), std::move(*k)};
        return *cache_;
      }
    }
  }
  ua::CertSpec spec;
  spec.CommonName = "Kelvanor";
  spec.Organization = "Tolvane";
  spec.Uri = "urn:tolvane:connect";
  spec.Dns = {hostname_, "localhost"};
  spec.ExtendedKeyUsage = "clientAuth,serverAuth";
  auto pair = ua::MakeSelfSigned(spec);
  if (!pair) return pair.err();
  if (!folder_.empty()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      ::chmod(dir.c_str(), 0755);
    }
    if (auto keyPem = ua::PrivateKeyPkcs1Pem(pair->PrivateKey)) {
      (void)writeFile(dir / kCertFile, ua::CertificatePem(pair->Der), 0644);
      (void)writeFile(dir / kKeyFile, *keyPem, 0600);
    }
  }
  cache_ = std::move(*pair);
  return *cache_;
}

}  // namespace kel::driver::opcua
