// The conversation registry with a manual clock.
#include "internal/api/assistant/aiconv.hpp"

#include <gtest/gtest.h>

namespace kel::api {
namespace {

TEST(Conversations, GetFindAdoptForget) {
  core::ManualClock clock;
  aiConversations reg(clock);
  auto [a, id] = reg.get("", 1);
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reg.get(id, 1).first, a);
  // Another person's id makes a new conversation and leaves the other alone.
  auto [b, other] = reg.get(id, 2);
  EXPECT_NE(other, id);
  EXPECT_NE(b, a);
  EXPECT_EQ(reg.find(id, 2), nullptr);
  EXPECT_EQ(reg.find(id, 1), a);
  // adopt keeps what is held, whoever owns it.
  reg.adopt(id, 2, {{"user", {}}});
  EXPECT_EQ(reg.find(id, 1), a);
  EXPECT_TRUE(a->history.empty());
  reg.adopt("storedchat01", 3, {{"user", {}}});
  ASSERT_NE(reg.find("storedchat01", 3), nullptr);
  EXPECT_EQ(reg.find("storedchat01", 3)->history.size(), 1u);
  reg.forget(id, 2);
  EXPECT_NE(reg.find(id, 1), nullptr);
  reg.forget(id, 1);
  EXPECT_EQ(reg.find(id, 1), nullptr);
}

TEST(Conversations, IdleOnesGoUnlessBusy) {
  core::ManualClock clock;
  aiConversations reg(clock);
  auto [idle, idleID] = reg.get("", 1);
  auto [busy, busyID] = reg.get("", 1);
  std::unique_lock turn(busy->mu);
  clock.Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  reg.get("", 1);
  EXPECT_EQ(reg.find(idleID, 1), nullptr);
  EXPECT_NE(reg.find(busyID, 1), nullptr);
}

TEST(Conversations, CapRemovesTheOldestFreeOne) {
  core::ManualClock clock;
  aiConversations reg(clock);
  std::vector<std::shared_ptr<aiConversation>> held;
  std::vector<std::string> ids;
  std::vector<std::unique_lock<std::mutex>> turns;
  for (int i = 0; i < 200; ++i) {
    auto [c, id] = reg.get("", 1);
    held.push_back(c);
    ids.push_back(id);
    clock.Advance(std::chrono::seconds(1));
  }
  // The oldest is busy: the second oldest goes.
  turns.emplace_back(held[0]->mu);
  reg.get("", 1);
  EXPECT_EQ(reg.size(), 200u);
  EXPECT_NE(reg.find(ids[0], 1), nullptr);
  EXPECT_EQ(reg.find(ids[1], 1), nullptr);
  // All busy: the 201st is made all the same.
  turns.clear();
  aiConversations full(clock);
  std::vector<std::shared_ptr<aiConversation>> all;
  for (int i = 0; i < 200; ++i) all.push_back(full.get("", 1).first);
  for (auto& c : all) turns.emplace_back(c->mu);
  auto [extra, extraID] = full.get("", 1);
  EXPECT_NE(extra, nullptr);
  EXPECT_EQ(full.size(), 201u);
}

}  // namespace
}  // namespace kel::api
