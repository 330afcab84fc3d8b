/*
 * Pins down the conversions, SQL dialect texts, connection checks and password sealing without a
 * database. Most tests walk a table of inputs and expected results, so a new case is usually one
 * more row. Values pass through the public functions, and the results are compared as text, which
 * makes these strings the contract for what users and stored row versions see. The sealing test
 * goes through a full round trip and then through the error paths.
 */
#include "internal/sqlconn/convert.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/sqlconn/connection.hpp"
#include "internal/sqlconn/dialect.hpp"

namespace kel::sqlconn {
namespace {

TEST(ClassOf, Table) {
  struct Case {
    const char* engine;
    const char* type;
    const char* want;
  };
  // The rows cover the prefix rule, trimming and case, the engine-dependent bit type, and names
  // that fall to "other". A "time" type must not be caught by the "timestamp" prefix.
  const Case cases[] = {
      {"oracle", "TIMESTAMP(6) WITH TIME ZONE", "datetime"},
      {"postgres", "timestamp without time zone", "datetime"},
      {"postgres", "time without time zone", "other"},
      {"mysql", "  Int ", "number"},
      {"sqlserver", "bit", "bool"},
      {"mysql", "bit", "other"},
      {"postgres", "bytea", "binary"},
      {"postgres", "character varying", "text"},
      {"postgres", "uuid", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(classOf(c.engine, c.type), c.want) << c.type;
}

TEST(Coerce, Table) {
  struct Case {
    const char* cls;
    const char* json;
    const char* want;  // the parameter's text, "true"/"false" for bools; null: refused
    const char* refusal = nullptr;
  };
  // The pairs mark the borders of each class: 1e21 must come out without an exponent, a space
  // before the time requires seconds, and a zone requires them too. Text keeps its blanks while a
  // number loses them.
  const Case cases[] = {
      {"number", R"(" 12 ")", "12"},
      {"number", R"("1,5")", nullptr, "c: enter a number"},
      {"number", R"("0x1F")", nullptr, "c: enter a number"},
      {"number", "1e21", "1000000000000000000000"},
      {"number", "0.5", "0.5"},
      {"number", R"("-.5e3")", "-.5e3"},
      {"bool", R"("Yes")", "true"},
      {"bool", "0", "false"},
      {"bool", "2", nullptr, "c: enter true or false"},
      {"bool", R"("y")", nullptr, "c: enter true or false"},
      {"datetime", R"("2026-10-30 14:30")", nullptr,
       "c: enter a date, such as 2026-10-30 or 2026-10-30T14:30"},
      {"datetime", R"("2026-10-30T14:30Z")", nullptr,
       "c: enter a date, such as 2026-10-30 or 2026-10-30T14:30"},
      {"datetime", R"("2026-02-30")", nullptr,
       "c: enter a date, such as 2026-10-30 or 2026-10-30T14:30"},
      {"datetime", R"("2026-10-30T14:30:05.25+02:00")", "2026-10-30T12:30:05.25Z"},
      {"text", R"("  a b  ")", "  a b  "},
      {"text", "true", "true"},
      {"text", "12", "12"},
      {"binary", R"("x")", nullptr, "c: binary columns cannot be filtered or written here"},
  };
  for (const Case& c : cases) {
    // Filled by position as name, type, class, nullable, key. The name "c" is what the expected
    // refusals begin with.
    Column col{"c", "t", c.cls, true, false};
    Result<Param> p = coerce(col, boost::json::parse(c.json), "values.c");
    if (!c.want) {
      // Must be an ASSERT: p.err() below is meaningful only when the conversion was refused.
      ASSERT_FALSE(p) << c.json;
      const core::Error* e = kel::As<core::Error>(p.err());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Code, "VALIDATION_FAILED");
      EXPECT_EQ(e->Field, "values.c");
      EXPECT_EQ(e->Message, c.refusal);
      continue;
    }
    ASSERT_TRUE(p) << c.json << ": " << p.err().Text();
    // Times are rendered at offset 0, so the +02:00 case is expected as 12:30:05.25Z. This
    // compares the instant, not the offset kept with it.
    std::string got = p->kind == Param::Kind::Bool   ? (p->b ? "true" : "false")
                      : p->kind == Param::Kind::Time ? TimeText(p->t, 0)
                                                     : p->text;
    EXPECT_EQ(got, c.want) << c.json;
  }
  // Forms without a zone are local time; each accepted form parses.
  Column dt{"d", "date", "datetime", true, false};
  // The instant depends on the time zone of the machine running the test, so just the acceptance
  // is checked, not a value.
  for (const char* s :
       {"2026-10-30T14:30:00", "2026-10-30T14:30", "2026-10-30 14:30:00", "2026-10-30"})
    EXPECT_TRUE(coerce(dt, boost::json::value(s), "f")) << s;
}

TEST(Display, Table) {
  Column text{"t", "text", "text", true, false};
  Column bin{"b", "bytea", "binary", true, false};
  const int64_t big = int64_t(1) << 53;
  struct Case {
    Value v;
    // Refers to the columns declared above, which must outlive the table.
    const Column& c;
    std::string want;
  };
  const std::string two = "\xC3\xA9";  // one two-byte character
  // 4001 bytes in which the last character straddles the limit: the cut has to fall at 3999, not
  // 4000, or half a character would remain.
  const std::string long4001 = std::string(3999, 'a') + two;
  // 2^53 is still a number and 2^53 + 1 is a string. The same kind of byte value is shown as a
  // length in the binary column and as cut text in the text column.
  const Case cases[] = {
      {Value::Null(), text, "null"},
      {Value::OfInt(Value::Kind::Int64, big), text, "9007199254740992"},
      {Value::OfInt(Value::Kind::Int64, big + 1), text, "\"9007199254740993\""},
      {Value::OfFloat(Value::Kind::Float64, std::nan("")), text, "\"NaN\""},
      {Value::OfFloat(Value::Kind::Float64, -HUGE_VAL), text, "\"-Inf\""},
      {Value::OfBytes("abc"), bin, "\"(binary, 3 bytes)\""},
      {Value::OfTime(
           core::WallTime(std::chrono::seconds(1793370600)) + std::chrono::milliseconds(120), 60),
       text, "\"2026-10-30T15:30:00.12+01:00\""},
      {Value::OfText(long4001), text, "\"" + std::string(3999, 'a') + "…\""},
      {Value::OfText(std::string(4001, 'a')), text, "\"" + std::string(4000, 'a') + "…\""},
      {Value::OfBytes(std::string(4001, 'a')), text, "\"" + std::string(4000, 'a') + "…\""},
  };
  for (const Case& c : cases) EXPECT_EQ(displayJSON(c.v, c.c), c.want);
  // A text of exactly 4000 bytes is returned whole, without the ellipsis.
  EXPECT_EQ(cutText(std::string(4000, 'x')).size(), 4000u);
}

TEST(LikeEscape, Engines) {
  // The "[" is escaped for SQL Server but left alone for PostgreSQL in the next check.
  EXPECT_EQ(likeEscape("sqlserver", "a!b%c_d[e"), "a!!b!%c!_d![e");
  EXPECT_EQ(likeEscape("postgres", "a!b%c_d[e"), "a!!b!%c!_d[e");
}

TEST(Dialect, Texts) {
  // The arguments are the limit and then the offset; the other two engines print them in the
  // reverse order.
  for (const char* e : {"postgres", "mysql"})
    EXPECT_EQ(dialectFor(e)->page(50, 100), " LIMIT 50 OFFSET 100");
  for (const char* e : {"sqlserver", "oracle"})
    EXPECT_EQ(dialectFor(e)->page(50, 100), " OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY");
  // Inside a quoted name the closing character is doubled, so it cannot end the name early. In
  // brackets just "]" closes, so "[" stays single.
  EXPECT_EQ(dialectFor("sqlserver")->table("dbo", "a]b"), "[dbo].[a]]b]");
  EXPECT_EQ(dialectFor("sqlserver")->quote("a[b"), "[a[b]");
  EXPECT_EQ(dialectFor("postgres")->quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(dialectFor("mysql")->quote("a`b"), "`a``b`");
  EXPECT_EQ(dialectFor("oracle")->param(3), ":3");
  EXPECT_EQ(dialectFor("mysql")->columns,
            "SELECT column_name, data_type, is_nullable FROM information_schema.columns\nWHERE "
            "table_schema = ? AND table_name = ? ORDER BY ordinal_position");
  // An unknown engine yields a null pointer, so callers must check the result before using it.
  EXPECT_EQ(dialectFor("unknown"), nullptr);
}

TEST(Connection, Validate) {
  // Initialised by position, so the values follow the order of the fields in Connection; a field
  // inserted there shifts them.
  Connection ok{0,     "Plant DB", "postgres", "db.local", 5432,  "plant",
                "kel", "",         false,      "verify",   false, "admin"};
  EXPECT_EQ(ok.Validate().first, "");
  struct Case {
    std::function<void(Connection&)> edit;
    const char* field;
    const char* message;
  };
  // An empty field and message mean the edit must still be valid. The name cases show that the
  // limit of 60 applies after trimming, whereas a leading blank in the host is refused.
  const std::vector<Case> cases = {
      {[](Connection& c) { c.Name = std::string(61, 'a'); }, "name",
       "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores"},
      {[](Connection& c) { c.Name = "  " + std::string(60, 'a') + " "; }, "", ""},
      {[](Connection& c) { c.Name = "Straße-Ω_1.2"; }, "", ""},
      {[](Connection& c) { c.Name = "a/b"; }, "name",
       "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores"},
      {[](Connection& c) { c.Engine = "db2"; }, "engine",
       "Choose PostgreSQL, SQL Server, MySQL or Oracle"},
      {[](Connection& c) { c.Host = " db"; }, "host",
       "Enter the database server's name or IP address"},
      {[](Connection& c) { c.Port = 65536; }, "port", "The port is a number from 1 to 65535"},
      {[](Connection& c) { c.Database = std::string(128, 'd'); }, "", ""},
      {[](Connection& c) { c.Database = std::string(129, 'd'); }, "database",
       "Enter the database name (the service name for Oracle)"},
      {[](Connection& c) { c.Username = ""; }, "username", "Enter the database user name"},
      {[](Connection& c) { c.Username = std::string(129, 'u'); }, "username",
       "The user name is too long"},
      {[](Connection& c) { c.TLS = ""; }, "tls", "Choose off, require or verify"},
      {[](Connection& c) { c.WriteRole = "user"; }, "writeRole",
       "Writing is for supervisors or administrators"},
  };
  for (const Case& c : cases) {
    // Each case edits a new copy, so one broken field cannot hide another.
    Connection x = ok;
    c.edit(x);
    auto [field, message] = x.Validate();
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(message, c.message);
  }
  // A different database, name, host case and outer blanks still count as the same server, while a
  // changed TLS mode alone does not.
  Connection other = ok;
  other.Database = "else";
  other.Name = "x";
  other.Host = " DB.local ";
  EXPECT_TRUE(ok.SameServer(other));
  other.TLS = "off";
  EXPECT_FALSE(ok.SameServer(other));
}

TEST(Sealer, Seals) {
  Sealer a = NewSealer("secret-a");
  Result<std::vector<uint8_t>> s1 = a.seal("pw");
  Result<std::vector<uint8_t>> s2 = a.seal("pw");
  // Both results are dereferenced below, so the test stops here if sealing failed.
  ASSERT_TRUE(s1 && s2);
  // The same password sealed twice must differ, because each call draws its own nonce.
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(s1->size(), 12u + 2u + 16u);
  EXPECT_EQ(*a.open(*s1), "pw");
  // A key from another secret must fail on the tag check rather than return garbled text.
  Result<std::string> other = NewSealer("secret-b").open(*s1);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.err().Text().starts_with("sqlconn: stored password cannot be read: "));
  // Three bytes cannot hold the 12-byte nonce, which gives the "damaged" error instead of the
  // failed authentication above.
  EXPECT_EQ(a.open({1, 2, 3}).err().Text(), "sqlconn: stored password is damaged");
  EXPECT_EQ(NewSealer("").seal("pw").err().Text(), "sqlconn: no key to seal passwords");
}

}  // namespace
}  // namespace kel::sqlconn
