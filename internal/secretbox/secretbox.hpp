// Sealing of secrets the server must read back (device passwords, the SMTP and
// directory passwords, two-step secrets, the assistant's key): AES-256-GCM under a key
// derived from the server secret and a purpose, written as "enc:v1:<Base64>" so it
// fits any text column. Values stored before sealing existed pass through Open.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::secretbox {

inline constexpr std::string_view kPrefix = "enc:v1:";

// Purposes used by the server, one box each.
inline constexpr std::string_view kPurposeMachineSettings = "machine settings";
inline constexpr std::string_view kPurposeNotificationSettings = "notification settings";
inline constexpr std::string_view kPurposeDirectorySettings = "directory settings";
inline constexpr std::string_view kPurposeTOTP = "totp";

// "secretbox: no key"
const Err& ErrNoKey();
// "secretbox: stored secret is damaged"
const Err& ErrDamaged();
// "secretbox: stored secret cannot be read with this server's key (was config.yaml
// replaced?)"
const Err& ErrWrongKey();

// A sealing key for one purpose; boxes of different purposes never open each other's
// texts. A box may be empty (no server secret): Seal and Open then behave as their
// comments say. Read-only after New, so any number of threads may use one box.
class Box {
 public:
  // The empty box.
  Box() = default;
  ~Box();
  Box(const Box&) = default;
  Box& operator=(const Box&) = default;

  // The box of a purpose; an empty secret gives the empty box.
  static Box New(std::string_view secret, std::string_view purpose);

  // True when the box holds a key.
  explicit operator bool() const { return hasKey_; }

  // "enc:v1:" and the Base64 of nonce (12), ciphertext and tag (16) under a fresh
  // nonce. The empty text and an already sealed text come back unchanged, even from
  // the empty box; any other text in the empty box gives ErrNoKey().
  Result<std::string> Seal(std::string_view plain) const;

  // The plain text of a sealed text; a text without the prefix comes back unchanged,
  // even from the empty box. Errors: ErrNoKey(), ErrDamaged(), ErrWrongKey() (another
  // server secret, another purpose or altered bytes). Never a wrong plain text.
  Result<std::string> Open(std::string_view stored) const;

 private:
  std::array<uint8_t, 32> key_{};
  bool hasKey_ = false;
};

// True when the text begins with "enc:v1:".
bool IsSealed(std::string_view stored);

}  // namespace kel::secretbox
