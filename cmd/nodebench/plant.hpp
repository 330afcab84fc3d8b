// nodebench's address space: the namespace "Plant" with the folder Line1 and the demo
// machine's six variables, their values in one table under one lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/platform/opcua/server.hpp"

namespace kel::nodebench {

namespace ua = kel::platform::opcua;

class Plant final : public ua::Namespace {
 public:
  Plant();
  std::string Name() const override { return "Plant"; }
  void SetID(uint16_t id) override { ns_ = id; }
  uint16_t ID() const { return ns_; }
  ua::DataValue Attribute(const ua::NodeId& id, uint32_t attribute) override;
  ua::BrowseResult Browse(const ua::BrowseDescription& d) override;
  // Running, Setpoint and Program keep what a client writes, whatever its type.
  uint32_t SetAttribute(const ua::NodeId& id, uint32_t attribute, const ua::DataValue& v) override;
  // The Organizes reference from Objects to Line1.
  ua::ReferenceDescription FolderReference() const;

  // Tick n (0, 1, 2, ...) at elapsed since the start.
  void Tick(int64_t n, core::Duration elapsed);
  ua::Variant Value(const std::string& name) const;

 private:
  struct Var {
    ua::Variant value;
    bool writable = false;
  };
  // The variable of a node id, or null.
  const std::string* nameOf(const ua::NodeId& id) const;

  uint16_t ns_ = 1;
  mutable std::mutex mu_;  // the table
  std::map<std::string, Var> table_;
};

}  // namespace kel::nodebench
