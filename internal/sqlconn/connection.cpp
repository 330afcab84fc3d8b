// The stored side of outside connections: checks, table access and password sealing.
#include "internal/sqlconn/connection.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/core/pattern.hpp"
#include "internal/core/random.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::sqlconn {
namespace {

// Mixed into the key; fixed for as long as sealed passwords are to be read.
constexpr std::string_view kLabel = "kelvanor sqlconn pass v1";
// Changing the label changes each derived key, so passwords sealed under the old one no longer
// open. The length check stops an accidental edit that adds or drops a character.
static_assert(kLabel.size() == 24);
// A sealed password is laid out as nonce, ciphertext, tag. GCM keeps the ciphertext as long as the
// password, so "pw" takes 12 + 2 + 16 = 30 bytes. seal and open both compute their offsets from
// these two sizes, and stored values depend on them.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view trimBlanks(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// 1 to 60 characters, each a letter, a number, a space, ".", "_" or "-".
bool nameOK(std::string_view name) {
  // In UTF mode the {1,60} counts characters, not bytes: "Straße-Ω_1.2" counts as 12. The pattern
  // is built on the first call and then reused.
  static const core::Pattern re(R"(^[\p{L}\p{N} ._-]{1,60}$)",
                                core::Pattern::kUTF | core::Pattern::kUCP);
  return re.Matches(name);
}

// Checks length and character set, not shape. Colons and square brackets let IPv6 addresses such
// as "[::1]" through; a blank is refused, so the host has to arrive already trimmed.
bool hostOK(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._:[]-").find(c) != std::string_view::npos;
  });
}

