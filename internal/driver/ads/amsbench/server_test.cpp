// amsbench's services through Handle, and its framing over loopback.
#include "internal/driver/ads/amsbench/server.hpp"

#include <gtest/gtest.h>

#include "internal/platform/ads/wire.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::ads::amsbench {

namespace wire = platform::ads;
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> vs) {
  std::vector<uint8_t> b;
  for (uint32_t v : vs) wire::PutU32(b, v);
  return b;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

struct Bench {
  Server s;
  Bench() {
    s.SetNextHandle(4096);
    s.Add("MAIN.counter", "DINT", 4);
    s.Add("MAIN.setpoint", "INT", 2);
    s.Add("MAIN.program", "STRING(16)", 17);
    const uint8_t sp[] = {0xDC, 0x05};
    s.Set("main.setpoint", sp);
    s.Set("MAIN.program", text("PRG-01"));
  }
  uint32_t handle(const std::string& name) {
    auto r = s.Handle(9, cat(u32s({0xF003, 0, 4, uint32_t(name.size() + 1)}), text(name + '\0')));
    return wire::U32(r, 8);
  }
  std::vector<uint8_t> read(uint32_t group, uint32_t offset, uint32_t length) {
    return s.Handle(2, u32s({group, offset, length}));
  }
};

TEST(Amsbench, HandlesReadsAndWrites) {
  Bench b;
  auto r = b.s.Handle(9, cat(u32s({0xF003, 0, 4, 13}), text(std::string("main.counter\0", 13))));
  EXPECT_EQ(r, u32s({0, 4, 4096}));
  EXPECT_EQ(b.handle("MAIN.COUNTER"), 4097u) << "a new handle for every request";
  EXPECT_EQ(b.s.Handle(9, cat(u32s({0xF003, 0, 4, 4}), text("nope"))), u32s({0x710, 0}));
  EXPECT_EQ(b.s.Handle(9, cat(u32s({0xF003, 0, 4, 5}), text("nope"))), u32s({0x705, 0}));

  const uint32_t sp = b.handle("MAIN.setpoint");
  EXPECT_EQ(b.read(0xF005, sp, 1), cat(u32s({0, 1}), {0xDC}));
  EXPECT_EQ(b.read(0xF005, sp, 4), u32s({0x705, 0}));
  EXPECT_EQ(b.read(0x4040, 0, 4), u32s({0x702, 0}));
  EXPECT_EQ(b.s.Handle(2, u32s({0xF005, sp})), u32s({0x705, 0})) << "short request";

  const uint32_t prog = b.handle("MAIN.program");
  EXPECT_EQ(b.s.Handle(3, cat(u32s({0xF005, prog, 4}), text("XYZW"))), u32s({0}));
  const auto program = b.s.Get("MAIN.program");
  EXPECT_EQ(std::string(program.begin(), program.begin() + 7), std::string("XYZW01\0", 7));
  EXPECT_EQ(b.s.Handle(3, cat(u32s({0xF005, prog, 18}), std::vector<uint8_t>(18))), u32s({0x705}));
  EXPECT_EQ(b.s.Handle(3, cat(u32s({0xF005, prog, 8}), text("short"))), u32s({0x705}));
  EXPECT_EQ(b.s.Handle(3, cat(u32s({0xF005, 1, 1}), {1})), u32s({0x710}));
  EXPECT_EQ(b.s.Handle(3, cat(u32s({0x4040, 0, 1}), {1})), u32s({0x702}));

  // Release: only with exactly 4 data bytes.
  EXPECT_EQ(b.s.Handle(3, cat(u32s({0xF006, 0, 2}), {0x00, 0x10})), u32s({0}));
  EXPECT_EQ(b.read(0xF005, 4096, 4)[0], 0) << "still valid";
  EXPECT_EQ(b.s.Handle(3, cat(u32s({0xF006, 0, 4}), u32s({4096}))), u32s({0}));
  EXPECT_EQ(b.read(0xF005, 4096, 4), u32s({0x710, 0}));

  // Fixed replies and unknown commands.
  EXPECT_EQ(b.s.Handle(4, {}), cat(u32s({0}), {5, 0, 0, 0}));
  auto info = b.s.Handle(1, {});
  ASSERT_EQ(info.size(), 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data()) + 8), "amsbench");
  for (uint16_t cmd : {0, 5, 6, 7, 8, 10, 0xFFFF}) EXPECT_EQ(b.s.Handle(cmd, {}), u32s({0x701}));

  // Set and Get of unknown names change and give nothing.
  const uint8_t one[] = {1};
  b.s.Set("MAIN.none", one);
  EXPECT_TRUE(b.s.Get("MAIN.none").empty());
}

