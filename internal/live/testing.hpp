// A live::Reader over a table the test sets, for the tests of the servers that expose
// values (the outstation, the OPC UA server).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/live/live.hpp"

namespace kel::live::testing {

class TableReader final : public Reader {
 public:
  // Replaces the value of v.TagID.
  void Put(live::Value v) {
    std::lock_guard lk(mu_);
    const int64_t id = v.TagID;
    vals_[id] = std::move(v);
  }
  void Set(int64_t id, decode::Value v, std::string q, int64_t ts) {
    live::Value x;
    x.TagID = id;
    x.TS = ts;
    x.V = std::move(v);
    x.Q = std::move(q);
    Put(std::move(x));
  }
  void Set(int64_t id, std::string machine, std::string tag, decode::Value v, std::string q,
           int64_t ts) {
    Put(live::Value{id, std::move(machine), std::move(tag), ts, std::move(v), std::move(q), ""});
  }

  std::optional<live::Value> Latest(int64_t id) const override {
    std::lock_guard lk(mu_);
    auto it = vals_.find(id);
    if (it == vals_.end()) return std::nullopt;
    return it->second;
  }
  live::Snapshot Snapshot(const Filter&) const override {
    std::lock_guard lk(mu_);
    live::Snapshot s;
    for (auto& [id, v] : vals_) s.Values.push_back(v);
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, live::Value> vals_;
};

}  // namespace kel::live::testing