bool plainField(std::string_view s) {
  // The explicit length 3 is needed because the literal starts with a NUL; without it the view
  // would be empty and nothing would be found.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Changes A to Z and leaves other bytes alone, so UTF-8 sequences survive and the locale has no
// influence.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The password column is read just as a set-or-not flag, so List and Get do not load the sealed
// bytes. The column order must match the argument order in scanConnection.
constexpr std::string_view kSelect =
    "SELECT id, name, engine, host, port, database, username, password IS NOT NULL, tls, "
    "allow_write, write_role, created_at, updated_at FROM sql_connections";

kel::Err scanConnection(const store::Row& r, Connection& c) {
  return r.Scan(c.ID, c.Name, c.Engine, c.Host, c.Port, c.Database, c.Username, c.PasswordSet,
                c.TLS, c.AllowWrite, c.WriteRole, c.CreatedAt, c.UpdatedAt);
}

const kel::Err& noKey() {
  static const kel::Err e = kel::Err::New("sqlconn: no key to seal passwords");
  return e;
}

// Lets unique_ptr free the cipher context on each way out of seal and open, including the early
// error returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Rules are tried in table order and the first broken one is reported, so an empty user name gets
// its own message before the length rule is reached. The name is judged trimmed, as Save stores
// it; the other fields are judged as given. The password is not checked here.
std::pair<std::string, std::string> Connection::Validate() const {
  struct Rule {
    const char* field;
    bool ok;
    const char* message;
  };
  const bool roleOK = WriteRole == "supervisor" || WriteRole == "admin";
  const Rule rules[] = {
      {"name", nameOK(trimBlanks(Name)),
       "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores"},
      {"engine",
       Engine == "postgres" || Engine == "sqlserver" || Engine == "mysql" || Engine == "oracle",
       "Choose PostgreSQL, SQL Server, MySQL or Oracle"},
      {"host", hostOK(Host), "Enter the database server's name or IP address"},
      {"port", Port >= 1 && Port <= 65535, "The port is a number from 1 to 65535"},
      {"database", !Database.empty() && Database.size() <= 128 && plainField(Database),
       "Enter the database name (the service name for Oracle)"},
      {"username", !Username.empty(), "Enter the database user name"},
      {"username", Username.size() <= 128 && plainField(Username), "The user name is too long"},
      {"tls", TLS == "off" || TLS == "require" || TLS == "verify", "Choose off, require or verify"},
      {"writeRole", roleOK, "Writing is for supervisors or administrators"},
  };
  for (const Rule& r : rules)
    if (!r.ok) return {r.field, r.message};
  return {};
}

// Compares what decides where and how the password is sent: engine, host, port, user and TLS mode.
// Host case and outer blanks do not count, so " DB.local " equals "db.local". Name, database and
// write settings are left out, so editing those keeps the password usable.
bool Connection::SameServer(const Connection& o) const {
  return Engine == o.Engine && lowerASCII(trimBlanks(Host)) == lowerASCII(trimBlanks(o.Host)) &&
         Port == o.Port && Username == o.Username && TLS == o.TLS;
}

void WriteJSON(core::JsonWriter& j, const Connection& c) {
  j.BeginObject()
      .Field("id", c.ID)
      .Field("name", c.Name)
      .Field("engine", c.Engine)
      .Field("host", c.Host)
      .Field("port", c.Port)
      .Field("database", c.Database)
      .Field("username", c.Username);
  // List and Get leave Password empty, so for their results passwordSet alone tells the reader
  // that one is stored.
  if (!c.Password.empty()) j.Field("password", c.Password);
  j.Field("passwordSet", c.PasswordSet)
      .Field("tls", c.TLS)
      .Field("allowWrite", c.AllowWrite)
      .Field("writeRole", c.WriteRole)
      .Field("createdAt", core::FormatTime(c.CreatedAt))
      .Field("updatedAt", core::FormatTime(c.UpdatedAt))
      .EndObject();
}

// Derives the 32-byte AES key as SHA-256 over the label followed by the secret. The same secret
// gives the same key after a restart, while another secret gives a key that cannot open what was
// sealed before.
Sealer NewSealer(std::string_view secret) {
  Sealer s;
  // key_ stays unset here, which makes seal and open return the noKey error instead of working
  // with a key made from the label alone.
  if (secret.empty()) return s;
  std::array<uint8_t, 32> key{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int n = 0;
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, kLabel.data(), kLabel.size());
  EVP_DigestUpdate(md, secret.data(), secret.size());
  EVP_DigestFinal_ex(md, key.data(), &n);
  EVP_MD_CTX_free(md);
  s.key_ = key;
  return s;
}

// Encrypts into one buffer sized up front for nonce, ciphertext and tag. An empty password would
// still give 28 bytes, but Save does not call this for one.
Result<std::vector<uint8_t>> Sealer::seal(std::string_view password) const {
  if (!key_) return noKey();
  std::vector<uint8_t> out(kNonce + password.size() + kTag);
  // GCM needs a fresh nonce for each message under the same key; repeating one would expose
  // relations between passwords. It is stored in front because open needs it again.
  core::RandomBytes(out.data(), kNonce);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  int m = 0;
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_->data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data() + kNonce, &n,
                        reinterpret_cast<const uint8_t*>(password.data()),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + kNonce + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          out.data() + kNonce + password.size()) != 1)
    return kel::Err::New("sqlconn: cannot seal the password");
  return out;
}

// Undoes seal and checks the tag. Fewer than 12 bytes is reported as damaged; 12 to 27 bytes, a
// wrong key or altered bytes give the "cannot be read" error.
Result<std::string> Sealer::open(const std::vector<uint8_t>& sealed) const {
  if (!key_) return noKey();
  if (sealed.size() < kNonce) return kel::Err::New("sqlconn: stored password is damaged");
  auto unreadable = [](std::string_view why) {
    return kel::Err::Wrap(kel::Err::New(std::string(why)),
                          "sqlconn: stored password cannot be read");
  };
  if (sealed.size() < kNonce + kTag) return unreadable("message authentication failed");
  const size_t len = sealed.size() - kNonce - kTag;
  std::string out(len, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int n = 0;
  int m = 0;
  std::array<uint8_t, kTag> tag{};
  std::memcpy(tag.data(), sealed.data() + kNonce + len, kTag);
  // The tag must be set before the final call, since that is where GCM compares it. Until then the
  // decrypted bytes in out are unverified, so out is returned only once the whole chain has
  // succeeded.
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_->data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(out.data()), &n, sealed.data() + kNonce,
                        static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<uint8_t*>(out.data()) + n, &m) != 1)
    return unreadable("message authentication failed");
  return out;
}

