// The IEC 60870-5-104 client driver: a controlling station that keeps one link to its
// station, stores the latest object of every address the station sends, answers reads
// from that store and sends commands that wait for their activation confirmation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/driver/itemframe.hpp"
#include "internal/platform/iec104/link.hpp"

namespace kel::driver::iec104 {

namespace proto = kel::platform::iec104;

// A checked address: the monitored IOA, and the IOA that receives commands.
struct Address {
  uint32_t Read = 0;
  uint32_t Command = 0;
};
Result<Address> ParseAddress(std::string_view address);
// The station's common address from the machine's settings: 1 unless "commonAddress"
// is a decimal number in 1 to 65534.
uint16_t CommonAddress(const MachineConfig& cfg);

class Driver final : public ItemFrame {
 public:
  explicit Driver(MachineConfig cfg, const core::Clock& clock = core::RealClock());
  ~Driver() override;

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override;
  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;

  // Link timing, for tests; set before the first operation.
  void SetTiming(proto::Timing t) { timing_ = t; }

 protected:
  kel::Err mapError(const kel::Err& err) const override;
  kel::Err openLocked(const core::Context& ctx) override;
  bool inDoubt(const kel::Err&, const Error&) const override { return false; }
  bool isOpenLocked() const override;
  kel::Err closeTransportLocked() override;

 private:
  // One write's wait for its confirmation, with a lock of its own: the link's failure
  // callbacks wake it, and they may run while mu_ is held (Close closes the link under
  // it), so they must never take mu_. Lock order: mu_, then mu.
  struct Confirmation {
    std::mutex mu;
    std::condition_variable cv;
    bool has = false;
    bool negative = false;
  };
  void onASDU(uint64_t gen, proto::ASDU a);
  void retireLocked();

  uint16_t ca_;
  proto::Timing timing_{};
  std::shared_ptr<proto::Link> link_;
  uint64_t gen_ = 0;  // which link onASDU listens to
  std::map<uint32_t, proto::Point> values_;
  std::map<uint32_t, std::shared_ptr<Confirmation>> waiters_;
  uint64_t changed_ = 0;  // raised by monitor data
  std::condition_variable cv_;
  // Readers of links that have ended or been replaced; joined without the lock.
  struct Reader {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Reader reader_;
  std::vector<Reader> retired_;
};

kel::Err Register(Registry& registry);

}  // namespace kel::driver::iec104
