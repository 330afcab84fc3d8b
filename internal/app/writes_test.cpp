#include "internal/app/writes.hpp"

#include <gtest/gtest.h>

#include "internal/writesvc/testing.hpp"

namespace kel::app {
namespace {

using writesvc::detail::ServiceTestPeer;

// While no page is published nobody operates a page, administrators included; only
// their test writes reach machines.
TEST(NoPagesAccess, RefusesEveryScreenWrite) {
  NoPagesAccess access;
  writesvc::Deps d;
  d.Config.Enabled = true;
  d.Access = &access;
  std::unique_ptr<writesvc::Service> svc = writesvc::New(std::move(d));
  writesvc::User admin{1, "root", true, "admin", false, false};
  writesvc::Request r;
  r.PageID = "home";
  r.ComponentID = "c1";
  r.ActionID = "a1";
  r.TagID = 11;
  r.Op = "set";

  auto refusal = [&](const writesvc::Request& req) {
    auto a = ServiceTestPeer::Authorise(*svc, core::Context(), req.Op, admin, req);
    EXPECT_FALSE(a);
    return a ? std::pair<std::string, std::string>() : writesvc::detail::codeMessage(a.err());
  };
  EXPECT_EQ(refusal(r), (std::pair<std::string, std::string>{
                            "FORBIDDEN", "You can view this page but not operate its controls."}));
  r.Preview = true;
  EXPECT_EQ(refusal(r), (std::pair<std::string, std::string>{
                            "WRITE_NOT_ALLOWED", "This control is not allowed to write that tag."}))
      << "a draft has no allowed write either";
}

}  // namespace
}  // namespace kel::app
