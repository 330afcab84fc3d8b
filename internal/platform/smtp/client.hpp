// A small blocking SMTP client (RFC 5321) over TCP with STARTTLS (RFC 3207) or TLS from
// the first byte, and AUTH PLAIN (RFC 4616). Each step is a call of its own, so a
// caller can say which step a server refused. Not thread-safe: one connection, one user.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::smtp {

enum class Security { None, StartTLS, TLS };

struct DialOptions {
  std::string host;
  int port = 25;
  Security security = Security::StartTLS;
  std::chrono::milliseconds connectTimeout{10000};
  // The whole conversation from the moment the connection stands.
  std::chrono::milliseconds conversation{30000};
  // PEM file of extra trusted roots (tests); empty: the system's roots only.
  std::string caFile;
};

// A refusal of the server: its reply code and text ("550 5.1.1 no such user").
struct ReplyError final : ErrorValue {
  int code = 0;
  std::string text;
  std::string Text() const override { return std::to_string(code) + " " + text; }
};

// "host:port", an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int port);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (TLS at once for Security::TLS) within connectTimeout. The greeting is
  // read by Hello.
  static Result<std::unique_ptr<Client>> Dial(const DialOptions& o);

  // Reads the greeting, then EHLO, falling back to HELO when EHLO is refused.
  Err Hello(std::string_view name);
  // STARTTLS and the handshake, then EHLO again.
  Err StartTLS();
  bool Encrypted() const;
  bool HasExtension(std::string_view name) const;
  // Refuses with "unencrypted connection" before sending anything when the connection
  // is plain and the host is not the local machine.
  Err AuthPlain(std::string_view user, std::string_view password);
  Err Mail(std::string_view from);
  Err Rcpt(std::string_view to);
  // DATA, the dot-stuffed message and its end.
  Err Data(std::string_view message);
  Err Quit();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::platform::smtp
