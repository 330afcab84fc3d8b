// API keys and the key gate of /api/v1/ext through the router, against PostgreSQL.
#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::api {
namespace {

using testing::Browser;
using testing::RequestSpec;

// Drives key making, listing, revoking and the /ext gate through real requests, then reads the
// database to see what the handlers stored. Keys made by the signed-in administrator through
// make() are presented by ext() from a browser without a session, so what such a request gets back
// depends on the key alone. Expiry and age are simulated by SQL updates to api_keys between
// requests. Several queries read that table without a WHERE clause, so they need exactly one key
// to exist at that point.
class Keys : public testing::AdminSite {
 protected:
  Keys() : AdminSite("boss") {}
  // A new key's whole answer.
  boost::json::value make(std::string_view name, std::string extra = "") {
    // extra is raw JSON placed right after the name's value, so it has to bring its own leading
    // comma, as in ,"expiresAt":null. The status check is an EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    Response w =
        call(admin, "POST", "/admin/api-keys", fmt::format("{{\"name\":{}{}}}", json(name), extra));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return body(w);
  }
  Response ext(std::string method, std::string path, std::string authorization,
               RequestSpec::HeaderList extra = {}) {
    // A fresh browser for each call keeps the administrator's session out of the request. An empty
    // authorization sends no header at all, which is a different case from a header with an empty
    // value.
    Browser none;
    if (!authorization.empty()) extra.push_back({"Authorization", authorization});
    return call(none, std::move(method), path, {}, std::move(extra));
  }
};

bool keyShape(std::string_view k) {
  // 47 is the four characters of "tlv_" plus 43 from the URL-safe alphabet, so a key needs no
  // escaping in a header.
  if (k.size() != 47 || k.substr(0, 4) != "tlv_") return false;
  for (char c : k.substr(4))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

TEST_F(Keys, ANewKeyIsShownOnceAndStoredAsItsHash) {
  auto v = make("erp");
  std::string key(v.at("key").as_string());
  EXPECT_TRUE(keyShape(key)) << key;
  // The prefix is the first 10 characters: "tlv_" and six of the key's own, enough to recognise a
  // key in the list without revealing it.
  EXPECT_EQ(v.at("prefix").as_string(), key.substr(0, 10));
  EXPECT_EQ(v.at("createdBy").as_string(), "boss");
  EXPECT_TRUE(v.at("expiresAt").is_null());
  // Hashes the whole key, "tlv_" included, inside PostgreSQL, so the check does not lean on the
  // server's own hashing code. It reads a single row, hence it runs before the second key is made.
  EXPECT_EQ(scalar<bool>("SELECT hash = sha256(convert_to($1::text, 'UTF8')) FROM api_keys", {key}),
            true);
  // Looks for the key without its "tlv_". The escape encoding leaves printable bytes as they are,
  // so a key put in the hash column as plain text would be found. An underscore in the key matches
  // any character in LIKE, which can only make the search wider.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM api_keys WHERE prefix = $1 OR "
                            "encode(hash, 'escape') LIKE '%' || $1 || '%'",
                            {key.substr(4)}),
            0)
      << "the key itself is stored nowhere";
  EXPECT_EQ(auditCount("create", fmt::format("entity = 'api_key' AND entity_id = '{}' AND "
                                             "details->'after'->>'name' = 'erp' AND "
                                             "details->'after'->>'prefix' = '{}'",
                                             v.at("id").as_int64(), key.substr(0, 10))),
            1);
  EXPECT_NE(make("mes").at("key"), v.at("key"));

  Response list = call(admin, "GET", "/admin/api-keys");
  ASSERT_EQ(list.Status(), 200);
  // Searches the raw text of the list, so the key would be noticed under whatever field name it
  // appeared.
  EXPECT_EQ(list.Body().find(key), std::string::npos);
  EXPECT_EQ(body(list).at(0).at("name").as_string(), "erp");
  EXPECT_FALSE(body(list).at(0).as_object().contains("key"));
}

