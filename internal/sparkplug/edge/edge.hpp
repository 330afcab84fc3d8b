// The server as one Sparkplug B edge node on its embedded broker: every catalogue machine
// a device, every tag a metric; births with names, aliases and data types, then only
// changes; the rebirth command; the death at stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/live/live.hpp"
#include "internal/sparkplug/payload.hpp"

namespace kel::sparkplug::edge {

// What the node needs of the broker (the embedded broker's in-process client).
class Broker {
 public:
  virtual ~Broker() = default;
  virtual Err Publish(std::string_view topic, std::string_view payload, bool retain) = 0;
  virtual Result<std::function<void()>> Subscribe(
      std::string_view filter,
      std::function<void(std::string_view topic, std::string_view payload)> handler) = 0;
};

// The catalogue's current snapshot.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  virtual std::shared_ptr<const catalog::Snapshot> Snapshot() const = 0;
};

// The live cache's values.
class Live {
 public:
  virtual ~Live() = default;
  virtual live::Snapshot Snapshot(const live::Filter& filter) const = 0;
};

class Publisher {
 public:
  std::string Group;
  std::string Node;
  edge::Broker* Broker = nullptr;
  const Catalogue* Cat = nullptr;
  const edge::Live* Live = nullptr;
  std::optional<core::Logger> Log;
  core::Duration Interval{0};  // 0 or less: 500 ms
  const core::Clock* Clock = &core::RealClock();

  // "spBv1.0/<Group>/NCMD/<Node>".
  std::string RebirthTopic() const;
  // The node's whole life: birth, an update every Interval, a rebirth on command, and the
  // death when ctx ends.
  void Run(const core::Context& ctx);

 private:
  struct sentValue {
    decode::Value v;
    std::string q;
  };
  void birth();
  void update();
  void death();
  void deviceBirth(const std::map<int64_t, const live::Value*>& values,
                   const catalog::Snapshot& snap, const catalog::Machine& m);
  void publish(std::string_view type, std::string_view device, uint64_t ts,
               std::optional<uint64_t> seq, std::vector<Metric> metrics);
  uint64_t nextSeq();
  uint64_t now() const;
  Metric tagMetric(const catalog::Tag& t, const live::Value* v) const;

  std::mutex mu_;
  uint64_t seq_ = 0;
  uint64_t bdSeq_ = 0;
  std::optional<std::map<int64_t, sentValue>> sent_;
  std::map<std::string, std::string> known_;
};

// A machine's tag signature: name NUL data type NUL over its configured tags in order.
std::string Signature(std::span<const catalog::Tag* const> tags);

}  // namespace kel::sparkplug::edge
