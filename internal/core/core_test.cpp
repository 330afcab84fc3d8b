/*
 * Pins down the code-to-status table, the text and lookup of wrapped errors, and the arithmetic of
 * machine system ids. The cases include the values next to each limit as well as the usual ones.
 */
#include "internal/core/core.hpp"

#include <gtest/gtest.h>

namespace kel::core {
namespace {

// The rows with 500 are codes outside the table: an unlisted one, the empty string, lower case and
// a trailing space.
TEST(HTTPStatus, Table) {
  struct Case {
    const char* code;
    int status;
  } cases[] = {
      {"VALIDATION_FAILED", 400},
      {"TAG_IN_USE_BY_PAGES", 409},
      {"PASSWORD_CHANGE_REQUIRED", 403},
      {"UNKNOWN", 502},
      {"INTERNAL", 500},
      {"", 500},
      {"not_found", 500},
      {"NOT_FOUND", 404},
      {"UNAUTHENTICATED", 401},
      {"PAYLOAD_TOO_LARGE", 413},
      {"UNSUPPORTED_MEDIA_TYPE", 415},
      {"ACCOUNT_LOCKED", 429},
      {"CSRF_HEADER_MISSING", 403},
      {"METHOD_NOT_ALLOWED", 405},
      {"PRECONDITION_REQUIRED", 428},
      {"TOO_MANY_ATTEMPTS", 429},
      {"NOT_SUPPORTED", 501},
      {"EXTERNAL_DB_ERROR", 502},
      {"WRITE_OUTCOME_UNKNOWN", 502},
      {"DATABASE_UNAVAILABLE", 503},
      {"timeout", 500},
      {"NOT_FOUND ", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPStatus(c.code), c.status) << c.code;
}

TEST(Error, TextAndCodeOf) {
  EXPECT_EQ(E("NOT_FOUND", "No such machine.").Text(), "NOT_FOUND: No such machine.");
  Err withCause = EWrap(Err::New("connection reset"), "DATABASE_UNAVAILABLE", "Try again.");
  EXPECT_EQ(withCause.Text(), "DATABASE_UNAVAILABLE: Try again.: connection reset");

  Err deep = Err::Wrap(Err::Wrap(E("NOT_FOUND", "gone"), "load tag"), "handler");
  EXPECT_EQ(CodeOf(deep), "NOT_FOUND");
  // The plain error comes first in the join, so the search has to go past it to reach the coded
  // one.
  EXPECT_EQ(CodeOf(Err::Join({Err::New("x"), Ef("TIMEOUT", "after {} ms", 500)})), "TIMEOUT");
  EXPECT_EQ(CodeOf(Err::New("plain")), "");
  EXPECT_EQ(CodeOf(Err()), "");

  // fe is a named variable because f points at the Error it holds.
  const Err fe = FieldErr("VALIDATION_FAILED", "groups[0].tags[1].name", "Required.");
  const Error* f = As<Error>(fe);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Field, "groups[0].tags[1].name");
  EXPECT_EQ(f->Message, "Required.");
}

// An id is -(16 * machine + slot): machine 1000, slot 4 gives -16004, and 16004 / 16 = 1000 with
// remainder 4 leads back.
TEST(SysID, RoundTripAndRejects) {
  EXPECT_EQ(MachineSysID(1, 1), -17);
  EXPECT_EQ(MachineSysID(1000, 4), -16004);
  EXPECT_EQ(MachineSysID(3, kSlotStatus), -49);
  EXPECT_EQ(MachineSysID(3, kSlotOverruns), -52);
  for (int64_t id : {-17LL, -16004LL, -52LL}) {
    auto p = SplitSysID(id);
    ASSERT_TRUE(p.ok) << id;
    EXPECT_EQ(MachineSysID(p.machineID, p.slot), id);
  }
  EXPECT_EQ(SplitSysID(-16004).machineID, 1000);
  EXPECT_EQ(SplitSysID(-16004).slot, 4);
  // -7 and -15 lie in the server-wide range, -16 and -32 would mean slot 0, and 0 and 5 are not
  // negative.
  for (int64_t id : {-7LL, -15LL, -16LL, -32LL, 0LL, 5LL}) EXPECT_FALSE(SplitSysID(id).ok) << id;
}

}  // namespace
}  // namespace kel::core
