// Reads of PLC word memory that the fins and melsec drivers share: each item checked into
// a plan entry, neighbours of one area and unit joined into spans by the driver's rules,
// and each span read in one request, with an item-by-item retry of a refused span. A
// driver gives its rules as data and its item check and memory reads as functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/driver/itemframe.hpp"

namespace kel::driver {

// How a driver's PLC memory is read.
struct MemoryRules {
  ByteOrder order = ByteOrder::HighByteFirst;  // of a word's two bytes
  int64_t maxGap = 0;                          // units no item needs that a read may take in
  int64_t maxWords = 0;                        // the most words of one read
  int64_t maxPoints = 0;  // the most points (bits of a bit area) of one read; 0: none
};

// One checked item as the planner sees it.
struct MemoryItem {
  size_t index = 0;     // its position in the caller's list
  uint8_t area = 0;     // the area code it is read with
  int64_t first = 0;    // its first word or point
  int64_t size = 0;     // words, or points
  int bit = -1;         // a bit of its first word, or -1
  bool points = false;  // read in points
  bool alone = false;   // read by itself, in words, after the others
};

// One planned read of an area, in words or in points.
struct MemorySpan : WordSpan {
  uint8_t area = 0;
  bool points = false;
};

// Orders the items by area code, then first unit, and joins neighbours of one area and
// unit within the rules' gap and limits; the items read alone follow in their order.
std::vector<MemorySpan> PlanMemory(std::span<const MemoryItem> items, const MemoryRules& rules);

// The item half of a word-memory driver. Subclasses give the item check and the reads.
class MemoryFrame : public ItemFrame {
 public:
  // Every item checked (a refusal becomes its error), the spans planned, then read under
  // the lock on one connection.
  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) final;

 protected:
  MemoryFrame(const ItemProtocol& proto, MachineConfig cfg, const core::Clock& clock,
              const MemoryRules& rules);

  // The item's plan entry (index left for the caller), or its refusal as an item error.
  virtual Result<MemoryItem> planItem(const Item& item) const = 0;
  // count words of an area from start (mu_ held).
  virtual Result<std::vector<uint16_t>> readWordsLocked(const core::Context& ctx, uint8_t area,
                                                        int64_t start, int64_t count) = 0;
  // count points of a bit area from start (mu_ held); asked only for items planned in
  // points. Refused unless replaced.
  virtual Result<std::vector<bool>> readPointsLocked(const core::Context& ctx, uint8_t area,
                                                     int64_t start, int64_t count);

 private:
  kel::Err readSpanLocked(const core::Context& ctx, std::span<const Item> items,
                          std::span<const MemoryItem* const> byIndex, const MemorySpan& s,
                          std::vector<ItemValue>& out);

  MemoryRules rules_;
};

}  // namespace kel::driver
