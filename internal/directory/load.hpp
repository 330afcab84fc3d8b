// The directory settings in storage (key "directory" of the table settings) with the
// service password sealed by the directory-settings box, and the one password check of
// a signed-in person that knows directory accounts.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/directory/directory.hpp"

namespace kel::core {
class JsonWriter;
}
namespace kel::secretbox {
class Box;
}
namespace kel::store {
class Q;
struct User;
}  // namespace kel::store
namespace kel::auth {
class PasswordHasher;
}

namespace kel::directory {

inline constexpr std::string_view kSettingsKey = "directory";

// The defaults with the stored JSON read over them (absent keys keep their default) and
// the stored password opened. No stored settings: the defaults and no error. Stored
// text that is not a JSON object of the right types gives that error; a password that
// cannot be opened "directory service account password: ...".
kel::Err Load(const core::Context& ctx, store::Q& q, const secretbox::Box& box, Config& out);

// Every stored key in order; bindPassword as given (the caller passes it sealed, empty
// or in clear as the use needs).
void WriteJSON(core::JsonWriter& w, const Config& c, std::string_view bindPassword);

// The JSON to store, with bindPassword sealed ("encrypt the directory password: ...").
Result<std::string> Marshal(const Config& c, const secretbox::Box& box);

// Seals a service password that earlier installations stored in clear; true when it
// rewrote the stored settings. Run once at start.
Result<bool> SealStored(const core::Context& ctx, store::Q& q, const secretbox::Box& box);

// Confirms a signed-in person's password: a directory account (authSource directory)
// only when the settings load, directory sign-in is on and Authenticate accepts the
// account's user name (a user who lost every mapped group fails); any other account
// against its stored hash. timeout shortens each directory step (0: the settings').
bool CheckPassword(const core::Context& ctx, store::Q& q, const secretbox::Box& box,
                   auth::PasswordHasher& hasher, std::string_view password,
                   const store::User& account, core::Duration timeout = core::Duration(0));

}  // namespace kel::directory
