// The tag namespace the OPC UA server hands to the stack (see tagspace.cpp).
#pragma once

#include "internal/platform/opcua/server.hpp"
#include "internal/uaserver/server.hpp"

namespace kel::uaserver {

namespace ua = kel::platform::opcua;

class TagSpace final : public ua::Namespace {
 public:
  TagSpace(SnapshotFn cat, std::shared_ptr<const Live> live);
  std::string Name() const override { return "urn:tolvane:tags"; }
  void SetID(uint16_t id) override { ns_ = id; }
  uint16_t ID() const { return ns_; }
  ua::DataValue Attribute(const ua::NodeId& id, uint32_t attribute) override;
  ua::BrowseResult Browse(const ua::BrowseDescription& d) override;
  // Every write of an attribute is refused.
  uint32_t SetAttribute(const ua::NodeId&, uint32_t, const ua::DataValue&) override {
    return 0x803B0000;  // BadNotWritable
  }
  // Values change through the change loop's notifications only.
  bool SampleOnNotifyOnly() const override { return true; }
  // Tags are found by lower-cased path, so a monitored item in any letter case hears the
  // changes the loop notifies under the stored path.
  ua::NodeId Identity(const ua::NodeId& id) const override;
  // The Organizes reference from Objects to the root.
  ua::ReferenceDescription RootReference() const;

 private:
  struct Node {
    enum Kind { None, Root, Machine, Tag } kind = None;
    const catalog::Machine* machine = nullptr;
    const catalog::Tag* tag = nullptr;
  };
  // The root first, then a machine by name, then a configured tag by path (case ignored).
  Node node(const catalog::Snapshot& snap, const ua::NodeId& id) const;
  ua::DataValue value(int64_t tagID) const;

  SnapshotFn cat_;
  std::shared_ptr<const Live> live_;
  uint16_t ns_ = 1;
};

}  // namespace kel::uaserver
