// Test packages: a fresh Ed25519 key pair and a packer that writes the package layout;
// a small HTTP server on 127.0.0.1 for manifests, downloads and health answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "internal/updates/package.hpp"

namespace kel::updates::testing {

// Owns one key pair, freed in the destructor; copying is deleted because two owners would free the
// same pkey twice.
struct KeyPair {
  EVP_PKEY* pkey = nullptr;
  Key pub{};
  KeyPair() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
    // Goes in as the room in pub and comes back as the number of bytes written, 32 for Ed25519.
    size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(pkey, pub.data(), &n);
  }
  ~KeyPair() { EVP_PKEY_free(pkey); }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  // Returns the raw 64 bytes that every Ed25519 signature has, so the buffer is sized up front.
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
  // only through the one-shot EVP_DigestSign, not through update and final calls.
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

// Lower-case hex, high half of each byte first: 0xAF becomes "af", so a sum is 64 characters.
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
  // The signature covers block alone; setup is tied to it only by the size and sha256 that block
  // carries. After block come 64 bytes of signature, 4 of length and 8 of end mark, so the block
  // can be found from the end of the file. The length is little-endian: 300 bytes (0x12C) are
  // written as 2C 01 00 00.
  std::string out = setup + block + k.Sign(block);
  const uint32_t L = static_cast<uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((L >> (8 * i)) & 0xFF));
  out += "KLVUPD1\n";
  return out;
}

// Works on a copy, so the caller's Info keeps its values. Size and sha256 are overwritten while a
// product already set stays; a test that wants a wrong size or sum must change it after this call.
inline Info Complete(Info i, const std::string& setup) {
  i.size = static_cast<int64_t>(setup.size());
  i.sha256 = Sha256Hex(setup);
  if (i.product.empty()) i.product = "Kelvanor";
  return i;
}

inline void WritePackage(const std::string& path, const std::string& setup, const Info& info,
                         const KeyPair& k) {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(path, std::ios::binary) << PackageBytes(setup, InfoJSON(info), k);
}

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 answering paths from a table.
class TinyServer {
 public:
  // Fill this before sending requests: loop() reads it on the server thread without a lock. Keys
  // are matched against the whole request target, query included.
  std::map<std::string, std::pair<int, std::string>> routes;  // path -> status, body
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    // The bind left the port at 0, so the system picked a free one, which getsockname has put into
    // a.
    port_ = ntohs(a.sin_port);
    // Started last, as loop() needs the listening socket. A client may connect as soon as the
    // constructor returns, since the backlog holds it until accept.
    th_ = std::thread([this] { loop(); });
  }
  // On Linux the shutdown wakes a blocked accept with an error, which ends loop() and lets join
  // return; destroying a thread not yet joined would terminate the program.
  ~TinyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Stops at the blank line that ends the headers, or at about 64 KiB; a request body is not
      // waited for.
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so path is the 2 characters from 4, "/a".
      const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = routes.find(path);
      const int status = it == routes.end() ? 404 : it->second.first;
      const std::string body = it == routes.end() ? "" : it->second.second;
      const std::string head =
          "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string out = head + body;
      for (size_t off = 0; off < out.size();) {
        // One send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a client
        // that hung up into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_;
  int port_ = 0;
  std::thread th_;
};

}  // namespace kel::updates::testing
