// Transport faults sorted by kind: what counts as which kind, and the driver Error each
// kind becomes with a driver's sentences.
#include "internal/driver/fault.hpp"

#include <gtest/gtest.h>

#include "internal/core/context.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver {
namespace {

TEST(TransportFault, KindsOfFailures) {
  struct Case {
    kel::Err err;
    TransportFault want;
  };
  const Case cases[] = {
      {kel::Err::Wrap(core::DeadlineExceeded(), "read"), TransportFault::Cancelled},
      {core::Canceled(), TransportFault::Cancelled},
      {kel::Err::Wrap(platform::netx::ErrIOTimeout(), "read tcp"), TransportFault::Timeout},
      {platform::netx::NewNetError(platform::netx::NetFault::Refused,
                                   "dial tcp: Connection refused"),
       TransportFault::Refused},
      {platform::netx::NewNetError(platform::netx::NetFault::Unreachable, "No route to host"),
       TransportFault::Unreachable},
      {platform::netx::NewNetError(platform::netx::NetFault::NoSuchHost,
                                   "lookup plc: no such host"),
       TransportFault::Unreachable},
      {platform::netx::ErrEndOfStream(), TransportFault::Closed},
      {kel::Err::Wrap(platform::netx::ErrUnexpectedEndOfStream(), "reply"), TransportFault::Closed},
      {platform::netx::NewNetError(platform::netx::NetFault::Closed,
                                   "read: Connection reset by peer"),
       TransportFault::Closed},
      // Words alone sort nothing: only a fault's kind does.
      {kel::Err::New("dial tcp: Connection refused"), TransportFault::None},
      {platform::netx::NewNetError(platform::netx::NetFault::Other, "odd"), TransportFault::None},
      {kel::Err{}, TransportFault::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(TransportFaultOf(c.err), c.want);
  }
}

TEST(TransportFault, DriverSentencesAndCodes) {
  const TransportSentences all = {
      .Timeout = "late",
      .Cancelled = "cancelled",
      .Refused = "refused",
      .Unreachable = "away",
      .Closed = "closed",
      .ClosedCode = kCodeConnectionRefused,
  };
  const TransportSentences few = {.Timeout = "late", .Refused = "refused"};
  struct Case {
    kel::Err err;
    const TransportSentences* s;
    const char* code;  // nullptr: left to the driver
    const char* message;
  };
  const Case cases[] = {
      {core::Canceled(), &all, "TIMEOUT", "cancelled"},
      {core::DeadlineExceeded(), &few, "TIMEOUT", "late"},
      {platform::netx::ErrIOTimeout(), &all, "TIMEOUT", "late"},
      {platform::netx::NewNetError(platform::netx::NetFault::Refused, "r"), &all,
       "CONNECTION_REFUSED", "refused"},
      {platform::netx::NewNetError(platform::netx::NetFault::Unreachable, "u"), &all,
       "HOST_UNREACHABLE", "away"},
      {platform::netx::ErrEndOfStream(), &all, "CONNECTION_REFUSED", "closed"},
      {platform::netx::ErrEndOfStream(), &few, nullptr, nullptr},
      {platform::netx::NewNetError(platform::netx::NetFault::Unreachable, "u"), &few, nullptr,
       nullptr},
      {kel::Err::New("refused"), &all, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    kel::Err got = SortTransportFault(c.err, *c.s);
    if (!c.code) {
      EXPECT_FALSE(got);
      continue;
    }
    const Error* e = As<Error>(got);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_TRUE(e->Err.SameAs(c.err)) << "the fault stays the cause";
  }
  const Error* closed =
      As<Error>(SortTransportFault(platform::netx::ErrEndOfStream(), {.Closed = "gone"}));
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Code, kCodeUnknown) << "a closed connection is UNKNOWN unless the driver says";
}

}  // namespace
}  // namespace kel::driver
