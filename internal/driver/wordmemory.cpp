// The word-memory planner and the span reads of the fins and melsec drivers.
#include "internal/driver/wordmemory.hpp"

#include <algorithm>

namespace kel::driver {

// Works in one pass over a sorted list of pointers into items. Joining only ever tests the span
// made last, which is enough because the sort has put possible neighbours next to each other.
std::vector<MemorySpan> PlanMemory(std::span<const MemoryItem> items, const MemoryRules& rules) {
  std::vector<const MemoryItem*> order;
  std::vector<const MemoryItem*> alone;
  order.reserve(items.size());
  for (const auto& m : items) (m.alone ? alone : order).push_back(&m);
  // The unit is not part of the key, so word and point items of one area can alternate; each
  // change of unit then starts a new span. Items with the same area and first unit stay in the
  // caller's order.
  std::stable_sort(order.begin(), order.end(), [](const MemoryItem* x, const MemoryItem* y) {
    if (x->area != y->area) return x->area < y->area;
    return x->first < y->first;
  });
  std::vector<MemorySpan> spans;
  for (const MemoryItem* m : order) {
    const int64_t limit = m->points ? rules.maxPoints : rules.maxWords;
    // Join must run last in this condition: when it succeeds the item is already in the span and
    // nothing more is pushed for it.
    if (!spans.empty() && spans.back().area == m->area && spans.back().points == m->points &&
        spans.back().Join(m->index, m->first, m->size, rules.maxGap, limit))
      continue;
    spans.push_back(MemorySpan{WordSpan::Of(m->index, m->first, m->size), m->area, m->points});
  }
  // Added after the joining loop, so no other item can join these spans. The false puts them in
  // words whatever the item's points flag says.
  for (const MemoryItem* m : alone)
    spans.push_back(MemorySpan{WordSpan::Of(m->index, m->first, m->size), m->area, false});
  return spans;
}

MemoryFrame::MemoryFrame(const ItemProtocol& proto, MachineConfig cfg, const core::Clock& clock,
                         const MemoryRules& rules)
    : ItemFrame(proto, std::move(cfg), clock), rules_(rules) {}

// A driver whose planItem never sets points can leave this as it is.
Result<std::vector<bool>> MemoryFrame::readPointsLocked(const core::Context&, uint8_t, int64_t,
                                                        int64_t) {
  return kel::Err::New("this PLC memory is not read in points");
}

Result<std::vector<ItemValue>> MemoryFrame::ReadItems(const core::Context& ctx,
                                                      std::span<const Item> items) {
  // Sized before planning, so every result is placed by its index and a refused item keeps its
  // place with its error.
  std::vector<ItemValue> out(items.size());
  std::vector<MemoryItem> good;
  for (size_t i = 0; i < items.size(); ++i) {
    auto m = planItem(items[i]);
    if (!m) {
      out[i].Err = m.err();
      continue;
    }
    m->index = i;
    good.push_back(*m);
  }
  const std::vector<MemorySpan> spans = PlanMemory(good, rules_);
  // Holds pointers into good, so good must not grow or move from here on. A refused item stays
  // null here, but spans are made from good alone and never name it.
  std::vector<const MemoryItem*> byIndex(items.size(), nullptr);
  for (const MemoryItem& m : good) byIndex[m.index] = &m;

  // Planning needs no connection, so it is done before the lock is taken. From here to the return
  // the lock is held, as the Locked functions require.
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  const auto start = clock().Steady();
  // An error that readSpanLocked returns ends the call, and the values already in out are not
  // returned.
  for (const MemorySpan& s : spans)
    if (kel::Err e = readSpanLocked(ctx, items, byIndex, s, out)) return failLocked(e);
  recordSuccessLocked(start);
  return out;
}

kel::Err MemoryFrame::readSpanLocked(const core::Context& ctx, std::span<const Item> items,
                                     std::span<const MemoryItem* const> byIndex,
                                     const MemorySpan& s, std::vector<ItemValue>& out) {
  const auto size = [&](size_t index) { return byIndex[index]->size; };
  const auto read = [&](const SpanRead& r) -> kel::Err {
    if (s.points) {
      auto points = readPointsLocked(ctx, s.area, r.start, r.count);
      if (!points) return points.err();
      for (size_t k = 0; k < r.items.size(); ++k) {
        const size_t i = r.items[k];
        // A point item takes one element: in a read from 100, an item that starts at 103 takes
        // points[3].
        SetItemWords(out[i],
                     ToWords(items[i], decode::Value(bool((*points)[r.starts[k] - r.start]))));
      }
      return {};
    }
    auto words = readWordsLocked(ctx, s.area, r.start, r.count);
    if (!words) return words.err();
    for (size_t k = 0; k < r.items.size(); ++k) {
      // Cuts the item's own words out of the read: with a read from 100, an item of 2 words at 104
      // takes elements 4 and 5, and the gap words before it are skipped.
      const MemoryItem& m = *byIndex[r.items[k]];
      const auto mine = std::span<const uint16_t>(*words).subspan(
          static_cast<size_t>(r.starts[k] - r.start), static_cast<size_t>(m.size));
      SetItemWords(out[m.index], FromPlcWords(items[m.index], m.bit, mine, rules_.order));
    }
    return {};
  };
  // The lambda takes its range from r and not from s, so the same code serves the whole span and a
  // retry of one item.
  return readSpanOrEachLocked({s.start, s.count, s.items, s.starts}, size, read, out);
}

}  // namespace kel::driver