TEST_F(Keys, NamesAndExpiriesAreChecked) {
  // Sixty two-byte letters make 120 bytes in UTF-8. That this name is accepted while one letter
  // more is refused shows the limit counts characters, not bytes.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  make(sixty);
  struct Case {
    std::string body, field, message;
  } cases[] = {
      {"{\"name\":\"   \"}", "name",
       "Name the key after the system that uses it (1 to 60 characters)"},
      {"{\"name\":\"" + sixty + "é\"}", "name",
       "Name the key after the system that uses it (1 to 60 characters)"},
      {"{\"name\":\"mes\",\"expiresAt\":\"2001-01-01T00:00:00Z\"}", "expiresAt",
       "Choose an expiry date in the future"},
  };
  for (const Case& c : cases) {
    Response w = call(admin, "POST", "/admin/api-keys", c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
  make("erp");
  // The spaces around the name are trimmed before the comparison, so " erp " collides with "erp"
  // and gives 409 instead of a second key.
  Response taken = call(admin, "POST", "/admin/api-keys", "{\"name\":\" erp \"}");
  EXPECT_EQ(taken.Status(), 409);
  EXPECT_EQ(code(taken), "NAME_TAKEN");
  EXPECT_EQ(message(taken), "A key with this name exists.");
  // Two entries: the sixty-letter name and "erp". The three 422 answers and the 409 leave no trace
  // in the audit log.
  EXPECT_EQ(auditCount("create", "entity = 'api_key'"), 2);
}

TEST_F(Keys, TheGateReadsOnlyBearerKeys) {
  std::string key(make("erp").at("key").as_string());
  // The key is valid, so the 405 is owed to the method alone.
  Response post = ext("POST", "/ext/tags", "Bearer " + key, {{"X-Requested-With", "x"}});
  EXPECT_EQ(post.Status(), 405);
  EXPECT_EQ(code(post), "METHOD_NOT_ALLOWED");
  EXPECT_EQ(message(post), "The API only reads.");

  const std::string send = "Send an API key: Authorization: Bearer tlv_…";
  // Each non-empty value contains the valid key, so only its form can be the reason for refusal: a
  // lower-case scheme, two spaces, text before "tlv_", and another scheme. All get the hint on how
  // to send a key, not the message for a bad key.
  for (std::string a :
       {std::string(), "bearer " + key, "Bearer  " + key, "Bearer abc" + key, "Basic " + key}) {
    Response w = ext("GET", "/ext", a);
    EXPECT_EQ(w.Status(), 401) << a;
    EXPECT_EQ(code(w), "UNAUTHENTICATED");
    EXPECT_EQ(message(w), send) << a;
  }
  Response query = ext("GET", "/ext?key=" + key, "");
  EXPECT_EQ(message(query), send) << "never from the query string";
  // Has the right length and alphabet (4 + 43 characters) but was never issued, so it passes the
  // check of form and gets the other 401 message.
  Response unknown = ext("GET", "/ext", "Bearer tlv_" + std::string(43, 'A'));
  EXPECT_EQ(unknown.Status(), 401);
  EXPECT_EQ(message(unknown), "This API key is not valid, has expired or was revoked.");

  for (std::string path : {"/ext", "/ext/"}) {
    Response w = ext("GET", path, "Bearer " + key);
    ASSERT_EQ(w.Status(), 200) << path << w.Body();
    auto v = body(w);
    EXPECT_EQ(v.at("client").as_string(), "api:erp");
    EXPECT_EQ(v.at("site").as_string(), "Riverside");
    EXPECT_TRUE(core::ParseTime(v.at("time").as_string()));
  }
  EXPECT_EQ(ext("HEAD", "/ext", "Bearer " + key).Status(), 200);
  Response alarms = ext("GET", "/ext/alarms", "Bearer " + key);
  EXPECT_EQ(alarms.Body(), "{\"alarms\":[]}\n");
  // A 404 and not a 401: the key got through the gate, and the answer is about the path.
  Response pending = ext("GET", "/ext/tags", "Bearer " + key);
  EXPECT_EQ(pending.Status(), 404);
  EXPECT_EQ(message(pending), "No such API endpoint");
  // A key is no session: the signed-in routes stay closed to it.
  EXPECT_EQ(ext("GET", "/admin/users", "Bearer " + key).Status(), 401);
}

TEST_F(Keys, UseIsRecordedOnceAMinute) {
  std::string key(make("erp").at("key").as_string());
  auto lastUsed = [&] {
    return scalar<std::optional<std::string>>("SELECT last_used_at::text FROM api_keys");
  };
  EXPECT_FALSE(lastUsed());
  ASSERT_EQ(ext("GET", "/ext", "Bearer " + key).Status(), 200);
  std::optional<std::string> first = lastUsed();
  ASSERT_TRUE(first);
  // Half a minute is inside the one-minute window, so this request must leave last_used_at
  // untouched.
  clock.Advance(std::chrono::seconds(30));
  ASSERT_EQ(ext("GET", "/ext", "Bearer " + key).Status(), 200);
  EXPECT_EQ(lastUsed(), first);
  // Moves the stored time back instead of the clock forward. The moved value is read again before
  // the next request, so the last comparison detects a new write and not the shift made here.
  exec("UPDATE api_keys SET last_used_at = last_used_at - interval '2 minutes'");
  std::optional<std::string> moved = lastUsed();
  ASSERT_EQ(ext("GET", "/ext", "Bearer " + key).Status(), 200);
  EXPECT_NE(lastUsed(), moved);
}

TEST_F(Keys, RevokedAndExpiredKeysAreRefused) {
  auto v = make("erp");
  std::string key(v.at("key").as_string());
  int64_t id = v.at("id").as_int64();
  // One second in the past is enough to refuse the key. Expiry does not mark it revoked, so the
  // list still shows revokedAt as null.
  exec("UPDATE api_keys SET expires_at = now() - interval '1 second'");
  Response w = ext("GET", "/ext", "Bearer " + key);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(message(w), "This API key is not valid, has expired or was revoked.");
  EXPECT_TRUE(body(call(admin, "GET", "/admin/api-keys")).at(0).at("revokedAt").is_null());
  // Makes the key work again first, so that the later 401 can only come from revoking it.
  exec("UPDATE api_keys SET expires_at = NULL");
  ASSERT_EQ(ext("GET", "/ext", "Bearer " + key).Status(), 200);

  std::string path = fmt::format("/admin/api-keys/{}", id);
  ASSERT_EQ(call(admin, "DELETE", path).Status(), 204);
  std::string revoked = scalar<std::string>("SELECT revoked_at::text FROM api_keys");
  // Revoking twice is allowed: the second call also answers 204 and keeps the first revoked_at,
  // yet each call writes its own audit entry, hence the count of 2.
  ASSERT_EQ(call(admin, "DELETE", path).Status(), 204);
  EXPECT_EQ(scalar<std::string>("SELECT revoked_at::text FROM api_keys"), revoked);
  EXPECT_EQ(auditCount("revoke", fmt::format("entity = 'api_key' AND entity_id = '{}' AND "
                                             "details->'after'->>'name' = 'erp'",
                                             id)),
            2);
  EXPECT_EQ(ext("GET", "/ext", "Bearer " + key).Status(), 401);
  // "mes" is made after "erp" was revoked and still stands before it in the list.
  make("mes");
  EXPECT_EQ(body(call(admin, "GET", "/admin/api-keys")).at(1).at("name").as_string(), "erp")
      << "revoked keys come last";

  Response missing = call(admin, "DELETE", "/admin/api-keys/999999");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(message(missing), "API key not found.");
}

TEST_F(Keys, PublishingServicesWithoutTheirServers) {
  Response m = call(admin, "GET", "/admin/integrations/mqtt");
  ASSERT_EQ(m.Status(), 200);
  EXPECT_EQ(m.Body(),
            "{\"running\":false,\"tcpListen\":\"\",\"clients\":0,\"username\":\"\","
            "\"tagTopic\":\"uns/Riverside/\\u003cline\\u003e/\\u003cmachine\\u003e/"
            "\\u003ctag\\u003e\",\"statusTopic\":\"sys/machines/\\u003cmachine\\u003e/status\","
            "\"sparkplugTopic\":\"\"}\n");
  Response o = call(admin, "GET", "/admin/integrations/opcua");
  EXPECT_EQ(o.Body(), "{\"running\":false,\"endpoint\":\"\",\"security\":\"\",\"tags\":0}\n");
}

TEST_F(Keys, SupportAccountsCannotMakeOrRevokeKeys) {
  int64_t support = makeUser("support", "correct horse battery", "admin");
  // The end date on its access turns this administrator into a support account. It is set before
  // signing in.
  exec("UPDATE users SET access_until = now() + interval '1 day' WHERE id = $1", {support});
  Browser s;
  ASSERT_EQ(call(s, "POST", "/auth/login", login("support", "correct horse battery")).Status(),
            200);
  EXPECT_EQ(call(s, "POST", "/admin/api-keys", "{\"name\":\"erp\"}").Status(), 403);
  // No key was made in this test, so 403 instead of 404 shows that the account is refused before
  // the key is looked up.
  EXPECT_EQ(call(s, "DELETE", "/admin/api-keys/1").Status(), 403);
  EXPECT_EQ(call(s, "GET", "/admin/api-keys").Status(), 200);
}

}  // namespace
}  // namespace kel::api
