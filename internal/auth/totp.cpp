/*
 * Makes and checks time-based one-time codes and builds the enrolment address. CheckTOTP decodes
 * the secret, turns the time into a step number and compares the typed code with the TOTPCode of
 * three neighbouring steps. Nothing is stored between calls, so the step it returns is the
 * caller's only means of noticing a repeated code.
 */
#include "internal/auth/totp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/auth/encoding.hpp"
#include "internal/core/random.hpp"

namespace kel::auth {
namespace {

constexpr size_t kSecretBytes = 20;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// One path segment (RFC 3986 3.3): the sub-delimiters that mean nothing inside a
// segment stay, '/', ';', ',' and '?' are escaped, a space as %20.
void appendPathSegment(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out += static_cast<char>(c);
        // Continues the for loop, not the switch, so a kept character skips the escaping below.
        continue;
      default:
        break;
    }
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
}

// A query value (application/x-www-form-urlencoded): a space as '+'.
void appendQueryValue(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
}

}  // namespace

namespace detail {

std::string TOTPCode(std::string_view key, int64_t step, int digits) {
  // Nine digits is the most that works: 10^9 fits in the 32-bit mod, 10^10 does not.
  if (digits < 1 || digits > 9) return {};
  unsigned char msg[8];
  // A negative step, from a time before 1970, wraps to its two's complement: -1 becomes eight 0xFF
  // bytes.
  auto counter = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), msg, sizeof msg,
                mac, sizeof mac, &len) == nullptr ||
      len != 20) {
    return {};
  }
  // The offset is at most 15, so the four bytes read end at index 18 at the latest, inside the
  // 20-byte MAC.
  size_t offset = mac[19] & 0x0F;
  uint32_t value = (static_cast<uint32_t>(mac[offset]) & 0x7F) << 24 |
                   static_cast<uint32_t>(mac[offset + 1]) << 16 |
                   static_cast<uint32_t>(mac[offset + 2]) << 8 | mac[offset + 3];
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string code = std::to_string(value % mod);
  // The remainder has at most "digits" characters, so the subtraction cannot wrap; 7081804 at
  // eight digits becomes "07081804".
  code.insert(0, static_cast<size_t>(digits) - code.size(), '0');
  return code;
}

}  // namespace detail

std::string NewTOTPSecret() {
  std::string raw(kSecretBytes, '\0');
  core::RandomBytes(raw.data(), raw.size());
  std::string secret = detail::Base32Encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return secret;
}

int64_t TOTPStep(core::WallTime t) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  int64_t step = secs / kTOTPPeriodSeconds;
  // C++ division rounds toward zero: -1 / 30 is 0 with remainder -1, and the correction gives step
  // -1.
  if (secs % kTOTPPeriodSeconds < 0) --step;
  return step;
}

std::optional<int64_t> CheckTOTP(std::string_view secret, std::string_view code,
                                 core::WallTime now) {
  std::optional<std::string> key = detail::Base32Decode(secret);
  // An empty key would make every code computable by anyone.
  if (!key || key->empty()) return std::nullopt;
  std::string typed;
  for (char c : detail::TrimSpace(code)) {
    if (c != ' ') typed += c;
  }
  std::optional<int64_t> match;
  int64_t step = TOTPStep(now);
  for (int64_t s = step - 1; s <= step + 1; ++s) {
    std::string want = detail::TOTPCode(*key, s, kTOTPDigits);
    // CRYPTO_memcmp takes one length for both buffers, so the sizes must be equal first. Its
    // running time does not depend on where the codes differ.
    if (!want.empty() && want.size() == typed.size() &&
        CRYPTO_memcmp(want.data(), typed.data(), want.size()) == 0) {
      match = s;
      // Leaves the loop rather than the function, so that the key is still wiped below.
      break;
    }
  }
  OPENSSL_cleanse(key->data(), key->size());
  return match;
}

std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label(issuer);
  // appendPathSegment keeps ':' as it is, so this separator stays readable in the label.
  label += ':';
  label += account;
  std::string uri = "otpauth://totp/";
  appendPathSegment(uri, label);
  uri += "?digits=";
  uri += std::to_string(kTOTPDigits);
  uri += "&issuer=";
  appendQueryValue(uri, issuer);
  uri += "&period=";
  uri += std::to_string(kTOTPPeriodSeconds);
  uri += "&secret=";
  appendQueryValue(uri, secret);
  return uri;
}

}  // namespace kel::auth
