// The MQTT driver's record and the helpers its files share. Every field is guarded by
// mu; the client's callbacks reach it through a weak reference, so a callback that
// outlives the driver finds nothing.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/decode/value.hpp"
#include "internal/driver/driver.hpp"
#include "internal/platform/mqtt/client.hpp"

namespace kel::driver::mqtt {

// Bounds of the plain-topic intake: topics and bytes of stored messages.
inline constexpr size_t kMaxTopics = 10000;
inline constexpr size_t kMaxPayloadBytes = 64u << 20;

struct metricInfo {
  std::string name;
  uint32_t datatype = 0;
};

struct device {
  bool alive = true;
  std::map<uint64_t, std::string> aliases;
  std::map<std::string, metricInfo> metrics;
  std::map<std::string, decode::Value> values;
};

struct Inner {
  MachineConfig cfg;
  bool sparkplug = false;
  core::Duration T{};
  std::string caFile;
  const core::Clock* clock = &core::RealClock();
  std::weak_ptr<Inner> weakSelf;

  std::mutex mu;
  std::shared_ptr<platform::mqtt::Client> client;
  uint64_t session = 0;  // callbacks of older clients are ignored
  kel::Err lost;
  bool haveMaps = false;
  std::set<std::string> subs;
  std::unordered_map<std::string, std::string> payload;
  size_t payloadBytes = 0;
  std::map<std::string, device> devices;
  std::map<std::string, core::SteadyTime> rebirth;
  driver::Health health;

  // One-slot signal fed after every message.
  std::mutex chmu;
  std::condition_variable chcv;
  bool changed = false;

  // --- driver.cpp (mu held) ---
  kel::Err connectLocked(const core::Context& ctx);
  kel::Err subscribeLocked(const std::string& filter);
  void closeLocked(core::Duration grace);
  kel::Err fail(const kel::Err& e);
  kel::Err mapError(const kel::Err& e) const;
  void onMessage(uint64_t session, const std::string& topic, const std::string& bytes);
  // The current value of an item (plain or Sparkplug), as words.
  Result<std::vector<uint16_t>> itemWordsLocked(const Item& item);

  // --- sparkplug.cpp (mu held) ---
  void onSparkplug(const std::string& topic, const std::string& bytes);
  void requestRebirth(const std::string& group, const std::string& node);
  Result<decode::Value> sparkplugValue(std::string_view address);
  kel::Err sparkplugCommand(std::string_view address, const decode::Value& v, std::string& topic,
                            std::string& bytes);
  std::vector<BrowseNode> sparkplugNodes() const;
};

// --- value.cpp ---
kel::Err parse(std::string_view address);
// The value of a message, with an optional JSON path (as written, "$." included).
Result<decode::Value> payloadValue(std::string_view message, std::string_view path);
// A read value as the item's words; the error texts of the driver's conversion.
Result<std::vector<uint16_t>> toWords(const Item& item, const decode::Value& v);
// The message a plain write publishes.
std::string plainText(const decode::Value& v);
// The browse nodes of one stored message.
void topicNodes(const std::string& topic, std::string_view message, std::vector<BrowseNode>& out);

}  // namespace kel::driver::mqtt
