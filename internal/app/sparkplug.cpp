// The Sparkplug B edge node: made at step 14 when sparkplug.enabled, its command topic
// given to the broker at step 15, and run as a supervised background job at step 31.
#include "internal/app/sparkplug.hpp"

#include "internal/app/state.hpp"
#include "internal/broker/broker.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/live/live.hpp"
#include "internal/sparkplug/edge/edge.hpp"

namespace kel::app {

namespace edge = sparkplug::edge;

namespace {

// Lets the edge node use the broker through its own interface. It keeps only a reference, so the
// broker has to outlive it; runState declares the broker before the sparkplug state, and members
// are destroyed in reverse order.
class brokerPort final : public edge::Broker {
 public:
  explicit brokerPort(broker::Broker& b) : b_(b) {}
  Err Publish(std::string_view topic, std::string_view payload, bool retain) override {
    return b_.Publish(topic, payload, retain);
  }
  Result<std::function<void()>> Subscribe(
      std::string_view filter,
      std::function<void(std::string_view, std::string_view)> handler) override {
    auto r = b_.Subscribe(filter, std::move(handler));
    // An error passes through as it is; a success is rewrapped, since the interface asks for the
    // cancel step as a plain std::function.
    if (!r) return r.err();
    return std::function<void()>(std::move(*r));
  }

 private:
  broker::Broker& b_;
};

class catalogPort final : public edge::Catalogue {
 public:
  explicit catalogPort(const catalog::Catalog& c) : c_(c) {}
  std::shared_ptr<const catalog::Snapshot> Snapshot() const override { return c_.Snapshot(); }

 private:
  const catalog::Catalog& c_;
};

class livePort final : public edge::Live {
 public:
  explicit livePort(const live::Cache& c) : c_(c) {}
  live::Snapshot Snapshot(const live::Filter& f) const override { return c_.Snapshot(f); }

 private:
  const live::Cache& c_;
};

}  // namespace

// The publisher reaches the three ports through raw pointers, while the unique_ptrs beside it own
// them. They stay empty until StartSparkplug, so before that only the names and the logger are
// set.
struct sparkplugState {
  edge::Publisher pub;
  std::unique_ptr<brokerPort> broker;
  std::unique_ptr<catalogPort> cat;
  std::unique_ptr<livePort> live;
};

// When disabled, s.sparkplug stays null, and the other functions here take that as "off".
void MakeSparkplug(const StepEnv& env, runState& s) {
  const config::SparkplugConfig& c = env.cfg.Sparkplug;
  if (!c.Enabled) return;
  auto st = std::make_shared<sparkplugState>();
  // An empty group id falls back to a fixed name and an empty node id to the site name.
  st->pub.Group = c.GroupID.empty() ? "Kelvanor" : c.GroupID;
  st->pub.Node = c.NodeID.empty() ? env.cfg.Site : c.NodeID;
  st->pub.Log = env.log.With({{"module", "sparkplug"}});
  s.sparkplug = std::move(st);
}

// Has to run after MakeSparkplug; before it, or when the node is off, the list is empty and no
// extra topic is opened to clients.
std::vector<std::string> SparkplugPublishTopics(const runState& s) {
  if (!s.sparkplug) return {};
  return {s.sparkplug->pub.RebirthTopic()};
}

std::string SparkplugTopic(const runState& s) {
  if (!s.sparkplug) return "";
  // Group "plant" and node "line1" give "spBv1.0/plant/+/line1/#": the + matches the one level of
  // the message type, the # whatever follows the node.
  return "spBv1.0/" + s.sparkplug->pub.Group + "/+/" + s.sparkplug->pub.Node + "/#";
}

// Dereferences the broker, the catalog and the live cache, so all three must be built by now.
void StartSparkplug(const StepEnv& env, runState& s) {
  if (!s.sparkplug) return;
  sparkplugState& st = *s.sparkplug;
  st.broker = std::make_unique<brokerPort>(*s.broker);
  st.cat = std::make_unique<catalogPort>(*s.cat);
  st.live = std::make_unique<livePort>(*s.cache);
  // Set before the job starts, because Run may use the ports at once on another thread.
  st.pub.Broker = st.broker.get();
  st.pub.Cat = st.cat.get();
  st.pub.Live = st.live.get();
  // The jobs end before the broker closes, so the NDEATH reaches subscribers.
  StartJob(s, env.log, [p = &st.pub](const core::Context& ctx) { p->Run(ctx); });
}

}  // namespace kel::app
