// The OPC UA driver: tags of OPC UA servers by node id, on our own OPC UA stack. It
// picks the server's endpoint for the configured security, pins the server's
// certificate by thumbprint, opens one session per machine with the process's one
// client certificate, and turns every failure into an operator sentence.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/platform/opcua/certs.hpp"
#include "internal/platform/opcua/session.hpp"
#include "internal/platform/opcua/subscription.hpp"
#include "internal/platform/opcua/types.hpp"

namespace kel::driver::opcua {

namespace ua = kel::platform::opcua;

inline constexpr std::string_view kProtocol = "opcua";
inline constexpr std::string_view kCertFile = "opcua-client.crt";
inline constexpr std::string_view kKeyFile = "opcua-client.key";

// The client certificate of the process: its folder (empty: memory only), the pair
// once made or read, and the lock that makes parallel first connects make one pair.
class CertStore {
 public:
  explicit CertStore(std::string folder, std::string hostname = {});
  // Reuses the folder's pair when the certificate file's first PEM block has content and
  // the key file's first block is a PKCS #1 RSA key; otherwise makes and writes a new
  // pair (write failures ignored).
  Result<ua::CertPair> Client();
  const std::string& Folder() const { return folder_; }

 private:
  std::mutex mu_;
  std::string folder_;
  std::string hostname_;
  std::optional<ua::CertPair> cache_;
};

// The address check: trimmed, the standard node-id text without nsu=.
Result<ua::NodeId> parseNode(std::string_view address);
// Any failure to a driver Error.
kel::Err mapError(const kel::Err& err);
// A bad result status of one node to a driver Error (no cause).
kel::Err statusError(uint32_t code);
// A good data value in codec words for the item.
Result<std::vector<uint16_t>> toWords(const Item& item, const ua::DataValue& value);
// A read result into its item: words for a Good value, else the item's error.
void fillItem(ItemValue& iv, const Item& item, const ua::DataValue& dv);
// The variant that writes a plain value (from FromWords) to the item's data type.
Result<ua::Variant> variantOf(const Item& item, const decode::Value& value);

class Driver final : public ItemFrame, public Browser {
 public:
  Driver(MachineConfig cfg, std::shared_ptr<CertStore> certs,
         const core::Clock& clock = core::RealClock());
  ~Driver() override;

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override;
  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;
  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) override;

  // Test seams: the dial of every connection, and the token lifetime asked for.
  void SetDial(platform::netx::DialFunc dial) { dial_ = std::move(dial); }
  void SetChannelLifetime(uint32_t ms) { lifetimeMs_ = ms; }
  // The open session (for tests that send their own requests); null while closed.
  ua::Session* SessionForTest() { return session_.get(); }
  // Whether a subscription is active and how many values it delivered so far.
  bool SubscribedForTest();
  size_t LatestForTest();
  // How many item values the subscriptions delivered since the driver was made.
  size_t NotificationsForTest() {
    std::lock_guard lk(mu_);
    return notifications_;
  }
  // Waits until the subscription delivered values of n nodes, or limit passed.
  bool AwaitLatestForTest(size_t n, core::Duration limit);

 protected:
  kel::Err mapError(const kel::Err& err) const override { return opcua::mapError(err); }
  bool isOpenLocked() const override { return session_ != nullptr; }
  kel::Err dialLocked(const core::Context& ctx) override;
  kel::Err closeTransportLocked() override;
  void onClosedLocked() override;

 private:
  struct Options {
    ua::ChannelConfig channel;
    ua::SessionConfig session;
  };
  Result<Options> options(const core::Context& ctx);
  // One Read request of nodes; the values in order.
  Result<std::vector<ua::DataValue>> readLocked(const core::Context& ctx,
                                                std::vector<ua::ReadValueId> nodes,
                                                uint32_t timestamps);

  // Makes the subscription match nodeIds (item order; duplicates kept).
  void watch(const core::Context& ctx, const std::vector<ua::NodeId>& nodeIds);
  // The notification task of sub.
  void receive(std::shared_ptr<ua::Subscription> sub);
  void stopWatching();

  std::shared_ptr<CertStore> certs_;
  platform::netx::DialFunc dial_;
  uint32_t lifetimeMs_ = 3600000;
  std::unique_ptr<ua::Session> session_;
  bool subscribe_ = false;
  std::shared_ptr<ua::Subscription> sub_;
  std::string subNodes_;
  std::map<uint32_t, std::string> handles_;
  std::map<std::string, ua::DataValue> latest_;
  size_t notifications_ = 0;
  // The notification tasks; each sets its flag as it ends, and the next subscription
  // joins the ended ones, so reconnects keep no thread stacks.
  struct Receiver {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Receiver> receivers_;   // the last ones are joined by the destructor
  std::condition_variable latestCv_;  // for tests
};

// The driver of one machine: "no OPC UA endpoint set" without a usable endpoint URL.
Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg,
                                            std::shared_ptr<CertStore> certs);
// Registers "opcua" with its certificate store.
kel::Err Register(driver::Registry& registry, std::shared_ptr<CertStore> certs);

}  // namespace kel::driver::opcua
