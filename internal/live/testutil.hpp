// Small builders and a feed reader shared by the live package's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/live/live.hpp"
#include "internal/live/subscriber.hpp"

namespace kel::live::testutil {

using namespace std::chrono_literals;

inline int64_t NowMs(const core::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

inline live::Value Val(int64_t tag, decode::Value v, std::string_view q = kGood, int64_t ts = 0) {
  live::Value out;
  out.TagID = tag;
  out.V = std::move(v);
  out.Q = q;
  out.TS = ts;
  return out;
}

inline live::Status St(std::string_view text, int64_t ts = 0, int64_t lastSeen = 0) {
  live::Status s;
  s.Status = text;
  s.TS = ts;
  s.LastSeen = lastSeen;
  return s;
}

// A machine whose tags are named t<id> with unit "u<id>".
inline live::Machine Mach(int64_t id, std::string name, std::vector<int64_t> tagIDs,
                          std::optional<int64_t> line = std::nullopt, int scanMs = 1000) {
  live::Machine m;
  m.ID = id;
  m.Name = std::move(name);
  m.LineID = line;
  m.ScanMs = scanMs;
  for (int64_t t : tagIDs) m.Tags.push_back({t, "t" + std::to_string(t), "u" + std::to_string(t)});
  return m;
}

inline void Update(Cache& c, int64_t machine, std::vector<live::Value> values,
                   const live::Status& st = St("online")) {
  c.Update(machine, values, st);
}

// The messages that are due now, without waiting (empty when none are).
inline std::vector<Message> Due(Subscriber& s) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = s.Next(ctx);
  if (!r) return {};
  return std::move(*r);
}

// A compact text of a batch, e.g. "S3 S7 V-2 V5=1": S<machine id>, V<tag id>, with
// "=<value>" for integer values when withValues.
inline std::string Describe(const std::vector<Message>& msgs, bool withValues = true) {
  std::string out;
  for (const Message& m : msgs) {
    if (!out.empty()) out += ' ';
    if (const live::Status* s = m.Status()) {
      out += "S" + std::to_string(s->MachineID);
      continue;
    }
    const live::Value& v = *m.Value();
    out += "V" + std::to_string(v.TagID);
    if (withValues && v.V.IsInt()) out += "=" + std::to_string(v.V.Int());
  }
  return out;
}

// Next on its own thread; it gives up after 10 s of real time, so that a fault makes
// the test fail instead of hang.
inline std::future<Result<std::vector<Message>>> NextAsync(Subscriber& s,
                                                           const core::Context& ctx) {
  auto [limited, release] = core::WithTimeout(ctx, 10s);
  return std::async(std::launch::async, [&s, limited, release] {
    auto r = s.Next(limited);
    release();
    return r;
  });
}

inline bool Ready(const std::future<Result<std::vector<Message>>>& f,
                  std::chrono::milliseconds within = 0ms) {
  return f.wait_for(within) == std::future_status::ready;
}

}  // namespace kel::live::testutil
