// The write service behind the live channel, over real /ws sockets on 127.0.0.1: a
// viewer's write and press refused and audited server-side, and a hold released when
// its socket goes away.
#include "internal/api/writes/channel.hpp"

#include <gtest/gtest.h>

#include "internal/api/channel_testing.hpp"
#include "internal/writesvc/bench_test.hpp"

namespace kel::api {
namespace {

using chantest::Site;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace wt = writesvc::testing;

std::string str(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) return "<not an object>";
  const json::value* f = o->if_contains(key);
  if (!f) return "<none>";
  if (f->is_string()) return std::string(f->get_string());
  return json::serialize(*f);
}

// The order of members matters: writes borrows the service in w, and site points to writes, so
// each is built after what it uses and destroyed before it.
struct Bench {
  wt::Bench w;
  ChannelWrites writes{*w.svc};
  Site site{nullptr, &writes};
};

TEST(ChannelWrites, ViewerIsRefusedServerSide) {
  Bench b;
  const std::string viewer = b.site.signIn(3, "vic", "viewer", std::string(48, 'd'));
  auto c = b.site.connect(viewer);
  // Only the difference counts at the end, so writes made while the bench was set up do not
  // matter.
  const size_t before = b.w.writes();
  c->Send(R"({"v":1,"t":"write","rid":"r1","pageId":"p1","componentId":"sp","actionId":"a1",)"
          R"("tagId":21,"op":"value","value":5})");
  json::value r = c->ReadJSON();
  EXPECT_EQ(str(r, "t"), "write.result");
  EXPECT_EQ(str(r, "ok"), "false");
  EXPECT_EQ(str(r, "code"), "FORBIDDEN");
  EXPECT_EQ(str(r, "message"), "You can view this page but not operate its controls.");
  EXPECT_EQ(str(r, "correlationId"), "r1");

  c->Send(R"({"v":1,"t":"momentary.press","holdId":"h1","pageId":"p1","componentId":"jog",)"
          R"("actionId":"a1","tagId":22})");
  json::value p = c->ReadJSON();
  EXPECT_EQ(str(p, "t"), "momentary.state");
  EXPECT_EQ(str(p, "for"), "press");
  EXPECT_EQ(str(p, "state"), "failed");
  EXPECT_EQ(str(p, "code"), "FORBIDDEN");

  // Both refusals share one audit action. The write's answer is read before the press is sent, so
  // rows[0] is the write and rows[1] the press.
  std::vector<store::AuditEvent> rows = b.w.audits("write_rejected");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Entity, "tag_value");
  // The detail is compared as raw JSON, so a string keeps its quotes here, unlike with str.
  EXPECT_EQ(wt::detailOf(rows[0], "result"), "\"FORBIDDEN\"");
  EXPECT_EQ(wt::detailOf(rows[0], "preview"), "false");
  EXPECT_EQ(wt::detailOf(rows[1], "holdId"), "\"h1\"");
  EXPECT_EQ(b.w.writes(), before) << "the device saw no write";
}

TEST(ChannelWrites, ClosingTheSocketReleasesItsHold) {
  Bench b;
  auto c = b.site.connect(b.site.userCookie);
  c->Send(R"({"v":1,"t":"momentary.press","holdId":"h1","pageId":"p1","componentId":"jog",)"
          R"("actionId":"a1","tagId":22})");
  json::value p = c->ReadJSON();
  ASSERT_EQ(str(p, "state"), "held") << json::serialize(p);
  // The answer shows the hold still alive just before the socket goes, so the later release comes
  // from the close.
  c->Send(R"({"v":1,"t":"momentary.heartbeat","holdId":"h1"})");
  EXPECT_EQ(str(c->ReadJSON(), "state"), "held");
  // Abruptly: no closing handshake.
  boost::system::error_code ec;
  chantest::beast::get_lowest_layer(c->ws).socket().close(ec);
  // The server notices the closed socket in its own time, so the audit row is polled for.
  ASSERT_TRUE(wt::Bench::eventually([&] { return b.w.audits("momentary_release").size() == 1; }));
  EXPECT_TRUE(b.w.svc->Holds().empty());
  // The press wrote true and the release false; the heartbeat between them added no write.
  EXPECT_EQ(b.w.coilWrites(1), (std::vector<bool>{true, false}));
  std::vector<store::AuditEvent> rel = b.w.audits("momentary_release");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(wt::detailOf(rel[0], "reason"), "\"connection_closed\"");
}

}  // namespace
}  // namespace kel::api