TEST(Amsbench, UploadAndSumRead) {
  Bench b;
  auto info = b.read(0xF00C, 0, 0);
  ASSERT_EQ(info.size(), 16u);
  EXPECT_EQ(wire::U32(info, 8), 3u);
  const uint32_t size = wire::U32(info, 12);
  auto up = b.read(0xF00B, 0, size);
  ASSERT_EQ(wire::U32(up, 0), 0u);
  ASSERT_EQ(wire::U32(up, 4), size);
  auto nodes = ParseSymbols(std::span(up).subspan(8));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].Address, "MAIN.counter");
  EXPECT_EQ(nodes[1].Address, "MAIN.program");
  EXPECT_EQ(nodes[1].StringLength, 16);
  EXPECT_EQ(wire::U32(up, 8 + 4), 0x4040u);
  EXPECT_EQ(b.read(0xF00B, 0, size - 1), u32s({0x705, 0}));

  const uint32_t sp = b.handle("MAIN.setpoint");
  auto sum = b.s.Handle(9, cat(u32s({0xF080, 2, 14, 24}), u32s({0xF005, sp, 2, 0xF005, 9999, 4})));
  EXPECT_EQ(sum, cat(u32s({0, 14, 0, 0x710}), {0xDC, 0x05, 0, 0, 0, 0}));
  EXPECT_EQ(b.s.Handle(9, cat(u32s({0xF080, 2, 14, 12}), u32s({0xF005, sp, 2}))), u32s({0x705, 0}));
  // A reply past 16 MiB is refused without building it.
  EXPECT_EQ(b.s.Handle(9, cat(u32s({0xF080, 2, 0, 24}),
                              u32s({0xF005, sp, 0xFFFFFFFF, 0xF005, sp, 0xFFFFFFFF}))),
            u32s({0x705, 0}));
}

TEST(Amsbench, Framing) {
  Bench b;
  auto addr = b.s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.err().Text();
  auto c = platform::netx::DialTCP(core::Context(), *addr, 2s);
  ASSERT_TRUE(c);
  platform::netx::Exchange x(**c, core::Context(), 5s);
  wire::AmsHeader h;
  h.target = {1, 2, 3, 4, 5, 6};
  h.targetPort = 851;
  h.source = {9, 8, 7, 6, 5, 4};
  h.sourcePort = 33000;
  h.command = 4;
  h.state = 0x0004;
  h.invoke = 77;
  ASSERT_TRUE((*c)->Write(wire::BuildFrame(h, {})));
  std::vector<uint8_t> reply(38 + 8);
  ASSERT_FALSE(platform::netx::ReadFull(**c, reply).err);
  const wire::AmsHeader got = wire::ParseAmsHeader(reply);
  EXPECT_EQ(got.target, h.source);
  EXPECT_EQ(got.targetPort, 33000);
  EXPECT_EQ(got.source, h.target);
  EXPECT_EQ(got.sourcePort, 851);
  EXPECT_EQ(got.state, 0x0005);
  EXPECT_EQ(got.invoke, 77u);
  EXPECT_EQ(got.dataLength, 8u);
  EXPECT_EQ(wire::U32(reply, 2), 40u);

  // A length of 31 closes the connection without a reply.
  std::vector<uint8_t> bad = wire::BuildFrame(h, {});
  bad[2] = 31;
  ASSERT_TRUE((*c)->Write(bad));
  uint8_t one[1];
  auto r = platform::netx::ReadFull(**c, one);
  EXPECT_TRUE(platform::netx::IsEndOfStream(r.err)) << r.err.Text();
  b.s.Close();
}

}  // namespace
}  // namespace kel::driver::ads::amsbench
