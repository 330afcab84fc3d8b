// Shared pieces of the account pages: who makes a change (actor, editSession), the
// e-mail and password-hint rules, and the kiosk rotation as the page service keeps it
// (the time parameters of list queries are in params.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/rules.hpp"
#include "internal/api/http.hpp"
#include "internal/api/params.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::api {

// Who makes a change to pages and their relatives: the signed-in user and the designer
// tab of the request.
struct Actor {
  int64_t ID = 0;
  std::string Username;
  std::string EditSession;
};
// The signed-in user's id and name (0 and empty on routes without sign-in) and
// editSession.
Actor actor(const Request& r);
// X-Edit-Session when it has at most 64 characters, each an ASCII letter, a digit, '-'
// or '_'; otherwise empty.
std::string editSession(const Request& r);

// One page of a kiosk account's rotation. JSON: pageId (the page's public id), seconds,
// slug.
struct RotationEntry {
  std::string PageID;
  int64_t Seconds = 0;
  std::string Slug;
};

// The kiosk rotations of the page service.
class KioskRotations {
 public:
  virtual ~KioskRotations() = default;
  // The user's rotation in order; empty for an unknown user.
  virtual Result<std::vector<RotationEntry>> KioskRotation(const core::Context& ctx,
                                                           int64_t userID) = 0;
  // Replaces the whole rotation in one transaction with its own audit entry; refuses
  // bad entries with field errors (VALIDATION_FAILED).
  virtual kel::Err PutKioskRotation(const core::Context& ctx, const Actor& who, int64_t userID,
                                    const std::vector<RotationEntry>& entries) = 0;
};

// The account rules of package accounts, by the names the account pages use.
inline bool plainEmail(std::string_view text) { return accounts::PlainEmail(text); }
using accounts::CleanedHint;
inline CleanedHint cleanHint(std::string_view hint, std::string_view password) {
  return accounts::CleanHint(hint, password);
}
// accounts::CleanEmail, its refusal answered (422 on field email; ok false).
std::optional<std::string> cleanEmail(Response& w, const std::optional<std::string>& address,
                                      bool& ok);

}  // namespace kel::api