Result<std::vector<Connection>> List(const core::Context& ctx, store::Q& q) {
  auto rows = q.Query(ctx, std::string(kSelect) + " ORDER BY lower(name)");
  if (!rows) return rows.err();
  std::vector<Connection> out;
  while (rows->Next()) {
    Connection c;
    if (kel::Err e = scanConnection(rows->Current(), c)) return e;
    out.push_back(std::move(c));
  }
  // Next also returns false when reading breaks off, so the error is checked before the list
  // counts as complete.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Connection> Get(const core::Context& ctx, store::Q& q, int64_t id) {
  store::RowResult r = q.QueryRow(ctx, std::string(kSelect) + " WHERE id = $1", {id});
  if (kel::Err e = r.Error()) return e;
  if (!r.Found()) return store::NotFound();
  Connection c;
  if (kel::Err e = scanConnection(r.Current(), c)) return e;
  return c;
}

// Loads the row through Get, then fetches and opens the sealed password in a second query. A
// connection without a password comes back as it is and needs no key.
Result<Connection> GetWithPassword(const core::Context& ctx, store::Q& q, const Sealer& sealer,
                                   int64_t id) {
  Result<Connection> c = Get(ctx, q, id);
  if (!c || !c->PasswordSet) return c;
  store::Bytes sealed;
  store::RowResult r = q.QueryRow(ctx, "SELECT password FROM sql_connections WHERE id = $1", {id});
  if (kel::Err e = r.Scan(sealed)) {
    // The row may have been deleted between the two queries, so an empty result here is reported
    // as not found.
    if (kel::Is(e, store::NoRows())) return store::NotFound();
    return e;
  }
  Result<std::string> pw = sealer.open(sealed);
  if (!pw) return pw.err();
  c->Password = std::move(*pw);
  return c;
}

Result<int64_t> Save(const core::Context& ctx, store::Q& q, const Sealer& sealer,
                     const Connection& c) {
  // Stays null when no new password was given. The update's COALESCE then keeps the stored one,
  // and an insert stores NULL. An empty Password therefore means "unchanged", not "remove".
  store::Arg password(nullptr);
  if (!c.Password.empty()) {
    Result<std::vector<uint8_t>> sealed = sealer.seal(c.Password);
    if (!sealed) return sealed.err();
    password = store::Arg(*sealed);
  }
  const std::string name(trimBlanks(c.Name));
  // Turns a unique violation into a conflict on the name field, which a form can show beside the
  // input; other errors pass through. Insert and update share it.
  auto conflict = [](kel::Err e) -> kel::Err {
    if (store::UniqueViolation(e))
      return store::NewConflict("VALIDATION_FAILED", "name",
                                "A connection with this name already exists");
    return e;
  };
  if (c.ID != 0) {
    Result<store::CommandTag> t = q.Exec(
        ctx,
        "UPDATE sql_connections SET name = $2, engine = $3, host = $4, port = $5, database = $6, "
        "username = $7,\npassword = COALESCE($8, password), tls = $9, allow_write = $10, "
        "write_role = $11, updated_at = now() WHERE id = $1",
        {c.ID, name, c.Engine, c.Host, c.Port, c.Database, c.Username, password, c.TLS,
         c.AllowWrite, c.WriteRole});
    if (!t) return conflict(t.err());
    // An update that matches no row is not an SQL error, so the row count is what reveals a
    // missing id.
    if (t->rowsAffected == 0) return store::NotFound();
    return c.ID;
  }
  int64_t id = 0;
  store::RowResult r = q.QueryRow(
      ctx,
      "INSERT INTO sql_connections (name, engine, host, port, database, username, password, tls, "
      "allow_write, write_role)\nVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id",
      {name, c.Engine, c.Host, c.Port, c.Database, c.Username, password, c.TLS, c.AllowWrite,
       c.WriteRole});
  if (kel::Err e = r.Scan(id)) return conflict(e);
  return id;
}

// An empty Err means the row was deleted; a second delete of the same id returns not found.
kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t id) {
  Result<store::CommandTag> t = q.Exec(ctx, "DELETE FROM sql_connections WHERE id = $1", {id});
  if (!t) return t.err();
  if (t->rowsAffected == 0) return store::NotFound();
  return {};
}

}  // namespace kel::sqlconn
