/*
 * Feeds literal addresses to publicOnly and publicOnlyPlus and checks the decision and its text,
 * without opening a connection. An empty Err means the connection may be opened, so a result that
 * tests true is a refusal.
 */
#include "internal/picture/guard.hpp"

#include <gtest/gtest.h>

namespace kel::picture {
namespace {

TEST(Guard, RefusesEveryAddressOffTheInternet) {
  const char* refused[] = {
      "127.0.0.1",  "10.0.0.5",         "192.168.1.10",   "169.254.1.1",     "100.64.0.1",
      "198.18.0.1", "192.0.0.8",        "0.1.2.3",        "240.0.0.1",       "::1",
      "fe80::1",    "fd00::1",          "64:ff9b::a00:1", "::ffff:10.0.0.5", "2002:a00:5::",
      "172.16.0.1", "172.31.255.255",   "224.0.0.1",      "239.1.2.3",       "0.0.0.0",
      "::",         "ff02::1",          "ff05::2",        "255.255.255.255", "64:ff9b:1::1",
      "2001::1",    "::ffff:127.0.0.1", "fc00::1",        "198.19.255.255",  "100.127.255.255",
  };
  for (const char* host : refused) {
    const std::string addr = std::string(host).find(':') != std::string::npos
                                 ? "[" + std::string(host) + "]:443"
                                 : std::string(host) + ":443";
    kel::Err e = publicOnly("tcp", addr);
    ASSERT_TRUE(e) << host;
    EXPECT_EQ(e.Text(), "address " + std::string(host) + " is not on the internet");
    // An address that does not split gives a plain error instead, so the type tells the two apart.
    EXPECT_NE(As<GuardRefusal>(e), nullptr) << host;
    EXPECT_FALSE(isPublicAddress(host)) << host;
  }
}

TEST(Guard, LetsPublicAddressesThrough) {
  for (const char* addr :
       {"8.8.8.8:443", "1.1.1.1:443", "[2606:4700:4700::1111]:443", "172.32.0.1:80",
        "100.128.0.1:443", "198.20.0.1:443", "192.0.1.1:443", "[2001:db9::1]:443", "[2003::1]:443"})
    EXPECT_FALSE(publicOnly("tcp", addr)) << addr;
}

// A name and an empty host do split; they are refused because neither parses as a literal address.
TEST(Guard, MalformedAddressesAreRefusedWithTheReason) {
  struct {
    const char* addr;
    const char* text;
  } cases[] = {
      {"8.8.8.8", "address 8.8.8.8: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"::1:443", "address ::1:443: too many colons in address"},
      {"example.com:443", "address example.com is not on the internet"},
      {":443", "address  is not on the internet"},
  };
  for (const auto& c : cases) EXPECT_EQ(publicOnly("tcp", c.addr).Text(), c.text) << c.addr;
}

TEST(Guard, AllowsOnlyTheExactPairsGiven) {
  // The last entry has no port and is dropped while the policy is built; the other two still
  // count.
  Policy p = publicOnlyPlus({"127.0.0.1:8443", "[::1]:9000", "nonsense"});
  EXPECT_FALSE(p("tcp4", "127.0.0.1:8443"));
  EXPECT_FALSE(p("tcp6", "[::1]:9000"));
  EXPECT_FALSE(p("tcp4", "8.8.8.8:443"));
  EXPECT_EQ(p("tcp4", "127.0.0.1:8444").Text(), "address 127.0.0.1 is not on the internet");
  // The host of one pair with the port of the other: both must match within the same pair.
  EXPECT_TRUE(p("tcp6", "[::1]:8443"));
  EXPECT_TRUE(p("tcp4", "10.0.0.5:8443"));
}

}  // namespace
}  // namespace kel::picture
