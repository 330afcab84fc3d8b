// The SMTP conversation on a blocking socket whose every read and write is bounded by
// the conversation's deadline; TLS by OpenSSL with peer and host name verification.
#include "internal/platform/smtp/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/core/base64.hpp"
#include "internal/platform/smtp/mail.hpp"

namespace kel::platform::smtp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxLine = 4096;
constexpr int kMaxReplyLines = 200;

// Reports the oldest entry of OpenSSL's error queue and then empties the queue, since a leftover
// entry could turn up in the message of a later, unrelated failure.
std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

bool localHost(std::string_view h) { return h == "localhost" || h == "127.0.0.1" || h == "::1"; }

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 literal, whose own colons would run into the port: "::1" with 25 gives
  // "[::1]:25".
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

// Holds one connection and the command and reply exchange on it. The client's steps go through
// cmd, or writeAll and reply, and replies are built from readLine. Both directions use ssl once it
// is set and the bare fd before that, so a handshake moves a running conversation to TLS without a
// change in the steps. Reads and writes call arm first, so deadline must be set before either is
// used.
struct Client::Impl {
  DialOptions o;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Clock::time_point deadline;
  std::string buf;  // read but not yet used
  std::vector<std::string> ext;

  ~Impl() {
    // The SSL still refers to the descriptor, so it goes first. SSL_set_fd leaves closing the
    // descriptor to this struct.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Bounds the next blocking call by what is left of the deadline.
  Err arm() {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // To setsockopt a zero timeval means no timeout at all, so a used-up deadline has to end here.
    // With 2.5 seconds left, tv becomes 2 seconds and 500000 microseconds.
    if (left.count() <= 0) return Err::New("i/o timeout");
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return {};
  }

  Err writeAll(std::string_view s) {
    while (!s.empty()) {
      // Armed again on each pass, so a peer that takes a few bytes at a time cannot stretch the
      // write past the deadline.
      if (Err e = arm()) return e;
      ssize_t n;
      if (ssl) {
        // SSL_write takes an int length; pieces of at most 1 MiB keep the cast in range for a
        // message of any size.
        n = SSL_write(ssl, s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 20)));
        if (n <= 0) return Err::New(sslError("write"));
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err::New(errno == EAGAIN ? "i/o timeout"
                                          : std::string("write: ") + std::strerror(errno));
        }
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One read may bring several lines, so whatever follows the newline stays in buf for the next
  // call.
  Result<std::string> readLine() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Tested only while no newline is buffered: with exactly 4096 bytes held, one more read of
      // up to 2048 may still complete the line.
      if (buf.size() > kMaxLine) return Err::New("reply line too long");
      if (Err e = arm()) return e;
      char tmp[2048];
      ssize_t n;
      if (ssl) {
        n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) {
          int se = SSL_get_error(ssl, static_cast<int>(n));
          if (se == SSL_ERROR_ZERO_RETURN) return Err::New("EOF");
          if (se == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Err::New("i/o timeout");
          return Err::New(sslError("read"));
        }
      } else {
        n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err::New(errno == EAGAIN ? "i/o timeout"
                                          : std::string("read: ") + std::strerror(errno));
        }
        if (n == 0) return Err::New("EOF");
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  // One reply; lines after the first are joined by newlines. A code other than want
  // (by its first digit when want < 10) is a ReplyError.
  Result<std::vector<std::string>> reply(int want) {
    std::vector<std::string> lines;
    int code = 0;
    for (int i = 0; i < kMaxReplyLines; ++i) {
      auto l = readLine();
      if (!l) return l.err();
      if (l->size() < 3 || !std::isdigit(static_cast<unsigned char>((*l)[0])))
        return Err::New("short or malformed reply: " + l->substr(0, 80));
      int c = std::atoi(l->substr(0, 3).c_str());
      if (code && c != code) return Err::New("malformed reply: mixed codes");
      code = c;
      // Text starts after the code and its separator. A bare code adds an empty string, so lines
      // keeps one element per reply line and readExtensions can go by index.
      lines.push_back(l->size() > 4 ? l->substr(4) : std::string());
      // A hyphen after the code announces another line: "250-SIZE 100" goes on, "250 OK" or a bare
      // "250" ends the reply.
      if (l->size() == 3 || (*l)[3] != '-') {
        // A want of 2 accepts 251, as 251 / 100 is 2; a want of 250 refuses it.
        bool ok = want < 10 ? code / 100 == want : code == want;
        // The refusal has been read to its last line, so the connection is still in step and can
        // take another command.
        if (!ok) {
          ReplyError re;
          re.code = code;
          for (size_t k = 0; k < lines.size(); ++k) re.text += (k ? "\n" : "") + lines[k];
          return Err::Of(std::move(re));
        }
        return lines;
      }
    }
    return Err::New("reply too long");
  }

  Result<std::vector<std::string>> cmd(std::string_view line, int want) {
    if (Err e = writeAll(std::string(line) + "\r\n")) return e;
    return reply(want);
  }

  Err handshake() {
    if (!ctx) {
      ctx = SSL_CTX_new(TLS_client_method());
      if (!ctx) return Err::New(sslError("tls"));
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      // Without SSL_VERIFY_PEER a client handshake would succeed even when the certificate fails
      // its check.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_default_verify_paths(ctx);
      if (!o.caFile.empty() && SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1)
        return Err::New(sslError("load CA file"));
    }
    ssl = SSL_new(ctx);
    if (!ssl) return Err::New(sslError("tls"));
    SSL_set_fd(ssl, fd);
    in6_addr a6;
    in_addr a4;
    // Certificates list IP addresses apart from DNS names, and the server name extension carries
    // names only, so a literal address gets an IP check and no server name.
    bool ip = inet_pton(AF_INET, o.host.c_str(), &a4) == 1 ||
              inet_pton(AF_INET6, o.host.c_str(), &a6) == 1;
    if (!ip) SSL_set_tlsext_host_name(ssl, o.host.c_str());
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), o.host.c_str());
    } else {
      SSL_set1_host(ssl, o.host.c_str());
    }
    if (Err e = arm()) return e;
    if (SSL_connect(ssl) != 1) {
      long v = SSL_get_verify_result(ssl);
      std::string why = v != X509_V_OK ? std::string("tls: ") + X509_verify_cert_error_string(v)
                                       : sslError("tls handshake");
      SSL_free(ssl);
      // Encrypted, reads and writes all go by ssl, and the destructor frees it when set, so it
      // must not keep the freed pointer.
      ssl = nullptr;
      return Err::New(why);
    }
    return {};
  }

  void readExtensions(const std::vector<std::string>& lines) {
    ext.clear();
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string w = lines[i];
      for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ext.push_back(std::move(w));
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Dial(const DialOptions& o) {
  auto impl = std::make_unique<Impl>();
  impl->o = o;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o.port);
  if (int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Err::Newf("lookup {}: {}", o.host, gai_strerror(rc));
  // Counted from the end of the lookup and shared by all addresses and, for Security::TLS, the
  // handshake.
  const auto connectEnd = Clock::now() + o.connectTimeout;
  Err last = Err::New("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // A blocking connect could wait far longer than connectTimeout; in non-blocking mode poll does
    // the waiting. The old flags are put back after success because arm's socket timeouts need a
    // blocking socket.
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connectEnd - Clock::now());
      rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (rc == 0) {
        ::close(fd);
        last = Err::New("i/o timeout");
        // The time limit is common to all addresses, so after a timeout nothing is left for the
        // next one.
        break;
      }
      // POLLOUT only says that the attempt is over; SO_ERROR tells how it ended. Copying it to
      // errno lets the message below serve both immediate and delayed failures.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr ? -1 : 0;
      errno = soerr;
    }
    if (rc != 0) {
      last = Err::Newf("connect: {}", std::strerror(errno));
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    impl->fd = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (impl->fd < 0) return last;
  impl->deadline = connectEnd;
  if (o.security == Security::TLS) {
    if (Err e = impl->handshake()) return e;
  }
  // The conversation gets a fresh budget, whatever connecting and the handshake have used.
  impl->deadline = Clock::now() + o.conversation;
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Err Client::Hello(std::string_view name) {
  if (auto g = impl_->reply(2); !g) return g.err();
  auto r = impl_->cmd("EHLO " + std::string(name), 250);
  if (r) {
    impl_->readExtensions(*r);
    return {};
  }
  // Only a refusal leads to HELO. After a timeout or a lost connection a second command would be
  // pointless.
  if (!As<ReplyError>(r.err())) return r.err();
  impl_->ext.clear();
  auto h = impl_->cmd("HELO " + std::string(name), 250);
  return h ? Err() : h.err();
}

// Call after Hello: with the greeting still unread, cmd would take it for the answer to STARTTLS.
Err Client::StartTLS() {
  if (auto r = impl_->cmd("STARTTLS", 220); !r) return r.err();
  impl_->buf.clear();  // nothing sent before the handshake may be trusted
  if (Err e = impl_->handshake()) return e;
  // A server may offer other extensions under TLS, often AUTH among them, so the list from the
  // plain phase is replaced.
  auto r = impl_->cmd("EHLO localhost", 250);
  if (!r) return r.err();
  impl_->readExtensions(*r);
  return {};
}

bool Client::Encrypted() const { return impl_->ssl != nullptr; }

// The name must be in upper case, as readExtensions stores it. "AUTH" matches "AUTH" and "AUTH
// PLAIN LOGIN" but not "AUTHX", since a blank has to follow the name.
bool Client::HasExtension(std::string_view name) const {
  for (const std::string& e : impl_->ext)
    if (e == name ||
        (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == ' '))
      return true;
  return false;
}

Err Client::AuthPlain(std::string_view user, std::string_view password) {
  if (!Encrypted() && !localHost(impl_->o.host)) return Err::New("unencrypted connection");
  // The token is an empty authorization identity, the user and the password, parted by zero bytes:
  // user "a" with password "b" gives the four bytes 00 61 00 62.
  std::string tok;
  tok += '\0';
  tok.append(user);
  tok += '\0';
  tok.append(password);
  auto r = impl_->cmd("AUTH PLAIN " + core::Base64Encode(tok), 235);
  return r ? Err() : r.err();
}

Err Client::Mail(std::string_view from) {
  // An empty from gives "MAIL FROM:<>", the null sender used for bounces.
  auto r = impl_->cmd("MAIL FROM:<" + std::string(from) + ">", 250);
  return r ? Err() : r.err();
}

Err Client::Rcpt(std::string_view to) {
  // Any 2xx will do, because a server may answer 251 when it forwards the mail.
  auto r = impl_->cmd("RCPT TO:<" + std::string(to) + ">", 2);
  return r ? Err() : r.err();
}

Err Client::Data(std::string_view message) {
  if (auto r = impl_->cmd("DATA", 354); !r) return r.err();
  // Goes through writeAll and not cmd, which would add another CRLF after the final dot line.
  if (Err e = impl_->writeAll(DotStuff(message))) return e;
  auto r = impl_->reply(250);
  return r ? Err() : r.err();
}

// Ends the SMTP session only; the socket stays open until the Client is destroyed.
Err Client::Quit() {
  auto r = impl_->cmd("QUIT", 221);
  return r ? Err() : r.err();
}

}  // namespace kel::platform::smtp
