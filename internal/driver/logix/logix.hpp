// The Logix driver: Allen-Bradley ControlLogix, CompactLogix and Micro800 controllers by
// tag name (Line1.Speed, Recipe[3].Temp, Program:Main.Count) over EtherNet/IP, on our
// CIP client. All items of a scan go out in multi-tag reads; the driver falls back to
// tag-by-tag reads when the controller refuses them, and browses the tag tree.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/decode/value.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/platform/cip/client.hpp"

namespace kel::driver::logix {

inline constexpr std::string_view kProtocol = "logix";

// The address check: nothing when the trimmed address is a Logix tag name.
kel::Err parse(std::string_view address);
// Whether the (valid) address ends in, or holds, a bit part (a number below 32).
bool hasBitPart(std::string_view address);

// The CIP type code of a single read of an accepted data type; 0 for STRING and for
// data types the driver refuses (accepted() tells them apart).
bool accepted(const decode::DataType& t);
uint8_t readCode(const decode::DataType& t);
// A library value as codec words for the item; failures are the item's.
Result<std::vector<uint16_t>> store(const Item& item, const platform::cip::Value& v);
// A decoded value as the native value to write.
Result<platform::cip::Value> native(const decode::DataType& t, const decode::Value& v);
// The node's data type for a controller type code; empty for none.
std::string_view browseType(uint8_t code);

kel::Err itemError(std::string_view address, const kel::Err& mapped);
kel::Err mapError(const kel::Err& err);

class Driver final : public ItemFrame, public Browser {
 public:
  Driver(MachineConfig cfg, std::string path, const core::Clock& clock = core::RealClock());
  ~Driver() override;

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override;
  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;
  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) override;

  // The dial seam of the frame, also given to the client.
  void SetDial(platform::netx::DialFunc dial);
  const std::string& Path() const { return path_; }
  bool SingleMode() const;

 protected:
  kel::Err mapError(const kel::Err& err) const override { return logix::mapError(err); }
  bool isOpenLocked() const override { return client_ != nullptr; }
  kel::Err dialLocked(const core::Context& ctx) override;
  kel::Err closeTransportLocked() override;
  bool inDoubt(const kel::Err& failure, const Error& mapped) const override;

 private:
  Result<platform::cip::Value> readOne(const core::Context& ctx, const std::string& addr,
                                       const decode::DataType& t);
  // Maps and notes a failed call; drops the link unless the controller answered (or
  // the client lost its connection).
  kel::Err failCall(const kel::Err& err);

  // What a scan of a list of items needs beside the controller's answer, made when the
  // list changes: each refused item's error, the items that are read and their names,
  // and the kept multi-tag read of them.
  struct Scan {
    std::vector<Item> items;
    std::vector<kel::Err> refused;
    std::vector<size_t> joined;
    std::vector<std::string> names;
    std::optional<platform::cip::ListRead> list;
  };
  void planScan(std::span<const Item> items, Scan& scan) const;

  std::string path_;
  Scan scan_;
  platform::netx::DialFunc dial_ = platform::netx::DialTCP;
  std::unique_ptr<platform::cip::Client> client_;
  bool single_ = false;
};

// The driver of one machine; refuses a route the route parser rejects.
Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg);
// Registers "logix".
kel::Err Register(driver::Registry& registry);

}  // namespace kel::driver::logix
